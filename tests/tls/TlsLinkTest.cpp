// The TLS facade and protocol 2 links against libssl's server side on a
// socket pair: configuration from the certificate files, verification,
// round trips, peers that close or stall, the deadlines and what waiting on
// them costs, SIGPIPE, and the first configuration from many threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/Connection.h"
#include "client/Errors.h"
#include "common/Exception.h"
#include "common/UniqueFd.h"
#include "support/TestPki.h"
#include "tls/TLS.h"
#include "tls/TlsPeer.h"

namespace {

using namespace QuorTest;
using Quor::TLS_TAKE::TLS;
using Quor::TLS_TAKE::TlsLink;
using Quor::TLS_TAKE::TlsLinkPtr;
using Quor::TLS_TAKE::TlsPtr;
using Clock = std::chrono::steady_clock;
using Quor::UniqueFd;
using Quor::Base::Connection;

// The server ends write to clients that may have gone; only the SIGPIPE test
// wants the signal's default action, and sets it itself.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

TlsPtr MakeRsa(const std::string& pfx, const std::string& password, const std::string& ca) {
  TLS* made = nullptr;
  EXPECT_EQ(TlsCreateRsa(pfx.c_str(), password.c_str(), ca.c_str(), &made), 0);
  return TlsPtr(made);
}

TlsPtr ClientWithCertAndCa() { return MakeRsa(Pki("client.p12"), PkiPassword("CLIENT_P12_PASSWORD"), Pki("ca.pem")); }

// Opens a link; the code, and the link in *out on success. Tests that wait
// for a deadline pass 1 s; the others leave room for a loaded machine.
int Open(TLS* tls, int fd, TlsLinkPtr* out = nullptr, unsigned timeout = 5, int nonBlocking = 1) {
  TlsLink* link = nullptr;
  const int rc = TlsOpen(tls, fd, nonBlocking, timeout, &link);
  TlsLinkPtr owned(link);
  if (out != nullptr) *out = std::move(owned);
  return rc;
}

int ReadInto(TlsLink* link, std::string& dst) {
  unsigned got = 0;
  const int rc = TlsRead(link, static_cast<int>(dst.size()), dst.data(), &got);
  if (rc == 0) {
    EXPECT_EQ(got, dst.size());
  }
  return rc;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How long a failing call took, and how much CPU this thread spent in it.
struct Spent {
  double wall = 0;
  double cpu = 0;
};
template <class F>
Spent Measure(F&& f) {
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), ThreadCpuSeconds() - c0};
}

TEST(TlsFacade, ArgumentErrors) {
  TLS* tls = nullptr;
  EXPECT_EQ(TlsCreateRsa(nullptr, "", "", &tls), 417);
  EXPECT_EQ(TlsCreateRsa("", "", "", nullptr), 417);
  EXPECT_EQ(TlsCreateSm2(nullptr, "", "", "", "", &tls), 417);
  // Null password and CA path count as empty.
  ASSERT_EQ(TlsCreateRsa("", nullptr, nullptr, &tls), 0);
  const TlsPtr owned(tls);

  TlsLink* link = nullptr;
  EXPECT_EQ(TlsOpen(nullptr, 0, 1, 1, &link), 415);
  EXPECT_EQ(TlsOpen(tls, -1, 1, 1, &link), 418);
  EXPECT_EQ(TlsOpen(tls, 0, 1, 1, nullptr), 417);

  TlsPeer peer(ServerContext(false).get(), EchoBytes(1));
  TlsLinkPtr open;
  ASSERT_EQ(Open(tls, peer.ClientFd(), &open), 0);
  char b = 'x';
  unsigned got = 0;
  EXPECT_EQ(TlsWrite(nullptr, &b, 1), 417);
  EXPECT_EQ(TlsWrite(open.get(), nullptr, 1), 417);
  EXPECT_EQ(TlsWrite(open.get(), &b, 0), 418);
  EXPECT_EQ(TlsRead(nullptr, 1, &b, &got), 417);
  EXPECT_EQ(TlsRead(open.get(), 0, &b, &got), 418);
  EXPECT_EQ(TlsRead(open.get(), 1, nullptr, &got), 417);
  EXPECT_EQ(TlsRead(open.get(), 1, &b, nullptr), 417);
  // None of them touched the link.
  EXPECT_EQ(TlsWrite(open.get(), &b, 1), 0);
  EXPECT_EQ(TlsRead(open.get(), 1, &b, &got), 0);
  EXPECT_EQ(b, 'x');
}

struct HandshakeCase {
  const char* name;
  bool clientCert;
  const char* ca;  // the client's caCertPath, a file of the PKI; "" for none
  bool serverWantsCert;
  const char* serverCert;
  int code;  // of the handshake
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshakes, VerifyAsConfigured) {
  const HandshakeCase& c = GetParam();
  const std::string ca = *c.ca ? Pki(c.ca) : "";
  const TlsPtr tls =
      c.clientCert ? MakeRsa(Pki("client.p12"), PkiPassword("CLIENT_P12_PASSWORD"), ca) : MakeRsa("", "", ca);
  const std::string serverCert = c.serverCert;
  const auto ctx = ServerContext(c.serverWantsCert, serverCert + ".pem", serverCert + ".key");
  TlsPeer peer(ctx.get(), EchoBytes(5));
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link), c.code);
  if (c.code != 0) {
    EXPECT_FALSE(peer.HangUpAndJoin());
    return;
  }
  EXPECT_TRUE(tls->IsConfigured());
  ASSERT_EQ(TlsWrite(link.get(), "hello", 5), 0);
  std::string back(5, '\0');
  ASSERT_EQ(ReadInto(link.get(), back), 0);
  EXPECT_EQ(back, "hello");
}

INSTANTIATE_TEST_SUITE_P(Protocol2, Handshakes,
                         ::testing::Values(HandshakeCase{"NoCertNoCa", false, "", false, "server", 0},
                                           HandshakeCase{"NoCertWithCa", false, "ca.pem", false, "server", 0},
                                           HandshakeCase{"CertNoCa", true, "", true, "server", 0},
                                           HandshakeCase{"CertWithCa", true, "ca.pem", true, "server", 0},
                                           HandshakeCase{"ServerFromAnotherCa", true, "other-ca.pem", true, "server",
                                                         407},
                                           // Without a CA file nothing is checked, not even the issuer.
                                           HandshakeCase{"SelfSignedWithoutCa", false, "", false, "other-ca", 0},
                                           HandshakeCase{"SelfSignedWithCa", false, "ca.pem", false, "other-ca", 407}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that insists on a certificate the client does not have: the
// handshake fails (TLS 1.2), or the first read after it does (TLS 1.3,
// where the server judges the client after the client has finished).
TEST(TlsLink, ServerRefusesAClientWithoutCertificate) {
  const TlsPtr tls = MakeRsa("", "", Pki("ca.pem"));
  const auto ctx = ServerContext(true);
  TlsPeer peer(ctx.get(), EchoBytes(1));
  TlsLinkPtr link;
  const int rc = Open(tls.get(), peer.ClientFd(), &link);
  if (rc == 0) {
    std::string b(1, '\0');
    const int w = TlsWrite(link.get(), "x", 1);
    EXPECT_EQ(w == 0 ? ReadInto(link.get(), b) : w, w == 0 ? 409 : 408);
  } else {
    EXPECT_EQ(rc, 407);
  }
  EXPECT_FALSE(peer.HangUpAndJoin());
}

struct ConfigCase {
  const char* name;
  const char* pfx;       // file of the PKI, or a path that does not exist
  const char* password;  // "*": the right one
  const char* ca;
  int code;
  int later;  // of the tries after the first
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class BadConfiguration : public ::testing::TestWithParam<ConfigCase> {};

// The files are read at the first link, before the socket is touched, and
// the object stays unconfigured. The password is spent once the PKCS#12 file
// has been opened with it, so after any later failure the next tries meet
// the file with an empty password.
TEST_P(BadConfiguration, FailsEveryLink) {
  const ConfigCase& c = GetParam();
  const std::string password = *c.password == '*' ? PkiPassword("CLIENT_P12_PASSWORD") : c.password;
  const TlsPtr tls = MakeRsa(*c.pfx ? Pki(c.pfx) : "", password, *c.ca ? Pki(c.ca) : "");
  for (int attempt = 0; attempt < 3; ++attempt) {
    TlsPeer peer(nullptr);
    EXPECT_EQ(Open(tls.get(), peer.ClientFd()), attempt == 0 ? c.code : c.later) << "attempt " << attempt;
    EXPECT_FALSE(tls->IsConfigured());
  }
}

INSTANTIATE_TEST_SUITE_P(Protocol2, BadConfiguration,
                         ::testing::Values(ConfigCase{"MissingPfx", "missing.p12", "*", "", 405, 405},
                                           ConfigCase{"NotPkcs12", "client.pem", "*", "", 405, 405},
                                           ConfigCase{"WrongPassword", "client.p12", "wrong", "", 405, 405},
                                           ConfigCase{"MissingCaFile", "client.p12", "*", "missing.pem", 406, 405},
                                           ConfigCase{"CaFileWithoutCertificate", "client.p12", "*", "ca.key", 406,
                                                      405},
                                           ConfigCase{"MissingCaFileNoPfx", "", "", "missing.pem", 406, 406}),
                         [](const auto& info) { return std::string(info.param.name); });

// The password is spent by the first try: a wrong one keeps failing even
// after the file would open, until a new object (a reopened device) is made.
TEST(TlsLink, WrongPasswordStaysWrongUntilANewObject) {
  const TlsPtr wrong = MakeRsa(Pki("client.p12"), "wrong", Pki("ca.pem"));
  const auto ctx = ServerContext(true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    TlsPeer peer(ctx.get(), EchoBytes(1));
    EXPECT_EQ(Open(wrong.get(), peer.ClientFd()), 405) << attempt;
  }
  TlsPeer peer(ctx.get(), EchoBytes(1));
  const TlsPtr reopened = ClientWithCertAndCa();
  TlsLinkPtr link;
  EXPECT_EQ(Open(reopened.get(), peer.ClientFd(), &link), 0);
}

// Every wait is a poll() on the socket: a deadline costs time, not CPU.
// (A spinning wait shows up as a good part of a second of CPU even on a
// loaded machine; a poll() costs next to nothing.)
constexpr double kMaxWaitCpu = 0.1;

TEST(TlsLink, ServerThatNeverHandshakesTimesOutWithoutSpinning) {
  const TlsPtr tls = ClientWithCertAndCa();
  {
    // Configured first, so that only the wait is measured.
    TlsPeer peer(ServerContext(true).get(), nullptr);
    ASSERT_EQ(Open(tls.get(), peer.ClientFd()), 0);
  }
  TlsPeer silent(nullptr);
  int rc = -1;
  const Spent s = Measure([&] { rc = Open(tls.get(), silent.ClientFd(), nullptr, 1); });
  EXPECT_EQ(rc, 410);
  EXPECT_GE(s.wall, 0.95);
  EXPECT_LT(s.wall, 3.0);
  EXPECT_LT(s.cpu, kMaxWaitCpu);
}

TEST(TlsLink, ZeroTimeoutFailsAtOnce) {
  const TlsPtr tls = ClientWithCertAndCa();
  TlsPeer peer(ServerContext(true).get(), nullptr);
  EXPECT_EQ(Open(tls.get(), peer.ClientFd(), nullptr, 0), 410);
}

TEST(TlsLink, ReadDeadline) {
  const TlsPtr tls = ClientWithCertAndCa();
  const auto ctx = ServerContext(true);
  // Two of the four bytes asked for arrive; the rest never do.
  TlsPeer peer(ctx.get(), SendThenWait("ab"));
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link, 1), 0);
  std::string four(4, '\0');
  int rc = -1;
  const Spent s = Measure([&] { rc = ReadInto(link.get(), four); });
  EXPECT_EQ(rc, 410);
  EXPECT_GE(s.wall, 0.95);
  EXPECT_LT(s.wall, 3.0);
  EXPECT_LT(s.cpu, kMaxWaitCpu);
}

// Without nonBlocking a wait that runs out is the operation's own failure.
TEST(TlsLink, BlockingModeReportsAnExpiredReadAsAFailedRead) {
  const TlsPtr tls = ClientWithCertAndCa();
  TlsPeer peer(ServerContext(true).get(), SendThenWait(""));
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link, 1, 0), 0);
  std::string one(1, '\0');
  EXPECT_EQ(ReadInto(link.get(), one), 409);
}

struct PeerEndCase {
  const char* name;
  TlsPeer::Script script;
};
void PrintTo(const PeerEndCase& c, std::ostream* os) { *os << c.name; }

class PeerEnds : public ::testing::TestWithParam<PeerEndCase> {};

// Whatever arrived before the end is read; the end itself is 409.
TEST_P(PeerEnds, ReadGetsWhatCameThenFails) {
  const TlsPtr tls = ClientWithCertAndCa();
  TlsPeer peer(ServerContext(true).get(), GetParam().script);
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link), 0);
  std::string first(3, '\0');
  ASSERT_EQ(ReadInto(link.get(), first), 0);
  EXPECT_EQ(first, "abc");
  std::string more(1, '\0');
  EXPECT_EQ(ReadInto(link.get(), more), 409);
}

INSTANTIATE_TEST_SUITE_P(Protocol2, PeerEnds,
                         ::testing::Values(PeerEndCase{"Dropped", SendThenDrop("abc")},
                                           PeerEndCase{"CloseNotify",
                                                       [](SSL* ssl, int fd) {
                                                         size_t w = 0;
                                                         SSL_write_ex(ssl, "abc", 3, &w);
                                                         CloseNotify(ssl, fd);
                                                       }},
                                           PeerEndCase{"GarbageAfterRecord",
                                                       [](SSL* ssl, int fd) {
                                                         size_t w = 0;
                                                         SSL_write_ex(ssl, "abc", 3, &w);
                                                         ::send(fd, "\x17\x03\x03\x00\x05junk", 10, MSG_NOSIGNAL);
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// An application may restore SIGPIPE's default action after the library set
// it to ignored; a write to a peer that went away must still be a 408.
TEST(TlsLink, WriteToAClosedPeerIsAnErrorNotASignal) {
  const TlsPtr tls = ClientWithCertAndCa();
  TlsPeer peer(ServerContext(true).get(), SendThenDrop(""));
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link), 0);
  ASSERT_TRUE(peer.Join());  // and the server's side is shut
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  const std::string block(64 * 1024, 'w');
  int rc = 0;
  for (int i = 0; i < 64 && rc == 0; ++i) rc = TlsWrite(link.get(), block.data(), static_cast<unsigned>(block.size()));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(rc, 408);
}

// Records, partial reads and writes: a mebibyte each way.
TEST(TlsLink, LargeRoundTrip) {
  const TlsPtr tls = ClientWithCertAndCa();
  constexpr size_t kSize = 1 << 20;
  TlsPeer peer(ServerContext(true).get(), EchoBytes(kSize));
  TlsLinkPtr link;
  ASSERT_EQ(Open(tls.get(), peer.ClientFd(), &link), 0);
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_EQ(TlsWrite(link.get(), data.data(), kSize), 0);
  // In uneven pieces, so reads end inside records.
  std::string back;
  for (size_t piece = 1; back.size() < kSize; piece = piece * 3 + 1) {
    std::string part(std::min(piece, kSize - back.size()), '\0');
    ASSERT_EQ(ReadInto(link.get(), part), 0);
    back += part;
  }
  EXPECT_TRUE(back == data);
}

// Requests and the monitor may open a host's first links at once: one
// configures, the others wait and use the result.
TEST(TlsLink, FirstLinksFromManyThreads) {
  for (const bool goodPassword : {true, false}) {
    const TlsPtr tls =
        MakeRsa(Pki("client.p12"), goodPassword ? PkiPassword("CLIENT_P12_PASSWORD") : "wrong", Pki("ca.pem"));
    const auto ctx = ServerContext(true);
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<TlsPeer>> peers;
    for (int i = 0; i < kThreads; ++i) peers.push_back(std::make_unique<TlsPeer>(ctx.get(), EchoBytes(2)));
    std::atomic<int> ready{0};
    std::vector<int> codes(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        TlsLinkPtr link;
        codes[i] = Open(tls.get(), peers[i]->ClientFd(), &link);
        if (codes[i] == 0) {
          std::string two(2, '\0');
          if (TlsWrite(link.get(), "ok", 2) != 0 || ReadInto(link.get(), two) != 0 || two != "ok") codes[i] = -2;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(codes[i], goodPassword ? 0 : 405) << i;
    EXPECT_EQ(tls->IsConfigured(), goodPassword);
  }
}

// An HTTP answer is read through a link a byte at a time, each read with the
// link's own timeout: bytes that each come in time must not stretch the whole
// answer past its deadline.
TEST(TlsLink, TrickledHttpAnswerEndsAtTheAnswersDeadline) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  Connection c("127.0.0.1", ntohs(a.sin_port), 1);
  UniqueFd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.Valid());

  const auto ctx = ServerContext(true);
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    Quor::Ossl::Ssl ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), server.Get());
    if (SSL_accept(ssl.get()) != 1) return;
    const std::string answer = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(40, 's');
    for (size_t i = 0; i < answer.size() && !stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      size_t w = 0;
      if (SSL_write_ex(ssl.get(), &answer[i], 1, &w) != 1) break;
    }
    ERR_clear_error();
  });

  const TlsPtr tls = ClientWithCertAndCa();
  TlsLinkPtr link;
  const int opened = Open(tls.get(), c.Socket(), &link, 1);
  int code = 0;
  Spent s;
  if (opened == 0) {
    c.AttachTls(std::move(link));
    s = Measure([&] {
      try {
        Quor::Base::ReadHttpAnswer(c, 2, 1024, c.DeadlineFromNow());
      } catch (const Quor::Exception& e) {
        code = e.Code();
      }
    });
  }
  stop.store(true);
  ::shutdown(server.Get(), SHUT_RDWR);
  trickler.join();
  ASSERT_EQ(opened, 0);
  EXPECT_EQ(code, Quor::Base::kErrTimeout);
  // The deadline, plus at most one read that began just before it.
  EXPECT_GE(s.wall, 0.95);
  EXPECT_LT(s.wall, 2.5);
  EXPECT_FALSE(c.Reusable());
}

}  // namespace
