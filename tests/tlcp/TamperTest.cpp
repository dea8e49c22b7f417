// A link whose peer's records are altered on the way: the reader fails with
// 409, answers with an alert, and hands none of the data to its caller.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "tlcp/TlcpTestSupport.h"
#include "tls/tlcp/Messages.h"

namespace Quor::Tlcp::Test {
namespace {

// The server is a Link; the client an Engine the test drives by hand, so its
// records can be changed before they are sent.
class Tamper : public ::testing::Test {
 protected:
  void SetUp() override { Establish(); }

  // A fresh connection: the first failure finishes a link.
  void Establish() {
    server_.reset();
    sockets_ = Loopback();
    peer_ = std::make_unique<Engine>(ClientContext());
    server_ = std::make_unique<Link>(ServerContext(), sockets_.server.Get());
    auto done = std::async(std::launch::async, [&] { return server_->Handshake(Soon()); });
    ASSERT_TRUE(DriveHandshake(*peer_, sockets_.client.Get())) << peer_->Error();
    ASSERT_EQ(done.get(), Status::Ok) << server_->LastError();
  }

  // Seals data as one record, lets change alter it, sends it, and reads it on
  // the server.
  Status SendAltered(const Bytes& data, const std::function<void(Bytes&)>& change, Bytes& got) {
    EXPECT_TRUE(peer_->Write(data));
    Bytes record(peer_->Output());
    peer_->Sent(record.size());
    change(record);
    EXPECT_EQ(::send(sockets_.client.Get(), record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
    got.assign(data.size(), '\x5a');
    return server_->Read(got.data(), got.size(), DeadlineAfter(std::chrono::seconds(5)));
  }

  // The alert the server sent back, as the peer's engine reads it.
  std::string PeerError() {
    char buf[512];
    const ssize_t n = ::recv(sockets_.client.Get(), buf, sizeof buf, 0);
    if (n > 0) peer_->Receive(std::string_view(buf, static_cast<size_t>(n)));
    return peer_->Error();
  }

  SocketPair sockets_;
  std::unique_ptr<Link> server_;
  std::unique_ptr<Engine> peer_;
};

// 48 bytes of data: the record is header, IV, three data blocks, two MAC
// blocks and a block of 16 padding bytes. In CBC a byte changed in one cipher
// block flips the same byte of the next plain block.
constexpr size_t kIv = kHeaderSize;
constexpr size_t kBlock(size_t i) { return kIv + 16 * (i + 1); }  // cipher block i

TEST_F(Tamper, FlippedByteFailsTheRead) {
  const struct {
    const char* name;
    size_t at;
  } cases[] = {
      {"IV (first data block)", kIv + 3},
      {"data", kBlock(0) + 5},
      {"MAC (via the last data block)", kBlock(2) + 1},
      {"MAC", kBlock(3) + 8},
      {"padding (via the last MAC block)", kBlock(4) + 2},
      {"padding length (via the last MAC block)", kBlock(4) + 15},
      {"last block", kBlock(5) + 15},
  };
  const Bytes data(48, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Establish();
    Bytes got;
    const Status s = SendAltered(
        data, [&](Bytes& r) { r.at(c.at) ^= 0x01; }, got);
    EXPECT_EQ(s, Status::Read);
    EXPECT_EQ(got, Bytes(48, '\x5a'));
    EXPECT_EQ(server_->Buffered(), 0u);
    EXPECT_EQ(server_->LastError(), "bad record MAC or padding");
    EXPECT_EQ(PeerError(), "peer sent alert 20");
    // The link stays finished.
    EXPECT_EQ(server_->Read(got.data(), 1, Soon()), Status::Read);
    EXPECT_EQ(server_->Write("x", 1, Soon()), Status::Write);
  }
}

TEST_F(Tamper, UnalteredRecordPasses) {
  Bytes got;
  EXPECT_EQ(SendAltered(
                Bytes(48, 'd'), [](Bytes&) {}, got),
            Status::Ok);
  EXPECT_EQ(got, Bytes(48, 'd'));
}

TEST_F(Tamper, RecordFramingErrors) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* error;
  } cases[] = {
      {"a block cut off", [](Bytes& r) { r.resize(r.size() - 16), r[4] = static_cast<char>(r[4] - 16); },
       "bad record MAC or padding"},
      {"length over 2^14 + 2048", [](Bytes& r) { r[3] = 0x48, r[4] = 0x01; }, "too long"},
      {"version", [](Bytes& r) { r[2] = 0x02; }, "record version"},
      {"content type", [](Bytes& r) { r[0] = kHandshake; }, "bad record MAC or padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Establish();
    Bytes got;
    EXPECT_EQ(SendAltered(Bytes(48, 'd'), c.change, got), Status::Read);
    EXPECT_EQ(got, Bytes(48, '\x5a'));
    EXPECT_NE(server_->LastError().find(c.error), std::string::npos) << server_->LastError();
  }
}

TEST_F(Tamper, SecondClientHelloIsRefused) {
  ASSERT_TRUE(peer_->SendRecord(kHandshake, HandshakeMessage(kClientHello, Bytes(40, 'x'))));
  ASSERT_TRUE(SendAll(*peer_, sockets_.client.Get()));
  char buf[1];
  EXPECT_EQ(server_->Read(buf, 1, Soon()), Status::Read);
  EXPECT_EQ(server_->LastError(), "renegotiation refused");
  EXPECT_EQ(PeerError(), "peer sent alert 10");
}

TEST(TamperClient, HelloRequestIsRefused) {
  SocketPair s = Loopback();
  Engine server(ServerContext());
  Link client(ClientContext(), s.client.Get());
  auto done = std::async(std::launch::async, [&] { return DriveHandshake(server, s.server.Get()); });
  ASSERT_EQ(client.Handshake(Soon()), Status::Ok) << client.LastError();
  ASSERT_TRUE(done.get());
  ASSERT_TRUE(server.SendRecord(kHandshake, HandshakeMessage(kHelloRequest, "")));
  ASSERT_TRUE(SendAll(server, s.server.Get()));
  char buf[1];
  EXPECT_EQ(client.Read(buf, 1, Soon()), Status::Read);
  EXPECT_EQ(client.LastError(), "renegotiation refused");
}

}  // namespace
}  // namespace Quor::Tlcp::Test
