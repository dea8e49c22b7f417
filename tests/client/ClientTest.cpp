// The client object and facade against scripted fake hosts: host choice,
// failover, waits, framing failures, start-up and shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Base.h"
#include "client/Client.h"
#include "client/FakeHost.h"
#include "session/Frame.h"
#include "support/Eventually.h"

namespace {

using Quor::Base::Base;
using QuorTest::ClosedPort;
using QuorTest::ConfigText;
using QuorTest::Eventually;
using QuorTest::FakeHost;
using QuorTest::HostSpec;
using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since t on the steady clock, which does not jump when the wall clock
// changes.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// While set, RejectableLength refuses every frame length with -1; otherwise it defers to
// ReadFrameLength. It is atomic because client threads read it while the test sets it.
std::atomic<bool> gRejectLength{false};
long RejectableLength(const char* prefix, size_t n) {
  return gRejectLength.load() ? -1 : Quor::Base::ReadFrameLength(prefix, n);
}

// Builds a Base with the standard frame functions and heartbeat strings. The std::string(pointer,
// sizeof) form takes each array's full length instead of stopping at a zero byte. status and
// parseLength let tests install a status callback or a length parser of their own.
std::unique_ptr<Base> MakeBase(const std::string& cfg, HostStatusFn status = nullptr,
                               ParseLengthFn parseLength = Quor::Base::ReadFrameLength) {
  return std::make_unique<Base>(cfg, Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, parseLength, status, nullptr,
                                std::string(Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest),
                                std::string(Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer));
}

// Returns 0 on success, or the code of the Quor::Exception thrown. `answer` is written only on
// success. Host 0 lets the client choose; ExplicitHostNumbers shows that 1 and above name
// configured hosts.
int CodeOf(Base& base, const std::string& body, uint32_t host = 0, std::string* answer = nullptr) {
  try {
    std::string a = base.Communicate(body, host);
    if (answer) *answer = a;
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

// The index of the one host whose request count grew by one, or -1.
int Served(const std::vector<FakeHost*>& hosts, const std::vector<int>& before) {
  int served = -1;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const int grew = hosts[i]->Requests() - before[i];
    if (grew == 1 && served == -1) {
      served = static_cast<int>(i);
    } else if (grew != 0) {
      return -1;
    }
  }
  return served;
}

std::vector<int> Counts(const std::vector<FakeHost*>& hosts) {
  std::vector<int> c;
  for (FakeHost* h : hosts) c.push_back(h->Requests());
  return c;
}

// Sends one request, checks the echo, and tells which host answered.
int Route(Base& base, const std::vector<FakeHost*>& hosts, const std::string& body) {
  const std::vector<int> before = Counts(hosts);
  std::string answer;
  EXPECT_EQ(CodeOf(base, body, 0, &answer), 0);
  EXPECT_EQ(answer, body);
  return Served(hosts, before);
}

// Waits until the monitors' first heartbeats are over; the next ones come
// about a second later, so a short test runs undisturbed in between.
void Settle(Base& base, const std::vector<FakeHost*>& hosts) {
  for (size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(Eventually([&] { return hosts[i]->Heartbeats() > 0 && base.Pool(i)->Lent() == 0; }, 2000));
  }
}

// Settings for most hosts: one pooled connection at start, up to four, and a 1-second timeout. The
// 207 wait in ExhaustedPoolWaitsThenGives207 shows the timeout is in seconds.
const std::string kFast = "minConn=1\nmaxConn=4\ntimeout=1\n";

struct RoundRobinCase {
  const char* name;
  int offline;  // index of a host that is down at start, or -1
  // The host index expected to serve each request in turn.
  std::vector<int> order;
};
void PrintTo(const RoundRobinCase& k, std::ostream* os) { *os << k.name; }

class RoundRobinTest : public ::testing::TestWithParam<RoundRobinCase> {};

TEST_P(RoundRobinTest, UsesOnlineHostsInTurn) {
  FakeHost a, b, c;
  std::vector<FakeHost*> hosts = {&a, &b, &c};
  // The host is stopped before Initialize. allHostAliveStart=0 lets start-up succeed with it down,
  // whereas AllHostAliveStartTest shows that 1 fails with 203.
  if (GetParam().offline >= 0) hosts[GetParam().offline]->Stop();
  auto base = MakeBase(
      ConfigText({{a.Port(), kFast}, {b.Port(), kFast}, {c.Port(), kFast}}, "mechanism=1\nallHostAliveStart=0\n"));
  base->Initialize();
  for (const int expected : GetParam().order) EXPECT_EQ(Route(*base, hosts, "req"), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundRobinTest,
                         ::testing::Values(RoundRobinCase{"AllOnline", -1, {0, 1, 2, 0, 1, 2}},
                                           RoundRobinCase{"SecondOffline", 1, {0, 2, 0, 2, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, FirstOnlineHostMovesToHostTwoAndBack) {
  FakeHost a, b;
  std::vector<FakeHost*> hosts = {&a, &b};
  // mechanism=2 sends every request to the first online host, so host 0 serves all three below.
  auto base = MakeBase(ConfigText({{a.Port(), kFast}, {b.Port(), kFast}}, "mechanism=2\n"));
  base->Initialize();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Route(*base, hosts, "m2"), 0);
  a.Stop();
  // The request that meets the dead host is repeated on host 2.
  EXPECT_EQ(Route(*base, hosts, "failover"), 1);
  // The client stays on host 2 after the failover while host 1 is still down.
  EXPECT_EQ(Route(*base, hosts, "m2"), 1);
  a.Start();
  const auto back = Clock::now();
  // Each attempt still has to be echoed by one host; the loop ends once host 1 serves again.
  EXPECT_TRUE(Eventually([&] { return Route(*base, hosts, "back") == 0; }, 3000));
  EXPECT_LT(MsSince(back), 2500);  // the monitor restarts it within about a second
}

TEST(ClientTest, AllHostsOfflineGives304WithoutTraffic) {
  FakeHost a, b;
  auto base = MakeBase(ConfigText({{a.Port(), kFast}, {b.Port(), kFast}}));
  base->Initialize();
  Settle(*base, {&a, &b});
  // Marks both pools offline directly while the hosts keep running. The call must then fail
  // without opening a connection or sending a frame, which the counts taken after Settle confirm.
  base->Pool(0)->SetAlive(false);
  base->Pool(1)->SetAlive(false);
  const int accepted = a.Accepted() + b.Accepted();
  const int frames = a.Requests() + b.Requests() + a.Heartbeats() + b.Heartbeats();
  const auto t0 = Clock::now();
  EXPECT_EQ(CodeOf(*base, "x"), Quor::Base::kErrNoHostOnline);
  // 100 ms is far below the 1 s timeout, so no connect attempt or answer wait took place.
  EXPECT_LT(MsSince(t0), 100);
  EXPECT_EQ(a.Accepted() + b.Accepted(), accepted);
  EXPECT_EQ(a.Requests() + b.Requests() + a.Heartbeats() + b.Heartbeats(), frames);
}

struct IdleCloseCase {
  const char* name;
  int hosts;
  int code;
};
void PrintTo(const IdleCloseCase& k, std::ostream* os) { *os << k.name; }

class IdleCloseTest : public ::testing::TestWithParam<IdleCloseCase> {};

TEST_P(IdleCloseTest, ConnectionClosedByHostFailsOver) {
  FakeHost a, b;
  std::vector<FakeHost*> hosts = {&a, &b};
  // One connection per host, so the connection that is dropped is the only pooled one.
  const std::string one = "minConn=1\nmaxConn=1\ntimeout=1\n";
  std::vector<HostSpec> specs = {{a.Port(), one}, {b.Port(), one}};
  // Trims hosts and specs to one in the NoOtherHost case.
  specs.resize(GetParam().hosts);
  hosts.resize(GetParam().hosts);
  auto base = MakeBase(ConfigText(specs, "mechanism=2\n"));
  base->Initialize();
  Settle(*base, hosts);
  EXPECT_EQ(Route(*base, hosts, "warm"), 0);
  // Closes host a's side of its connection. The 50 ms sleep gives the close time to reach the
  // client before the next request uses that connection.
  a.DropConnections();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<int> before = Counts(hosts);
  std::string answer;
  // The request meets the closed connection, and host 0 is marked offline. With two hosts the
  // request is repeated on host 1 and succeeds. With one host it fails with kErrNoHostOnline.
  EXPECT_EQ(CodeOf(*base, "after", 0, &answer), GetParam().code);
  EXPECT_FALSE(base->Pool(0)->IsAlive());
  if (GetParam().code == 0) {
    EXPECT_EQ(answer, "after");
    EXPECT_EQ(Served(hosts, before), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleCloseTest,
                         ::testing::Values(IdleCloseCase{"MovesToOtherHost", 2, 0},
                                           IdleCloseCase{"NoOtherHost", 1, Quor::Base::kErrNoHostOnline}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hosts that accept and answer heartbeats but answer requests later than
// their timeout: their monitors bring them back within a second, so a call
// that kept failing over would send the same request again and again.
TEST(ClientTest, FailoverTriesEachHostOnceWithinTheSumOfTimeouts) {
  FakeHost a, b;
  // 1500 ms is longer than the 1 s timeout, so each host's answer arrives too late.
  a.SetDelayMs(1500);
  b.SetDelayMs(1500);
  auto base = MakeBase(ConfigText({{a.Port(), kFast}, {b.Port(), kFast}}, "mechanism=1\n"));
  base->Initialize();
  Settle(*base, {&a, &b});
  // Ends an unbounded failover after a while, so that it fails here instead
  // of hanging.
  std::atomic<bool> returned{false};
  // If the call has not returned within 7 s, removes the delays so that an endless failover ends
  // and the test fails instead of hanging.
  std::thread lift([&] {
    Eventually([&] { return returned.load(); }, 7000);
    a.SetDelayMs(0);
    b.SetDelayMs(0);
  });
  const auto t0 = Clock::now();
  const int code = CodeOf(*base, "keygen");
  const long long took = MsSince(t0);
  returned.store(true);
  lift.join();
  // The receive time-out of the last host tried, or 304 when both are still
  // offline at the end.
  EXPECT_TRUE(code == Quor::Base::kErrReceive || code == Quor::Base::kErrNoHostOnline) << code;
  // Each host got exactly one request: a host brought back by its monitor is not tried again
  // within the same call.
  EXPECT_EQ(a.Requests(), 1);
  EXPECT_EQ(b.Requests(), 1);
  // Two 1 s timeouts plus 700 ms of slack.
  EXPECT_LT(took, 2000 + 700);
}

TEST(ClientTest, ExhaustedPoolWaitsThenGives207) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  Quor::Base::ConnectionPool& pool = *base->Pool(0);

  // Freed after 300 ms: the request waits for it and succeeds.
  auto held = pool.Take();
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pool.Give(std::move(held));
  });
  auto t0 = Clock::now();
  EXPECT_EQ(CodeOf(*base, "wait"), 0);
  // 250 rather than 300 leaves room for timer jitter.
  EXPECT_GE(MsSince(t0), 250);
  giver.join();

  // Never freed: 207 after the host's timeout, and the host stays online.
  ASSERT_TRUE(Eventually(
      [&] {
        try {
          held = pool.Take();  // the monitor's heartbeat may hold it for a moment
          return true;
        } catch (const Quor::Exception&) {
          return false;
        }
      },
      2000));
  t0 = Clock::now();
  // With nothing to borrow, the call waits for the host's 1 s timeout and then gives
  // kErrNoConnection. Exhaustion is not host failure, so the pool stays alive.
  EXPECT_EQ(CodeOf(*base, "busy"), Quor::Base::kErrNoConnection);
  EXPECT_GE(MsSince(t0), 950);
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_TRUE(pool.IsAlive());
  pool.Give(std::move(held));
}

TEST(ClientTest, HeadTailFramingAndRejectedAnswers) {
  // The config spells the same bytes as "AAbb" and "cc", mixing case, and the framed exchange
  // below succeeds with them.
  FakeHost a("\xAA\xBB", "\xCC");  // hangs up on requests framed otherwise
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\nmsgHead=AAbb\nmsgTail=cc\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  std::string answer;
  EXPECT_EQ(CodeOf(*base, "\x01\x02", 0, &answer), 0);
  EXPECT_EQ(answer, "\x01\x02");

  // The count is taken before the failures below. The final check shows that none of them, nor the
  // last echo, made the client open a new connection.
  const int accepted = a.Accepted();
  // WrongHead answers with another head. The request fails with kErrParseResponse, both with
  // automatic choice and with explicit host 1, and the host stays online.
  a.SetMode(FakeHost::Mode::WrongHead);
  EXPECT_EQ(CodeOf(*base, "abc"), Quor::Base::kErrParseResponse);
  EXPECT_EQ(CodeOf(*base, "abc", 1), Quor::Base::kErrParseResponse);
  EXPECT_TRUE(base->Pool(0)->IsAlive());
  // A request too long for the 16-bit frame is refused before anything is sent.
  const int requests = a.Requests();
  EXPECT_EQ(CodeOf(*base, std::string(65533, 'r')), Quor::Base::kErrFormatRequest);
  EXPECT_EQ(a.Requests(), requests);
  EXPECT_TRUE(base->Pool(0)->IsAlive());

  a.SetMode(FakeHost::Mode::Echo);
  EXPECT_EQ(CodeOf(*base, "ok", 0, &answer), 0);
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(a.Accepted(), accepted);  // a fully read answer leaves its connection usable
}

TEST(ClientTest, RefusedLengthDiscardsTheConnection) {
  FakeHost a;
  // Installs RejectableLength as the frame length parser, so the test can switch refusal on and
  // off.
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}}), nullptr, RejectableLength);
  base->Initialize();
  Settle(*base, {&a});
  gRejectLength.store(true);
  // A refused length gives kErrParseLength, but the host stays online.
  EXPECT_EQ(CodeOf(*base, "first answer"), Quor::Base::kErrParseLength);
  gRejectLength.store(false);
  EXPECT_TRUE(base->Pool(0)->IsAlive());
  // The unread rest of the first answer must not be taken for the second.
  const int accepted = a.Accepted();
  std::string answer;
  EXPECT_EQ(CodeOf(*base, "second", 0, &answer), 0);
  EXPECT_EQ(answer, "second");
  // A new connection was accepted, so the connection holding unread bytes was not reused.
  EXPECT_GT(a.Accepted(), accepted);
}

// Bytes left on a connection after its answer (a duplicate, the rest of a
// frame that claimed less than it held) belong to no later request.
struct LeftoverCase {
  const char* name;
  FakeHost::Mode mode;
};
void PrintTo(const LeftoverCase& k, std::ostream* os) { *os << k.name; }

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverTest, NextRequestGetsItsOwnAnswer) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  // Duplicate sends the answer twice in one write, LateDuplicate sends it again after the answer,
  // and ShortPrefix sends a length shorter than the body. In each case the first request still
  // succeeds.
  a.SetMode(GetParam().mode);
  EXPECT_EQ(CodeOf(*base, "first"), 0);
  a.SetMode(FakeHost::Mode::Echo);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a late duplicate has arrived
  const int accepted = a.Accepted();
  std::string answer;
  EXPECT_EQ(CodeOf(*base, "second", 0, &answer), 0);
  EXPECT_EQ(answer, "second");
  // The connection with leftover bytes is given up, and the second request uses a new one.
  EXPECT_GT(a.Accepted(), accepted);
  EXPECT_TRUE(base->Pool(0)->IsAlive());
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftoverTest,
                         ::testing::Values(LeftoverCase{"DuplicateInOneWrite", FakeHost::Mode::Duplicate},
                                           LeftoverCase{"DuplicateAfterTheAnswer", FakeHost::Mode::LateDuplicate},
                                           LeftoverCase{"FrameLengthShortOfBody", FakeHost::Mode::ShortPrefix}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, ForeignAnswerCodeDiscardsTheConnection) {
  FakeHost a;  // echoes: the answer code is the request's own, not one above it
  const std::string cfg = ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}});
  // ParseAnswerFrame replaces ParseFrame; it refuses answers whose code does not relate to the
  // request's as it expects.
  Base base(cfg, Quor::Base::FormatFrame, Quor::Base::ParseAnswerFrame, 2, Quor::Base::ReadFrameLength, nullptr,
            nullptr, std::string(Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest),
            std::string(Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer));
  base.Initialize();
  Settle(base, {&a});
  const int accepted = a.Accepted();
  EXPECT_EQ(CodeOf(base, "\x08\x08\x00\x00"), Quor::Base::kErrParseResponse);
  EXPECT_EQ(CodeOf(base, "\x06\x04\x00\x00"), Quor::Base::kErrParseResponse);
  // A foreign answer code fails the request but leaves the host online.
  EXPECT_TRUE(base.Pool(0)->IsAlive());
  EXPECT_EQ(a.Accepted(), accepted + 1);  // the second request came on a new connection
}

TEST(ClientTest, ExplicitHostNumbers) {
  FakeHost a, b;
  // A third host that never answers, which the kErrHostOffline result for host 3 below confirms.
  ClosedPort down;
  std::vector<FakeHost*> hosts = {&a, &b};
  auto base =
      MakeBase(ConfigText({{a.Port(), kFast}, {b.Port(), kFast}, {down.Port(), kFast}}, "allHostAliveStart=0\n"));
  base->Initialize();
  const std::vector<int> before = Counts(hosts);
  EXPECT_EQ(CodeOf(*base, "to two", 2), 0);
  EXPECT_EQ(Served(hosts, before), 1);
  // Host numbers are 1-based: 2 selected b, 3 is the offline host, and 4 and UINT32_MAX lie beyond
  // the three configured hosts.
  EXPECT_EQ(CodeOf(*base, "x", 3), Quor::Base::kErrHostOffline);
  EXPECT_EQ(CodeOf(*base, "x", 4), Quor::Base::kErrHostOverflow);
  EXPECT_EQ(CodeOf(*base, "x", UINT32_MAX), Quor::Base::kErrHostOverflow);
  base->Finalize();
  // After Finalize, calls report kErrNotInitialized.
  EXPECT_EQ(CodeOf(*base, "x"), Quor::Base::kErrNotInitialized);
}

TEST(ClientTest, NoLockHeldWhileAnExchangeWaitsForItsAnswer) {
  FakeHost a;
  // minConn=2 keeps a second connection ready while the slow request holds the first.
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=2\nmaxConn=4\ntimeout=2\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  // One request sits 500 ms in its exchange; requests through the same host
  // choice and the same pool must not wait for it.
  std::thread slow([&] { EXPECT_EQ(CodeOf(*base, "slow:1"), 0); });
  ASSERT_TRUE(Eventually([&] { return a.Requests() == 1; }, 1000));
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CodeOf(*base, "fast"), 0);
  // 250 ms is half the slow exchange's 500 ms. The fast requests would exceed it if they waited
  // behind a lock held during that exchange.
  EXPECT_LT(MsSince(t0), 250);
  slow.join();
}

// ---- start-up ----

// The init-failure record goes to the working directory; tests that read it
// work in a directory of their own, as ctest runs tests side by side.
class InTempDir {
 public:
  InTempDir() {
    // mkdtemp replaces the X's with a unique name. The destructor restores the old working
    // directory before deleting this one, since a directory in use cannot be removed everywhere.
    char tmpl[] = "/tmp/quor_client_XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~InTempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_, old_;
};

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Opens with the standard frame functions, closes any handle created, and returns only the open
// code.
int CodeOfOpen(const std::string& cfg) {
  ClientHandle* h = nullptr;
  const int rc =
      ClientOpen(cfg.c_str(), Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength, nullptr,
                 Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest, nullptr,
                 Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer, &h);
  if (h) ClientClose(h);
  return rc;
}

struct StartCase {
  const char* name;
  bool allAlive;
  int openCode;
};
void PrintTo(const StartCase& k, std::ostream* os) { *os << k.name; }

class AllHostAliveStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(AllHostAliveStartTest, UnreachableHostAtStart) {
  FakeHost a;
  ClosedPort down;
  // With allHostAliveStart=1 every host must be reachable at start, so the closed port makes open
  // fail with kErrConnect (203). With 0, open succeeds.
  const std::string cfg = ConfigText({{a.Port(), kFast}, {down.Port(), kFast}},
                                     std::string("allHostAliveStart=") + (GetParam().allAlive ? "1" : "0") + "\n");
  InTempDir dir;
  ClientHandle* h = nullptr;
  EXPECT_EQ(
      ClientOpen(cfg.c_str(), Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                 Quor::Base::IgnoreHostStatus, Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest,
                 nullptr, Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer, &h),
      GetParam().openCode);
  // Reading a missing file gives an empty string, which the success branch expects.
  const std::string record = ReadFile("quor_init_failed.log");
  if (GetParam().openCode != 0) {
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(record.find(">| Failed config file or content: " + cfg + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find(">| Error code: 203\n"), std::string::npos) << record;
    EXPECT_NE(record.find(">| Error reason: Connect failed\n"), std::string::npos) << record;
    return;
  }
  EXPECT_TRUE(record.empty());
  ASSERT_NE(h, nullptr);
  char answer[16];
  for (int i = 0; i < 4; ++i) {
    unsigned long len = sizeof answer;
    // Body "hi" of length 2 to host 0. All four requests reach host a, because the second host is
    // offline.
    EXPECT_EQ(ClientCommunicate(h, "hi", 2, 0, answer, &len), 0);
    EXPECT_EQ(std::string(answer, len), "hi");
  }
  EXPECT_EQ(a.Requests(), 4);
  unsigned long len = sizeof answer;
  // Naming the offline host explicitly gives kErrHostOffline instead of falling back to host a.
  EXPECT_EQ(ClientCommunicate(h, "hi", 2, 2, answer, &len), Quor::Base::kErrHostOffline);
  EXPECT_EQ(ClientClose(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AllHostAliveStartTest,
                         ::testing::Values(StartCase{"Zero", false, 0},
                                           StartCase{"One", true, Quor::Base::kErrConnect}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientTest, CloseReturnsPromptlyWhileHostUnreachable) {
  FakeHost a;
  ClosedPort hole;
  const std::string cfg =
      ConfigText({{a.Port(), kFast}, {hole.Port(), "minConn=1\ntimeout=5\n"}}, "allHostAliveStart=0\n");
  ClientHandle* h = nullptr;
  ASSERT_EQ(ClientOpen(cfg.c_str(), Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                       nullptr, Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest, nullptr,
                       Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer, &h),
            0);
  // From now on the host's connects hang; its monitor's next restart
  // attempt (about a second after the first) would last 5 s.
  hole.Blackhole();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto t0 = Clock::now();
  EXPECT_EQ(ClientClose(h), 0);
  // Close must not wait for the monitor's hanging connect.
  EXPECT_LT(MsSince(t0), 500);
}

TEST(ClientTest, CloseReturnsPromptlyWhileHeartbeatWaitsForStalledHost) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\ntimeout=5\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  // With timeout=5, a heartbeat sent now waits up to 5 s for an answer. Finalize must return
  // without waiting for it.
  a.SetStallHeartbeats(true);
  const int heartbeats = a.Heartbeats();
  ASSERT_TRUE(Eventually([&] { return a.Heartbeats() > heartbeats; }, 2000));  // now waiting up to 5 s
  const auto t0 = Clock::now();
  base->Finalize();
  EXPECT_LT(MsSince(t0), 500);
}

// ---- liveness monitor ----

struct StatusEvent {
  unsigned long host;
  unsigned long online;
  std::string answer;
  Clock::time_point at;
};
// The client's status callback appends events and the test reads them, so gStatusLock guards every
// access.
std::mutex gStatusLock;
std::vector<StatusEvent> gStatus;

// Matches the status callback: host, online flag, and the heartbeat answer bytes with their
// length.
void RecordStatus(unsigned long host, unsigned long online, const char* answer, unsigned long len) {
  std::lock_guard lk(gStatusLock);
  gStatus.push_back({host, online, std::string(answer, len), Clock::now()});
}

// A heartbeat that is never answered fails at the host's timeout by itself;
// nothing has to cancel it.
TEST(MonitorTest, UnansweredHeartbeatFailsAtTheTimeout) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  a.SetStallHeartbeats(true);
  const int beats = a.Heartbeats();
  ASSERT_TRUE(Eventually([&] { return a.Heartbeats() > beats; }, 2500));
  const auto sent = Clock::now();
  // With timeout=1, the stalled heartbeat takes the host offline about 1 s after it was sent,
  // hence the 800 to 2000 ms window.
  ASSERT_TRUE(Eventually([&] { return !base->Pool(0)->IsAlive(); }, 3000));
  EXPECT_GE(MsSince(sent), 800);
  EXPECT_LT(MsSince(sent), 2000);
}

TEST(MonitorTest, WrongHeartbeatTakesHostOfflineAndRestartsSoon) {
  {
    // gStatus is global and outlives each test, so earlier events are cleared first.
    std::lock_guard lk(gStatusLock);
    gStatus.clear();
  }
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), kFast}}), RecordStatus);
  base->Initialize();
  // Callers hold gStatusLock.
  auto firstWrong = [] {
    for (size_t i = 0; i < gStatus.size(); ++i) {
      if (gStatus[i].online == 0) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_TRUE(Eventually(
      [] {
        std::lock_guard lk(gStatusLock);
        return !gStatus.empty();
      },
      2000));
  {
    std::lock_guard lk(gStatusLock);
    EXPECT_EQ(gStatus[0].online, 1u);
    EXPECT_EQ(gStatus[0].answer.substr(0, 4), std::string("\x01\x03\x00\x00", 4));  // more bytes follow: healthy
  }
  // Host a now answers heartbeats with another answer, so the client reports it offline.
  a.SetHealthy(false);
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(gStatusLock);
        return firstWrong() >= 0;
      },
      2500));
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(gStatusLock);
        // Waits for the event that follows the first offline one.
        return static_cast<int>(gStatus.size()) > firstWrong() + 1;
      },
      1500));
  std::lock_guard lk(gStatusLock);
  const StatusEvent& wrong = gStatus[firstWrong()];
  const StatusEvent& next = gStatus[firstWrong() + 1];
  EXPECT_EQ(wrong.answer.substr(0, 4), std::string("\x01\x04\x00\x00", 4));
  // The host must not end up alive while the event after the offline one is still an offline
  // report.
  EXPECT_FALSE(base->Pool(0)->IsAlive() && next.online == 0);
  EXPECT_EQ(next.online, 1u);  // restarted
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(next.at - wrong.at).count();
  // The restart event comes 80 to 600 ms after the offline one, sooner than the next regular
  // heartbeat about a second later.
  EXPECT_GE(gap, 80);
  EXPECT_LT(gap, 600);
}

// ---- facade ----

TEST(FacadeTest, AnswerBufferTooSmallReportsNeededSize) {
  FakeHost a;
  const std::string cfg = ConfigText({{a.Port(), kFast}});
  ClientHandle* h = nullptr;
  ASSERT_EQ(ClientOpen(cfg.c_str(), Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                       nullptr, Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest, nullptr,
                       Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer, &h),
            0);
  const std::string body(300, 'q');
  std::string answer(300, '\0');
  unsigned long len = 299;
  // With a 299-byte buffer for a 300-byte echo, the call fails with kErrBufferTooSmall, sets len
  // to the 300 bytes needed, and leaves the buffer untouched.
  EXPECT_EQ(ClientCommunicate(h, body.data(), body.size(), 0, answer.data(), &len), Quor::Base::kErrBufferTooSmall);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(answer, std::string(300, '\0'));
  len = 0;
  // A null buffer with len 0 succeeds and reports the answer's size, so a caller can ask for the
  // size first. The next call then passes len 300.
  EXPECT_EQ(ClientCommunicate(h, body.data(), body.size(), 0, nullptr, &len), 0);
  EXPECT_EQ(len, 300u);
  EXPECT_EQ(ClientCommunicate(h, body.data(), body.size(), 0, answer.data(), &len), 0);
  EXPECT_EQ(answer, body);
  // Host -1 is refused as host overflow, like UINT32_MAX above.
  EXPECT_EQ(ClientCommunicate(h, body.data(), body.size(), -1, answer.data(), &len), Quor::Base::kErrHostOverflow);
  EXPECT_EQ(ClientClose(h), 0);
}

TEST(FacadeTest, ArgumentChecks) {
  const char* hb = Quor::Base::kHeartbeatRequest;
  const char* ok = Quor::Base::kHeartbeatAnswer;
  auto fmt = Quor::Base::FormatFrame;
  auto parse = Quor::Base::ParseFrame;
  auto len = Quor::Base::ReadFrameLength;
  ClientHandle* h = nullptr;
  // Each null pointer argument gives 310 and each zero heartbeat length gives 311. h stays null
  // through all of them.
  EXPECT_EQ(ClientOpen(nullptr, fmt, parse, 2, len, nullptr, hb, 6, nullptr, ok, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", nullptr, parse, 2, len, nullptr, hb, 6, nullptr, ok, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", fmt, nullptr, 2, len, nullptr, hb, 6, nullptr, ok, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, nullptr, nullptr, hb, 6, nullptr, ok, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, len, nullptr, nullptr, 6, nullptr, ok, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, len, nullptr, hb, 0, nullptr, ok, 4, &h), 311);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, len, nullptr, hb, 6, nullptr, nullptr, 4, &h), 310);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, len, nullptr, hb, 6, nullptr, ok, 0, &h), 311);
  EXPECT_EQ(ClientOpen("{}", fmt, parse, 2, len, nullptr, hb, 6, nullptr, ok, 4, nullptr), 310);
  EXPECT_EQ(h, nullptr);

  unsigned long n = 4;
  char buf[4];
  EXPECT_EQ(ClientCommunicate(nullptr, "x", 1, 0, buf, &n), 310);
  EXPECT_EQ(ClientClose(nullptr), 310);
  EXPECT_FALSE(LogEnabled(nullptr, 4));

  FakeHost a;
  const std::string cfg = ConfigText({{a.Port(), kFast}});
  // With a heartbeat judge the expected answer is not needed.
  ASSERT_EQ(ClientOpen(
                cfg.c_str(), fmt, parse, 2, len, nullptr, hb, 6,
                [](unsigned long, const char*, unsigned long) { return 1; }, nullptr, 0, &h),
            0);
  // Communicate follows the same rule: a null body or length pointer gives 310, and a zero body
  // length gives 311.
  EXPECT_EQ(ClientCommunicate(h, nullptr, 1, 0, buf, &n), 310);
  EXPECT_EQ(ClientCommunicate(h, "x", 0, 0, buf, &n), 311);
  EXPECT_EQ(ClientCommunicate(h, "x", 1, 0, buf, nullptr), 310);
  EXPECT_EQ(ClientClose(h), 0);
}

// What reaches the configured log without debug logging: why initialisation
// failed (level 4), configuration warnings and hosts going offline and coming
// back (level 3). The init-failure record keeps its fixed three lines.
TEST(ClientLogTest, InitFailureIsLoggedWithWhereAndWhat) {
  FakeHost a;
  ClosedPort down;
  struct Case {
    const char* name;
    std::string config;  // after the [Logger] section
    int code;
    std::string line;
  };
  // A host without a port gives 107. A second host that cannot be reached gives 203. Each case
  // checks its own log line.
  const Case cases[] = {
      {"PortMissing", "[Host 1]\nmodel=m\nip=127.0.0.1\n", 107,
       "configuration text: [Host 1]: port missing (error 107: The key doesn't exist)"},
      {"Unreachable",
       "[Host 1]\nmodel=m\nip=127.0.0.1\nport=" + std::to_string(a.Port()) + "\n" + kFast +
           "[Host 2]\nmodel=m\nip=127.0.0.1\nport=" + std::to_string(down.Port()) + "\n" + kFast,
       Quor::Base::kErrConnect,
       "configuration text: [Host 2] 127.0.0.1:" + std::to_string(down.Port()) +
           " could not be set up: Connect failed (error 203) (error 203: Connect failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InTempDir dir;
    // The case text follows a [Logger] section that writes q.log at level 4, all inside braces.
    const std::string cfg = "{[Logger]\npath=q.log\nlevel=4\n" + c.config + "}";
    EXPECT_EQ(CodeOfOpen(cfg), c.code);
    const std::string log = ReadFile("q.log");
    // The failure must be logged with the ERROR tag.
    EXPECT_NE(log.find("[ERROR]<"), std::string::npos) << log;
    EXPECT_NE(log.find(">|" + c.line + "\n"), std::string::npos) << log;
    const std::string record = ReadFile("quor_init_failed.log");
    EXPECT_NE(record.find(">| Error code: " + std::to_string(c.code) + "\n"), std::string::npos) << record;
  }
}

TEST(ClientLogTest, WarningsAndHostChangesAtLevelThree) {
  FakeHost a, b;
  std::vector<FakeHost*> hosts = {&a, &b};
  InTempDir dir;
  {
    // "timeuot" is misspelt on purpose, to get the unknown-key warning at level 3.
    auto base = MakeBase(
        ConfigText({{a.Port(), kFast + "timeuot=3\n"}, {b.Port(), kFast}}, "mechanism=2\n", "path=q.log\nlevel=3\n"));
    base->Initialize();
    Settle(*base, hosts);
    a.Stop();
    EXPECT_EQ(Route(*base, hosts, "failover"), 1);
    a.Start();
    EXPECT_TRUE(Eventually([&] { return Route(*base, hosts, "back") == 0; }, 3000));
  }
  const std::string log = ReadFile("q.log");
  const std::string host1 = "[Host 1] 127.0.0.1:" + std::to_string(a.Port());
  for (const std::string& line :
       {std::string("configuration text: [Host 1] line 14: unknown key 'timeuot', not read (did you mean timeout?)"),
        host1 + " went offline: ", host1 + " is back online"}) {
    const size_t at = log.find(">|" + line);
    ASSERT_NE(at, std::string::npos) << line << " in:\n" << log;
    // The level tag is expected 31 characters before ">|", which relies on the logger's
    // fixed-width prefix. Each line is checked at WARN level.
    EXPECT_EQ(log.compare(at - 31, 8, "[WARN ]<"), 0) << log;
    // Each of these lines appears only once.
    EXPECT_EQ(log.find(">|" + line, at + 1), std::string::npos) << "once: " << line;
  }
}

TEST(FacadeTest, ConfigurationErrorsAreReturnedAndRecorded) {
  InTempDir dir;
  ClientHandle* h = nullptr;
  // A config with only a [Global] section fails with 104, and the same code goes to the
  // init-failure record.
  EXPECT_EQ(ClientOpen("{[Global]\nmechanism=1\n}", Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2,
                       Quor::Base::ReadFrameLength, nullptr, Quor::Base::kHeartbeatRequest, 6, nullptr,
                       Quor::Base::kHeartbeatAnswer, 4, &h),
            104);
  EXPECT_NE(ReadFile("quor_init_failed.log").find("Error code: 104\n"), std::string::npos);
}

}  // namespace
