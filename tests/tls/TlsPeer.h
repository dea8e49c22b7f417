// The server end of one TLS connection for tests of the client links: a
// socket pair, libssl's server side on the far end, run on its own thread.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include "common/UniqueFd.h"
#include "support/TestPki.h"
#include "tls/Ossl.h"

namespace QuorTest {

// A server context with a certificate of the test PKI; with requireClientCert
// clients must present one signed by ca.pem.
inline Quor::Ossl::SslCtx ServerContext(bool requireClientCert, const std::string& cert = "server.pem",
                                        const std::string& key = "server.key") {
  Quor::Ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate_chain_file(ctx.get(), Pki(cert).c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), Pki(key).c_str(), SSL_FILETYPE_PEM);
  if (requireClientCert) {
    SSL_CTX_load_verify_locations(ctx.get(), Pki("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  // Filled before connections share the certificates (libcrypto fills this
  // cache lazily, testing it outside its lock).
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(c, -1, 0);
  }
  X509_check_purpose(SSL_CTX_get0_certificate(ctx.get()), -1, 0);
  return ctx;
}

class TlsPeer {
 public:
  // What the server does once its handshake succeeded.
  using Script = std::function<void(SSL* ssl, int fd)>;

  // With ctx null the far end never speaks: a server that accepted the
  // connection and never handshakes.
  TlsPeer(SSL_CTX* ctx, Script script = nullptr) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    client_.Reset(fds[0]);
    server_.Reset(fds[1]);
    if (ctx == nullptr) return;
    SSL_CTX_up_ref(ctx);
    ctx_.reset(ctx);
    thread_ = std::thread([this, script = std::move(script)] {
      Quor::Ossl::Ssl ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), server_.Get());
      accepted_ = SSL_accept(ssl.get()) == 1;
      if (accepted_ && script) script(ssl.get(), server_.Get());
      ERR_clear_error();
    });
  }
  ~TlsPeer() {
    // A client that is gone (or never came) ends any read of the server's.
    client_.Reset();
    if (thread_.joinable()) thread_.join();
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int ClientFd() const { return client_.Get(); }
  // Waits for the server to finish its script; whether its handshake succeeded.
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }
  // The same after hanging up the client's side, for a server still
  // waiting on a client that gave up.
  bool HangUpAndJoin() {
    ::shutdown(client_.Get(), SHUT_RDWR);
    return Join();
  }

 private:
  Quor::Ossl::SslCtx ctx_;
  Quor::UniqueFd client_, server_;
  std::thread thread_;
  bool accepted_ = false;
};

// Scripts.
// Reads n bytes and sends them back.
inline TlsPeer::Script EchoBytes(size_t n) {
  return [n](SSL* ssl, int) {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      size_t r = 0;
      if (SSL_read_ex(ssl, data.data() + got, n - got, &r) != 1) return;
      got += r;
    }
    size_t w = 0;
    SSL_write_ex(ssl, data.data(), n, &w);
    // Stay until the client has read it and gone.
    char c;
    SSL_read(ssl, &c, 1);
  };
}
// Sends bytes, then stays until the client goes.
inline TlsPeer::Script SendThenWait(std::string bytes) {
  return [bytes](SSL* ssl, int) {
    size_t w = 0;
    SSL_write_ex(ssl, bytes.data(), bytes.size(), &w);
    char c;
    SSL_read(ssl, &c, 1);
  };
}
// Sends bytes, then closes the socket without a close_notify.
inline TlsPeer::Script SendThenDrop(std::string bytes) {
  return [bytes](SSL* ssl, int fd) {
    size_t w = 0;
    if (!bytes.empty()) SSL_write_ex(ssl, bytes.data(), bytes.size(), &w);
    ::shutdown(fd, SHUT_RDWR);
  };
}
// Sends a close_notify and stops.
inline void CloseNotify(SSL* ssl, int) { SSL_shutdown(ssl); }

}  // namespace QuorTest
