// Owning pointers for the OpenSSL objects of the engine and its compatibility layer.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "zpq_gmext.h"

namespace Zpq {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

struct OpensslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
using ParamBldFree = Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamFree = Deleter<OSSL_PARAM, OSSL_PARAM_free>;
using EciesFree = Deleter<ECIES_CIPHER, ECIES_CIPHER_free>;

using UniqueBignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using UniqueEcKey = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;
using UniqueEcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using UniqueRsa = std::unique_ptr<RSA, Deleter<RSA, RSA_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using UniqueEcies = std::unique_ptr<ECIES_CIPHER, EciesFree>;
using UniqueBytes = std::unique_ptr<unsigned char, OpensslFree>;

}  // namespace Zpq
