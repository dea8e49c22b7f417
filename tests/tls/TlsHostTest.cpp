// Protocol 2 hosts in the client core, against quorsim serving TLS: links
// made at start and on demand, verification as configured, hosts whose TLS
// cannot be set up (they stay offline and are never spoken to in plain
// text), deadlines, and failover between a TLS host and a plain one under
// load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Base.h"
#include "client/FakeHost.h"
#include "common/UniqueFd.h"
#include "session/Frame.h"
#include "support/FailoverUnderLoad.h"
#include "support/QuorSimulator.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

using namespace QuorTest;
using Quor::UniqueFd;
using Quor::Base::Base;
using Clock = std::chrono::steady_clock;

const std::string kRandom4("\x01\x02\x00\x00\x00\x04", 6);

// Host 1's online flag as every monitor pass reported it.
std::atomic<int> gHost1Reports{0};
std::atomic<int> gHost1Online{0};
void RecordStatus(unsigned long host, unsigned long online, const char*, unsigned long) {
  if (host != 1) return;
  gHost1Reports.fetch_add(1);
  if (online) gHost1Online.fetch_add(1);
}

std::unique_ptr<Base> MakeBase(const std::string& cfg) {
  return std::make_unique<Base>(cfg, Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                                RecordStatus, nullptr,
                                std::string(Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest),
                                std::string(Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer));
}

int CodeOf(Base& base, const std::string& body, uint32_t host = 0) {
  try {
    base.Communicate(body, host);
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

int InitCode(Base& base) {
  try {
    base.Initialize();
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

// Host timeouts: short where a test waits for one to pass, generous where a
// handshake merely has to finish on a loaded machine under a sanitizer.
const std::string kTiming = "timeout=5\nminConn=2\nmaxConn=16\n";

// The [Host N] lines of a TLS host beyond model, ip and port.
std::string TlsKeys(const std::string& pfx, const std::string& password, const std::string& ca,
                    const std::string& timing = kTiming) {
  std::string s = timing + "protocol=2\n";
  if (!pfx.empty()) s += "rsaPfxPath=" + pfx + "\nrsaPfxPwd=" + password + "\n";
  if (!ca.empty()) s += "caCertPath=" + ca + "\n";
  return s;
}

std::string ClientP12Password() { return PkiPassword("CLIENT_P12_PASSWORD"); }

// A loopback port whose connections the kernel completes but nobody
// accepts: a server that takes TCP and never says a word.
class MuteListener {
 public:
  MuteListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.Get(), 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t Port() const { return port_; }

 protected:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Accepts connections and keeps the first byte of each that sends one (what
// a TLS client sends first is a handshake record, 0x16), then closes it.
class FirstByteRecorder : public MuteListener {
 public:
  FirstByteRecorder() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        pollfd q{c.Get(), POLLIN, 0};
        unsigned char b = 0;
        if (::poll(&q, 1, 2000) > 0 && ::recv(c.Get(), &b, 1, 0) == 1) {
          std::lock_guard lock(mu_);
          firstBytes_.push_back(b);
        }
      }
    });
  }
  ~FirstByteRecorder() {
    stop_.store(true);
    thread_.join();
  }
  std::vector<int> FirstBytes() {
    std::lock_guard lock(mu_);
    return firstBytes_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> firstBytes_;
};

struct SetupCase {
  const char* name;
  bool serverWantsCert;
  bool clientCert;
  const char* ca;  // the client's caCertPath in the PKI, "" for none
  int code;        // of Initialize
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class TlsHostSetups : public ::testing::TestWithParam<SetupCase> {};

// Links are made at start (minConn of them) and on demand beyond it; a
// server that does not verify against the CA file stops the start (407).
TEST_P(TlsHostSetups, StartAndServe) {
  const SetupCase& c = GetParam();
  Simulator sim({.tls = TlsServing(c.serverWantsCert)});
  TempDir dir;
  const std::string log = dir.File("quor.log");
  const std::string ca = *c.ca ? Pki(c.ca) : "";
  auto base =
      MakeBase(ConfigText({{sim.port(), TlsKeys(c.clientCert ? Pki("client.p12") : "", ClientP12Password(), ca)}}, "",
                          "path=" + log + "\nlevel=3\n"));
  ASSERT_EQ(InitCode(*base), c.code);
  if (c.code != 0) return;
  // Four at once: two on the links made at start, two on new ones.
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) failed += CodeOf(*base, kRandom4) != 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  base->Finalize();
  const std::string warning = "Host 1: protocol 2 without caCertPath, the host's certificate is not verified";
  EXPECT_EQ(ReadFile(log).find(warning) != std::string::npos, ca.empty()) << ReadFile(log);
}

INSTANTIATE_TEST_SUITE_P(Protocol2, TlsHostSetups,
                         ::testing::Values(SetupCase{"CertAndCa", true, true, "ca.pem", 0},
                                           SetupCase{"CertNoCa", true, true, "", 0},
                                           SetupCase{"CaNoCert", false, false, "ca.pem", 0},
                                           SetupCase{"NoCertNoCa", false, false, "", 0},
                                           SetupCase{"ServerFromAnotherCa", true, true, "other-ca.pem", 407}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsHost, WrongPasswordFailsTheStart) {
  Simulator sim({.tls = TlsServing(true)});
  auto base = MakeBase(ConfigText({{sim.port(), TlsKeys(Pki("client.p12"), "wrong", Pki("ca.pem"))}}));
  EXPECT_EQ(InitCode(*base), 405);
}

// The handshake's deadline is the host's timeout, also at start.
TEST(TlsHost, ServerThatNeverHandshakesGives410AfterTheTimeout) {
  MuteListener mute;
  auto base = MakeBase(ConfigText({{mute.Port(), TlsKeys(Pki("client.p12"), ClientP12Password(), Pki("ca.pem"),
                                                         "timeout=1\nminConn=1\nmaxConn=4\n")}}));
  const auto t0 = Clock::now();
  EXPECT_EQ(InitCode(*base), 410);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 4.0);
}

struct BrokenCase {
  const char* name;
  const char* pfx;  // PKI file, or a missing one
  const char* password;
  const char* ca;
  bool tlsServer;  // host 1 is quorsim serving TLS; otherwise a recorder of first bytes
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenTlsHost : public ::testing::TestWithParam<BrokenCase> {};

// A TLS host whose context cannot be configured, or whose handshake fails,
// is never brought online by its monitor: requests under mechanism 2, which
// would try it first, all go to the plain host, and nothing but handshake
// records ever reaches the TLS host's port.
TEST_P(BrokenTlsHost, StaysOfflineWhileThePlainHostServes) {
  const BrokenCase& c = GetParam();
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<FirstByteRecorder> recorder;
  uint16_t port = 0;
  if (c.tlsServer) {
    sim = std::make_unique<Simulator>(SimulatorOptions{.tls = TlsServing(true)});
    port = sim->port();
  } else {
    recorder = std::make_unique<FirstByteRecorder>();
    port = recorder->Port();
  }
  FakeHost plain;
  const std::string password = *c.password == '*' ? ClientP12Password() : c.password;
  auto base =
      MakeBase(ConfigText({{port, TlsKeys(Pki(c.pfx), password, *c.ca ? Pki(c.ca) : "")}, {plain.Port(), kTiming}},
                          "mechanism=2\nallHostAliveStart=0\n"));
  gHost1Reports = 0;
  gHost1Online = 0;
  ASSERT_EQ(InitCode(*base), 0);
  EXPECT_FALSE(base->Pool(0)->IsAlive());
  // Long enough for the monitor's restarts of host 1 (about one a second).
  const auto end = Clock::now() + std::chrono::milliseconds(2600);
  std::atomic<int> sent{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        ++sent;
        if (CodeOf(*base, "req") != 0) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(plain.Requests(), sent.load());
  EXPECT_GE(gHost1Reports.load(), 2);
  EXPECT_EQ(gHost1Online.load(), 0);
  EXPECT_EQ(CodeOf(*base, "req", 1), 305);
  base->Finalize();
  if (recorder) {
    for (int b : recorder->FirstBytes()) EXPECT_EQ(b, 0x16);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol2, BrokenTlsHost,
                         ::testing::Values(BrokenCase{"MissingPfx", "missing.p12", "*", "ca.pem", false},
                                           BrokenCase{"WrongPassword", "client.p12", "wrong", "ca.pem", false},
                                           BrokenCase{"MissingCaFile", "client.p12", "*", "missing.pem", false},
                                           BrokenCase{"ServerIsNotTls", "client.p12", "*", "ca.pem", false},
                                           BrokenCase{"ServerFromAnotherCa", "client.p12", "*", "other-ca.pem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests spread over a TLS host and a plain host while the TLS host first
// drops every connection, then recovers, then dies: no call fails.
TEST(TlsHost, FailoverBetweenTlsAndPlainUnderLoad) {
  auto tlsSim = std::make_unique<Simulator>(SimulatorOptions{.tls = TlsServing(true)});
  Simulator plainSim;
  const std::string timing = "timeout=5\nminConn=4\nmaxConn=16\n";
  auto base =
      MakeBase(ConfigText({{tlsSim->port(), TlsKeys(Pki("client.p12"), ClientP12Password(), Pki("ca.pem"), timing)},
                           {plainSim.port(), timing}},
                          "mechanism=1\n"));
  ASSERT_EQ(InitCode(*base), 0);

  ExpectNoFailedCallWhileTheSecuredHostFails(*tlsSim, plainSim, [&] { return CodeOf(*base, kRandom4); });
}

}  // namespace
