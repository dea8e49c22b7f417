#include "tls/tlcp/X509Util.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

namespace Quor::Tlcp {

namespace {

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

}  // namespace

Bytes ToDer(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  Bytes out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

X509Ptr FromDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate are not accepted.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

void SetSm2Id(X509* cert) {
  if (X509_get_signature_nid(cert) != NID_SM2_with_SM3) return;
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (!id) return;
  if (ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kSm2Id), sizeof kSm2Id - 1) != 1) {
    ASN1_OCTET_STRING_free(id);
    return;
  }
  X509_set0_distinguishing_id(cert, id);
}

bool VerifyCertificate(X509_STORE* store, X509* cert, const std::vector<X509*>& chain, KeyUsage usage,
                       std::string& why) {
  if (!store) {
    why = "no trusted certificates";
    return false;
  }
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx) {
    why = "out of memory";
    return false;
  }
  SetSm2Id(cert);
  for (X509* c : chain) {
    SetSm2Id(c);
    if (!sk_X509_push(untrusted.get(), c)) {
      why = "out of memory";
      return false;
    }
  }
  if (X509_STORE_CTX_init(ctx.get(), store, cert, untrusted.get()) != 1 || X509_verify_cert(ctx.get()) != 1) {
    why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return false;
  }
  const uint32_t ku = X509_get_key_usage(cert);  // all ones without the extension
  const uint32_t wanted = usage == KeyUsage::Signing ? (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)
                                                     : (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT);
  if ((ku & wanted) == 0) {
    why = usage == KeyUsage::Signing ? "key usage does not allow signing" : "key usage does not allow encryption";
    return false;
  }
  return true;
}

}  // namespace Quor::Tlcp
