// Contexts for the TLCP fuzz targets, with SM2 keys and certificates made in
// memory once per process (no files needed).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp::Fuzz {

inline PkeyPtr NewSm2Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

inline X509Ptr SelfSigned(EVP_PKEY* key, const char* cn) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sm3()) <= 0) std::abort();
  return cert;
}

struct Contexts {
  std::shared_ptr<Context> client;           // offers client certificates, verifies nothing
  std::shared_ptr<Context> server;           // asks for nothing
  std::shared_ptr<Context> verifyingServer;  // asks for and checks client certificates

  Contexts() {
    PkeyPtr sign = NewSm2Key(), enc = NewSm2Key();
    X509Ptr signCert = SelfSigned(sign.get(), "fuzz sign"), encCert = SelfSigned(enc.get(), "fuzz enc");
    for (auto* ctx : {&client, &server, &verifyingServer}) {
      if (Context::Create(ctx == &client ? Role::Client : Role::Server, *ctx) != Status::Ok) std::abort();
      (*ctx)->UseCertificate(KeyUsage::Signing, signCert.get());
      (*ctx)->UsePrivateKey(KeyUsage::Signing, sign.get());
      (*ctx)->UseCertificate(KeyUsage::Encryption, encCert.get());
      (*ctx)->UsePrivateKey(KeyUsage::Encryption, enc.get());
    }
    verifyingServer->AddTrustedCertificate(signCert.get());
    verifyingServer->AddTrustedCertificate(encCert.get());
    verifyingServer->SetVerifyPeer(true);
  }
};

inline const Contexts& Get() {
  static const Contexts contexts;
  return contexts;
}

}  // namespace Quor::Tlcp::Fuzz
