// The GM additions of the libcrypto, written for the engine on OpenSSL 3.0:
// SM2 key tests, GM/T 0018 structure converters, the ECIES cipher object and
// method slot, and the SM1/SSF33 object identifiers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <quorsdf.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/OpenSslPtr.h"
#include "zpq_gmext.h"

ASN1_SEQUENCE(ECIES_CIPHER) =
    {
        ASN1_SIMPLE(ECIES_CIPHER, x, BIGNUM),
        ASN1_SIMPLE(ECIES_CIPHER, y, BIGNUM),
        ASN1_SIMPLE(ECIES_CIPHER, hash, ASN1_OCTET_STRING),
        ASN1_SIMPLE(ECIES_CIPHER, ciphertext, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(ECIES_CIPHER)

        IMPLEMENT_ASN1_FUNCTIONS(ECIES_CIPHER)

            namespace {
  using namespace Zpq;

  // Writes a converted structure the way i2d functions do.
  int Emit(const void* data, int size, unsigned char** out) {
    if (out == nullptr) return size;
    if (*out == nullptr) {
      *out = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(size)));
      if (*out == nullptr) return -1;
      std::memcpy(*out, data, static_cast<size_t>(size));
      return size;
    }
    std::memcpy(*out, data, static_cast<size_t>(size));
    *out += size;
    return size;
  }

  // A number right-aligned in a field of width bytes; false when it does not fit.
  bool PutNumber(const BIGNUM* bn, unsigned char* field, size_t width) {
    if (bn == nullptr || BN_is_negative(bn) || static_cast<size_t>(BN_num_bytes(bn)) > width) return false;
    return BN_bn2binpad(bn, field, static_cast<int>(width)) == static_cast<int>(width);
  }

  // Right-aligned field of `width` bytes, of which the last `significant` count.
  BIGNUM* GetNumber(const unsigned char* field, size_t width, size_t significant) {
    return BN_bin2bn(field + width - significant, static_cast<int>(significant), nullptr);
  }

  size_t ByteLength(int bits) { return static_cast<size_t>((bits + 7) / 8); }

  // Replaces *slot (when given) the way d2i functions hand back their result.
  template <class T, class Free>
  T* Hand(T * *slot, T * made, Free free) {
    if (slot != nullptr) {
      if (*slot != nullptr) free(*slot);
      *slot = made;
    }
    return made;
  }

  int EciesEngineIndex() {
    static const int index = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  struct Nids {
    int sm1Ecb, sm1Cbc, ssf33Ecb, ssf33Cbc;
  };

  int ObjectNid(const char* oid, const char* sn, const char* ln) {
    int nid = OBJ_txt2nid(oid);
    if (nid == NID_undef) nid = OBJ_create(oid, sn, ln);
    return nid;
  }

  const Nids& GmNids() {
    static const Nids nids{ObjectNid("1.2.156.10197.1.102.1", "SM1-ECB", "sm1-ecb"),
                           ObjectNid("1.2.156.10197.1.102.2", "SM1-CBC", "sm1-cbc"),
                           ObjectNid("1.2.156.10197.1.103.1", "SSF33-ECB", "ssf33-ecb"),
                           ObjectNid("1.2.156.10197.1.103.2", "SSF33-CBC", "ssf33-cbc")};
    return nids;
  }

  // An SM2 key of the default provider, made from an EC key's parts, so the
  // software method never reaches an engine through the key's own method.
  UniquePkey ProviderSm2Key(const EC_KEY* key, bool withPrivate) {
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* point = EC_KEY_get0_public_key(key);
    if (group == nullptr || point == nullptr) return nullptr;
    unsigned char* pub = nullptr;
    const size_t pubLen = EC_POINT_point2buf(group, point, POINT_CONVERSION_UNCOMPRESSED, &pub, nullptr);
    std::unique_ptr<unsigned char, OpensslFree> pubOwner(pub);
    if (pubLen == 0) return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen))
      return nullptr;
    if (withPrivate) {
      const BIGNUM* priv = EC_KEY_get0_private_key(key);
      if (priv == nullptr || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
      return nullptr;
    return UniquePkey(pkey);
  }

  ECIES_CIPHER* SoftwareEncrypt(const unsigned char* in, size_t inlen, EC_KEY* key) {
    UniquePkey pkey = ProviderSm2Key(key, false);
    if (!pkey || in == nullptr || inlen == 0) return nullptr;
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, inlen) != 1)
      return nullptr;
    std::vector<unsigned char> der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, in, inlen) != 1) return nullptr;
    const unsigned char* p = der.data();
    return d2i_ECIES_CIPHER(nullptr, &p, static_cast<long>(len));
  }

  unsigned char* SoftwareDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outlen) {
    UniquePkey pkey = ProviderSm2Key(key, true);
    if (!pkey || cipher == nullptr || outlen == nullptr) return nullptr;
    unsigned char* der = nullptr;
    const int derLen = i2d_ECIES_CIPHER(cipher, &der);
    std::unique_ptr<unsigned char, OpensslFree> derOwner(der);
    if (derLen <= 0) return nullptr;
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der, static_cast<size_t>(derLen)) != 1)
      return nullptr;
    std::unique_ptr<unsigned char, OpensslFree> out(static_cast<unsigned char*>(OPENSSL_malloc(len ? len : 1)));
    if (!out || EVP_PKEY_decrypt(ctx.get(), out.get(), &len, der, static_cast<size_t>(derLen)) != 1) return nullptr;
    *outlen = len;
    return out.release();
  }

  const ECIES_METHOD kSoftwareEcies = {"OpenSSL ECIES method", SoftwareEncrypt, SoftwareDecrypt, 0, nullptr};

}  // namespace

extern "C" {

int EC_KEY_is_sm2(const EC_KEY* key) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  return group != nullptr && EC_GROUP_get_curve_name(group) == NID_sm2;
}

int EVP_PKEY_is_sm2(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return 0;
  if (EVP_PKEY_get_id(pkey) == EVP_PKEY_SM2 || EVP_PKEY_is_a(pkey, "SM2")) return 1;
  if (!EVP_PKEY_is_a(pkey, "EC")) return 0;
  char name[80];
  size_t len = 0;
  return EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) == 1 && OBJ_sn2nid(name) == NID_sm2;
}

EC_KEY* GM_EVP_PKEY_get1_EC_KEY(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return nullptr;
  const int id = EVP_PKEY_get_id(pkey);
  if (id == EVP_PKEY_EC || id == EVP_PKEY_SM2) {
    if (EC_KEY* key = EVP_PKEY_get1_EC_KEY(const_cast<EVP_PKEY*>(pkey))) return key;
    ERR_clear_error();
  }
  if (!EVP_PKEY_is_sm2(pkey)) return nullptr;
  // A provider SM2 key: rebuild it from its parameters.
  unsigned char pub[2 * 66 + 1];
  size_t pubLen = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLen) != 1) return nullptr;
  UniqueEcKey key(EC_KEY_new_by_curve_name(NID_sm2));
  if (!key || EC_KEY_oct2key(key.get(), pub, pubLen, nullptr) != 1) return nullptr;
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1) {
    UniqueBignum owner(priv);
    if (EC_KEY_set_private_key(key.get(), priv) != 1) return nullptr;
  }
  ERR_clear_error();  // a public key has no private part to report
  return key.release();
}

int GM_nid_sm1_ecb(void) { return GmNids().sm1Ecb; }
int GM_nid_sm1_cbc(void) { return GmNids().sm1Cbc; }
int GM_nid_ssf33_ecb(void) { return GmNids().ssf33Ecb; }
int GM_nid_ssf33_cbc(void) { return GmNids().ssf33Cbc; }

int i2c_PublicKey_ecc(const EC_KEY* key, unsigned char** out) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  const EC_POINT* point = key ? EC_KEY_get0_public_key(key) : nullptr;
  if (group == nullptr || point == nullptr) return -1;
  const int bits = EC_GROUP_get_degree(group);
  if (bits <= 0 || bits > ECCref_MAX_BITS) return -1;
  UniqueBignum x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) != 1) return -1;
  ECCrefPublicKey pub{};
  pub.bits = static_cast<SGD_UINT32>(bits);
  if (!PutNumber(x.get(), pub.x, sizeof pub.x) || !PutNumber(y.get(), pub.y, sizeof pub.y)) return -1;
  return Emit(&pub, sizeof pub, out);
}

EC_KEY* c2i_PublicKey_ecc(EC_KEY** key, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len != static_cast<long>(sizeof(ECCrefPublicKey))) return nullptr;
  ECCrefPublicKey pub;
  std::memcpy(&pub, *in, sizeof pub);
  // The structure names no curve; 256-bit keys are SM2 keys.
  if (pub.bits != 256) return nullptr;
  const size_t n = ByteLength(static_cast<int>(pub.bits));
  UniqueBignum x(GetNumber(pub.x, sizeof pub.x, n)), y(GetNumber(pub.y, sizeof pub.y, n));
  UniqueEcKey made(EC_KEY_new_by_curve_name(NID_sm2));
  if (!x || !y || !made || EC_KEY_set_public_key_affine_coordinates(made.get(), x.get(), y.get()) != 1) return nullptr;
  *in += len;
  return Hand(key, made.release(), EC_KEY_free);
}

int i2c_PrivateKey_ecc(const EC_KEY* key, unsigned char** out) {
  const EC_GROUP* group = key ? EC_KEY_get0_group(key) : nullptr;
  const BIGNUM* priv = key ? EC_KEY_get0_private_key(key) : nullptr;
  if (group == nullptr || priv == nullptr) return -1;
  const int bits = EC_GROUP_get_degree(group);
  if (bits <= 0 || bits > ECCref_MAX_BITS) return -1;
  ECCrefPrivateKey k{};
  k.bits = static_cast<SGD_UINT32>(bits);
  if (!PutNumber(priv, k.K, sizeof k.K)) return -1;
  const int n = Emit(&k, sizeof k, out);
  OPENSSL_cleanse(&k, sizeof k);
  return n;
}

int i2c_ECDSA_SIG(const ECDSA_SIG* sig, unsigned char** out) {
  if (sig == nullptr) return -1;
  ECCSignature s{};
  if (!PutNumber(ECDSA_SIG_get0_r(sig), s.r, sizeof s.r) || !PutNumber(ECDSA_SIG_get0_s(sig), s.s, sizeof s.s))
    return -1;
  return Emit(&s, sizeof s, out);
}

ECDSA_SIG* c2i_ECDSA_SIG(ECDSA_SIG** sig, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len != static_cast<long>(sizeof(ECCSignature))) return nullptr;
  ECCSignature s;
  std::memcpy(&s, *in, sizeof s);
  UniqueBignum r(GetNumber(s.r, sizeof s.r, sizeof s.r)), ss(GetNumber(s.s, sizeof s.s, sizeof s.s));
  UniqueEcdsaSig made(ECDSA_SIG_new());
  if (!r || !ss || !made || ECDSA_SIG_set0(made.get(), r.get(), ss.get()) != 1) return nullptr;
  r.release();
  ss.release();
  *in += len;
  return Hand(sig, made.release(), ECDSA_SIG_free);
}

int i2c_ECIES(const ECIES_CIPHER* cipher, unsigned char** out) {
  if (cipher == nullptr || cipher->hash == nullptr || cipher->ciphertext == nullptr) return -1;
  if (ASN1_STRING_length(cipher->hash) != 32) return -1;
  const int l = ASN1_STRING_length(cipher->ciphertext);
  const size_t size = offsetof(ECCCipher, C) + static_cast<size_t>(l);
  if (l <= 0 || size > static_cast<size_t>(INT32_MAX)) return -1;
  std::vector<unsigned char> buf(size);
  auto* c = reinterpret_cast<ECCCipher*>(buf.data());
  if (!PutNumber(cipher->x, c->x, sizeof c->x) || !PutNumber(cipher->y, c->y, sizeof c->y)) return -1;
  std::memcpy(c->M, ASN1_STRING_get0_data(cipher->hash), 32);
  c->L = static_cast<SGD_UINT32>(l);
  std::memcpy(buf.data() + offsetof(ECCCipher, C), ASN1_STRING_get0_data(cipher->ciphertext), static_cast<size_t>(l));
  return Emit(buf.data(), static_cast<int>(size), out);
}

ECIES_CIPHER* c2i_ECIES(ECIES_CIPHER** cipher, const unsigned char** in, long len) {
  constexpr long kHead = offsetof(ECCCipher, C);
  if (in == nullptr || *in == nullptr || len <= kHead) return nullptr;
  const unsigned char* p = *in;
  SGD_UINT32 l = 0;
  std::memcpy(&l, p + offsetof(ECCCipher, L), sizeof l);
  if (static_cast<long>(l) != len - kHead) return nullptr;
  std::unique_ptr<ECIES_CIPHER, EciesFree> made(ECIES_CIPHER_new());
  if (!made) return nullptr;
  BN_free(made->x);
  BN_free(made->y);
  made->x = GetNumber(p + offsetof(ECCCipher, x), ECCref_MAX_LEN, ECCref_MAX_LEN);
  made->y = GetNumber(p + offsetof(ECCCipher, y), ECCref_MAX_LEN, ECCref_MAX_LEN);
  if (made->x == nullptr || made->y == nullptr ||
      ASN1_OCTET_STRING_set(made->hash, p + offsetof(ECCCipher, M), 32) != 1 ||
      ASN1_OCTET_STRING_set(made->ciphertext, p + kHead, static_cast<int>(l)) != 1)
    return nullptr;
  *in += len;
  return Hand(cipher, made.release(), ECIES_CIPHER_free);
}

int i2c_PublicKey_rsa2(const RSA* rsa, unsigned char** out) {
  const BIGNUM *n = nullptr, *e = nullptr;
  if (rsa == nullptr) return -1;
  RSA_get0_key(rsa, &n, &e, nullptr);
  const int bits = n ? BN_num_bits(n) : 0;
  if (bits <= 0 || bits > RSAref_MAX_BITS) return -1;
  RSArefPublicKey pub{};
  pub.bits = static_cast<SGD_UINT32>(bits);
  if (!PutNumber(n, pub.m, sizeof pub.m) || !PutNumber(e, pub.e, sizeof pub.e)) return -1;
  return Emit(&pub, sizeof pub, out);
}

RSA* c2i_PublicKey_rsa2(RSA** rsa, const unsigned char** in, long len) {
  if (in == nullptr || *in == nullptr || len != static_cast<long>(sizeof(RSArefPublicKey))) return nullptr;
  auto pub = std::make_unique<RSArefPublicKey>();
  std::memcpy(pub.get(), *in, sizeof *pub);
  if (pub->bits == 0 || pub->bits > RSAref_MAX_BITS) return nullptr;
  UniqueBignum n(GetNumber(pub->m, sizeof pub->m, ByteLength(static_cast<int>(pub->bits))));
  UniqueBignum e(GetNumber(pub->e, sizeof pub->e, sizeof pub->e));
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return nullptr;
  UniqueRsa made(RSA_new());
  if (!made || RSA_set0_key(made.get(), n.get(), e.get(), nullptr) != 1) return nullptr;
  n.release();
  e.release();
  *in += len;
  return Hand(rsa, made.release(), RSA_free);
}

int i2c_PrivateKey_rsa2(const RSA* rsa, unsigned char** out) {
  if (rsa == nullptr) return -1;
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  const int bits = n ? BN_num_bits(n) : 0;
  if (bits <= 0 || bits > RSAref_MAX_BITS) return -1;
  auto k = std::make_unique<RSArefPrivateKey>();
  std::memset(k.get(), 0, sizeof *k);
  k->bits = static_cast<SGD_UINT32>(bits);
  const bool ok = PutNumber(n, k->m, sizeof k->m) && PutNumber(e, k->e, sizeof k->e) &&
                  PutNumber(d, k->d, sizeof k->d) && PutNumber(p, k->prime[0], RSAref_MAX_PLEN) &&
                  PutNumber(q, k->prime[1], RSAref_MAX_PLEN) && PutNumber(dp, k->pexp[0], RSAref_MAX_PLEN) &&
                  PutNumber(dq, k->pexp[1], RSAref_MAX_PLEN) && PutNumber(qinv, k->coef, RSAref_MAX_PLEN);
  const int size = ok ? Emit(k.get(), sizeof *k, out) : -1;
  OPENSSL_cleanse(k.get(), sizeof *k);
  return size;
}

const ECIES_METHOD* ECIES_OpenSSL(void) { return &kSoftwareEcies; }

int ENGINE_set_ECIES(ENGINE* e, const ECIES_METHOD* method) {
  const int index = EciesEngineIndex();
  return e != nullptr && index >= 0 && ENGINE_set_ex_data(e, index, const_cast<ECIES_METHOD*>(method));
}

const ECIES_METHOD* ENGINE_get_ECIES(const ENGINE* e) {
  const int index = EciesEngineIndex();
  if (e == nullptr || index < 0) return nullptr;
  return static_cast<const ECIES_METHOD*>(ENGINE_get_ex_data(e, index));
}

const ECIES_METHOD* ECIES_get_method(const EC_KEY* key) {
  ENGINE* e = key ? EC_KEY_get0_engine(key) : nullptr;
  const ECIES_METHOD* method = ENGINE_get_ECIES(e);
  return method ? method : ECIES_OpenSSL();
}

int ECIES_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                           CRYPTO_EX_free* free_func) {
  return EC_KEY_get_ex_new_index(argl, argp, new_func, dup_func, free_func);
}

int ECIES_set_ex_data(EC_KEY* key, int idx, void* arg) { return EC_KEY_set_ex_data(key, idx, arg); }

void* ECIES_get_ex_data(const EC_KEY* key, int idx) { return EC_KEY_get_ex_data(key, idx); }

ECIES_CIPHER* ECIES_do_encrypt(const unsigned char* in, size_t inlen, EC_KEY* key) {
  if (key == nullptr) return nullptr;
  const ECIES_METHOD* method = ECIES_get_method(key);
  return method->encrypt ? method->encrypt(in, inlen, key) : nullptr;
}

unsigned char* ECIES_do_decrypt(const ECIES_CIPHER* in, EC_KEY* key, size_t* outlen) {
  if (key == nullptr) return nullptr;
  const ECIES_METHOD* method = ECIES_get_method(key);
  return method->decrypt ? method->decrypt(in, key, outlen) : nullptr;
}

}  // extern "C"
