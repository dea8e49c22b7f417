// Certificate helpers shared by the context and the handshake: DER in and
// out, and chain verification of SM2 certificates with the SM2 identifier.
#pragma once

#include <string>
#include <vector>

#include "tls/tlcp/Crypto.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp {

Bytes ToDer(X509* cert);
X509Ptr FromDer(std::string_view der);

// OpenSSL 3.0 checks an SM2 certificate signature with no identifier unless
// the certificate carries one; gives SM2-signed certificates the default.
void SetSm2Id(X509* cert);

// Verifies cert against the trusted store, with chain as untrusted
// intermediates, and that its key usage (when present) allows usage. On
// failure why says what failed.
bool VerifyCertificate(X509_STORE* store, X509* cert, const std::vector<X509*>& chain, KeyUsage usage,
                       std::string& why);

}  // namespace Quor::Tlcp
