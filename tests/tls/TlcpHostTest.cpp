// Protocol 4 (GM/T 0024) hosts against quorsim serving it: the client core
// with and without client certificates and CA, a server from another CA, a
// wrong password; links through the facade behind a relay that tampers with
// a record or stops the server mid-handshake; failover between a protocol 4
// host and a plain one under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "tls/TLS.h"

namespace {

using namespace QuorTest;
using Quor::UniqueFd;
using Quor::Base::Base;
using Quor::TLS_TAKE::TLS;
using Quor::TLS_TAKE::TlsLink;
using Clock = std::chrono::steady_clock;

const std::string kRandom4("\x01\x02\x00\x00\x00\x04", 6);

std::unique_ptr<Base> MakeBase(const std::string& cfg) {
  return std::make_unique<Base>(cfg, Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                                nullptr, nullptr,
                                std::string(Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest),
                                std::string(Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer));
}

template <class F>
int CodeOf(F&& f) {
  try {
    f();
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

const std::string kTiming = "timeout=5\nminConn=2\nmaxConn=16\n";

std::string SignPassword() { return PkiPassword("SM2_SIGN_P12_PASSWORD"); }
std::string EncPassword() { return PkiPassword("SM2_ENC_P12_PASSWORD"); }

// The [Host N] lines of a protocol 4 host beyond model, ip and port.
std::string TlcpKeys(const std::string& sign, const std::string& signPwd, const std::string& enc,
                     const std::string& encPwd, const std::string& ca, const std::string& timing = kTiming) {
  std::string s = timing + "protocol=4\n";
  if (!sign.empty()) s += "sm2SigPfxPath=" + sign + "\nsm2SigPfxPwd=" + signPwd + "\n";
  if (!enc.empty()) s += "sm2EncPfxPath=" + enc + "\nsm2EncPfxPwd=" + encPwd + "\n";
  if (!ca.empty()) s += "caCertPath=" + ca + "\n";
  return s;
}

std::string FullKeys(const std::string& timing = kTiming) {
  return TlcpKeys(Pki("sm2-client-sign.p12"), SignPassword(), Pki("sm2-client-enc.p12"), EncPassword(),
                  Pki("sm2-ca.pem"), timing);
}

struct SetupCase {
  const char* name;
  bool serverWantsCert;
  bool otherCaServer;  // the server's pairs are signed by sm2-other-ca.pem
  const char* sign;    // the client's PKCS#12 files, "" for none
  const char* enc;
  bool verifyServer;
  int code;  // of Initialize
};
void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class TlcpHostSetups : public ::testing::TestWithParam<SetupCase> {};

// Links are made at start (minConn of them) and on demand beyond it; a
// server that does not verify against the CA file stops the start (407).
TEST_P(TlcpHostSetups, StartAndServe) {
  const SetupCase& c = GetParam();
  Simulator sim({.tlcp = TlcpServing(c.serverWantsCert, c.otherCaServer)});
  TempDir dir;
  const std::string log = dir.File("quor.log");
  const std::string ca = c.verifyServer ? Pki("sm2-ca.pem") : "";
  auto base = MakeBase(ConfigText(
      {{sim.port(), TlcpKeys(*c.sign ? Pki(c.sign) : "", SignPassword(), *c.enc ? Pki(c.enc) : "", EncPassword(), ca)}},
      "", "path=" + log + "\nlevel=3\n"));
  ASSERT_EQ(CodeOf([&] { base->Initialize(); }), c.code);
  if (c.code != 0) return;
  // Four at once: two on the links made at start, two on new ones.
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) failed += CodeOf([&] { base->Communicate(kRandom4, 0); }) != 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  base->Finalize();
  const std::string warning = "Host 1: protocol 4 without caCertPath, the host's certificate is not verified";
  EXPECT_EQ(ReadFile(log).find(warning) != std::string::npos, ca.empty()) << ReadFile(log);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol4, TlcpHostSetups,
    ::testing::Values(SetupCase{"CertsAndCa", true, false, "sm2-client-sign.p12", "sm2-client-enc.p12", true, 0},
                      SetupCase{"CertsNoCa", true, false, "sm2-client-sign.p12", "sm2-client-enc.p12", false, 0},
                      SetupCase{"SignCertOnly", true, false, "sm2-client-sign.p12", "", true, 0},
                      SetupCase{"CaNoCerts", false, false, "", "", true, 0},
                      SetupCase{"NoCertsNoCa", false, false, "", "", false, 0},
                      // The encryption file alone is not loaded: the server
                      // that asks for a certificate gets none.
                      SetupCase{"EncCertWithoutSignCert", true, false, "", "sm2-client-enc.p12", true, 407},
                      SetupCase{"ClientFromAnotherCa", true, false, "sm2-other-client-sign.p12",
                                "sm2-other-client-enc.p12", true, 407},
                      SetupCase{"ServerFromAnotherCa", false, true, "", "", true, 407},
                      SetupCase{"ServerFromAnotherCaUnchecked", false, true, "", "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
  const char* name;
  const char* signPwd;  // "*": the right one
  const char* encPwd;
  const char* enc;  // the encryption file
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class TlcpHostPfx : public ::testing::TestWithParam<PasswordCase> {};

// Either PKCS#12 file that cannot be unlocked, or an encryption file whose
// key does not serve as the encryption pair, stops the start with 405.
TEST_P(TlcpHostPfx, BadFileFailsTheStart) {
  const PasswordCase& c = GetParam();
  Simulator sim({.tlcp = TlcpServing(true)});
  const std::string sign = *c.signPwd == '*' ? SignPassword() : c.signPwd;
  const std::string enc = *c.encPwd == '*' ? EncPassword() : c.encPwd;
  auto base = MakeBase(
      ConfigText({{sim.port(), TlcpKeys(Pki("sm2-client-sign.p12"), sign, Pki(c.enc), enc, Pki("sm2-ca.pem"))}}));
  EXPECT_EQ(CodeOf([&] { base->Initialize(); }), 405);
}

INSTANTIATE_TEST_SUITE_P(Protocol4, TlcpHostPfx,
                         ::testing::Values(PasswordCase{"WrongSignPassword", "wrong", "*", "sm2-client-enc.p12"},
                                           PasswordCase{"WrongEncPassword", "*", "wrong", "sm2-client-enc.p12"},
                                           PasswordCase{"MissingEncFile", "*", "*", "missing.p12"},
                                           PasswordCase{"RsaEncFile", "*", "*", "client.p12"}),
                         [](const auto& info) { return std::string(info.param.name); });

// quorsim refuses to serve protocol 4 with a pair missing or not matching,
// a CA file it cannot load, or TLS asked for as well.
TEST(TlcpHost, QuorsimRefusesIncompleteOptions) {
  const std::string sc = Pki("sm2-server-sign.pem"), sk = Pki("sm2-server-sign.key");
  const std::string ec = Pki("sm2-server-enc.pem"), ek = Pki("sm2-server-enc.key");
  struct Case {
    std::vector<std::string> options;
    const char* message;
    int status;  // 2: the options do not go together; 1: the files do not
  };
  const Case cases[] = {
      {{"--tlcp-sign-cert", sc, "--tlcp-sign-key", sk, "--tlcp-enc-cert", ec}, "GM/T 0024 needs", 2},
      {{"--tlcp-ca", Pki("sm2-ca.pem")}, "GM/T 0024 needs", 2},
      {{"--tlcp-sign-cert", sc, "--tlcp-sign-key", ek, "--tlcp-enc-cert", ec, "--tlcp-enc-key", ek}, "signing pair", 1},
      {{"--tlcp-sign-cert", sc, "--tlcp-sign-key", sk, "--tlcp-enc-cert", ec, "--tlcp-enc-key", Pki("server.key")},
       "encryption pair",
       1},
      {{"--tlcp-sign-cert", sc, "--tlcp-sign-key", sk, "--tlcp-enc-cert", ec, "--tlcp-enc-key", ek, "--tlcp-ca",
        Pki("missing.pem")},
       "CA certificates",
       1},
      {{"--tls-cert", Pki("server.pem"), "--tls-key", Pki("server.key"), "--tlcp-sign-cert", sc, "--tlcp-sign-key", sk,
        "--tlcp-enc-cert", ec, "--tlcp-enc-key", ek},
       "exclude each other",
       2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve", "--store", "/nonexistent/store", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::string err;
    EXPECT_EQ(Simulator::Run(args, nullptr, &err), c.status) << c.message;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The facade spends each password on its first use, as for protocol 2: after
// a wrong one, every later link of the same object gives 405 too, even when
// the other file's password was right.
TEST(TlcpHost, PasswordsAreSpentByTheFirstAttempt) {
  struct Case {
    const char* signPwd;  // "*": the right one
    const char* encPwd;
  };
  for (const Case& c : {Case{"wrong", "*"}, Case{"*", "wrong"}}) {
    const std::string sign = *c.signPwd == '*' ? SignPassword() : c.signPwd;
    const std::string enc = *c.encPwd == '*' ? EncPassword() : c.encPwd;
    TLS* made = nullptr;
    ASSERT_EQ(TlsCreateSm2(Pki("sm2-client-sign.p12").c_str(), sign.c_str(), Pki("sm2-client-enc.p12").c_str(),
                           enc.c_str(), Pki("sm2-ca.pem").c_str(), &made),
              0);
    const Quor::TLS_TAKE::TlsPtr tls(made);
    EXPECT_TRUE(tls->IsSm2());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd a(pair[0]), b(pair[1]);
    for (int attempt = 0; attempt < 2; ++attempt) {
      TlsLink* link = nullptr;
      EXPECT_EQ(TlsOpen(tls.get(), a.Get(), 1, 1, &link), 405) << c.signPwd << " " << c.encPwd << " " << attempt;
      EXPECT_FALSE(tls->IsConfigured());
    }
  }
}

// A loopback relay in front of a server: forwards both ways, and on the way
// back can flip one byte of the server's first application-data record (or
// of every one), or let through only the first bytes the server sends.
class Relay {
 public:
  struct Options {
    long flipAt = 0;         // offset in the record's body, negative from its end; 0: none
    bool flipEvery = false;  // every application-data record of every connection, not only the first
    long serverBytes = -1;   // bytes of the server's let through per connection; -1: all
  };
  Relay(uint16_t target, Options options) : target_(target), opt_(options) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof a;
    if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_.Get(), 8) != 0 ||
        ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_.store(true);
    thread_.join();
    for (std::thread& t : pumps_) t.join();
  }
  uint16_t Port() const { return port_; }
  bool Flipped() const { return flipped_.load(); }

 private:
  static UniqueFd Dial(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
    return fd;
  }

  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  void Run() {
    while (!stop_.load()) {
      pollfd p{listen_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto client = std::make_shared<UniqueFd>(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!*client) continue;
      auto server = std::make_shared<UniqueFd>(Dial(target_));
      if (!*server) continue;
      pumps_.emplace_back([this, client, server] { Pump(client->Get(), server->Get()); });
    }
  }

  void Pump(int client, int server) {
    std::string fromServer;  // bytes not yet forwarded, whole records only
    long allowance = opt_.serverBytes;
    char buf[16384];
    while (!stop_.load()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(server, buf, static_cast<size_t>(n))) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) return;
        fromServer.append(buf, static_cast<size_t>(n));
        for (;;) {
          if (fromServer.size() < 5) break;
          const size_t body =
              (static_cast<unsigned char>(fromServer[3]) << 8) | static_cast<unsigned char>(fromServer[4]);
          if (fromServer.size() < 5 + body) break;
          std::string record = fromServer.substr(0, 5 + body);
          fromServer.erase(0, 5 + body);
          if (opt_.flipAt != 0 && record[0] == 23 && (opt_.flipEvery || !flipped_.exchange(true))) {
            const long at = opt_.flipAt > 0 ? opt_.flipAt : static_cast<long>(body) + opt_.flipAt;
            record[5 + static_cast<size_t>(at)] ^= 0x01;
            flipped_.store(true);
          }
          size_t pass = record.size();
          if (allowance >= 0) {
            pass = std::min<size_t>(pass, static_cast<size_t>(allowance));
            allowance -= static_cast<long>(pass);
          }
          if (pass > 0 && !SendAll(client, record.data(), pass)) return;
        }
      }
    }
  }

  uint16_t target_;
  Options opt_;
  UniqueFd listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flipped_{false};
  std::thread thread_;
  std::vector<std::thread> pumps_;  // the accepting thread's only
};

UniqueFd ConnectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// A protocol 4 context of the facade with the test client's certificates,
// verifying the server against the SM2 test CA.
Quor::TLS_TAKE::TlsPtr MakeTls() {
  TLS* tls = nullptr;
  const std::string sign = SignPassword(), enc = EncPassword();
  EXPECT_EQ(TlsCreateSm2(Pki("sm2-client-sign.p12").c_str(), sign.c_str(), Pki("sm2-client-enc.p12").c_str(),
                         enc.c_str(), Pki("sm2-ca.pem").c_str(), &tls),
            0);
  return Quor::TLS_TAKE::TlsPtr(tls);
}

// The quorsim frame of a request: a 2-byte length, then the body.
std::string Framed(const std::string& body) {
  return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} + body;
}

struct TamperCase {
  const char* name;
  long flipAt;  // in the answer record's body: IV, cipher text, MAC, padding
};
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

class TlcpTamper : public ::testing::TestWithParam<TamperCase> {};

// A byte flipped anywhere in the answer's record fails the read with 409;
// the caller's buffer is left as it was and the link is finished.
TEST_P(TlcpTamper, AnswerRecordFailsTheRead) {
  Simulator sim({.tlcp = TlcpServing(true)});
  Relay relay(sim.port(), {.flipAt = GetParam().flipAt});
  auto tls = MakeTls();
  UniqueFd fd = ConnectTo(relay.Port());
  ASSERT_TRUE(fd);
  TlsLink* raw = nullptr;
  ASSERT_EQ(TlsOpen(tls.get(), fd.Get(), 1, 5, &raw), 0);
  Quor::TLS_TAKE::TlsLinkPtr link(raw);
  const std::string request = Framed(kRandom4);
  ASSERT_EQ(TlsWrite(link.get(), request.data(), static_cast<unsigned>(request.size())), 0);
  char answer[2] = {'?', '?'};
  unsigned got = 7;
  EXPECT_EQ(TlsRead(link.get(), 2, answer, &got), 409);
  EXPECT_TRUE(relay.Flipped());
  EXPECT_EQ(std::string(answer, 2), "??");
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(TlsRead(link.get(), 1, answer, &got), 409);
  EXPECT_EQ(TlsWrite(link.get(), request.data(), static_cast<unsigned>(request.size())), 408);
}

// The answer to kRandom4 is one record: a 16-byte explicit IV, then the
// SM4-CBC cipher text of the framed answer, its 32-byte MAC and padding.
INSTANTIATE_TEST_SUITE_P(Protocol4, TlcpTamper,
                         ::testing::Values(TamperCase{"ExplicitIv", 3}, TamperCase{"CipherText", 17},
                                           TamperCase{"Mac", -20}, TamperCase{"Padding", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the client core a tampered answer never comes back as one: the
// call fails over to the next host, here none.
TEST(TlcpHost, TamperedAnswerNeverReachesTheCaller) {
  Simulator sim({.tlcp = TlcpServing(true)});
  Relay relay(sim.port(), {.flipAt = -1, .flipEvery = true});
  auto base = MakeBase(ConfigText({{relay.Port(), FullKeys("timeout=5\nminConn=1\nmaxConn=1\n")}}));
  ASSERT_EQ(CodeOf([&] { base->Initialize(); }), 0);
  EXPECT_NE(CodeOf([&] { base->Communicate(kRandom4, 0); }), 0);
  EXPECT_TRUE(relay.Flipped());
  base->Finalize();
}

// A server that stops answering in the middle of the handshake (after part
// of its first flight) gives 410 once the timeout has passed.
TEST(TlcpHost, ServerStoppingMidHandshakeGives410) {
  Simulator sim({.tlcp = TlcpServing(true)});
  Relay relay(sim.port(), {.serverBytes = 200});
  auto tls = MakeTls();
  UniqueFd fd = ConnectTo(relay.Port());
  ASSERT_TRUE(fd);
  TlsLink* link = nullptr;
  const auto t0 = Clock::now();
  EXPECT_EQ(TlsOpen(tls.get(), fd.Get(), 1, 1, &link), 410);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(link, nullptr);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 4.0);
}

// Requests spread over a protocol 4 host and a plain host while the first
// drops every connection, then recovers, then dies: no call fails.
TEST(TlcpHost, FailoverBetweenTlcpAndPlainUnderLoad) {
  auto tlcpSim = std::make_unique<Simulator>(SimulatorOptions{.tlcp = TlcpServing(true)});
  Simulator plainSim;
  const std::string timing = "timeout=5\nminConn=4\nmaxConn=16\n";
  auto base = MakeBase(ConfigText({{tlcpSim->port(), FullKeys(timing)}, {plainSim.port(), timing}}, "mechanism=1\n"));
  ASSERT_EQ(CodeOf([&] { base->Initialize(); }), 0);

  ExpectNoFailedCallWhileTheSecuredHostFails(*tlcpSim, plainSim,
                                             [&] { return CodeOf([&] { base->Communicate(kRandom4, 0); }); });
}

}  // namespace
