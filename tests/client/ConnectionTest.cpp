// Connections, the pool and the HTTP answer reader against loopback peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "client/Connection.h"
#include "client/ConnectionPool.h"
#include "client/Errors.h"
#include "client/FakeHost.h"

namespace {

using Quor::Base::Connection;
using Quor::Base::ConnectionPool;
using Clock = std::chrono::steady_clock;
using QuorTest::ClosedPort;
using QuorTest::FakeHost;

// Runs f and returns the Code() of the Quor::Exception it throws, or 0 if f returns normally, so 0
// stands for success in every expected-code check below; exceptions of other types pass through to
// gtest.
template <typename F>
int32_t CodeOf(F&& f) {
  try {
    f();
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

// Whole milliseconds since t, truncated; the steady clock keeps the timing bounds unaffected by
// wall-clock changes.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A listener that accepts one connection and hands its socket to the test.
class RawPeer {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads back
  // into port_.
  explicit RawPeer(int family = AF_INET) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      // With IPV6_V6ONLY the listener takes no IPv4-mapped connections, so a client can reach it
      // only through ::1.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    }
    // The kernel completes the handshake into this queue, so Connection's constructor can return
    // before the test calls Accept.
    listen(fd_, 4);
  }
  ~RawPeer() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  // Stores the accepted socket in peer_ for SendText, ClosePeer and the destructor; returns -1 on
  // failure, which the tests catch with ASSERT_GE.
  int Accept() { return peer_ = accept(fd_, nullptr, nullptr); }
  // A short send fails the test but returns only from this helper, not from the calling test;
  // strings larger than the socket buffers belong in SendInBackground.
  void SendText(const std::string& s) { ASSERT_EQ(send(peer_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  // Resetting peer_ to -1 keeps the destructor from closing the same descriptor again.
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  // Sends s from another thread (it may be more than the socket buffers
  // hold); the thread ends once all is sent or the peer is shut down.
  std::thread SendInBackground(std::string s) {
    // The descriptor is captured by value, and MSG_NOSIGNAL turns a reset peer into a failed send
    // rather than a SIGPIPE; the caller must join the returned thread.
    return std::thread([fd = peer_, s = std::move(s)] {
      for (size_t at = 0; at < s.size();) {
        const ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    });
  }
  // Shuts the socket down without closing it, so a pending background send fails and its thread
  // returns while the descriptor stays valid until the destructor.
  void ShutdownPeer() { shutdown(peer_, SHUT_RDWR); }

 private:
  // fd_ is the listening socket, peer_ the accepted one (-1 when there is none), and port_ the
  // port chosen in the constructor.
  int fd_;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// Receive(n) yields exactly n bytes and leaves the rest buffered: "pongEXTRA" comes back as 4
// bytes, then 5.
TEST(ConnectionTest, SendsAndReceivesExactly) {
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), 2);
  ASSERT_GE(peer.Accept(), 0);
  EXPECT_TRUE(c.Reusable());
  c.Send("ping", 4);
  peer.SendText("pongEXTRA");
  EXPECT_EQ(c.Receive(4), "pong");
  EXPECT_EQ(c.Receive(5), "EXTRA");
}

TEST(ConnectionTest, AddressWithoutDotUsesIpv6Only) {
  RawPeer v6(AF_INET6);
  Connection c("::1", v6.Port(), 2);
  EXPECT_GE(v6.Accept(), 0);
  // An IPv4-only server is not reachable through an IPv6 address.
  FakeHost v4;
  EXPECT_EQ(CodeOf([&] { Connection("::1", v4.Port(), 2); }), Quor::Base::kErrConnect);
}

// Bytes that arrived before the close are still delivered; only a read past them fails, and that
// failure clears Reusable.
TEST(ConnectionTest, PeerCloseAfterCompleteAnswer) {
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), 2);
  ASSERT_GE(peer.Accept(), 0);
  peer.SendText("done");
  peer.ClosePeer();
  EXPECT_EQ(c.Receive(4), "done");
  EXPECT_EQ(CodeOf([&] { c.Receive(1); }), Quor::Base::kErrReceive);
  EXPECT_FALSE(c.Reusable());
}

// refusing picks ClosedPort over FakeHost, zeroPort overrides both with port 0, timeout is in
// seconds, and code is the expected CodeOf result.
struct ConnectCase {
  const char* name;
  bool refusing;  // else an existing FakeHost
  bool zeroPort;
  int32_t timeout;
  int32_t code;
};
// Makes gtest show the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const ConnectCase& k, std::ostream* os) { *os << k.name; }

class ConnectFailureTest : public ::testing::TestWithParam<ConnectCase> {};

// All three failures must come back within 500 ms, and in the TimeoutZero case the live host must
// not have accepted a connection by the time of the check.
TEST_P(ConnectFailureTest, FailsWithCode) {
  const ConnectCase& k = GetParam();
  ClosedPort closed;
  FakeHost live;
  const uint16_t port = k.zeroPort ? 0 : (k.refusing ? closed.Port() : live.Port());
  const auto t0 = Clock::now();
  EXPECT_EQ(CodeOf([&] { Connection("127.0.0.1", port, k.timeout); }), k.code);
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_EQ(live.Accepted(), 0);
}

// The name generator suffixes each instance with its case name, e.g.
// Cases/ConnectFailureTest.FailsWithCode/Refused.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectFailureTest,
                         ::testing::Values(ConnectCase{"Refused", true, false, 2, Quor::Base::kErrConnect},
                                           ConnectCase{"PortZero", false, true, 2, Quor::Base::kErrConnect},
                                           ConnectCase{"TimeoutZero", false, false, 0, Quor::Base::kErrTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blackhole leaves SYNs unanswered, so with a 1 s timeout the connect must end between 900 and
// 1500 ms; in the second half a 10 s timeout is cut short by the flag set after 100 ms, and that
// cancellation is still reported as kErrTimeout.
TEST(ConnectionTest, UnansweredConnectEndsAtDeadlineOrWhenCancelled) {
  ClosedPort hole;
  hole.Blackhole();
  auto t0 = Clock::now();
  EXPECT_EQ(CodeOf([&] { Connection("127.0.0.1", hole.Port(), 1); }), Quor::Base::kErrTimeout);
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_LT(MsSince(t0), 1500);

  std::atomic<bool> cancel{false};
  t0 = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  EXPECT_EQ(CodeOf([&] { Connection("127.0.0.1", hole.Port(), 10, &cancel); }), Quor::Base::kErrTimeout);
  canceller.join();
  EXPECT_LT(MsSince(t0), 400);
}

// ---- HTTP answers ----

struct HttpCase {
  const char* name;
  std::string wire;      // what the peer sends, the answer followed by "NEXT"
  std::string expected;  // what the reader returns
  // When true, the test also reads the next four bytes to prove the reader consumed nothing past
  // the answer.
  bool reusable;
};
void PrintTo(const HttpCase& k, std::ostream* os) { *os << k.name; }

class HttpAnswerTest : public ::testing::TestWithParam<HttpCase> {};

TEST_P(HttpAnswerTest, ReadsExactlyOneAnswer) {
  const HttpCase& k = GetParam();
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), 2);
  ASSERT_GE(peer.Accept(), 0);
  peer.SendText(k.wire);
  EXPECT_EQ(Quor::Base::ReadHttpAnswer(c, 1), k.expected);
  EXPECT_EQ(c.Reusable(), k.reusable);
  if (k.reusable) {
    EXPECT_EQ(c.Receive(4), "NEXT");  // nothing of the next answer was eaten
  }
}

// Shared header block for the chunked cases; it ends in the blank line, so chunk framing follows
// directly.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Header names and the close value match in any case, and bare LF ends lines as well as CRLF.
// Chunk sizes are hex (A is 10, 1f is 31). Content-Length wins over chunked, so the body is the
// three bytes "3\r\n". Connection: close or proxy-connection: close makes the connection unusable
// even after a complete answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswerTest,
    ::testing::Values(
        HttpCase{"ContentLengthAnyCase", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  5\r\n\r\nhelloNEXT",
                 "HTTP/1.1 200 OK\r\ncontent-LENGTH:  5\r\n\r\nhello", true},
        HttpCase{"NoBody", "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\nNEXT",
                 "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n", true},
        // No blank, or a tab, between the colon and the number.
        HttpCase{"ContentLengthRightAfterColon", "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhelloNEXT",
                 "HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello", true},
        HttpCase{"ContentLengthAfterTab", "HTTP/1.1 200 OK\r\nContent-Length:\t5\r\n\r\nhelloNEXT",
                 "HTTP/1.1 200 OK\r\nContent-Length:\t5\r\n\r\nhello", true},
        HttpCase{"BareLfLines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nokNEXT", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
                 true},
        HttpCase{"Chunked", kChunked + "3\r\nabc\r\n0\r\n\r\nNEXT", kChunked + "3\r\nabc\r\n0\r\n\r\n", true},
        HttpCase{"ChunkedHexSizes", kChunked + "A\r\n0123456789\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\nNEXT",
                 kChunked + "A\r\n0123456789\r\n1f\r\n" + std::string(31, 'z') + "\r\n0\r\n\r\n", true},
        HttpCase{"LengthWinsOverChunked",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nNEXT",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\n", true},
        HttpCase{"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nxNEXT",
                 "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nx", false},
        HttpCase{"ProxyConnectionClose", "HTTP/1.1 200 OK\r\nproxy-connection: close\r\n\r\nNEXT",
                 "HTTP/1.1 200 OK\r\nproxy-connection: close\r\n\r\n", false},
        HttpCase{"KeepAliveIsNotClose", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\nNEXT",
                 "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", true},
        // The answer ends after the first trailer line; the rest of the
        // trailer is still on the wire, so the connection must not be reused.
        HttpCase{"TrailerMakesConnectionUnusable", kChunked + "1\r\nq\r\n0\r\nX-Sum: 1\r\nX-Two: 2\r\n\r\nNEXT",
                 kChunked + "1\r\nq\r\n0\r\nX-Sum: 1\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Content-Length promises 40 bytes but only 5 arrive before the close; the reader must fail with
// kErrReceive rather than return a short answer.
TEST(HttpAnswerTest, PeerClosingMidBodyFails) {
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), 2);
  ASSERT_GE(peer.Accept(), 0);
  peer.SendText("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nshort");
  peer.ClosePeer();
  EXPECT_EQ(CodeOf([&] { Quor::Base::ReadHttpAnswer(c, 1); }), Quor::Base::kErrReceive);
}

// What a host announces or sends beyond the caller's buffer is refused before
// it is read: no memory for it, no waiting for it.
struct HttpBoundCase {
  const char* name;
  std::string wire;
  int32_t code;
};
void PrintTo(const HttpBoundCase& k, std::ostream* os) { *os << k.name; }

class HttpBoundTest : public ::testing::TestWithParam<HttpBoundCase> {};

// The body capacity passed to ReadHttpAnswer; the cases below test it at 64, 65 and far past it.
constexpr size_t kHttpCapacity = 64;
// More than the headers' allowance and the body's together.
constexpr size_t kPastAllowance = Quor::Base::kHttpHeaderLimit + kHttpCapacity + 1;

// Appends 19-byte "X-Pad" lines until the text passes kPastAllowance, and never adds the blank
// line, so the headers have no end.
std::string ManyHeaderLines() {
  std::string s = "HTTP/1.1 200 OK\r\n";
  while (s.size() <= kPastAllowance) s += "X-Pad: 0123456789\r\n";
  return s;
}

// The peer sends everything and then stays open, so any wait for more bytes would last up to the 5
// s timeout; finishing under 1000 ms shows each refusal comes from the announced size or the bytes
// already read. A refused answer leaves bytes unread, so the connection must be marked unusable.
TEST_P(HttpBoundTest, RefusedAtOnce) {
  const HttpBoundCase& k = GetParam();
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), 5);
  ASSERT_GE(peer.Accept(), 0);
  peer.SendText(k.wire);
  const auto t0 = Clock::now();
  std::string answer;
  EXPECT_EQ(CodeOf([&] { answer = Quor::Base::ReadHttpAnswer(c, 1, kHttpCapacity, c.DeadlineFromNow()); }), k.code);
  EXPECT_LT(MsSince(t0), 1000);
  if (k.code == 0) {
    EXPECT_EQ(answer, k.wire);
    EXPECT_TRUE(c.Reusable());
  } else {
    EXPECT_FALSE(c.Reusable());
  }
}

// A 64-byte body fits exactly and 65 is refused from the header alone, as is 2^64-1. A chunk of
// FFFFFFFF is refused. With chunks, 0x20 (32) bytes fit but the next size 0x21 (33) brings the
// total to 65.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBoundTest,
    ::testing::Values(
        HttpBoundCase{"BodyOfExactlyTheCapacity",
                      "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(kHttpCapacity, 'b'), 0},
        HttpBoundCase{"ContentLengthOneOver", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"ContentLengthBeyond64Bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"ChunkOf32BitSize", kChunked + "FFFFFFFF\r\n", Quor::Base::kErrBufferTooSmall},
        // Nine digits: only the first eight count, 0x10000000.
        HttpBoundCase{"ChunkSizeBeyond32Bits", kChunked + "100000000\r\n", Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"ChunksTogetherOver", kChunked + "20\r\n" + std::string(32, 'c') + "\r\n21\r\n",
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"EndlessHeaderLine", "HTTP/1.1 200 OK\r\nX: " + std::string(Quor::Base::kHttpHeaderLimit, 'h'),
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"EndlessHeaders", ManyHeaderLines(), Quor::Base::kErrBufferTooSmall},
        // Chunk framing and trailers count against the answer's allowance too.
        HttpBoundCase{"EndlessChunkSizeLine", kChunked + "1" + std::string(kPastAllowance, ';'),
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"EndlessSmallChunks",
                      [] {
                        // Each appended one-byte chunk carries the extension ";x" and costs 8
                        // bytes on the wire, so most of the growth is framing rather than body.
                        std::string s = kChunked;
                        while (s.size() <= kPastAllowance) s += "1;x\r\nz\r\n";
                        return s;
                      }(),
                      Quor::Base::kErrBufferTooSmall},
        HttpBoundCase{"EndlessTrailer", kChunked + "0\r\nX" + std::string(kPastAllowance, 'x'),
                      Quor::Base::kErrBufferTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the answer's deadline ----

// A peer that sends its bytes in pieces, a pause before each.
struct TrickleCase {
  const char* name;
  // pieces is the number of one-byte "p" sends, gapMs the pause before each, timeout the
  // connection's seconds, and cancellable passes &cancel to Receive.
  int pieces;
  int gapMs;
  int32_t timeout;
  int32_t code;  // 0: the whole answer arrives
  bool cancellable;
};
void PrintTo(const TrickleCase& k, std::ostream* os) { *os << k.name; }

class TrickleTest : public ::testing::TestWithParam<TrickleCase> {};

// SlowerThanTimeout sends a byte every 300 ms, which is within 1 s each time, yet times out near 1
// s, so the deadline covers the whole Receive and is not renewed by each arriving byte.
TEST_P(TrickleTest, WholeAnswerWithinTheTimeout) {
  const TrickleCase& k = GetParam();
  RawPeer peer;
  Connection c("127.0.0.1", peer.Port(), k.timeout);
  ASSERT_GE(peer.Accept(), 0);
  // Lets the sender give up after a failed Receive instead of working through up to 20 more pauses
  // of 300 ms before join returns.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < k.pieces && !stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k.gapMs));
      peer.SendText("p");
    }
  });
  std::atomic<bool> cancel{false};  // never set: the deadline alone ends the wait
  const auto t0 = Clock::now();
  // A silent peer is asked for one byte.
  std::string got(static_cast<size_t>(std::max(k.pieces, 1)), '\0');
  EXPECT_EQ(CodeOf([&] { c.Receive(got.data(), got.size(), k.cancellable ? &cancel : nullptr); }), k.code);
  const long long ms = MsSince(t0);
  stop.store(true);
  sender.join();
  if (k.code == 0) {
    EXPECT_EQ(got, std::string(static_cast<size_t>(k.pieces), 'p'));
    EXPECT_TRUE(c.Reusable());
  } else {
    // For a 1 s timeout the call must end between 900 and 1400 ms.
    EXPECT_GE(ms, k.timeout * 1000 - 100);
    EXPECT_LT(ms, k.timeout * 1000 + 400);
    EXPECT_FALSE(c.Reusable());
  }
}

// A silent peer ends in kErrReceive when no cancel flag is given, but in kErrTimeout when one is
// passed, even though the flag is never set.
INSTANTIATE_TEST_SUITE_P(Cases, TrickleTest,
                         ::testing::Values(TrickleCase{"DelayedSegmentsWithinTimeout", 4, 150, 1, 0, false},
                                           TrickleCase{"SlowerThanTimeout", 20, 300, 1, Quor::Base::kErrTimeout, false},
                                           TrickleCase{"SilentPeer", 0, 0, 1, Quor::Base::kErrReceive, false},
                                           TrickleCase{"SilentPeerCancellable", 0, 0, 1, Quor::Base::kErrTimeout, true},
                                           TrickleCase{"SlowerThanTimeoutCancellable", 20, 300, 1,
                                                       Quor::Base::kErrTimeout, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- pools ----

TEST(ConnectionPoolTest, OfflinePoolLendsNothing) {
  // Construction alone opens nothing; until Start the pool is offline and Take refuses with
  // kErrPoolNotAlive without reaching the host.
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 1, 1);
  EXPECT_FALSE(pool.IsAlive());
  EXPECT_EQ(CodeOf([&] { pool.Take(); }), Quor::Base::kErrPoolNotAlive);
  EXPECT_EQ(host.Accepted(), 0);
}

// Start with a refused port throws kErrConnect and leaves the pool offline with no idle
// connections.
TEST(ConnectionPoolTest, FailedStartLeavesPoolOfflineAndEmpty) {
  ClosedPort closed;
  ConnectionPool pool("127.0.0.1", closed.Port(), 2, 3, 3);
  EXPECT_EQ(CodeOf([&] { pool.Start(); }), Quor::Base::kErrConnect);
  EXPECT_FALSE(pool.IsAlive());
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// With minConn 0, Start opens nothing and each returned connection is closed rather than kept
// idle.
TEST(ConnectionPoolTest, MinConnZeroOpensPerRequestAndClosesAfter) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 0, 5);
  pool.Start();
  EXPECT_TRUE(pool.IsAlive());
  EXPECT_EQ(host.Accepted(), 0);
  for (int i = 0; i < 2; ++i) {
    auto c = pool.Take();
    pool.Give(std::move(c));
    EXPECT_EQ(pool.IdleCount(), 0u);
  }
  EXPECT_EQ(pool.Lent(), 0);
}

// With minConn 2 and maxConn 3, a fourth concurrent Take gets kErrNoConnection, which differs from
// the offline code. Of the three returned connections only two stay idle.
TEST(ConnectionPoolTest, LendsBeyondIdleUpToMaxConnAndKeepsOnlyMinConn) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 2, 3);
  pool.Start();
  EXPECT_EQ(pool.IdleCount(), 2u);
  auto a = pool.Take();
  auto b = pool.Take();
  auto c = pool.Take();  // a new connection
  EXPECT_EQ(pool.Lent(), 3);
  EXPECT_EQ(CodeOf([&] { pool.Take(); }), Quor::Base::kErrNoConnection);
  pool.Give(std::move(a));
  pool.Give(std::move(b));
  pool.Give(std::move(c));
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.Lent(), 0);
  // Oldest idle first: the two kept connections are reused, nothing new opens.
  const int accepted = host.Accepted();
  auto d = pool.Take();
  auto e = pool.Take();
  pool.Give(std::move(d));
  pool.Give(std::move(e));
  EXPECT_EQ(host.Accepted(), accepted);
}

// With maxConn 0 or -1, six concurrent Takes all succeed, and on return the idle set is trimmed
// back to minConn 1.
TEST(ConnectionPoolTest, NoLimitWhenMaxConnZeroOrNegative) {
  FakeHost host;
  for (const int32_t maxConn : {0, -1}) {
    ConnectionPool pool("127.0.0.1", host.Port(), 2, 1, maxConn);
    pool.Start();
    std::vector<std::shared_ptr<Connection>> held;
    for (int i = 0; i < 6; ++i) held.push_back(pool.Take());
    for (auto& c : held) pool.Give(std::move(c));
    EXPECT_EQ(pool.IdleCount(), 1u);
  }
}

// A connection marked unreusable is closed on return, leaving the other idle one; once the pool is
// set offline even a reusable return is dropped.
TEST(ConnectionPoolTest, UnusableOrOfflineReturnsAreNotKept) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 2, 2);
  pool.Start();
  auto a = pool.Take();
  a->SetReusable(false);
  pool.Give(std::move(a));
  EXPECT_EQ(pool.IdleCount(), 1u);
  auto b = pool.Take();
  pool.SetAlive(false);
  pool.Give(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// Stop marks the pool offline at once but blocks until the lent connection comes back; the
// returned connection is not kept, and a new Start refills minConn.
TEST(ConnectionPoolTest, StopWaitsForLentConnection) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 1, 1);
  pool.Start();
  auto c = pool.Take();
  // std::launch::async is needed because Stop blocks; the future's destructor would also wait for
  // it.
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_FALSE(pool.IsAlive());
  pool.Give(std::move(c));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(pool.IdleCount(), 0u);
  // A stopped pool starts again with fresh connections.
  pool.Start();
  EXPECT_TRUE(pool.IsAlive());
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// A Stop that lands between Take's first look at the online flag and its
// lock must not find a connection lent, or opened, after it stopped waiting.
TEST(ConnectionPoolTest, TakeRacingStopLendsNothing) {
  FakeHost host;
  int opened = 0;
  // With minConn 1 the probe fires for a Take that would hand out an idle connection, with 0 for
  // one that would have to open a new one; only Start's connections count toward opened.
  for (const uint32_t minConn : {1u, 0u}) {  // an idle connection, or a new one
    ConnectionPool pool("127.0.0.1", host.Port(), 2, minConn, 2);
    pool.Start();
    opened += static_cast<int>(minConn);
    // The probe runs Stop inside Take, in the window described above.
    pool.SetTakeProbe([&] { pool.Stop(); });
    std::shared_ptr<Connection> lent;
    EXPECT_EQ(CodeOf([&] { lent = pool.Take(); }), Quor::Base::kErrPoolNotAlive) << minConn;
    EXPECT_EQ(pool.Lent(), 0);
    // Returns anything lent despite the expectation, so no connection stays out when the pool goes
    // out of scope.
    if (lent) pool.Give(std::move(lent));
  }
  // Nothing was opened but by the starts (the host counts on its own thread).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host.Accepted(), opened);
}

// A request that failed in an earlier life of the pool must not take the
// restarted pool offline.
TEST(ConnectionPoolTest, LateFailureSparesRestartedPool) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 1, 2);
  pool.Start();
  uint64_t life = 0;
  // The second out-parameter receives the pool's current life, which MarkFailed compares against.
  auto c = pool.Take(nullptr, &life);
  pool.MarkFailed(life);
  EXPECT_FALSE(pool.IsAlive());
  // The connection is returned before Stop, because Stop waits for lent connections.
  pool.Give(std::move(c));
  pool.Stop();
  pool.Start();
  // The old life no longer matches after the restart, so this call leaves the pool online.
  pool.MarkFailed(life);
  EXPECT_TRUE(pool.IsAlive());
}

}  // namespace
