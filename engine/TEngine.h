// TEngine: binds an engine class to OpenSSL. It holds the one engine object
// of the plug-in and every callback and method table that OpenSSL calls;
// each callback forwards to the engine object and turns an SDFException into
// one OpenSSL error-queue entry (function "TENGINE", reason "failed", the
// exception's message as data).
//
// On OpenSSL 3.0 the method tables are made at the first binding (the
// RSA, EC key, cipher and pkey method structures are opaque) and kept for
// the life of the process, like the engine object.
#pragma once

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "engine/KeyLoader.h"
#include "engine/SDFException.h"
#include "engine/Sm2PkeyMethod.h"
#include "zpq_gmext.h"
#include "zpq_skm.h"

namespace Zpq {

// Error codes of the engine's error library.
enum : int {
  kFunctionTEngine = 108,
  kReasonCleanFailed = 100,
  kReasonFailed = 101,
  kReasonGenerateRandomFailed = 102,
  kReasonInitFailed = 103,
  kReasonUpdateFailed = 104,
};

// The source line each callback reports in its error-queue entry.
enum : int {
  kLineRandom = 131,
  kLineCipherInit = 152,
  kLineCipherUpdate = 156,
  kLineCipherCleanup = 160,
  kLinePrivateDecrypt = 237,
  kLinePrivateEncrypt = 238,
  kLinePublicDecrypt = 239,
  kLinePublicEncrypt = 240,
  kLineEcdsaSign = 266,
  kLineEcdsaVerify = 270,
  kLineEciesEncrypt = 286,
  kLineEciesDecrypt = 290,
  kLineSkmGetPublicKey = 352,
  kLineSkmGetIndex = 356,
  kLineSkmOpen = 360,
  kLineSkmSeal = 364,
};

constexpr int kCmdGetSkmMethod = 300;

// The engine's error library number (taken on first use).
int EngineErrorLibrary();
// Loads the engine's error strings, once.
void LoadEngineErrorStrings();
// Pushes the error entry of a failed callback.
void PushEngineError(int line, const char* message);
// Random bytes from OpenSSL's own generator, for requests made from inside an
// engine operation (the library's TLS, padding), which must not re-enter it.
int OwnRandomBytes(unsigned char* buffer, int length);

template <class E>
class TEngine {
 public:
  // The engine object; its destructor closes the device.
  class Instance : public E {
   public:
    Instance() { alive_.store(true); }
    ~Instance() { alive_.store(false); }
  };
  static Instance m_tEngine;

  static int Bind(ENGINE* e, const char* id);

  // ---- Callbacks ----
  static int RandomBytes(unsigned char* buffer, int length) {
    if (depth_ > 0) return OwnRandomBytes(buffer, length);
    return Call(kLineRandom, 0, [&] {
      if (length < 0) SDF_THROW_INVALID();
      m_tEngine.generateRandom(buffer, static_cast<size_t>(length));
      return 1;
    });
  }
  static int RandomStatus() { return 1; }

  static int CipherInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
    return Call(kLineCipherInit, 0, [&] { return m_tEngine.cipherInit(ctx, key, iv, enc) == 0 ? 1 : 0; });
  }
  static int CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    return Call(kLineCipherUpdate, 0, [&] { return m_tEngine.cipherUpdate(ctx, out, in, length) == 0 ? 1 : 0; });
  }
  static int CipherCleanup(EVP_CIPHER_CTX* ctx) {
    return Call(kLineCipherCleanup, 0, [&] { return m_tEngine.cipherCleanup(ctx) == 0 ? 1 : 0; });
  }

  static int RsaPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Call(kLinePrivateDecrypt, -1, [&] { return m_tEngine.rsaPrivateDecrypt(flen, from, to, rsa, padding); });
  }
  static int RsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Call(kLinePrivateEncrypt, -1, [&] { return m_tEngine.rsaPrivateEncrypt(flen, from, to, rsa, padding); });
  }
  static int RsaPublicDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Call(kLinePublicDecrypt, -1, [&] { return m_tEngine.rsaPublicDecrypt(flen, from, to, rsa, padding); });
  }
  static int RsaPublicEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return Call(kLinePublicEncrypt, -1, [&] { return m_tEngine.rsaPublicEncrypt(flen, from, to, rsa, padding); });
  }

  static ECDSA_SIG* EcdsaSign(const unsigned char* digest, int length, const BIGNUM* kinv, const BIGNUM* r,
                              EC_KEY* key) {
    return Call(kLineEcdsaSign, static_cast<ECDSA_SIG*>(nullptr),
                [&] { return m_tEngine.ecdsaSign(digest, length, kinv, r, key); });
  }
  static int EcdsaVerify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key) {
    return Call(kLineEcdsaVerify, 0, [&] { return m_tEngine.ecdsaVerify(digest, length, signature, key); });
  }
  // The DER forms that ECDSA_sign and ECDSA_verify use.
  static int EcdsaSignDer(int, const unsigned char* digest, int length, unsigned char* out, unsigned int* outLength,
                          const BIGNUM* kinv, const BIGNUM* r, EC_KEY* key) {
    ECDSA_SIG* sig = EcdsaSign(digest, length, kinv, r, key);
    if (sig == nullptr) return 0;
    unsigned char* p = out;
    const int n = i2d_ECDSA_SIG(sig, &p);
    ECDSA_SIG_free(sig);
    if (n <= 0) return 0;
    *outLength = static_cast<unsigned int>(n);
    return 1;
  }
  static int EcdsaVerifyDer(int, const unsigned char* digest, int length, const unsigned char* der, int derLength,
                            EC_KEY* key) {
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, derLength);
    int result = -1;
    if (sig != nullptr && p == der + derLength && i2d_ECDSA_SIG(sig, nullptr) == derLength)
      result = EcdsaVerify(digest, length, sig, key);
    ECDSA_SIG_free(sig);
    return result;
  }
  static ECDSA_SIG* Sm2Sign(const unsigned char* digest, int length, EC_KEY* key) {
    return EcdsaSign(digest, length, nullptr, nullptr, key);
  }

  static ECIES_CIPHER* EciesEncrypt(const unsigned char* data, size_t length, EC_KEY* key) {
    return Call(kLineEciesEncrypt, static_cast<ECIES_CIPHER*>(nullptr),
                [&] { return m_tEngine.eciesPublicEncrypt(data, length, key); });
  }
  static unsigned char* EciesDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength) {
    return Call(kLineEciesDecrypt, static_cast<unsigned char*>(nullptr),
                [&] { return m_tEngine.eciesPrivateDecrypt(cipher, key, outLength); });
  }

  static EVP_PKEY* SkmGetPublicKey(const VELD_KM_EX_DATA* data) {
    return Call(kLineSkmGetPublicKey, static_cast<EVP_PKEY*>(nullptr), [&] { return m_tEngine.skmGetPublicKey(data); });
  }
  static STACK_OF(VELD_KM_KEYINDEX) * SkmGetIndex(const char* pin) {
    return Call(kLineSkmGetIndex, static_cast<STACK_OF(VELD_KM_KEYINDEX)*>(nullptr),
                [&] { return m_tEngine.skmGetIndex(pin); });
  }
  static SKM_ENVELOPED_PKEY* SkmSeal(const unsigned char* data, size_t length, EVP_PKEY* pkey, const char* cipher) {
    return Call(kLineSkmSeal, static_cast<SKM_ENVELOPED_PKEY*>(nullptr),
                [&] { return m_tEngine.skmSeal(data, length, pkey, cipher); });
  }
  static unsigned char* SkmOpen(const SKM_ENVELOPED_PKEY* envelope, EVP_PKEY* pkey, size_t* outLength) {
    return Call(kLineSkmOpen, static_cast<unsigned char*>(nullptr),
                [&] { return m_tEngine.skmOpen(envelope, pkey, outLength); });
  }

  static EVP_PKEY* LoadKey(ENGINE* e, const char* keyId, UI_METHOD* ui, void* callbackData) {
    return Call(kLineSkmGetPublicKey, static_cast<EVP_PKEY*>(nullptr),
                [&] { return LoadDeviceKey(m_tEngine, e, keyId, ui, callbackData); });
  }

  static int Ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid);
  static int PkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid);

  static int Ctrl(ENGINE*, int cmd, long, void* p, void (*)(void)) {
    if (cmd != kCmdGetSkmMethod) return -1;
    if (p != nullptr) *static_cast<const SKM_METHOD**>(p) = &skmMethod_;
    return 0;
  }

  static int Destroy(ENGINE*) {
    // At process exit OpenSSL frees its engines after our static objects are gone.
    if (!alive_.load()) return 0;
    Call(0, 0, [&] {
      m_tEngine.close(false);
      return 0;
    });
    return 0;
  }

 private:
  // Runs one engine operation. A communication or hardware failure renews
  // the thread's session; a call from inside another engine operation of
  // the same thread is refused rather than recursing into the device.
  template <class R, class F>
  static R Call(int line, R failure, F&& body) {
    // A context freed by another static object at process exit, after ours.
    if (!alive_.load()) {
      PushEngineError(line, "the engine has been unloaded");
      return failure;
    }
    if (depth_ > 0) {
      PushEngineError(line, "the engine was called from inside one of its own operations");
      return failure;
    }
    struct Depth {
      Depth() { ++depth_; }
      ~Depth() { --depth_; }
    } depth;
    try {
      return body();
    } catch (const SDFException& e) {
      if (e.errnum() == SDR_COMMFAIL || e.errnum() == SDR_HARDFAIL) m_tEngine.resetEngine();
      PushEngineError(line, e.message().c_str());
    } catch (const std::bad_alloc&) {
      PushEngineError(line, "out of memory");
    } catch (const std::exception& e) {
      PushEngineError(line, e.what());
    }
    return failure;
  }

  static const EVP_CIPHER* CipherFor(int nid);
  // The engine's ex-data slot of its SM2 pkey method.
  static int EngineSlot() {
    static const int slot = ENGINE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
  }
  static bool MakeTables();

  static inline std::atomic<bool> alive_{false};
  static inline thread_local int depth_ = 0;
  static inline RSA_METHOD* rsaMethod_ = nullptr;
  static inline EC_KEY_METHOD* ecMethod_ = nullptr;
  static inline EVP_CIPHER* sm4Ecb_ = nullptr;
  static inline EVP_CIPHER* sm4Cbc_ = nullptr;
  static inline EVP_CIPHER* sm1Ecb_ = nullptr;
  static inline EVP_CIPHER* sm1Cbc_ = nullptr;
  static inline EVP_CIPHER* ssf33Ecb_ = nullptr;
  static inline EVP_CIPHER* ssf33Cbc_ = nullptr;
  static inline RAND_METHOD randMethod_ = {nullptr, RandomBytes, nullptr, nullptr, RandomBytes, RandomStatus};
  static inline const ECIES_METHOD eciesMethod_ = {"SDFPP ECIES method", EciesEncrypt, EciesDecrypt, 0, nullptr};
  static inline const SKM_METHOD skmMethod_ = {"zpq2071 HSM", {}, SkmGetPublicKey, SkmGetIndex, {}, SkmSeal,
                                               SkmOpen,       {}};
  static inline const ENGINE_CMD_DEFN cmdDefns_[] = {
      {kCmdGetSkmMethod, "GET_SKM_METHOD", "Get the engine skm_method for key management", ENGINE_CMD_FLAG_NO_INPUT},
      {0, nullptr, nullptr, 0}};
  static inline int pkeyNids_[4] = {EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_SM2, EVP_PKEY_RSA_PSS};
};

template <class E>
const EVP_CIPHER* TEngine<E>::CipherFor(int nid) {
  if (nid == NID_sm4_ecb) return sm4Ecb_;
  if (nid == NID_sm4_cbc) return sm4Cbc_;
  if (nid == GM_nid_sm1_ecb()) return sm1Ecb_;
  if (nid == GM_nid_sm1_cbc()) return sm1Cbc_;
  if (nid == GM_nid_ssf33_ecb()) return ssf33Ecb_;
  if (nid == GM_nid_ssf33_cbc()) return ssf33Cbc_;
  return nullptr;
}

template <class E>
int TEngine<E>::Ciphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid) {
  if (cipher == nullptr) {
    const std::vector<int>& list = m_tEngine.getCipherNidList();
    *nids = list.data();
    return static_cast<int>(list.size());
  }
  *cipher = m_tEngine.cipherNidSupported(nid) ? CipherFor(nid) : nullptr;
  return *cipher != nullptr ? 1 : 0;
}

template <class E>
int TEngine<E>::PkeyMethods(ENGINE* e, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  if (method == nullptr) {
    *nids = pkeyNids_;
    return 3;  // RSA-PSS is given when asked for, not announced
  }
  switch (nid) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA_PSS:
      *method = const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(nid));
      break;
    case EVP_PKEY_SM2:
      // OpenSSL frees an engine's pkey methods with the engine: each has its own.
      *method = static_cast<EVP_PKEY_METHOD*>(ENGINE_get_ex_data(e, EngineSlot()));
      break;
    default:
      *method = nullptr;
  }
  return *method != nullptr ? 1 : 0;
}

template <class E>
bool TEngine<E>::MakeTables() {
  rsaMethod_ = RSA_meth_new("SDFPP RSA", 0);
  if (rsaMethod_ == nullptr || !RSA_meth_set_pub_enc(rsaMethod_, RsaPublicEncrypt) ||
      !RSA_meth_set_pub_dec(rsaMethod_, RsaPublicDecrypt) || !RSA_meth_set_priv_enc(rsaMethod_, RsaPrivateEncrypt) ||
      !RSA_meth_set_priv_dec(rsaMethod_, RsaPrivateDecrypt) || !RSA_meth_set_bn_mod_exp(rsaMethod_, BN_mod_exp_mont))
    return false;
  // OpenSSL's key generation and key agreement stay; signing and verification are ours.
  ecMethod_ = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
  if (ecMethod_ == nullptr) return false;
  EC_KEY_METHOD_set_sign(ecMethod_, EcdsaSignDer, nullptr, EcdsaSign);
  EC_KEY_METHOD_set_verify(ecMethod_, EcdsaVerifyDer, EcdsaVerify);
  struct Spec {
    EVP_CIPHER** slot;
    int nid;
    int mode;
  };
  const Spec specs[] = {
      {&sm4Ecb_, NID_sm4_ecb, EVP_CIPH_ECB_MODE},          {&sm4Cbc_, NID_sm4_cbc, EVP_CIPH_CBC_MODE},
      {&sm1Ecb_, GM_nid_sm1_ecb(), EVP_CIPH_ECB_MODE},     {&sm1Cbc_, GM_nid_sm1_cbc(), EVP_CIPH_CBC_MODE},
      {&ssf33Ecb_, GM_nid_ssf33_ecb(), EVP_CIPH_ECB_MODE}, {&ssf33Cbc_, GM_nid_ssf33_cbc(), EVP_CIPH_CBC_MODE}};
  for (const Spec& spec : specs) {
    EVP_CIPHER* c = EVP_CIPHER_meth_new(spec.nid, 16, 16);
    *spec.slot = c;
    if (c == nullptr || !EVP_CIPHER_meth_set_iv_length(c, spec.mode == EVP_CIPH_CBC_MODE ? 16 : 0) ||
        !EVP_CIPHER_meth_set_flags(c, EVP_CIPH_ALWAYS_CALL_INIT | spec.mode) ||
        !EVP_CIPHER_meth_set_init(c, CipherInit) || !EVP_CIPHER_meth_set_do_cipher(c, CipherUpdate) ||
        !EVP_CIPHER_meth_set_cleanup(c, CipherCleanup) || !EVP_CIPHER_meth_set_impl_ctx_size(c, sizeof(CipherData)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(c, EVP_CIPHER_set_asn1_iv) ||
        !EVP_CIPHER_meth_set_get_asn1_params(c, EVP_CIPHER_get_asn1_iv))
      return false;
  }
  return true;
}

template <class E>
int TEngine<E>::Bind(ENGINE* e, const char* id) {
  if (id != nullptr && std::strcmp(id, m_tEngine.id()) != 0) return 0;
  static std::once_flag once;
  static bool made = false;
  std::call_once(once, [] { made = MakeTables(); });
  if (!made) return 0;
  if (ENGINE_get_ex_data(e, EngineSlot()) == nullptr) {
    EVP_PKEY_METHOD* sm2 = NewSm2PkeyMethod({Sm2Sign, EcdsaVerify, EciesEncrypt, EciesDecrypt});
    if (sm2 == nullptr || !ENGINE_set_ex_data(e, EngineSlot(), sm2)) {
      EVP_PKEY_meth_free(sm2);
      return 0;
    }
  }
  if (!ENGINE_set_id(e, m_tEngine.id()) || !ENGINE_set_name(e, m_tEngine.name()) || !ENGINE_set_RAND(e, &randMethod_) ||
      !ENGINE_set_ciphers(e, Ciphers) || !ENGINE_set_RSA(e, rsaMethod_) || !ENGINE_set_EC(e, ecMethod_) ||
      !ENGINE_set_ECIES(e, &eciesMethod_) || !ENGINE_set_pkey_meths(e, PkeyMethods) ||
      !ENGINE_set_destroy_function(e, Destroy) || !ENGINE_set_ctrl_function(e, Ctrl) ||
      !ENGINE_set_cmd_defns(e, cmdDefns_) || !ENGINE_set_load_privkey_function(e, LoadKey) ||
      !ENGINE_set_load_pubkey_function(e, LoadKey))
    return 0;
  // SM1 and SSF33 are unknown to OpenSSL: make them findable by name.
  for (const int nid : {GM_nid_sm1_ecb(), GM_nid_sm1_cbc(), GM_nid_ssf33_cbc()}) {
    const EVP_CIPHER* cipher = nullptr;
    if (Ciphers(e, &cipher, nullptr, nid) && !EVP_add_cipher(cipher)) return 0;
  }
  LoadEngineErrorStrings();
  return 1;
}

}  // namespace Zpq
