// Owners for the OpenSSL objects of the simulator's cryptography (every one is
// held by one of these, none is freed by hand), and the small conversions
// between byte strings and big numbers.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <string_view>

#include "simulator/crypto/Secret.h"

namespace QuorSim::Ossl {

template <auto Fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Fn(p);
  }
};

// Memory OpenSSL allocated for us (OPENSSL_free is a macro, so no Deleter<>).
struct MemFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

using Bn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Provider = std::unique_ptr<OSSL_PROVIDER, Deleter<OSSL_PROVIDER_unload>>;
using Mem = std::unique_ptr<void, MemFree>;

// Keys are shared: copies of a key object refer to one immutable EVP_PKEY.
inline std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }

inline Bn NewBn() { return Bn(BN_new()); }

// Null when the bytes cannot be held (allocation failure only).
inline Bn FromBytes(std::string_view b) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
}

// Big-endian, left-padded to width; empty when the value does not fit.
inline std::string ToBytes(const BIGNUM* v, size_t width) {
  std::string out(width, '\0');
  if (BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(width)) < 0) return {};
  return out;
}

// The same for a private value.
inline Secret ToSecret(const BIGNUM* v, size_t width) {
  Secret out(width);
  if (BN_bn2binpad(v, out.bytes(), static_cast<int>(width)) < 0) return {};
  return out;
}

// Big-endian with no leading zeros (one zero byte for the value 0).
inline std::string ToMinBytes(const BIGNUM* v) {
  const int n = BN_num_bytes(v);
  return ToBytes(v, n == 0 ? 1 : static_cast<size_t>(n));
}

inline const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
inline unsigned char* U(Secret& s) { return s.bytes(); }

// The digest of a device hash code; null for unknown codes and for 4.
const EVP_MD* HashByCode(uint32_t code);

std::string Sm3(std::string_view data);

}  // namespace QuorSim::Ossl
