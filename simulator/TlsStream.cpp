// libssl talks to the socket through a small BIO of ours so that its sends
// carry MSG_NOSIGNAL: a client that goes away mid-answer ends its connection,
// not the simulator (nor a test that runs the server in process).
#include "simulator/TlsStream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>

namespace QuorSim {
namespace {

int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int SockWrite(BIO* b, const char* data, int len) {
  for (;;) {
    const ssize_t n = ::send(FdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

int SockRead(BIO* b, char* out, int len) {
  for (;;) {
    const ssize_t n = ::recv(FdOf(b), out, static_cast<size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

long SockCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
  return 0;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorsim socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, SockWrite);
      BIO_meth_set_read(made, SockRead);
      BIO_meth_set_ctrl(made, SockCtrl);
    }
    return made;
  }();
  return m;
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::shared_ptr<SSL_CTX> ctx, Quor::UniqueFd fd) : ctx_(std::move(ctx)), fd_(std::move(fd)) {}

  bool Open() override {
    ssl_.reset(SSL_new(ctx_.get()));
    const BIO_METHOD* method = SocketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (!ssl_ || bio == nullptr) {
      BIO_free(bio);
      return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.Get())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    // A record's header and body (and whatever follows) in one receive.
    SSL_set_read_ahead(ssl_.get(), 1);
    const bool ok = SSL_accept(ssl_.get()) == 1;
    ERR_clear_error();
    return ok;
  }

  ssize_t Read(char* buf, size_t len) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, len, &got) == 1) return static_cast<ssize_t>(got);
    const int err = SSL_get_error(ssl_.get(), 0);
    ERR_clear_error();
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  bool Write(std::string_view bytes) override {
    size_t wrote = 0;
    const bool ok =
        bytes.empty() || (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &wrote) == 1 && wrote == bytes.size());
    ERR_clear_error();
    return ok;
  }

  // Other threads may call this while the connection's thread is inside
  // libssl: only the socket is touched.
  void Shutdown() override { ::shutdown(fd_.Get(), SHUT_RDWR); }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::shared_ptr<SSL_CTX> ctx_;
  Quor::UniqueFd fd_;  // closed after the SSL object is gone
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

std::shared_ptr<TlsServer> TlsServer::Create(const std::string& certPem, const std::string& keyPem,
                                             const std::string& caPem, std::string* err) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree());
  auto fail = [err](const std::string& what) {
    *err = what;
    ERR_clear_error();
    return nullptr;
  };
  if (!ctx) return fail("cannot make a TLS context");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPem.c_str()) != 1)
    return fail("cannot load the certificate " + certPem);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPem.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("cannot load the private key " + keyPem);
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(keyPem + " is not the key of " + certPem);
  if (!caPem.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caPem.c_str());
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx.get(), caPem.c_str(), nullptr) != 1) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return fail("cannot load the CA certificates " + caPem);
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Certificates cache their decoded extensions on first use, testing the
  // cache outside its lock: fill it now, before connections share them.
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(cert, -1, 0);
  }
  X509_check_purpose(SSL_CTX_get0_certificate(ctx.get()), -1, 0);
  // Clients never resume: tickets would only cost a message per handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // A request's record in one receive, not its header and then the rest.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  auto server = std::shared_ptr<TlsServer>(new TlsServer());
  server->ctx_ = std::move(ctx);
  return server;
}

StreamFactory TlsServer::Streams() const {
  std::shared_ptr<SSL_CTX> ctx = ctx_;
  return
      [ctx](Quor::UniqueFd fd) -> std::unique_ptr<Stream> { return std::make_unique<TlsStream>(ctx, std::move(fd)); };
}

}  // namespace QuorSim
