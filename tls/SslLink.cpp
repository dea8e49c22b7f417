// libssl reads and writes the socket through a BIO of our own: every call is
// non-blocking (MSG_DONTWAIT) whatever the socket's mode, so the link waits
// with poll() for exactly as long as its deadline allows, and every send
// passes MSG_NOSIGNAL, so a peer that went away gives 408, never SIGPIPE,
// whatever the application did with the signal.
#include "tls/SslLink.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "tls/TlsErrors.h"
#include "tls/Wait.h"

namespace Quor::TLS_TAKE {
namespace {

using namespace Quor::Base;  // the TLS codes

struct SocketIo {
  int fd = -1;
  bool eof = false;       // the peer closed its side
  Deadline deadline{};  // of the operation in progress
};

SocketIo& IoOf(BIO* b) { return *static_cast<SocketIo*>(BIO_get_data(b)); }

int SocketWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(IoOf(b).fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

// Waits for the bytes first: after a request the answer is seldom there
// yet, and a receive that finds nothing would only cost a call more.
int SocketRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  SocketIo& io = IoOf(b);
  if (!WaitReady(io.fd, POLLIN, io.deadline)) {
    BIO_set_retry_read(b);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(io.fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      io.eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long SocketCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return IoOf(b).eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketCreate(BIO*) { return 1; }
int SocketDestroy(BIO*) { return 1; }  // the socket is the connection's

// Made once per process, never freed.
const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quor socket");
    if (m != nullptr && (BIO_meth_set_write(m, SocketWrite) != 1 || BIO_meth_set_read(m, SocketRead) != 1 ||
                         BIO_meth_set_ctrl(m, SocketCtrl) != 1 || BIO_meth_set_create(m, SocketCreate) != 1 ||
                         BIO_meth_set_destroy(m, SocketDestroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

class SslLink final : public TlsLink {
 public:
  SslLink(TLS* owner, SSL_CTX* ctx, int socket, bool nonBlocking, uint32_t timeout)
      : TlsLink(owner, nonBlocking, timeout) {
    io_.fd = socket;
    ssl_.reset(SSL_new(ctx));
    const BIO_METHOD* method = SocketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (!ssl_ || bio == nullptr) {
      BIO_free(bio);
      Fail(kErrTlsConnect);
    }
    BIO_set_data(bio, &io_);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference, owned by the SSL from here
    // Takes a whole record (and whatever follows it) in one receive.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_connect_state(ssl_.get());
    Handshake();
  }

  ~SslLink() override {
    // close_notify if the session is sound; sent only if the socket takes it
    // at once, and the peer's answer is not awaited.
    if (!failed_ && SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
  }

  void Write(const char* data, size_t n) override {
    const Deadline deadline = io_.deadline = DeadlineAfter(Timeout());
    size_t done = 0;
    while (Clock::now() < deadline) {
      ERR_clear_error();
      size_t wrote = 0;
      const int rc = SSL_write_ex(ssl_.get(), data + done, n - done, &wrote);
      if (rc == 1) {
        done += wrote;
        if (done == n) return;
        continue;
      }
      if (!Await(SSL_get_error(ssl_.get(), rc), deadline, kErrTlsWrite)) Fail(kErrTlsWrite);
    }
    Fail(kErrTlsTimeout);
  }

  void Read(char* dst, size_t n) override {
    const Deadline deadline = io_.deadline = DeadlineAfter(Timeout());
    size_t done = 0;
    while (Clock::now() < deadline) {
      ERR_clear_error();
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), dst + done, n - done, &got);
      if (rc == 1) {
        done += got;
        if (done == n) return;
        continue;
      }
      // A close_notify, an alert, a bad record, or the peer gone: 409 alike.
      if (!Await(SSL_get_error(ssl_.get(), rc), deadline, kErrTlsRead)) Fail(kErrTlsRead);
    }
    Fail(kErrTlsTimeout);
  }

 private:
  void Handshake() {
    const Deadline deadline = io_.deadline = DeadlineAfter(Timeout());
    for (;;) {
      if (Clock::now() >= deadline) Fail(kErrTlsTimeout);
      ERR_clear_error();
      const int rc = SSL_connect(ssl_.get());
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_NONE) {
        if (rc == 1) return;
        Fail(kErrTlsConnect);
      }
      // Want-read is always waited for during the handshake, want-write only
      // when non-blocking.
      if (err == SSL_ERROR_WANT_READ && !NonBlocking()) {
        if (!WaitReady(io_.fd, POLLIN, deadline)) Fail(kErrTlsTimeout);
        continue;
      }
      if (!Await(err, deadline, kErrTlsConnect)) Fail(kErrTlsConnect);
    }
  }

  // After a failed call: waits for what libssl asked of the socket and
  // returns true to try again, or throws 410 when the deadline passes in a
  // wait (without nonBlocking that counts as the operation's own failure,
  // failCode, as a socket's receive time-out would). False: any other error.
  bool Await(int sslError, Deadline deadline, int32_t failCode) {
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ) events = POLLIN;
    if (sslError == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    if (!WaitReady(io_.fd, events, deadline)) Fail(NonBlocking() ? kErrTlsTimeout : failCode);
    return true;
  }

  // A failed or timed-out link is not used again, not even for close_notify.
  [[noreturn]] void Fail(int32_t code) {
    failed_ = true;
    ERR_clear_error();
    throw Exception(TlsError(code));
  }

  SocketIo io_;  // before ssl_: the BIO points at it until SSL_free
  Ossl::Ssl ssl_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<TlsLink> OpenSslLink(TLS* owner, SSL_CTX* ctx, int socket, bool nonBlocking, uint32_t timeout) {
  return std::make_unique<SslLink>(owner, ctx, socket, nonBlocking, timeout);
}

}  // namespace Quor::TLS_TAKE
