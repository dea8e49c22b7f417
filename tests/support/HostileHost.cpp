#include "support/HostileHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/SocketIo.h"

namespace QuorTest {
namespace {

const std::string kHeartbeat("\x01\x02\x00\x00\x00\x04", 6);

uint16_t CommandOf(const std::string& body) {
  return body.size() < 2
             ? 0
             : static_cast<uint16_t>(static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]));
}

// One length-prefixed frame's body.
bool ReadFrame(int fd, std::string& body) {
  unsigned char len[2];
  if (!ReadAll(fd, reinterpret_cast<char*>(len), 2)) return false;
  body.assign(static_cast<size_t>(len[0]) << 8 | len[1], '\0');
  return ReadAll(fd, body.data(), body.size());
}

int Loopback(uint16_t port, bool listen) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int rc = listen ? bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                        : connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 || (listen && ::listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HostileHost::HostileHost(uint16_t upstreamPort, int timeoutMs) : upstreamPort_(upstreamPort), timeoutMs_(timeoutMs) {
  listener_ = Loopback(0, true);
  if (listener_ < 0) throw std::runtime_error("hostile host: cannot listen");
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HostileHost::~HostileHost() {
  stopping_.store(true);
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  std::list<std::thread> workers;
  {
    std::lock_guard lk(lock_);
    for (const int fd : fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& t : workers) t.join();
}

void HostileHost::Arm(uint16_t command, Mutation m, const FieldTarget& target) {
  std::lock_guard lk(lock_);
  armed_ = true;
  fired_ = false;
  command_ = command;
  mutation_ = m;
  target_ = target;
  recording_ = true;
  recorded_.clear();
  replay_.clear();
}

bool HostileHost::Fired() {
  std::lock_guard lk(lock_);
  return fired_;
}

std::vector<RealAnswer> HostileHost::Recorded() {
  std::lock_guard lk(lock_);
  return recorded_;
}

void HostileHost::Replay(std::vector<RealAnswer> answers) {
  std::lock_guard lk(lock_);
  armed_ = false;
  recording_ = false;
  replay_.assign(answers.begin(), answers.end());
}

void HostileHost::Relay() {
  std::lock_guard lk(lock_);
  armed_ = false;
  recording_ = false;
  replay_.clear();
}

bool HostileHost::Pause(int ms) {
  if (ms <= 0) return !stopping_.load();
  std::unique_lock lk(lock_);
  wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_.load();
}

void HostileHost::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lk(lock_);
    if (stopping_.load()) {
      close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HostileHost::AnswerOf(const std::string& request, int upstream, std::vector<Piece>& pieces) {
  const uint16_t command = CommandOf(request);
  const bool heartbeat = request == kHeartbeat;
  if (!heartbeat) {
    std::lock_guard lk(lock_);
    if (!replay_.empty()) {
      if (replay_.front().command == command) {
        pieces = {{0, Frame(replay_.front().body)}};
        replay_.pop_front();
        return true;
      }
      replay_.clear();  // out of step: the rest comes from the device
    }
  }
  std::string body;
  if (!WriteAll(upstream, Frame(request)) || !ReadFrame(upstream, body)) return false;
  pieces = {{0, Frame(body)}};
  if (heartbeat) return true;
  std::lock_guard lk(lock_);
  if (recording_) recorded_.push_back({command, body});
  if (armed_ && !fired_ && command == command_) {
    std::vector<Piece> spoiled = MutateFrame(body, mutation_, target_, timeoutMs_);
    if (!spoiled.empty()) {
      pieces = std::move(spoiled);
      fired_ = true;
    }
  }
  return true;
}

void HostileHost::Serve(int client) {
  const int upstream = Loopback(upstreamPort_, false);
  if (upstream >= 0) {
    std::lock_guard lk(lock_);
    fds_.push_back(upstream);
  }
  std::string request;
  while (upstream >= 0 && ReadFrame(client, request)) {
    std::vector<Piece> pieces;
    if (!AnswerOf(request, upstream, pieces)) break;
    bool sent = true;
    for (const Piece& p : pieces) {
      if (!Pause(p.delayMs) || !WriteAll(client, p.bytes)) {
        sent = false;
        break;
      }
    }
    if (!sent) break;
  }
  std::lock_guard lk(lock_);
  for (const int fd : {client, upstream}) {
    if (fd < 0) continue;
    std::erase(fds_, fd);
    close(fd);
  }
}

}  // namespace QuorTest
