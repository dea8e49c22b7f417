// One thread per connection with blocking sockets: a slow command or an
// injected delay holds up only its own connection.
#include "simulator/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/Bytes.h"
#include "simulator/CommandTable.h"
#include "simulator/ServerInternal.h"
#include "simulator/crypto/Secret.h"

namespace QuorSim {

using Quor::UniqueFd;

Server::Conn::~Conn() {
  if (thread.joinable()) thread.join();
}

namespace {

UniqueFd OpenListener(const Endpoint& ep, uint16_t* boundPort, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(ep.port);
  const int gai = ::getaddrinfo(ep.host.empty() ? nullptr : ep.host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    *err = "cannot resolve " + ep.host + ": " + ::gai_strerror(gai);
    return UniqueFd();
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  for (addrinfo* a = res; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.Get(), 1024) == 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
      *boundPort = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      return fd;
    }
    *err = "cannot listen on " + ep.host + ":" + port + ": " + std::strerror(errno);
  }
  if (err->empty()) *err = "cannot listen on " + ep.host + ":" + port;
  return UniqueFd();
}

bool MakePipe(UniqueFd* read, UniqueFd* write, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  read->Reset(fds[0]);
  write->Reset(fds[1]);
  return true;
}

}  // namespace

Server::Server(Store& store, ServerOptions options) : store_(store), opt_(std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* err) {
  if (!MakePipe(&stopRead_, &stopWrite_, O_CLOEXEC) || !MakePipe(&kickRead_, &kickWrite_, O_CLOEXEC | O_NONBLOCK)) {
    *err = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = OpenListener(opt_.listen, &port_, err);
  if (!listenFd_) return false;
  opt_.listen.port = port_;  // a later re-listen after "refuse off" uses the same port
  controlFd_ = OpenListener(opt_.control, &controlPort_, err);
  if (!controlFd_) return false;
  listening_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  controlAcceptor_ = std::thread([this] { ControlAcceptLoop(); });
  return true;
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  if (stopWrite_) {
    const char c = 's';
    [[maybe_unused]] auto n = ::write(stopWrite_.Get(), &c, 1);
  }
  { std::lock_guard<std::mutex> lock(faultMu_); }
  faultCv_.notify_all();
  { std::lock_guard<std::mutex> lock(listenMu_); }
  listenCv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  if (controlAcceptor_.joinable()) controlAcceptor_.join();
  {
    // Wake connection threads blocked in recv; they then end by themselves.
    std::lock_guard<std::mutex> lock(connMu_);
    for (auto& [id, c] : conns_) c->stream->Shutdown();
    for (auto& c : controlConns_) c->stream->Shutdown();
  }
  Reap(true);
}

void Server::Reap(bool all) {
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->second->done) {
        finished.push_back(std::move(it->second));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (all) {
      for (auto& c : controlConns_) finished.push_back(std::move(c));
      controlConns_.clear();
    }
  }
  finished.clear();  // joins outside the lock
}

bool Server::Relisten(std::string* err) {
  uint16_t port = 0;  // the same port as before: opt_.listen holds it; port_ is read by other threads
  listenFd_ = OpenListener(opt_.listen, &port, err);
  return listenFd_.Valid();
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[3] = {{stopRead_.Get(), POLLIN, 0}, {kickRead_.Get(), POLLIN, 0}, {listenFd_.Get(), POLLIN, 0}};
    const int n = ::poll(p, listenFd_ ? 3 : 2, 1000);
    if (stopping_) return;
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents) {
      char buf[64];
      while (::read(kickRead_.Get(), buf, sizeof buf) > 0) {
      }
      const bool refuse = refuse_.load();
      if (refuse && listenFd_) {
        // Connections the kernel has already completed are established for
        // their clients: they are taken and served, not reset with the socket.
        while (Accept()) {
        }
        // Closing the socket makes connection attempts fail, as with a host that is down.
        listenFd_.Reset();
      } else if (!refuse && !listenFd_) {
        std::string err;
        if (!Relisten(&err)) std::fprintf(stderr, "quorsim: %s\n", err.c_str());
      }
      {
        std::lock_guard<std::mutex> lock(listenMu_);
        listening_ = listenFd_.Valid();
      }
      listenCv_.notify_all();
      continue;
    }
    Reap(false);
    if (listenFd_ && (p[2].revents & POLLIN)) Accept();
  }
}

bool Server::Accept() {
  pollfd p{listenFd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return false;
  UniqueFd fd(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return false;
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->stream = opt_.streams ? opt_.streams(std::move(fd)) : std::make_unique<SocketStream>(std::move(fd));
  if (!c->stream) return true;
  Conn* raw = c.get();
  std::lock_guard<std::mutex> lock(connMu_);
  conns_[nextConn_++] = std::move(c);
  raw->thread = std::thread([this, raw] { Serve(raw); });
  return true;
}

bool Server::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(faultMu_);
  return !faultCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

bool Server::SendAnswer(Stream& s, std::string_view body, const Faults& f) {
  const std::string& head = f.answerHead ? *f.answerHead : opt_.head;
  const std::string& tail = f.answerTail ? *f.answerTail : opt_.tail;
  std::string padded;
  if (f.frame == Faults::Frame::Overlong) {
    // The longest frame there is: far more than any client's answer buffer.
    padded.assign(body);
    padded.resize(65535 - std::min<size_t>(65535, head.size() + tail.size()), '\0');
    body = padded;
  }
  const size_t len = head.size() + body.size() + tail.size();
  if (len > 65535) return false;
  std::string frame;
  frame.reserve(len + 2);
  Quor::PutU16(frame, static_cast<uint16_t>(len));
  frame += head;
  frame += body;
  frame += tail;
  if (f.frame == Faults::Frame::Truncate) {
    // The length promises the whole frame; half of it arrives and the connection ends.
    s.Write(std::string_view(frame).substr(0, frame.size() / 2));
    return false;
  }
  return s.Write(frame);
}

void Server::Serve(Conn* c) {
  Stream& s = *c->stream;
  if (!s.Open()) {
    s.Shutdown();
    c->done = true;
    return;
  }
  const size_t headLen = opt_.head.size(), tailLen = opt_.tail.size();
  // Requests carry plain keys, so the buffer is wiped when the connection ends.
  std::vector<char, WipingAllocator<char>> buf(2 * (65535 + 2));
  size_t begin = 0, end = 0;
  static const Faults kNoFaults;
  for (;;) {
    // Gather one whole frame in the buffer.
    size_t need = 2;
    bool ok = true;
    for (;;) {
      if (end - begin >= 2) need = 2 + Quor::GetU16(buf.data() + begin);
      if (end - begin >= need) break;
      if (buf.size() - begin < need) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      const ssize_t n = s.Read(buf.data() + end, buf.size() - end);
      if (n <= 0) {
        ok = false;
        break;
      }
      end += static_cast<size_t>(n);
    }
    if (!ok || stopping_) break;
    const std::string_view frame(buf.data() + begin + 2, need - 2);
    begin += need;
    if (begin == end) begin = end = 0;
    // A frame without a body, or with the wrong head or tail, cannot be read: close.
    if (frame.size() <= headLen + tailLen || frame.substr(0, headLen) != opt_.head ||
        frame.substr(frame.size() - tailLen) != opt_.tail)
      break;
    const std::string_view body = frame.substr(headLen, frame.size() - headLen - tailLen);
    {
      std::lock_guard<std::mutex> lock(recordMu_);
      if (recordMax_ > 0) {
        if (record_.size() >= recordMax_) record_.pop_front();
        record_.emplace_back(body);
      }
    }
    Faults local;
    const Faults* f = &kNoFaults;
    if (faultsOn_.load(std::memory_order_acquire)) {
      std::unique_lock<std::mutex> lock(faultMu_);
      if (faults_.stall) {
        // Never answered: wait until the stall is lifted (or we stop), then drop the connection.
        faultCv_.wait(lock, [this] { return !faults_.stall || stopping_.load(); });
        break;
      }
      local = faults_;
      f = &local;
    }
    if (f->closeAfter >= 0) {
      if (c->epoch != f->closeEpoch) {
        c->epoch = f->closeEpoch;
        c->answered = 0;
      }
      if (c->answered >= f->closeAfter) break;
    }
    if (f->delayMs > 0 && !WaitFor(std::chrono::milliseconds(f->delayMs))) break;
    std::string answer;
    const uint16_t cmd = body.size() >= 2 ? Quor::GetU16(body.data()) : 0;
    if (auto it = f->forced.find(cmd); it != f->forced.end()) {
      answer = AnswerHeader(body, it->second);
    } else {
      answer = HandleRequest(store_, body);
    }
    if (!SendAnswer(s, answer, *f)) break;
    answers_.fetch_add(1, std::memory_order_relaxed);
    ++c->answered;
    if (f->closeAfter >= 0 && c->answered >= f->closeAfter) break;
  }
  s.Shutdown();
  c->done = true;
}

}  // namespace QuorSim
