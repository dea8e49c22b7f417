// The SM2 pkey method: argument handling, Z and DER forms here; the
// operations themselves are the engine's.
#include "engine/Sm2PkeyMethod.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/OpenSslPtr.h"

namespace Zpq {

namespace {

Sm2PkeyHooks g_hooks;

struct Sm2Data {
  const EVP_MD* md = nullptr;
  std::vector<unsigned char> id{kSm2DefaultId, kSm2DefaultId + sizeof kSm2DefaultId - 1};
};

Sm2Data* Data(EVP_PKEY_CTX* ctx) { return static_cast<Sm2Data*>(EVP_PKEY_CTX_get_data(ctx)); }

UniqueEcKey Key(EVP_PKEY_CTX* ctx) { return UniqueEcKey(GM_EVP_PKEY_get1_EC_KEY(EVP_PKEY_CTX_get0_pkey(ctx))); }

int Init(EVP_PKEY_CTX* ctx) {
  auto* data = new (std::nothrow) Sm2Data;
  if (data == nullptr) return 0;
  EVP_PKEY_CTX_set_data(ctx, data);
  return 1;
}

// Without a copy function EVP_DigestSignFinal works on a context without data.
int Copy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
  const Sm2Data* from = static_cast<const Sm2Data*>(EVP_PKEY_CTX_get_data(src));
  auto* data = from ? new (std::nothrow) Sm2Data(*from) : new (std::nothrow) Sm2Data;
  if (data == nullptr) return 0;
  EVP_PKEY_CTX_set_data(dst, data);
  return 1;
}

void Cleanup(EVP_PKEY_CTX* ctx) {
  delete Data(ctx);
  EVP_PKEY_CTX_set_data(ctx, nullptr);
}

// The largest DER signature: SEQUENCE of two 33-byte INTEGERs.
constexpr size_t kMaxSignature = 72;

int Sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  if (siglen == nullptr) return 0;
  if (sig == nullptr) {
    *siglen = kMaxSignature;
    return 1;
  }
  UniqueEcKey key = Key(ctx);
  if (!key || tbslen > INT32_MAX) return 0;
  UniqueEcdsaSig s(g_hooks.sign(tbs, static_cast<int>(tbslen), key.get()));
  if (!s) return 0;
  const int n = i2d_ECDSA_SIG(s.get(), nullptr);
  if (n <= 0 || static_cast<size_t>(n) > *siglen) return 0;
  unsigned char* p = sig;
  *siglen = static_cast<size_t>(i2d_ECDSA_SIG(s.get(), &p));
  return 1;
}

int Verify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen) {
  UniqueEcKey key = Key(ctx);
  if (!key || sig == nullptr || tbslen > INT32_MAX) return 0;
  const unsigned char* p = sig;
  UniqueEcdsaSig s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(siglen)));
  // Only the one DER encoding of a signature counts.
  if (!s || p != sig + siglen || i2d_ECDSA_SIG(s.get(), nullptr) != static_cast<int>(siglen)) return 0;
  return g_hooks.verify(tbs, static_cast<int>(tbslen), s.get(), key.get()) == 1 ? 1 : 0;
}

// DER of the cipher object: x, y (33 bytes each at most), hash, C and the headers.
size_t CipherBound(size_t length) { return length + 2 * 35 + 34 + 6 + 10; }

int Encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  if (outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = CipherBound(inlen);
    return 1;
  }
  UniqueEcKey key = Key(ctx);
  if (!key) return 0;
  UniqueEcies cipher(g_hooks.encrypt(in, inlen, key.get()));
  if (!cipher) return 0;
  const int n = i2d_ECIES_CIPHER(cipher.get(), nullptr);
  if (n <= 0 || static_cast<size_t>(n) > *outlen) return 0;
  unsigned char* p = out;
  *outlen = static_cast<size_t>(i2d_ECIES_CIPHER(cipher.get(), &p));
  return 1;
}

int Decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  if (outlen == nullptr || in == nullptr) return 0;
  const unsigned char* p = in;
  UniqueEcies cipher(d2i_ECIES_CIPHER(nullptr, &p, static_cast<long>(inlen)));
  if (!cipher || cipher->ciphertext == nullptr) return 0;
  const size_t plainLength = static_cast<size_t>(ASN1_STRING_length(cipher->ciphertext));
  if (out == nullptr) {
    *outlen = plainLength;
    return 1;
  }
  UniqueEcKey key = Key(ctx);
  if (!key) return 0;
  size_t length = 0;
  UniqueBytes plain(g_hooks.decrypt(cipher.get(), key.get(), &length));
  if (!plain || length > *outlen) return 0;
  std::memcpy(out, plain.get(), length);
  OPENSSL_cleanse(plain.get(), length);
  *outlen = length;
  return 1;
}

int Ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  Sm2Data* data = Data(ctx);
  if (data == nullptr) return 0;
  switch (type) {
    case EVP_PKEY_CTRL_MD:
      data->md = static_cast<const EVP_MD*>(p2);
      return 1;
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD**>(p2) = data->md;
      return 1;
    case EVP_PKEY_CTRL_SET1_ID:
      if (p1 < 0 || (p1 > 0 && p2 == nullptr)) return 0;
      data->id.assign(static_cast<const unsigned char*>(p2), static_cast<const unsigned char*>(p2) + p1);
      return 1;
    case EVP_PKEY_CTRL_GET1_ID:
      if (!data->id.empty()) std::memcpy(p2, data->id.data(), data->id.size());
      return 1;
    case EVP_PKEY_CTRL_GET1_ID_LEN:
      *static_cast<size_t*>(p2) = data->id.size();
      return 1;
    case EVP_PKEY_CTRL_DIGESTINIT:
      return 1;
    default:
      return -2;
  }
}

int DigestCustom(EVP_PKEY_CTX* ctx, EVP_MD_CTX* mctx) {
  Sm2Data* data = Data(ctx);
  UniqueEcKey key = Key(ctx);
  const EVP_MD* md = EVP_MD_CTX_get0_md(mctx);
  if (data == nullptr || !key || md == nullptr) return 0;
  unsigned char z[EVP_MAX_MD_SIZE];
  unsigned int zLength = 0;
  if (!Sm2ComputeZ(md, data->id.data(), data->id.size(), key.get(), z, &zLength)) return 0;
  return EVP_DigestUpdate(mctx, z, zLength);
}

int Keygen(EVP_PKEY_CTX*, EVP_PKEY* pkey) {
  UniqueEcKey key(EC_KEY_new_by_curve_name(NID_sm2));
  if (!key || EC_KEY_generate_key(key.get()) != 1 || EVP_PKEY_assign_EC_KEY(pkey, key.get()) != 1) return 0;
  key.release();
  return 1;
}

}  // namespace

bool Sm2ComputeZ(const EVP_MD* md, const unsigned char* id, size_t idLength, const EC_KEY* key, unsigned char* out,
                 unsigned int* outLength) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  if (group == nullptr || point == nullptr || idLength >= 8192) return false;
  const int fieldBytes = (EC_GROUP_get_degree(group) + 7) / 8;
  UniqueBignum p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new()), xA(BN_new()), yA(BN_new());
  if (!p || !a || !b || !xG || !yG || !xA || !yA ||
      EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG.get(), yG.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group, point, xA.get(), yA.get(), nullptr) != 1)
    return false;
  std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>> hash(EVP_MD_CTX_new());
  const unsigned int bits = static_cast<unsigned int>(idLength * 8);
  const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
  if (!hash || EVP_DigestInit_ex(hash.get(), md, nullptr) != 1 || EVP_DigestUpdate(hash.get(), entl, 2) != 1 ||
      (idLength && EVP_DigestUpdate(hash.get(), id, idLength) != 1))
    return false;
  std::vector<unsigned char> field(static_cast<size_t>(fieldBytes));
  for (const BIGNUM* bn : {a.get(), b.get(), xG.get(), yG.get(), xA.get(), yA.get()}) {
    if (BN_bn2binpad(bn, field.data(), fieldBytes) != fieldBytes ||
        EVP_DigestUpdate(hash.get(), field.data(), field.size()) != 1)
      return false;
  }
  return EVP_DigestFinal_ex(hash.get(), out, outLength) == 1;
}

EVP_PKEY_METHOD* NewSm2PkeyMethod(const Sm2PkeyHooks& hooks) {
  g_hooks = hooks;
  // No EVP_PKEY_FLAG_AUTOARGLEN: it would size cipher texts like signatures.
  EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(EVP_PKEY_SM2, 0);
  if (method == nullptr) return nullptr;
  EVP_PKEY_meth_set_init(method, Init);
  EVP_PKEY_meth_set_copy(method, Copy);
  EVP_PKEY_meth_set_cleanup(method, Cleanup);
  EVP_PKEY_meth_set_sign(method, nullptr, Sign);
  EVP_PKEY_meth_set_verify(method, nullptr, Verify);
  EVP_PKEY_meth_set_encrypt(method, nullptr, Encrypt);
  EVP_PKEY_meth_set_decrypt(method, nullptr, Decrypt);
  EVP_PKEY_meth_set_ctrl(method, Ctrl, nullptr);
  EVP_PKEY_meth_set_digest_custom(method, DigestCustom);
  EVP_PKEY_meth_set_keygen(method, nullptr, Keygen);
  return method;
}

}  // namespace Zpq
