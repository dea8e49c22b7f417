// The engine's pkey method for SM2 keys. On OpenSSL 3.0 an SM2 key wrapped in
// an EVP_PKEY bypasses the EC key method, so EVP_PKEY_sign, EVP_DigestSign,
// EVP_PKEY_verify, EVP_PKEY_encrypt and EVP_PKEY_decrypt reach the engine
// only through a pkey method of their own. EVP_DigestSign prepends the
// signer's Z (ID "1234567812345678" unless one is set with
// EVP_PKEY_CTX_set1_id).
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "zpq_gmext.h"

namespace Zpq {

// The engine's operations; each queues an OpenSSL error when it fails.
struct Sm2PkeyHooks {
  ECDSA_SIG* (*sign)(const unsigned char* digest, int length, EC_KEY* key);
  int (*verify)(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key);
  ECIES_CIPHER* (*encrypt)(const unsigned char* data, size_t length, EC_KEY* key);
  unsigned char* (*decrypt)(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength);
};

// A new method (made once by the binding and kept for the process).
EVP_PKEY_METHOD* NewSm2PkeyMethod(const Sm2PkeyHooks& hooks);

// Z = H(ENTL || ID || a || b || xG || yG || xA || yA) of the key; false on failure.
bool Sm2ComputeZ(const EVP_MD* md, const unsigned char* id, size_t idLength, const EC_KEY* key, unsigned char* out,
                 unsigned int* outLength);

inline constexpr char kSm2DefaultId[] = "1234567812345678";

}  // namespace Zpq
