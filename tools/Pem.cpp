#include "tools/Pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tools/Cli.h"

namespace QuorTool {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Bn ToBn(const std::string& bytes) {
  Bn bn(BN_bin2bn(U(bytes), static_cast<int>(bytes.size()), nullptr));
  if (!bn) Fail("out of memory");
  return bn;
}

std::string FromBn(const BIGNUM* bn, size_t width = 0) {
  const size_t n = static_cast<size_t>(BN_num_bytes(bn));
  std::string out(std::max(n, width), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

std::string StripZeros(const std::string& b) {
  const size_t i = b.find_first_not_of('\0');
  return i == std::string::npos ? std::string() : b.substr(i);
}

Pkey Build(const PublicKey& key) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  Bn n, e;
  std::string point;
  const char* type = "RSA";
  bool ok = bld != nullptr;
  if (key.kind == PublicKey::Kind::Rsa) {
    n = ToBn(key.n);
    e = ToBn(key.e);
    ok = ok && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) &&
         OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    type = "SM2";
    point = std::string(1, '\x04') + std::string(32 - std::min<size_t>(32, key.x.size()), '\0') + key.x +
            std::string(32 - std::min<size_t>(32, key.y.size()), '\0') + key.y;
    ok = ok && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
         OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  Params params(ok ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    Fail(std::string("the device's ") + (key.kind == PublicKey::Kind::Rsa ? "RSA" : "SM2") +
         " public key cannot be encoded (is it a valid key?)");
  }
  return Pkey(made);
}

}  // namespace

size_t PublicKey::Bits() const {
  if (kind == Kind::Sm2) return 256;
  const std::string t = StripZeros(n);
  if (t.empty()) return 0;
  size_t bits = (t.size() - 1) * 8;
  for (unsigned c = static_cast<unsigned char>(t[0]); c; c >>= 1) ++bits;
  return bits;
}

std::string PublicKeyPem(const PublicKey& key) {
  Pkey pkey = Build(key);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) Fail("cannot write the public key as PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PublicKeyDer(const PublicKey& key) {
  Pkey pkey = Build(key);
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey.get(), &der);
  if (n <= 0) Fail("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

PublicKey ReadPublicKeyPem(const std::string& pem, const std::string& what) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) Fail(what + " holds no PEM public key (\"-----BEGIN PUBLIC KEY-----\", as openssl pkey -pubout writes)");
  PublicKey key;
  if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    Bn nOwned(n), eOwned(e);
    if (!ok) Fail(what + ": cannot read the RSA key");
    key.kind = PublicKey::Kind::Rsa;
    key.n = FromBn(n);
    key.e = FromBn(e);
    return key;
  }
  char group[64] = {};
  size_t groupLen = 0;
  const bool ec = EVP_PKEY_is_a(pkey.get(), "SM2") || EVP_PKEY_is_a(pkey.get(), "EC");
  if (!ec ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1)
    Fail(what + " holds a key that is neither RSA nor SM2");
  if (std::string(group) != "SM2") Fail(what + " holds an EC key on the curve " + group + ", not on SM2");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool ok = EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  Bn xOwned(x), yOwned(y);
  if (!ok) Fail(what + ": cannot read the SM2 key");
  key.kind = PublicKey::Kind::Sm2;
  key.x = FromBn(x, 32);
  key.y = FromBn(y, 32);
  return key;
}

std::string KeyFingerprint(const PublicKey& key) {
  const std::string der = PublicKeyDer(key);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) Fail("cannot compute a fingerprint");
  return ToHex(std::string(reinterpret_cast<char*>(md), 8));
}

std::string Sm2SignatureDer(const std::string& r, const std::string& s) {
  EcdsaSig sig(ECDSA_SIG_new());
  Bn rb = ToBn(r), sb = ToBn(s);
  if (!sig || ECDSA_SIG_set0(sig.get(), rb.get(), sb.get()) != 1) Fail("cannot encode the signature");
  rb.release();  // owned by sig now
  sb.release();
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) Fail("cannot encode the signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool ParseSm2SignatureDer(const std::string& der, std::string* r, std::string* s) {
  const unsigned char* p = U(der);
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != U(der) + der.size()) return false;
  // Only the one DER form: re-encoding must give the same bytes.
  unsigned char* again = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &again);
  const bool same = n > 0 && static_cast<size_t>(n) == der.size() && std::memcmp(der.data(), again, der.size()) == 0;
  OPENSSL_free(again);
  const BIGNUM* rb = nullptr;
  const BIGNUM* sb = nullptr;
  ECDSA_SIG_get0(sig.get(), &rb, &sb);
  if (!same || BN_num_bytes(rb) > 32 || BN_num_bytes(sb) > 32) return false;
  *r = FromBn(rb, 32);
  *s = FromBn(sb, 32);
  return true;
}

}  // namespace QuorTool
