// Drives an Engine on a socket: every wait is a poll() bounded by the
// operation's deadline, and sockets are used in non-blocking calls whatever
// their mode, so a blocking socket's own time-outs never stretch a deadline.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tls/tlcp/Engine.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp {

namespace {

constexpr size_t kReceiveChunk = kHeaderSize + kMaxCiphertext;
// Large writes are sealed and sent in pieces of this size, so a link never
// holds more than this much cipher text.
constexpr size_t kWriteChunk = 4 * kMaxPlaintext;

// Milliseconds to wait for the deadline, rounded up; -1 for none; 0 when due.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto now = Clock::now();
  if (now >= deadline) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for events on fd; false when the deadline passed first.
bool WaitFor(int fd, short events, Deadline deadline, bool& error) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = PollTimeout(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) {
      if (timeout != 0 || Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) {
      error = true;
      return true;
    }
  }
}

}  // namespace

Link::Link(std::shared_ptr<const Context> context, int fd) : engine_(new Engine(std::move(context))), fd_(fd) {}

Link::~Link() = default;

Link::Io Link::Flush(Deadline deadline) {
  while (!engine_->Output().empty()) {
    const std::string_view out = engine_->Output();
    const ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      engine_->Sent(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      bool error = false;
      if (!WaitFor(fd_, POLLOUT, deadline, error)) return Io::Timeout;
      if (error) {
        ioError_ = std::string("poll: ") + std::strerror(errno);
        return Io::Failed;
      }
      continue;
    }
    ioError_ = std::string("send: ") + (n < 0 ? std::strerror(errno) : "nothing sent");
    return Io::Failed;
  }
  return Io::Done;
}

// Waits before receiving: the peer's next record (an answer, a handshake
// flight) is seldom there yet when it is asked for, and a receive that finds
// nothing would only cost a call more.
Link::Io Link::Fill(Deadline deadline) {
  char buf[kReceiveChunk];
  for (;;) {
    bool error = false;
    if (!WaitFor(fd_, POLLIN, deadline, error)) return Io::Timeout;
    if (error) {
      ioError_ = std::string("poll: ") + std::strerror(errno);
      return Io::Failed;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      engine_->Receive(std::string_view(buf, static_cast<size_t>(n)));
      return Io::Done;
    }
    if (n == 0) {
      ioError_ = "the peer closed the connection";
      return Io::Failed;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ioError_ = std::string("recv: ") + std::strerror(errno);
    return Io::Failed;
  }
}

// After a failure the engine may hold an alert for the peer: one try to send
// it, without waiting.
void Link::FlushAlert() {
  if (!engine_->Output().empty()) Flush(Clock::now());
}

Status Link::Handshake(Deadline deadline) {
  if (engine_->Failed() || broken_) return Status::Handshake;
  engine_->Start();
  for (;;) {
    if (engine_->Failed()) {
      FlushAlert();
      return Status::Handshake;
    }
    Io io = Flush(deadline);
    if (io == Io::Done) {
      if (engine_->Established()) return Status::Ok;
      io = Fill(deadline);
    }
    if (io != Io::Done) {
      // A handshake that failed or ran out of time leaves the link unusable.
      broken_ = true;
      return io == Io::Timeout ? Status::Timeout : Status::Handshake;
    }
  }
}

Status Link::Write(const void* data, size_t len, Deadline deadline) {
  if (broken_ || !engine_->Established()) return Status::Write;
  std::string_view rest(static_cast<const char*>(data), len);
  do {
    const std::string_view piece = rest.substr(0, kWriteChunk);
    rest.remove_prefix(piece.size());
    if (!engine_->Write(piece)) {
      broken_ = true;
      return Status::Write;
    }
    const Io io = Flush(deadline);
    if (io != Io::Done) {
      // Part of a record may have gone out: nothing more can follow it.
      broken_ = true;
      return io == Io::Timeout ? Status::Timeout : Status::Write;
    }
  } while (!rest.empty());
  return Status::Ok;
}

// Receives until at least want bytes are readable.
Status Link::Await(size_t want, Deadline deadline) {
  while (!broken_ && engine_->Readable() < want) {
    if (engine_->Failed() || engine_->PeerClosed() || !engine_->Established()) {
      FlushAlert();
      broken_ = true;
      break;
    }
    switch (Fill(deadline)) {
      case Io::Done:
        break;
      case Io::Timeout:
        return Status::Timeout;
      case Io::Failed:
        broken_ = true;
        break;
    }
  }
  // A record that failed after others were buffered takes them with it.
  if (broken_ || engine_->Failed()) return Status::Read;
  return Status::Ok;
}

Status Link::Read(void* dst, size_t n, Deadline deadline) {
  const Status s = Await(n, deadline);
  if (s == Status::Ok) engine_->Take(dst, n);
  return s;
}

Status Link::ReadSome(void* dst, size_t cap, size_t* got, Deadline deadline) {
  *got = 0;
  const Status s = Await(cap ? 1 : 0, deadline);
  if (s == Status::Ok) *got = engine_->Take(dst, cap);
  return s;
}

void Link::Close() {
  if (broken_) return;
  engine_->Close();
  FlushAlert();
}

bool Link::Established() const { return engine_->Established(); }
size_t Link::Buffered() const { return engine_->Readable(); }
X509* Link::PeerCertificate() const { return engine_->PeerCertificate(); }

const std::string& Link::LastError() const { return engine_->Error().empty() ? ioError_ : engine_->Error(); }

}  // namespace Quor::Tlcp
