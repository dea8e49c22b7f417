#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <sstream>

#include "tls/tlcp/Crypto.h"
#include "tls/tlcp/Tlcp.h"
#include "tls/tlcp/X509Util.h"

namespace Quor::Tlcp {

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

bool IsSm2(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "SM2"); }

// The library's error queue is per thread; a failed call here leaves nothing
// in it for the caller's next OpenSSL call to trip over.
Status Failed(Status s) {
  ERR_clear_error();
  return s;
}

}  // namespace

Context::Context(Role role) : role_(role) {}

Status Context::Create(Role role, std::shared_ptr<Context>& out) {
  if (!AlgorithmsAvailable()) return Failed(Status::Context);
  out.reset(new Context(role));
  return Status::Ok;
}

Status Context::UseCertificate(KeyUsage usage, X509* cert) {
  Bytes der = cert ? ToDer(cert) : Bytes();
  if (der.empty() || !IsSm2(X509_get0_pubkey(cert)) || X509_up_ref(cert) != 1) return Failed(Status::Pkcs12);
  pair(usage).cert.reset(cert);
  pair(usage).der = std::move(der);
  return Status::Ok;
}

Status Context::UsePrivateKey(KeyUsage usage, EVP_PKEY* key) {
  if (!IsSm2(key) || EVP_PKEY_up_ref(key) != 1) return Failed(Status::Pkcs12);
  pair(usage).key.reset(key);
  return Status::Ok;
}

Status Context::CheckPrivateKey(KeyUsage usage) const {
  const Pair& p = pair(usage);
  if (!p.cert || !p.key || X509_check_private_key(p.cert.get(), p.key.get()) != 1) return Failed(Status::Pkcs12);
  return Status::Ok;
}

Status Context::Install(KeyUsage usage, X509Ptr cert, PkeyPtr key) {
  if (!cert || !key || !IsSm2(key.get()) || !IsSm2(X509_get0_pubkey(cert.get())) ||
      X509_check_private_key(cert.get(), key.get()) != 1)
    return Failed(Status::Pkcs12);
  Bytes der = ToDer(cert.get());
  if (der.empty()) return Failed(Status::Pkcs12);
  pair(usage) = Pair{std::move(cert), std::move(key), std::move(der)};
  return Status::Ok;
}

Status Context::LoadPkcs12(KeyUsage usage, const std::string& path, const std::string& password) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return Failed(Status::Pkcs12);
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (!p12) return Failed(Status::Pkcs12);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &ca);
  PkeyPtr keyOwner(key);
  X509Ptr certOwner(cert);
  std::unique_ptr<STACK_OF(X509), X509StackFree> caOwner(ca);
  if (ok != 1) return Failed(Status::Pkcs12);
  return Install(usage, std::move(certOwner), std::move(keyOwner));
}

Status Context::LoadPem(KeyUsage usage, const std::string& certPath, const std::string& keyPath) {
  BioPtr certBio(BIO_new_file(certPath.c_str(), "rb"));
  BioPtr keyBio(BIO_new_file(keyPath.c_str(), "rb"));
  if (!certBio || !keyBio) return Failed(Status::Pkcs12);
  // An empty password callback result: encrypted keys are refused, not prompted for.
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, const_cast<char*>("")));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  return Install(usage, std::move(cert), std::move(key));
}

Status Context::AddTrustedCertificate(X509* cert) {
  if (!cert) return Failed(Status::CaFile);
  if (!store_) store_.reset(X509_STORE_new());
  if (!store_) return Failed(Status::CaFile);
  SetSm2Id(cert);
  // Fill OpenSSL's cache of the certificate's extensions now, while one thread
  // configures the context; otherwise the first handshakes of several threads
  // would fill it at once.
  X509_check_purpose(cert, -1, 0);
  if (X509_STORE_add_cert(store_.get(), cert) != 1) return Failed(Status::CaFile);
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(X509_get_subject_name(cert), &der);
  if (len > 0) {
    caNames_.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  return Status::Ok;
}

Status Context::LoadVerifyFile(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return Failed(Status::CaFile);
  std::vector<X509Ptr> certs;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) certs.push_back(std::move(cert));
  // The loop ends at the end of the file or at something that is not a
  // certificate; only the first is fine, and only after at least one.
  const unsigned long err = ERR_peek_last_error();
  const bool endOfFile = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  if (certs.empty() || !endOfFile) return Failed(Status::CaFile);
  ERR_clear_error();
  for (const X509Ptr& cert : certs) {
    const Status s = AddTrustedCertificate(cert.get());
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

Status Context::SetCipherList(const std::string& list) {
  std::vector<uint16_t> suites;
  std::istringstream in(list);
  std::string name;
  while (std::getline(in, name, ':')) {
    if (name == "ECC-SM4-SM3" && suites.empty()) suites.push_back(kEccSm4Sm3);
  }
  if (suites.empty()) return Status::Context;
  suites_ = std::move(suites);
  return Status::Ok;
}

}  // namespace Quor::Tlcp
