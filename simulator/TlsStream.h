// TLS on the request port (protocol 2 hosts), on libssl's server side. The
// handshake runs in Stream::Open, on the connection's own thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "simulator/Stream.h"

namespace QuorSim {

class TlsServer {
 public:
  // certPem: the server's certificate (PEM, a chain may follow it); keyPem:
  // its private key (PEM, unencrypted). With caPem, clients must present a
  // certificate that chains to it. Null with *err set when a file does not load.
  static std::shared_ptr<TlsServer> Create(const std::string& certPem, const std::string& keyPem,
                                           const std::string& caPem, std::string* err);

  // The factory for ServerOptions::streams.
  StreamFactory Streams() const;

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::shared_ptr<SSL_CTX> ctx_;
};

}  // namespace QuorSim
