// Client and server links over loopback TCP: handshakes with and without
// certificates and CAs, data both ways, deadlines, and closing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <numeric>

#include "tlcp/TlcpTestSupport.h"

namespace Quor::Tlcp::Test {
namespace {

using std::chrono::milliseconds;

struct Outcome {
  Status client;
  Status server;
  std::string clientError;
  std::string serverError;
  std::string clientSawServer;  // CN of the peer's signing certificate
  std::string serverSawClient;
};

Outcome Connect(std::shared_ptr<const Context> clientCtx, std::shared_ptr<const Context> serverCtx) {
  SocketPair s = Loopback();
  Link server(serverCtx, s.server.Get());
  Link client(clientCtx, s.client.Get());
  auto serverDone = std::async(std::launch::async, [&] { return server.Handshake(Soon()); });
  Outcome o;
  o.client = client.Handshake(Soon());
  o.clientError = client.LastError();
  if (o.client != Status::Ok) s.client.Reset();  // the server must not wait for more
  o.server = serverDone.get();
  o.serverError = server.LastError();
  o.clientSawServer = CommonName(client.PeerCertificate());
  o.serverSawClient = CommonName(server.PeerCertificate());
  return o;
}

TEST(LinkTest, HandshakeWithAndWithoutCertificatesAndCa) {
  const struct {
    const char* name;
    ClientCerts clientCerts;
    const char* clientCa;
    const char* serverCa;
    const char* serverSign;
    const char* serverEnc;
    Status client;
    Status server;
  } cases[] = {
      {"nothing verified", ClientCerts::None, "", "", "sm2-server-sign", "sm2-server-enc", Status::Ok, Status::Ok},
      {"client verifies the server", ClientCerts::None, "sm2-ca.pem", "", "sm2-server-sign", "sm2-server-enc",
       Status::Ok, Status::Ok},
      {"both verify", ClientCerts::Both, "sm2-ca.pem", "sm2-ca.pem", "sm2-server-sign", "sm2-server-enc", Status::Ok,
       Status::Ok},
      {"client sends its signing certificate only", ClientCerts::SignOnly, "sm2-ca.pem", "sm2-ca.pem",
       "sm2-server-sign", "sm2-server-enc", Status::Ok, Status::Ok},
      {"client certificates not asked for", ClientCerts::Both, "", "", "sm2-server-sign", "sm2-server-enc", Status::Ok,
       Status::Ok},
      {"unverified server of another CA", ClientCerts::None, "", "", "sm2-other-server-sign", "sm2-other-server-enc",
       Status::Ok, Status::Ok},
      {"server signing certificate of another CA", ClientCerts::None, "sm2-ca.pem", "", "sm2-other-server-sign",
       "sm2-server-enc", Status::Handshake, Status::Handshake},
      {"server encryption certificate of another CA", ClientCerts::None, "sm2-ca.pem", "", "sm2-server-sign",
       "sm2-other-server-enc", Status::Handshake, Status::Handshake},
      {"client trusts another CA", ClientCerts::None, "sm2-other-ca.pem", "", "sm2-server-sign", "sm2-server-enc",
       Status::Handshake, Status::Handshake},
      {"server requires a certificate the client lacks", ClientCerts::None, "", "sm2-ca.pem", "sm2-server-sign",
       "sm2-server-enc", Status::Handshake, Status::Handshake},
      {"client certificates of another CA", ClientCerts::OtherCa, "", "sm2-ca.pem", "sm2-server-sign", "sm2-server-enc",
       Status::Handshake, Status::Handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o =
        Connect(ClientContext(c.clientCerts, c.clientCa), ServerContext(c.serverSign, c.serverEnc, c.serverCa));
    EXPECT_EQ(o.client, c.client) << o.clientError;
    EXPECT_EQ(o.server, c.server) << o.serverError;
    if (c.client == Status::Ok) {
      EXPECT_EQ(o.clientSawServer, "127.0.0.1 sign");
      EXPECT_EQ(o.serverSawClient, *c.serverCa ? "quorsdf test client sign" : "");
    }
  }
}

TEST(LinkTest, FailuresSayWhy) {
  const Outcome o =
      Connect(ClientContext(ClientCerts::None, "sm2-ca.pem"), ServerContext("sm2-other-server-sign", "sm2-server-enc"));
  EXPECT_EQ(o.clientError, "server signing certificate does not verify: unable to get local issuer certificate");
  EXPECT_EQ(o.serverError, "peer sent alert 48");
}

// One established pair over loopback, server and client ends.
class LinkPair : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets_ = Loopback();
    server_ = std::make_unique<Link>(ServerContext(), sockets_.server.Get());
    client_ = std::make_unique<Link>(ClientContext(ClientCerts::None, "sm2-ca.pem"), sockets_.client.Get());
    auto done = std::async(std::launch::async, [&] { return server_->Handshake(Soon()); });
    ASSERT_EQ(client_->Handshake(Soon()), Status::Ok) << client_->LastError();
    ASSERT_EQ(done.get(), Status::Ok) << server_->LastError();
  }

  SocketPair sockets_;
  std::unique_ptr<Link> server_;
  std::unique_ptr<Link> client_;
};

Bytes Data(size_t n) {
  Bytes b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + (i >> 8));
  return b;
}

TEST_F(LinkPair, RoundTripsOfManySizes) {
  for (size_t n : {1u, 2u, 100u, 16383u, 16384u, 16385u, 70000u, 1u << 20}) {
    const Bytes sent = Data(n);
    // The server echoes while the client is still writing large messages.
    auto echo = std::async(std::launch::async, [&] {
      Bytes got(n, '\0');
      if (server_->Read(got.data(), n, Soon()) != Status::Ok) return Status::Read;
      return server_->Write(got.data(), n, Soon());
    });
    ASSERT_EQ(client_->Write(sent.data(), n, Soon()), Status::Ok) << n;
    Bytes back(n, '\0');
    ASSERT_EQ(client_->Read(back.data(), n, Soon()), Status::Ok) << n;
    ASSERT_EQ(echo.get(), Status::Ok) << n;
    EXPECT_EQ(back, sent) << n;
  }
}

TEST_F(LinkPair, ReadsAcrossRecordBoundaries) {
  const Bytes sent = Data(40000);
  // Three writes, five records: 10 | 16384 + 3616 | 16384 + 3606.
  ASSERT_EQ(client_->Write(sent.data(), 10, Soon()), Status::Ok);
  ASSERT_EQ(client_->Write(sent.data() + 10, 20000, Soon()), Status::Ok);
  ASSERT_EQ(client_->Write(sent.data() + 20010, 19990, Soon()), Status::Ok);
  Bytes got;
  char buf[7];
  while (got.size() < 20000) {
    const size_t n = std::min(sizeof buf, 20000 - got.size());
    ASSERT_EQ(server_->Read(buf, n, Soon()), Status::Ok);
    got.append(buf, n);
  }
  while (got.size() < sent.size()) {
    char big[5000];
    size_t n = 0;
    ASSERT_EQ(server_->ReadSome(big, sizeof big, &n, Soon()), Status::Ok);
    ASSERT_GT(n, 0u);
    got.append(big, n);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(server_->Buffered(), 0u);
}

TEST_F(LinkPair, ReadDeadlineLeavesTheLinkUsable) {
  char buf[4];
  const auto start = Clock::now();
  EXPECT_EQ(server_->Read(buf, 4, DeadlineAfter(milliseconds(200))), Status::Timeout);
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  // Half a message, then the deadline: the half stays for the next read.
  ASSERT_EQ(client_->Write("ab", 2, Soon()), Status::Ok);
  EXPECT_EQ(server_->Read(buf, 4, DeadlineAfter(milliseconds(200))), Status::Timeout);
  ASSERT_EQ(client_->Write("cd", 2, Soon()), Status::Ok);
  ASSERT_EQ(server_->Read(buf, 4, Soon()), Status::Ok);
  EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST_F(LinkPair, WriteDeadlineWhenThePeerDoesNotRead) {
  const int small = 4096;
  ::setsockopt(sockets_.client.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(sockets_.server.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes big = Data(8 << 20);
  EXPECT_EQ(client_->Write(big.data(), big.size(), DeadlineAfter(milliseconds(300))), Status::Timeout);
  // Part of a record may have gone: the link takes no more.
  EXPECT_EQ(client_->Write("x", 1, Soon()), Status::Write);
}

TEST_F(LinkPair, CloseNotifyEndsThePeersReads) {
  client_->Close();
  client_->Close();  // once is enough; twice does no harm
  char buf[1];
  EXPECT_EQ(server_->Read(buf, 1, Soon()), Status::Read);
  EXPECT_EQ(server_->LastError(), "");  // a clean close is no error
  EXPECT_EQ(server_->Read(buf, 1, Soon()), Status::Read);
  EXPECT_EQ(client_->Write("x", 1, Soon()), Status::Write);
}

TEST_F(LinkPair, PeerGoneWithoutCloseNotify) {
  sockets_.client.Reset();
  char buf[1];
  EXPECT_EQ(server_->Read(buf, 1, Soon()), Status::Read);
  EXPECT_EQ(server_->LastError(), "the peer closed the connection");
}

TEST_F(LinkPair, WritingToAGonePeerNeverRaisesSigpipe) {
  // The default action of SIGPIPE ends the process: this test would not
  // finish if a send went without MSG_NOSIGNAL.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  server_.reset();
  sockets_.server.Reset();
  const Bytes chunk = Data(100000);
  Status s = Status::Ok;
  for (int i = 0; i < 100 && s == Status::Ok; ++i) s = client_->Write(chunk.data(), chunk.size(), Soon());
  EXPECT_EQ(s, Status::Write);
  sigaction(SIGPIPE, &old, nullptr);
}

// A server that takes the connection and then says nothing, or part of its
// flight: the client's handshake ends at its deadline.
TEST(LinkTest, ServerStopsMidHandshake) {
  for (size_t sendBytes : {size_t{0}, size_t{3}, size_t{60}, size_t{0} - 1}) {
    SCOPED_TRACE(sendBytes);
    SocketPair s = Loopback();
    auto server = std::async(std::launch::async, [&] {
      // Read the ClientHello, answer with the first sendBytes of the flight.
      Engine engine(ServerContext());
      engine.Start();
      char buf[4096];
      const ssize_t n = ::recv(s.server.Get(), buf, sizeof buf, 0);
      if (n > 0) engine.Receive(std::string_view(buf, static_cast<size_t>(n)));
      const std::string_view flight = engine.Output().substr(0, std::min(sendBytes, engine.Output().size() - 1));
      ::send(s.server.Get(), flight.data(), flight.size(), MSG_NOSIGNAL);
    });
    Link client(ClientContext(), s.client.Get());
    const auto start = Clock::now();
    EXPECT_EQ(client.Handshake(DeadlineAfter(milliseconds(300))), Status::Timeout);
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    server.get();
  }
}

TEST(LinkTest, ClientThatNeverSpeaks) {
  SocketPair s = Loopback();
  Link server(ServerContext(), s.server.Get());
  EXPECT_EQ(server.Handshake(DeadlineAfter(milliseconds(200))), Status::Timeout);
}

TEST(LinkTest, NotATlcpPeer) {
  SocketPair s = Loopback();
  const char http[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(s.client.Get(), http, sizeof http - 1, 0), static_cast<ssize_t>(sizeof http - 1));
  Link server(ServerContext(), s.server.Get());
  EXPECT_EQ(server.Handshake(Soon()), Status::Handshake);
  EXPECT_NE(server.LastError().find("unknown record type"), std::string::npos) << server.LastError();
}

// One client and one server context shared by links on several threads.
TEST(LinkTest, ContextsSharedBetweenThreads) {
  auto clientCtx = ClientContext(ClientCerts::Both, "sm2-ca.pem");
  auto serverCtx = ServerContext("sm2-server-sign", "sm2-server-enc", "sm2-ca.pem");
  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 3; ++i) {
        SocketPair s = Loopback();
        Link server(serverCtx, s.server.Get());
        Link client(clientCtx, s.client.Get());
        auto done = std::async(std::launch::async, [&] {
          char buf[8];
          return server.Handshake(Soon()) == Status::Ok && server.Read(buf, 8, Soon()) == Status::Ok &&
                 server.Write(buf, 8, Soon()) == Status::Ok;
        });
        const Bytes msg = "thread " + std::to_string(t);
        char back[8];
        const bool ok = client.Handshake(Soon()) == Status::Ok && client.Write(msg.data(), 8, Soon()) == Status::Ok &&
                        client.Read(back, 8, Soon()) == Status::Ok && Bytes(back, 8) == msg;
        if (!done.get() || !ok) return false;
      }
      return true;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

}  // namespace
}  // namespace Quor::Tlcp::Test
