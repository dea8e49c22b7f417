// The server in process, its connections on a Stream of the test's own: what
// a TLS stream will rely on when it takes the plain socket's place.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "simulator/Server.h"
#include "simulator/SimTestUtil.h"
#include "simulator/Store.h"
#include "simulator/Stream.h"
#include "support/QuorSimulator.h"

using namespace SimTest;
using namespace QuorSim;

namespace {

struct Seen {
  std::atomic<int> opened{0}, shutdowns{0};
  std::atomic<size_t> read{0}, written{0};
};

// A socket stream that counts what passes and can refuse its opening.
class CountingStream final : public Stream {
 public:
  CountingStream(Quor::UniqueFd fd, Seen& seen, bool open) : inner_(std::move(fd)), seen_(seen), open_(open) {}
  bool Open() override {
    ++seen_.opened;
    return open_;
  }
  ssize_t Read(char* buf, size_t len) override {
    const ssize_t n = inner_.Read(buf, len);
    if (n > 0) seen_.read += static_cast<size_t>(n);
    return n;
  }
  bool Write(std::string_view bytes) override {
    seen_.written += bytes.size();
    return inner_.Write(bytes);
  }
  void Shutdown() override {
    ++seen_.shutdowns;
    inner_.Shutdown();
  }

 private:
  SocketStream inner_;
  Seen& seen_;
  bool open_;
};

class Streams : public ::testing::Test {
 protected:
  void Start(bool open) {
    store_.OpenInMemory(NewStoreData());
    ServerOptions o;
    o.listen = {"127.0.0.1", 0};
    o.control = {"127.0.0.1", 0};
    o.streams = [this, open](Quor::UniqueFd fd) {
      return std::make_unique<CountingStream>(std::move(fd), seen_, open);
    };
    server_ = std::make_unique<Server>(store_, o);
    std::string err;
    ASSERT_TRUE(server_->Start(&err)) << err;
  }

  Seen seen_;
  Store store_;
  std::unique_ptr<Server> server_;
};

TEST_F(Streams, RequestsAndAnswersPassThroughTheStream) {
  Start(true);
  QuorTest::FramedClient c(server_->port());
  const std::string heartbeat = Hex("010200000004");
  const auto answer = c.Exchange(heartbeat);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(0, 4), Hex("01030000"));
  EXPECT_EQ(seen_.opened, 1);
  EXPECT_EQ(seen_.read, 2 + heartbeat.size());
  EXPECT_EQ(seen_.written, 2 + answer->size());
  // Stopping wakes the connection's blocked read through the stream.
  server_->Stop();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_GE(seen_.shutdowns, 1);
}

TEST_F(Streams, AStreamThatDoesNotOpenEndsItsConnection) {
  Start(false);
  QuorTest::FramedClient c(server_->port());
  ASSERT_TRUE(c.Send(Hex("010200000004")));
  EXPECT_FALSE(c.Receive(2000));
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_EQ(seen_.read, 0u);
}

}  // namespace
