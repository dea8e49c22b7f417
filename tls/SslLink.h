// Protocol 2: a TLS client link on the system's libssl.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "tls/TLS.h"

namespace Quor::TLS_TAKE {

// Makes a link from a configured context on a connected socket and
// handshakes within timeout seconds. Throws 407 or 410.
std::unique_ptr<TlsLink> OpenSslLink(TLS* owner, SSL_CTX* ctx, int socket, bool nonBlocking, uint32_t timeout);

}  // namespace Quor::TLS_TAKE
