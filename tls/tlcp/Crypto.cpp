#include "tls/tlcp/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>

#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp {

namespace {

struct Algorithms {
  EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ~Algorithms() {
    EVP_MD_free(sm3);
    EVP_CIPHER_free(sm4);
    EVP_MAC_free(hmac);
  }
};

const Algorithms& Fetched() {
  static const Algorithms algorithms;
  return algorithms;
}

std::string_view AsView(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

const EVP_MD* Sm3Md() { return Fetched().sm3; }
const EVP_CIPHER* Sm4Cbc() { return Fetched().sm4; }
EVP_MAC* HmacMac() { return Fetched().hmac; }
bool AlgorithmsAvailable() { return Sm3Md() && Sm4Cbc() && HmacMac(); }

bool RandomBytes(void* out, size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

Bytes Sm3(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!Sm3Md() || EVP_Digest(data.data(), data.size(), md, &len, Sm3Md(), nullptr) != 1 || len != kSm3Size) return {};
  return Bytes(reinterpret_cast<char*>(md), len);
}

bool HmacSm3(std::string_view key, std::string_view a, std::string_view b, std::string_view c, uint8_t out[kSm3Size]) {
  if (!HmacMac()) return false;
  MacCtxPtr ctx(EVP_MAC_CTX_new(HmacMac()));
  char digest[] = "SM3";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  size_t len = 0;
  return ctx && EVP_MAC_init(ctx.get(), U(key), key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), U(a), a.size()) == 1 && EVP_MAC_update(ctx.get(), U(b), b.size()) == 1 &&
         EVP_MAC_update(ctx.get(), U(c), c.size()) == 1 && EVP_MAC_final(ctx.get(), out, &len, kSm3Size) == 1 &&
         len == kSm3Size;
}

Bytes Prf(std::string_view secret, std::string_view label, std::string_view seed, size_t n) {
  // A(0) = label + seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + label + seed).
  Bytes out;
  uint8_t a[kSm3Size];
  uint8_t block[kSm3Size];
  if (!HmacSm3(secret, label, seed, {}, a)) return {};
  while (out.size() < n) {
    if (!HmacSm3(secret, AsView(a, sizeof a), label, seed, block)) return {};
    out.append(reinterpret_cast<char*>(block), std::min(sizeof block, n - out.size()));
    if (!HmacSm3(secret, AsView(a, sizeof a), {}, {}, a)) return {};
  }
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

Bytes MasterSecret(std::string_view preMaster, std::string_view clientRandom, std::string_view serverRandom) {
  Bytes seed(clientRandom);
  seed.append(serverRandom);
  return Prf(preMaster, "master secret", seed, kMasterSecretSize);
}

KeyBlock DeriveKeyBlock(std::string_view master, std::string_view clientRandom, std::string_view serverRandom) {
  Bytes seed(serverRandom);
  seed.append(clientRandom);
  Bytes block = Prf(master, "key expansion", seed, 2 * (kSm3Size + kSm4KeySize + kSm4BlockSize));
  KeyBlock keys;
  if (block.empty()) return keys;
  size_t at = 0;
  auto take = [&](size_t n) {
    Bytes part = block.substr(at, n);
    at += n;
    return part;
  };
  keys.clientMac = take(kSm3Size);
  keys.serverMac = take(kSm3Size);
  keys.clientKey = take(kSm4KeySize);
  keys.serverKey = take(kSm4KeySize);
  keys.clientIv = take(kSm4BlockSize);
  keys.serverIv = take(kSm4BlockSize);
  Wipe(block);
  return keys;
}

Bytes FinishedData(std::string_view master, bool client, std::string_view transcriptHash) {
  return Prf(master, client ? "client finished" : "server finished", transcriptHash, kVerifyDataSize);
}

namespace {

// OpenSSL 3.0 computes the SM2 Z value with no identifier unless one is set
// on the operation after init and before the first data.
bool SetSm2Id(EVP_PKEY_CTX* pctx) { return pctx && EVP_PKEY_CTX_set1_id(pctx, kSm2Id, sizeof kSm2Id - 1) == 1; }

}  // namespace

bool Sm2Sign(EVP_PKEY* key, std::string_view message, Bytes& signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  if (!ctx || !key || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) != 1 ||
      !SetSm2Id(pctx) || EVP_DigestSignUpdate(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(len);
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len) != 1) {
    ERR_clear_error();
    return false;
  }
  signature.resize(len);
  return true;
}

bool Sm2Verify(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const bool ok = ctx && key && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr) == 1 &&
                  SetSm2Id(pctx) &&
                  EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

bool Sm2Encrypt(EVP_PKEY* key, std::string_view plain, Bytes& cipher) {
  PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, U(plain), plain.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  cipher.resize(len);
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, U(plain), plain.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  cipher.resize(len);
  return true;
}

bool Sm2Decrypt(EVP_PKEY* key, std::string_view cipher, Bytes& plain) {
  PkeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, U(cipher), cipher.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  plain.resize(len);
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, U(cipher), cipher.size()) !=
      1) {
    Wipe(plain);
    ERR_clear_error();
    return false;
  }
  plain.resize(len);
  return true;
}

void Wipe(Bytes& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace Quor::Tlcp
