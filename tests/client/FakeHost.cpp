/*
 * Runs a loopback TCP server for client tests, plus a port that refuses or ignores connections and
 * a builder for configuration text. Start binds a listener and spawns an acceptor thread; each
 * accepted socket gets a worker thread running Serve, which reads frames carrying a two-byte
 * big-endian length, checks them for head_ and tail_, and answers either a heartbeat or an echo
 * shaped by the current Mode. lock_ guards the socket list fds_ and the worker list workers_,
 * which are shared by the acceptor, the workers and CloseConnections. Stop ends accepting before
 * it shuts down the live connections.
 */
#include "client/FakeHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/SocketIo.h"

namespace QuorTest {
namespace {

// The prefix is the big-endian length of head, body and tail together; for example 300 bytes gives
// 0x01 0x2C.
std::string Frame(const std::string& head, const std::string& body, const std::string& tail) {
  const size_t l = head.size() + body.size() + tail.size();
  std::string out;
  out.push_back(static_cast<char>(l >> 8));
  out.push_back(static_cast<char>(l & 0xFF));
  return out + head + body + tail;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Port 0 lets the kernel choose; a nonzero port rebinds the one used before, and SO_REUSEADDR
// allows that while earlier connections linger. On bind failure the socket is closed before
// throwing.
int BindLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  return fd;
}

// Holds the connection, answering nothing, until it is shut down.
void Drain(int fd) {
  char b;
  while (recv(fd, &b, 1, 0) > 0) {
  }
}

// An explicit length keeps the embedded zero bytes; bodies are compared against it exactly.
const std::string kHeartbeat("\x01\x02\x00\x00\x00\x04", 6);

}  // namespace

// Starting in the constructor makes Port() valid as soon as the object exists.
FakeHost::FakeHost(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) { Start(); }

FakeHost::~FakeHost() { Stop(); }

// Reusing port_, which is 0 only on the first start, keeps the same port across a restart.
void FakeHost::Start() {
  if (running_.load()) return;
  listener_ = BindLoopback(port_);
  if (listen(listener_, 64) != 0) throw std::runtime_error("listen");
  port_ = BoundPort(listener_);
  running_.store(true);
  acceptor_ = std::thread([this, fd = listener_] { AcceptLoop(fd); });
}

void FakeHost::Stop() {
  // The exchange lets only one caller proceed. Shutting down the listener makes the blocked
  // accept4 fail so AcceptLoop returns, and the descriptor is closed only after the join.
  if (!running_.exchange(false)) return;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  listener_ = -1;
  CloseConnections();
}

void FakeHost::DropConnections() { CloseConnections(); }

// Sockets are shut down rather than closed, so Serve's blocking reads return and Serve closes them
// itself. Workers are joined outside lock_ because Serve takes lock_ before it finishes.
void FakeHost::CloseConnections() {
  std::list<Worker> workers;
  {
    std::lock_guard lk(lock_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    workers.splice(workers.end(), workers_);
  }
  for (Worker& w : workers) w.thread.join();
}

void FakeHost::AcceptLoop(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other failure, including the one caused by the listener's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    accepted_.fetch_add(1);
    std::list<Worker> finished;
    std::lock_guard lk(lock_);
    // A worker stores done while still holding lock_, so one seen done here is past its last use
    // of the lock and joins promptly. std::list keeps the other Worker addresses captured by their
    // threads valid across splice.
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    for (Worker& w : finished) w.thread.join();
    fds_.push_back(fd);
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fd, &w] { Serve(fd, w); });
  }
}

void FakeHost::Serve(int fd, Worker& self) {
  for (;;) {
    char len[2];
    if (!ReadAll(fd, len, 2)) break;
    // Rebuilds the big-endian length written by Frame.
    const size_t l =
        (static_cast<size_t>(static_cast<unsigned char>(len[0])) << 8) | static_cast<unsigned char>(len[1]);
    std::string frame(l, '\0');
    if (!ReadAll(fd, frame.data(), l)) break;
    // A request framed without our head and tail is a client fault: hang up.
    if (l < head_.size() + tail_.size() || frame.compare(0, head_.size(), head_) != 0 ||
        frame.compare(l - tail_.size(), tail_.size(), tail_) != 0) {
      break;
    }
    const std::string body = frame.substr(head_.size(), l - head_.size() - tail_.size());
    std::string answer;
    // Loaded once per frame, so a mode change during a delay cannot mix two behaviours in one
    // answer.
    const Mode mode = mode_.load();
    if (body == kHeartbeat) {
      heartbeats_.fetch_add(1);
      if (stallHeartbeats_.load()) {
        Drain(fd);
        break;
      }
      answer =
          Frame(head_, std::string(healthy_.load() ? "\x01\x03" : "\x01\x04", 2) + std::string("\0\0RAND", 6), tail_);
    } else {
      requests_.fetch_add(1);
      if (mode == Mode::CloseOnRequest) break;
      if (mode == Mode::Stall) {
        Drain(fd);
        break;
      }
      if (const int ms = delayMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (body.rfind("slow:", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::string head = head_;
      if (mode == Mode::WrongHead) head = head.empty() ? std::string("\xEE", 1) : std::string(head.size(), '\xEE');
      answer = Frame(head, body, tail_);
      if (mode == Mode::Duplicate) answer += answer;
      if (mode == Mode::ShortPrefix) {
        // The prefix claims two bytes fewer than the payload; with 10 payload bytes it says 8.
        const size_t l = answer.size() - 2 - 2;
        answer[0] = static_cast<char>(l >> 8);
        answer[1] = static_cast<char>(l & 0xFF);
      }
      // The same answer goes out twice, the second copy 50 ms after the first.
      if (mode == Mode::LateDuplicate) {
        if (!WriteAll(fd, answer)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!WriteAll(fd, answer)) break;
  }
  // Deregisters the socket under lock_ so CloseConnections never shuts down a descriptor number
  // that has been closed here.
  std::lock_guard lk(lock_);
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    if (*it == fd) {
      fds_.erase(it);
      break;
    }
  }
  close(fd);
  self.done.store(true);
}

// The port is bound but not listening, so connects to it are refused.
ClosedPort::ClosedPort() : fd_(BindLoopback(0)), port_(BoundPort(fd_)) {}

// A backlog of 0 and four pending non-blocking connects fill the queue, so later SYNs get no
// answer; the 20 ms pause lets those handshakes land first.
void ClosedPort::Blackhole() {
  listen(fd_, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

ClosedPort::~ClosedPort() {
  for (int fd : fillers_) close(fd);
  close(fd_);
}

std::string ConfigText(const std::vector<HostSpec>& hosts, const std::string& global, const std::string& logger) {
  std::string text = "{\n[Logger]\n" + logger;
  if (!global.empty()) text += "[Global]\n" + global;
  for (size_t i = 0; i < hosts.size(); ++i) {
    text += "[Host " + std::to_string(i + 1) + "]\nmodel=fake\nip=127.0.0.1\nport=" + std::to_string(hosts[i].port) +
            "\n" + hosts[i].extra;
  }
  return text + "}";
}

}  // namespace QuorTest
