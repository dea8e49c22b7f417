// Protocol 4: a GM/T 0024 client link on tls/tlcp.
#pragma once

#include <cstdint>
#include <memory>

#include "tls/TLS.h"

namespace Quor::TLS_TAKE {

// Makes a link from a configured context on a connected socket and
// handshakes within timeout seconds. Throws 407 or 410.
std::unique_ptr<TlsLink> OpenTlcpLink(TLS* owner, std::shared_ptr<const Tlcp::Context> context, int socket,
                                      bool nonBlocking, uint32_t timeout);

}  // namespace Quor::TLS_TAKE
