// The TLS object (one host's context, configured on first use) and the
// C-style facade the client core calls.
#include "tls/TLS.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "tls/SslLink.h"
#include "tls/TlcpLink.h"
#include "tls/TlsErrors.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::TLS_TAKE {
namespace {

[[noreturn]] void Throw(int32_t code) {
  ERR_clear_error();
  throw Exception(Base::TlsError(code));
}

// The library's one-time initialisation; a function-local static is the
// process-wide lock and flag.
void InitLibraryOnce() {
  static const bool done = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The key and certificate of a PKCS#12 file (further certificates in it are
// ignored). The password is wiped as soon as PKCS12_parse has seen it, so a
// second try after a wrong one uses the empty password. Throws 405.
struct Pkcs12Pair {
  Ossl::X509Ptr cert;
  Ossl::PkeyPtr key;
};
Pkcs12Pair ReadPkcs12(const std::string& path, std::string& password) {
  const Ossl::Bio file(BIO_new_file(path.c_str(), "rb"));
  if (!file) Throw(Base::kErrTlsPfx);
  const Ossl::Pkcs12 p12(d2i_PKCS12_bio(file.get(), nullptr));
  if (!p12) Throw(Base::kErrTlsPfx);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain);
  Wipe(password);
  Pkcs12Pair pair{Ossl::X509Ptr(cert), Ossl::PkeyPtr(key)};
  sk_X509_pop_free(chain, X509_free);
  if (parsed != 1 || !pair.cert || !pair.key) Throw(Base::kErrTlsPfx);
  return pair;
}

// libcrypto decodes a certificate's extensions into a cache on first use and
// tests the cache's flag outside its lock. Filled here, while one thread
// configures, so that the handshakes of many links only read it.
void CacheExtensions(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(cert, -1, 0);
  }
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
}

uint32_t Seconds(long timeout) { return static_cast<uint32_t>(std::clamp<long>(timeout, 0, UINT32_MAX)); }

}  // namespace

TLS::TLS(bool sm2, std::string certPath, std::string certPassword, std::string encCertPath, std::string encCertPassword,
         std::string caCertPath)
    : sm2_(sm2),
      certPath_(std::move(certPath)),
      certPassword_(std::move(certPassword)),
      encCertPath_(std::move(encCertPath)),
      encCertPassword_(std::move(encCertPassword)),
      caCertPath_(std::move(caCertPath)) {
  InitLibraryOnce();
}

TLS::~TLS() {
  Wipe(certPassword_);
  Wipe(encCertPassword_);
}

std::unique_ptr<TlsLink> TLS::Connect(int socket, bool nonBlocking, long timeout) {
  Configure();
  return sm2_ ? ConnectSm2(socket, nonBlocking, Seconds(timeout)) : ConnectRsa(socket, nonBlocking, Seconds(timeout));
}

// Requests and the host's monitor may open the first links at the same time:
// one configures, the others wait for it. A failure leaves the object
// unconfigured (with its passwords spent), and the next Connect tries again.
void TLS::Configure() {
  if (IsConfigured()) return;
  std::lock_guard lock(configLock_);
  if (IsConfigured()) return;
  sm2_ ? ConfigureSm2() : ConfigureRsa();
  configured_.store(true, std::memory_order_release);
}

void TLS::ConfigureRsa() {
  if (!ctx_) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) Throw(Base::kErrTlsLibrary);
  }
  SSL_CTX* ctx = ctx_.get();
  if (!certPath_.empty()) {
    const Pkcs12Pair pair = ReadPkcs12(certPath_, certPassword_);
    if (SSL_CTX_use_certificate(ctx, pair.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      Throw(Base::kErrTlsPfx);
    }
  }
  if (!caCertPath_.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, caCertPath_.c_str(), nullptr) != 1) Throw(Base::kErrTlsCaCert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  CacheExtensions(ctx);
}

std::unique_ptr<TlsLink> TLS::ConnectRsa(int socket, bool nonBlocking, uint32_t timeout) {
  return OpenSslLink(this, ctx_.get(), socket, nonBlocking, timeout);
}

// The same steps as for protocol 2 on the GM/T 0024 context: the signing
// pair (and the encryption pair only with it), then the CA file, which also
// narrows the suites to ECC-SM4-SM3 (the only one spoken either way).
void TLS::ConfigureSm2() {
  if (!tlcp_ && Tlcp::Context::Create(Tlcp::Role::Client, tlcp_) != Tlcp::Status::Ok) Throw(Base::kErrTlsLibrary);
  Tlcp::Context& ctx = *tlcp_;
  auto install = [&ctx](Tlcp::KeyUsage usage, const std::string& path, std::string& password) {
    const Pkcs12Pair pair = ReadPkcs12(path, password);
    if (ctx.UseCertificate(usage, pair.cert.get()) != Tlcp::Status::Ok ||
        ctx.UsePrivateKey(usage, pair.key.get()) != Tlcp::Status::Ok ||
        ctx.CheckPrivateKey(usage) != Tlcp::Status::Ok) {
      Throw(Base::kErrTlsPfx);
    }
  };
  if (!certPath_.empty()) {
    install(Tlcp::KeyUsage::Signing, certPath_, certPassword_);
    if (!encCertPath_.empty()) install(Tlcp::KeyUsage::Encryption, encCertPath_, encCertPassword_);
  }
  if (!caCertPath_.empty()) {
    if (ctx.LoadVerifyFile(caCertPath_) != Tlcp::Status::Ok) Throw(Base::kErrTlsCaCert);
    ctx.SetVerifyPeer(true);
    if (ctx.SetCipherList("ECC-SM4-SM3") != Tlcp::Status::Ok) Throw(Base::kErrTlsLibrary);
  } else {
    ctx.SetVerifyPeer(false);
  }
}

std::unique_ptr<TlsLink> TLS::ConnectSm2(int socket, bool nonBlocking, uint32_t timeout) {
  return OpenTlcpLink(this, tlcp_, socket, nonBlocking, timeout);
}

}  // namespace Quor::TLS_TAKE

using Quor::TLS_TAKE::TLS;
using Quor::TLS_TAKE::TlsLink;

namespace {

std::string Text(const char* s) { return s != nullptr ? s : ""; }

int Create(bool sm2, const char* certPath, const char* certPassword, const char* encCertPath, const char* encPassword,
           const char* caCertPath, TLS** out) noexcept {
  if (certPath == nullptr || out == nullptr) return Quor::Base::kErrTlsPointer;
  try {
    *out = new TLS(sm2, certPath, Text(certPassword), Text(encCertPath), Text(encPassword), Text(caCertPath));
    return 0;
  } catch (...) {
    return Quor::Base::kErrTlsMemory;
  }
}

// Runs a link operation, turning what it throws into a code.
template <class Op>
int Guard(Op&& op) noexcept {
  try {
    op();
    return 0;
  } catch (const Quor::Exception& e) {
    return e.Code();
  } catch (const std::bad_alloc&) {
    return Quor::Base::kErrTlsMemory;
  } catch (...) {
    return Quor::Base::kErrTlsUnknown;
  }
}

}  // namespace

int TlsCreateRsa(const char* certPath, const char* certPassword, const char* caCertPath, TLS** out) noexcept {
  return Create(false, certPath, certPassword, nullptr, nullptr, caCertPath, out);
}

int TlsCreateSm2(const char* sigCertPath, const char* sigPassword, const char* encCertPath, const char* encPassword,
                 const char* caCertPath, TLS** out) noexcept {
  return Create(true, sigCertPath, sigPassword, encCertPath, encPassword, caCertPath, out);
}

// What the facade hands out leaves a unique_ptr by release(); it comes back here.
void TlsDestroy(TLS* tls) noexcept { const std::unique_ptr<TLS> destroyed(tls); }

int TlsOpen(TLS* tls, int socket, int nonBlocking, unsigned timeout, TlsLink** out) noexcept {
  if (tls == nullptr) return Quor::Base::kErrTlsNotInitialized;
  if (socket < 0) return Quor::Base::kErrTlsValue;
  if (out == nullptr) return Quor::Base::kErrTlsPointer;
  return Guard([&] { *out = tls->Connect(socket, nonBlocking != 0, static_cast<long>(timeout)).release(); });
}

void TlsClose(TlsLink* link) noexcept { const std::unique_ptr<TlsLink> closed(link); }

int TlsWrite(TlsLink* link, const char* data, unsigned len) noexcept {
  if (link == nullptr || data == nullptr) return Quor::Base::kErrTlsPointer;
  if (len == 0) return Quor::Base::kErrTlsValue;
  return Guard([&] { link->Write(data, len); });
}

int TlsRead(TlsLink* link, int n, char* dst, unsigned* outLen) noexcept {
  if (link == nullptr) return Quor::Base::kErrTlsPointer;
  if (n <= 0) return Quor::Base::kErrTlsValue;
  if (dst == nullptr || outLen == nullptr) return Quor::Base::kErrTlsPointer;
  return Guard([&] {
    link->Read(dst, static_cast<size_t>(n));
    *outLen = static_cast<unsigned>(n);
  });
}
