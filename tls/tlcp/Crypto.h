// The SM2, SM3 and SM4 operations of the protocol, each one call into OpenSSL
// 3.0's libcrypto, and the TLCP key derivation built from them.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace Quor::Tlcp {

using Bytes = std::string;

inline constexpr size_t kSm3Size = 32;
inline constexpr size_t kSm4BlockSize = 16;
inline constexpr size_t kSm4KeySize = 16;
inline constexpr size_t kMasterSecretSize = 48;
inline constexpr size_t kRandomSize = 32;
inline constexpr size_t kVerifyDataSize = 12;

// The algorithms, fetched once per process; null when the provider lacks one.
const EVP_MD* Sm3Md();
const EVP_CIPHER* Sm4Cbc();
EVP_MAC* HmacMac();
bool AlgorithmsAvailable();

bool RandomBytes(void* out, size_t n);

Bytes Sm3(std::string_view data);

// HMAC-SM3 of the concatenation of up to three parts.
bool HmacSm3(std::string_view key, std::string_view a, std::string_view b, std::string_view c, uint8_t out[kSm3Size]);

// P_SM3(secret, label + seed), n bytes: the TLCP PRF.
Bytes Prf(std::string_view secret, std::string_view label, std::string_view seed, size_t n);

Bytes MasterSecret(std::string_view preMaster, std::string_view clientRandom, std::string_view serverRandom);

// The key block of ECC-SM4-SM3, in the order it is cut from the PRF output.
struct KeyBlock {
  Bytes clientMac, serverMac;  // 32 bytes each
  Bytes clientKey, serverKey;  // 16 bytes each
  Bytes clientIv, serverIv;    // 16 bytes each; unused with explicit record IVs
};
KeyBlock DeriveKeyBlock(std::string_view master, std::string_view clientRandom, std::string_view serverRandom);

// verify_data of a Finished message over the SM3 hash of the transcript.
Bytes FinishedData(std::string_view master, bool client, std::string_view transcriptHash);

// SM2 signature (DER) with SM3 and the default identifier, and its check.
bool Sm2Sign(EVP_PKEY* key, std::string_view message, Bytes& signature);
bool Sm2Verify(EVP_PKEY* key, std::string_view message, std::string_view signature);
// SM2 encryption to a public key; the cipher text is the DER SEQUENCE
// {x, y, hash, cipher}.
bool Sm2Encrypt(EVP_PKEY* key, std::string_view plain, Bytes& cipher);
bool Sm2Decrypt(EVP_PKEY* key, std::string_view cipher, Bytes& plain);

// Overwrites secrets before their memory is given back.
void Wipe(Bytes& secret);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace Quor::Tlcp
