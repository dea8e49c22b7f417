#include "client/Connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/Errors.h"
#include "common/CResource.h"

namespace Quor::Base {
namespace {

constexpr int kConnectStepMs = 30;

// The library sets SIGPIPE to ignored, as applications of it expect, but
// does not rely on it: sends pass MSG_NOSIGNAL, and so do the TLS links, so
// an application that restores the default handler still gets 204/408 from
// a peer that went away, never the signal. Done once, not on every send.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

[[noreturn]] void ThrowConnectErrno(int err) { throw MakeError(err == ETIMEDOUT ? kErrTimeout : kErrConnect); }

[[noreturn]] void ThrowReceiveErrno(int err, bool& reusable) {
  reusable = false;
  throw MakeError(err == ETIMEDOUT ? kErrTimeout : kErrReceive);
}

}  // namespace

namespace {

// Every socket a connection holds. A child of fork closes its copies of them
// at once: they carry its parent's exchanges, which the child must never read,
// write or shut down; the child's clients open their own (see Client.cpp).
// Never destroyed: a fork may come at any time.
struct LiveSockets {
  std::mutex lock;
  std::unordered_set<int> fds;
};

LiveSockets& Sockets() {
  static LiveSockets* live = [] {
    auto* l = new LiveSockets;
    pthread_atfork([] { Sockets().lock.lock(); }, [] { Sockets().lock.unlock(); },
                   [] {
                     LiveSockets& s = Sockets();
                     for (const int fd : s.fds) ::close(fd);
                     s.fds.clear();
                     s.lock.unlock();
                   });
    return l;
  }();
  return *live;
}

// A lookup that outlived its caller's deadline and that the resolver could
// not cancel: it still writes into its record, which is freed here once done.
struct Lookup {
  gaicb request{};
  addrinfo hints{};
  std::string name;
  std::string service;
};

std::mutex gAbandonedLock;
std::vector<Lookup*>* gAbandoned = new std::vector<Lookup*>;  // never destroyed: lookups may end at exit

void Abandon(std::unique_ptr<Lookup> lookup) {
  std::lock_guard lk(gAbandonedLock);
  gAbandoned->push_back(lookup.release());
}

// Frees the abandoned lookups that have ended since.
void ReapAbandoned() {
  std::lock_guard lk(gAbandonedLock);
  std::erase_if(*gAbandoned, [](Lookup* l) {
    if (gai_error(&l->request) == EAI_INPROGRESS) return false;
    if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
    delete l;
    return true;
  });
}

bool ToNumeric(const std::string& address, int family, uint16_t port, Endpoint& out) {
  out.family = family;
  out.port = port;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.address);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    out.length = sizeof *a;
    return true;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out.address);
  if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return false;
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  out.length = sizeof *a;
  return true;
}

}  // namespace

Endpoint Resolve(const std::string& address, uint16_t port, int32_t timeout, const std::atomic<bool>* cancel) {
  const int family = address.find('.') != std::string::npos ? AF_INET : AF_INET6;
  Endpoint out;
  if (ToNumeric(address, family, port, out)) return out;

  ReapAbandoned();
  auto lookup = std::make_unique<Lookup>();
  lookup->name = address;
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = family;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) throw MakeError(kErrResolve);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int32_t>(timeout, 0));
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    if (std::chrono::steady_clock::now() >= deadline ||
        (cancel != nullptr && cancel->load(std::memory_order_relaxed))) {
      if (gai_cancel(&lookup->request) != EAI_CANCELED) Abandon(std::move(lookup));
      throw MakeError(kErrResolve);
    }
    const timespec step{0, kConnectStepMs * 1000000L};
    gai_suspend(list, 1, &step);
  }
  const std::unique_ptr<addrinfo, CDeleter<freeaddrinfo>> found(lookup->request.ar_result);
  if (gai_error(&lookup->request) != 0 || !found || found->ai_addrlen > sizeof out.address) {
    throw MakeError(kErrResolve);
  }
  std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
  out.length = found->ai_addrlen;
  return out;
}

Connection::Connection(const std::string& address, uint16_t port, int32_t timeout, const std::atomic<bool>* cancel)
    : Connection(Resolve(address, port, timeout, cancel), timeout, cancel) {}

Connection::Connection(const Endpoint& endpoint, int32_t timeout, const std::atomic<bool>* cancel) : timeout_(timeout) {
  IgnoreSigpipeOnce();
  const int family = endpoint.family;
  UniqueFd sock(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) throw MakeError(kErrSocket);
  if (family == AF_INET6) {
    const int one = 1;
    setsockopt(sock.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  const timeval tv{std::max<int32_t>(timeout, 0), 0};
  setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Closing resets the connection at once instead of lingering in TIME_WAIT.
  const linger lg{1, 0};
  setsockopt(sock.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  const int one = 1;
  setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Port 0 names no listening service; never try it.
  if (endpoint.port == 0) throw MakeError(kErrConnect);
  const sockaddr* target = reinterpret_cast<const sockaddr*>(&endpoint.address);

  const int flags = fcntl(sock.Get(), F_GETFL, 0);
  fcntl(sock.Get(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int32_t>(timeout, 0));
  bool started = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel != nullptr && cancel->load(std::memory_order_relaxed))) {
      throw MakeError(kErrTimeout);
    }
    if (!started) {
      if (connect(sock.Get(), target, endpoint.length) == 0) break;
      const int err = errno;
      if (err == EISCONN) break;
      if (err != EINTR && err != EAGAIN && err != EALREADY && err != EINPROGRESS) ThrowConnectErrno(err);
      started = err != EINTR;
      if (!started) continue;
    }
    // Wait at most one step, so the deadline and the cancel flag are seen
    // promptly, but a quick connect is not held back by a blind sleep.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{sock.Get(), POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, kConnectStepMs)));
    if (ready > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 || err == EISCONN) break;
      ThrowConnectErrno(err);
    }
  }
  fcntl(sock.Get(), F_SETFL, flags & ~O_NONBLOCK);
  {
    LiveSockets& live = Sockets();
    std::lock_guard lk(live.lock);
    live.fds.insert(sock.Get());
    fd_ = std::move(sock);
  }
  reusable_ = true;
}

Connection::Connection(UniqueFd connected, int32_t timeout) : timeout_(timeout) {
  LiveSockets& live = Sockets();
  std::lock_guard lk(live.lock);
  live.fds.insert(connected.Get());
  fd_ = std::move(connected);
  reusable_ = fd_.Valid();
}

Connection::~Connection() {
  tls_.reset();
  if (!fd_) return;
  shutdown(fd_.Get(), SHUT_RDWR);
  // Closed under the lock, so a fork sees the socket either open and listed
  // or gone.
  LiveSockets& live = Sockets();
  std::lock_guard lk(live.lock);
  live.fds.erase(fd_.Get());
  fd_.Reset();
}

void Connection::Send(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = send(fd_.Get(), data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      reusable_ = false;
      throw MakeError(errno == ETIMEDOUT ? kErrTimeout : kErrSend);
    }
    if (sent == 0) {
      reusable_ = false;
      throw MakeError(kErrSend);
    }
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

Connection::Deadline Connection::DeadlineFromNow() const {
  return std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int32_t>(timeout_, 0));
}

void Connection::CheckDeadline(Deadline deadline) {
  if (std::chrono::steady_clock::now() < deadline) return;
  reusable_ = false;
  throw MakeError(kErrTimeout);
}

void Connection::Receive(char* dst, size_t n, const std::atomic<bool>* cancel) {
  if (n > 0) ReceiveSome(dst, n, n, DeadlineFromNow(), cancel, true);
}

std::string Connection::Receive(size_t n) {
  std::string out(n, '\0');
  Receive(out.data(), n);
  return out;
}

void Connection::WaitReadable(Deadline deadline, const std::atomic<bool>* cancel) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      reusable_ = false;
      throw MakeError(kErrTimeout);
    }
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      reusable_ = false;
      throw MakeError(kErrReceive);
    }
    // With cancel, wake in short steps to see it; else sleep to the deadline.
    const long long step =
        cancel != nullptr ? std::min<long long>(left, kConnectStepMs) : std::min<long long>(left, INT32_MAX);
    pollfd p{fd_.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(step));
    if (ready > 0) return;  // readable, closed or failed: the receive tells which
    if (ready < 0 && errno != EINTR) ThrowReceiveErrno(errno, reusable_);
  }
}

size_t Connection::ReceiveSome(char* dst, size_t least, size_t most, Deadline deadline, const std::atomic<bool>* cancel,
                               bool waitFirst) {
  size_t got = 0;
  // Only the first receive may block in the kernel; later ones wait in
  // poll against the deadline, so trickled bytes cannot stretch the call.
  int flags = waitFirst && cancel == nullptr ? 0 : MSG_DONTWAIT;
  while (got < least) {
    const ssize_t r = recv(fd_.Get(), dst + got, most - got, flags);
    if (r > 0) {
      got += static_cast<size_t>(r);
      flags = MSG_DONTWAIT;
      continue;
    }
    if (r == 0) {
      reusable_ = false;
      throw MakeError(kErrReceive);
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) ThrowReceiveErrno(err, reusable_);
    // The blocking receive ran out of the socket's receive time-out.
    if (flags == 0) ThrowReceiveErrno(err, reusable_);
    WaitReadable(deadline, cancel);
  }
  return got;
}

bool Connection::HasPendingInput() const {
  if (tls_ || !fd_) return false;
  char b;
  return recv(fd_.Get(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

namespace {

// Reads through the TLS link for TLS hosts, from the socket otherwise, and
// counts what it reads against the answer's limit.
class ByteSource {
 public:
  ByteSource(Connection& c, uint32_t protocol, size_t limit, Connection::Deadline deadline,
             const std::atomic<bool>* cancel)
      : c_(c), tls_(protocol == 2 || protocol == 4), limit_(limit), deadline_(deadline), cancel_(cancel) {}

  // Refuses, before reading them, n more bytes that would pass the limit.
  void Reserve(uint64_t n) {
    if (n > limit_ - read_) {
      c_.SetReusable(false);  // the rest stays unread on the wire
      throw MakeError(kErrBufferTooSmall);
    }
  }

  void Read(char* dst, size_t n) {
    Reserve(n);
    read_ += n;
    if (!tls_) {
      c_.ReceiveSome(dst, n, n, deadline_, cancel_, false);
      return;
    }
    while (n > 0) {
      // An HTTP answer comes a byte a read: each read must start in time.
      c_.CheckDeadline(deadline_);
      const unsigned step = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
      unsigned got = 0;
      const int rc = TlsRead(c_.Tls(), static_cast<int>(step), dst, &got);
      if (rc != 0) {
        c_.SetReusable(false);
        throw MakeError(rc);
      }
      dst += step;
      n -= step;
    }
  }

  char Byte() {
    char b;
    Read(&b, 1);
    return b;
  }

  // From here on, at most capacity more bytes (the body).
  void LimitRest(size_t capacity) { limit_ = std::min(limit_, read_ + capacity); }

 private:
  Connection& c_;
  bool tls_;
  size_t limit_;
  size_t read_ = 0;
  Connection::Deadline deadline_;
  const std::atomic<bool>* cancel_;
};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool HasAtOrAfter(const std::string& s, const char* word, size_t pos) {
  return s.size() >= pos && s.find(word, pos) != std::string::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends exactly n more bytes, growing only as data arrives.
void ReadBody(ByteSource& in, std::string& answer, uint64_t n) {
  in.Reserve(n);
  constexpr uint64_t kStep = 64 * 1024;
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min(n, kStep));
    const size_t at = answer.size();
    answer.resize(at + step);
    in.Read(answer.data() + at, step);
    n -= step;
  }
}

}  // namespace

std::string ReadHttpAnswer(Connection& connection, uint32_t protocol) {
  return ReadHttpAnswer(connection, protocol, kDefaultAnswerLimit, connection.DeadlineFromNow());
}

std::string ReadHttpAnswer(Connection& connection, uint32_t protocol, size_t capacity, Connection::Deadline deadline,
                           const std::atomic<bool>* cancel) {
  // Headers first, within their own allowance; the body then within capacity.
  ByteSource in(connection, protocol, kHttpHeaderLimit, deadline, cancel);
  std::string answer;
  uint64_t contentLength = 0;
  bool close = false;
  bool chunked = false;

  for (;;) {
    const size_t lineStart = answer.size();
    char b;
    do {
      b = in.Byte();
      answer.push_back(b);
    } while (b != '\n');
    const char first = answer[lineStart];
    if (first == '\r' || first == '\n') break;
    std::string line = answer.substr(lineStart);
    for (char& c : line) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (StartsWith(line, "CONTENT-LENGTH:")) {
      size_t i = 15;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      uint64_t v = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const uint64_t d = static_cast<uint64_t>(line[i] - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
      }
      contentLength = v;
    } else if (StartsWith(line, "CONNECTION:") && HasAtOrAfter(line, "CLOSE", 11)) {
      close = true;
    } else if (StartsWith(line, "TRANSFER-ENCODING:") && HasAtOrAfter(line, "CHUNKED", 18)) {
      chunked = true;
    } else if (StartsWith(line, "PROXY-CONNECTION:") && HasAtOrAfter(line, "CLOSE", 17)) {
      close = true;
    }
  }
  // The body may have up to capacity bytes, and a chunked one its framing
  // besides (at most the header allowance again).
  in.LimitRest(capacity > SIZE_MAX - kHttpHeaderLimit ? SIZE_MAX : capacity + kHttpHeaderLimit);

  if (contentLength != 0) {
    if (contentLength > capacity) {
      connection.SetReusable(false);
      throw MakeError(kErrBufferTooSmall);
    }
    ReadBody(in, answer, contentLength);
  } else if (chunked) {
    enum class State { Size, SizeEnd, Data, DataEnd, Trailer, Final } state = State::Size;
    uint32_t size = 0;
    uint64_t body = 0;
    int digits = 0;
    bool trailerFields = false;
    for (bool done = false; !done;) {
      if (state == State::Data) {
        body += size;
        if (body > capacity) {
          connection.SetReusable(false);
          throw MakeError(kErrBufferTooSmall);
        }
        ReadBody(in, answer, size);
        state = State::DataEnd;
        continue;
      }
      const char b = in.Byte();
      answer.push_back(b);
      const bool eol = b == '\r' || b == '\n';
      switch (state) {
        case State::Size:
          if (HexValue(b) >= 0) {
            if (digits < 8) {
              size = (size << 4) | static_cast<uint32_t>(HexValue(b));
              ++digits;
            }
          } else if (digits > 0) {
            state = State::SizeEnd;
          }
          break;
        case State::SizeEnd:
          if (b == '\n') state = size != 0 ? State::Data : State::Trailer;
          break;
        case State::DataEnd:
          if (b == '\n') {
            size = 0;
            digits = 0;
            state = State::Size;
          }
          break;
        case State::Trailer:
          if (eol) {
            state = State::Final;
          } else {
            trailerFields = true;
          }
          break;
        case State::Final:
          if (eol) {
            done = true;
          } else {
            trailerFields = true;
            state = State::Trailer;
          }
          break;
        case State::Data:
          break;
      }
    }
    // The answer ends after the first trailer line; whatever follows it is
    // still on the wire and would be taken for the next answer.
    if (trailerFields) close = true;
  }

  if (close) connection.SetReusable(false);
  return answer;
}

}  // namespace Quor::Base
