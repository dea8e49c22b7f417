// Owners for the OpenSSL objects of the TLS channel; nothing in tls/ frees
// one by hand.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/CResource.h"

namespace Quor::Ossl {

using SslCtx = std::unique_ptr<SSL_CTX, CDeleter<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, CDeleter<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, CDeleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<EVP_PKEY_free>>;
using Pkcs12 = std::unique_ptr<PKCS12, CDeleter<PKCS12_free>>;
using Bio = std::unique_ptr<BIO, CDeleter<BIO_free_all>>;

}  // namespace Quor::Ossl
