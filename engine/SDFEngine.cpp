// SDFEngine: the OpenSSL operations on SDF calls.
#include "engine/SDFEngine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

#include "engine/OpenSslPtr.h"
#include "engine/SDFException.h"

namespace Zpq {

namespace {

// Every thread's handles, so that the engine can close them all when it goes
// away and a thread's end closes its own.
struct Registry {
  std::mutex lock;
  std::unordered_set<ThreadHandles*> live;
  SDFEngine* engine = nullptr;
};

Registry& TheRegistry() {
  // Never destroyed: threads may end after the engine's static objects.
  static Registry* registry = new Registry;
  return *registry;
}

thread_local ThreadHandles t_handles;

// Room for any raw RSA result the device may send, whatever the key.
constexpr size_t kRsaRoom = RSAref_MAX_LEN + 1;

unsigned char* U(const unsigned char* p) { return const_cast<unsigned char*>(p); }

// A raw RSA result as num bytes, right-aligned: the device's answer is
// untrusted and must not be longer than the modulus.
void Normalise(std::vector<unsigned char>& buffer, SGD_UINT32 length, int num) {
  const size_t n = static_cast<size_t>(num);
  if (length > n) SDF_THROW("rsa result too long. (%u/%d)", length, num);
  if (length < n) {
    std::memmove(buffer.data() + (n - length), buffer.data(), length);
    std::memset(buffer.data(), 0, n - length);
  }
}

// PKCS #1 type 2 with the check against SSL version rollback: eight 0x03
// bytes ending the padding are refused.
int CheckSslv23(unsigned char* to, int tlen, const unsigned char* from, int flen, int num) {
  const int n = RSA_padding_check_PKCS1_type_2(to, tlen, from, flen, num);
  if (n < 0) return n;
  const int separator = flen - n - 1;
  if (separator >= 8 && std::all_of(from + separator - 8, from + separator, [](unsigned char b) { return b == 3; })) {
    OPENSSL_cleanse(to, static_cast<size_t>(n));
    return -1;
  }
  return n;
}

template <class T>
struct Cleansed {
  Cleansed() : value(std::make_unique<T>()) { std::memset(value.get(), 0, sizeof(T)); }
  ~Cleansed() { OPENSSL_cleanse(value.get(), sizeof(T)); }
  std::unique_ptr<T> value;
};

}  // namespace

ThreadHandles::~ThreadHandles() {
  if (session == nullptr && device == nullptr) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.engine != nullptr && r.live.erase(this) != 0) {
    try {
      r.engine->closeHandles(*this, true);
    } catch (...) {
    }
  }
}

SDFEngine::SDFEngine(const char* id) : id_(id), name_(std::string(id) + " engine") {}

SDFEngine::~SDFEngine() { closeAllThreads(); }

ThreadHandles& SDFEngine::threadHandles() { return t_handles; }

void SDFEngine::registerHandles(ThreadHandles& handles) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.live.insert(&handles);
  r.engine = this;
}

void SDFEngine::closeAllThreads() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.engine != this) return;
  for (ThreadHandles* handles : r.live) {
    try {
      closeHandles(*handles, true);
    } catch (...) {
    }
  }
  r.live.clear();
  r.engine = nullptr;
}

void SDFEngine::resetEngine() { close(true); }

void SDFEngine::close(bool quiet) {
  ThreadHandles& mine = threadHandles();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (mine.session == nullptr && mine.device == nullptr) return;
  r.live.erase(&mine);
  closeHandles(mine, quiet);
}

void SDFEngine::closeHandles(ThreadHandles& handles, bool quiet) {
  if (SGD_HANDLE session = std::exchange(handles.session, nullptr)) {
    const SGD_RV rv = SDF_CloseSession(session);
    if (rv != SDR_OK && !quiet) SDF_FAIL(rv, "[%08x] close session failed.");
  }
  if (SGD_HANDLE device = std::exchange(handles.device, nullptr)) {
    const SGD_RV rv = SDF_CloseDevice(device);
    if (rv != SDR_OK && !quiet) SDF_FAIL(rv, "[%08x] close device failed.");
  }
}

SGD_HANDLE SDFEngine::getDeviceHandle() {
  ThreadHandles& mine = threadHandles();
  if (mine.device == nullptr) {
    SGD_HANDLE device = nullptr;
    const SGD_RV rv = SDF_OpenDevice(&device);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] open device failed!");
    mine.device = device;
    registerHandles(mine);
  }
  return mine.device;
}

SGD_HANDLE SDFEngine::getSession() {
  ThreadHandles& mine = threadHandles();
  if (mine.session == nullptr) {
    SGD_HANDLE device = getDeviceHandle();
    SGD_HANDLE session = nullptr;
    const SGD_RV rv = SDF_OpenSession(device, &session);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] open session failed.");
    mine.session = session;
    registerHandles(mine);
  }
  return mine.session;
}

void SDFEngine::generateRandom(unsigned char* buffer, size_t length) {
  SGD_HANDLE session = getSession();
  grantAccess(nullptr);
  if (length == 0) return;
  if (buffer == nullptr) SDF_THROW_INVALID();
  const size_t most = static_cast<size_t>(getMaxRandGenerateBytes());
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(most, length - done);
    const SGD_RV rv = SDF_GenerateRandom(session, static_cast<SGD_UINT32>(piece), buffer + done);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] generate random failed!");
    done += piece;
  }
}

// ---- Block ciphers ----

int SDFEngine::cipherInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
  SGD_HANDLE session = getSession();
  grantAccess(nullptr);
  auto* data = static_cast<CipherData*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (data == nullptr) SDF_THROW_INVALID();
  if (!EVP_CIPHER_CTX_test_flags(ctx, kCipherInitialised)) {
    std::memset(data, 0, sizeof *data);
    EVP_CIPHER_CTX_set_flags(ctx, kCipherInitialised);
  }
  const int nid = EVP_CIPHER_CTX_nid(ctx);
  const int alg = nid2SGD(nid);
  if (alg == -1) SDF_THROW("unsupported nid (%d)", nid);
  if (auto* app = static_cast<const VELD_KM_EX_DATA*>(EVP_CIPHER_CTX_get_app_data(ctx))) {
    if (VELD_KM_EX_DATA_get_kid(app) != static_cast<int>(data->keyIndex)) {
      cipherCleanup(ctx);
      SDF_THROW_UNSUPPORTED();
    }
  } else if (key != nullptr) {
    cipherCleanup(ctx);
    SGD_HANDLE handle = nullptr;
    const SGD_RV rv = SDF_ImportKey(session, U(key), static_cast<SGD_UINT32>(EVP_CIPHER_CTX_key_length(ctx)), &handle);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] import key failed");
    data->key = handle;
  } else {
    return 0;
  }
  data->enc = enc ? 1 : 0;
  data->alg = static_cast<uint32_t>(alg);
  const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
  if (iv != nullptr && ivLength > 0) std::memcpy(data->iv, iv, std::min<size_t>(ivLength, sizeof data->iv));
  return 0;
}

int SDFEngine::cipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
  SGD_HANDLE session = getSession();
  auto* data = static_cast<CipherData*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (data == nullptr || data->key == nullptr) SDF_THROW_INVALID();
  if (length == 0) return 0;
  // Only whole blocks reach the device; the IV is read from the last one.
  if (out == nullptr || in == nullptr || length % 16 != 0) SDF_THROW_INVALID();
  const size_t ivLength = std::min<size_t>(static_cast<size_t>(EVP_CIPHER_CTX_iv_length(ctx)), sizeof data->iv);
  unsigned char* evpIv = EVP_CIPHER_CTX_iv_noconst(ctx);
  std::vector<unsigned char> scratch;
  unsigned char* target = out;
  if (out == in) {
    try {
      scratch.resize(length);
    } catch (const std::bad_alloc&) {
      SDF_THROW_OOM();
    }
    target = scratch.data();
  }
  if (ivLength != 0) std::memcpy(data->iv, evpIv, ivLength);
  unsigned char* iv = ivLength ? data->iv : nullptr;
  const size_t most = static_cast<size_t>(getMaxCipherDataBytes());
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(most, length - done);
    SGD_UINT32 written = 0;
    if (data->enc) {
      const SGD_RV rv = SDF_Encrypt(session, data->key, data->alg, iv, U(in + done), static_cast<SGD_UINT32>(piece),
                                    target + done, &written);
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] encrypt failed. (%zu/%d)", piece, static_cast<int>(ivLength));
      if (ivLength) std::memcpy(data->iv, target + done + piece - ivLength, ivLength);
    } else {
      if (ivLength) std::memcpy(evpIv, in + done + piece - ivLength, ivLength);
      const SGD_RV rv = SDF_Decrypt(session, data->key, data->alg, iv, U(in + done), static_cast<SGD_UINT32>(piece),
                                    target + done, &written);
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] decrypt failed. (%zu/%d)", piece, static_cast<int>(ivLength));
      if (ivLength) std::memcpy(data->iv, evpIv, ivLength);
    }
    done += piece;
  }
  if (ivLength) std::memcpy(evpIv, data->iv, ivLength);
  if (!scratch.empty()) std::memcpy(out, scratch.data(), length);
  return 0;
}

int SDFEngine::cipherCleanup(EVP_CIPHER_CTX* ctx) {
  auto* data = static_cast<CipherData*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
  if (data == nullptr) return 0;
  if (data->key != nullptr) {
    const SGD_RV rv = SDF_DestroyKey(getSession(), data->key);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] destroy key failed");
  }
  std::memset(data, 0, sizeof *data);
  return 0;
}

bool SDFEngine::cipherNidSupported(int nid) const {
  const std::vector<int>& nids = getCipherNidList();
  return std::find(nids.begin(), nids.end(), nid) != nids.end();
}

int SDFEngine::nid2SGD(int nid) const {
  if (nid == NID_undef || !cipherNidSupported(nid)) return -1;
  if (nid == NID_sm4_ecb) return SGD_SM4_ECB;
  if (nid == NID_sm4_cbc) return SGD_SM4_CBC;
  if (nid == GM_nid_sm1_ecb()) return SGD_SM1_ECB;
  if (nid == GM_nid_sm1_cbc()) return SGD_SM1_CBC;
  if (nid == GM_nid_ssf33_ecb()) return SGD_SSF33_ECB;
  if (nid == GM_nid_ssf33_cbc()) return SGD_SSF33_CBC;
  return -1;
}

// ---- RSA ----

int SDFEngine::rsaPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  SGD_HANDLE session = getSession();
  if (from == nullptr || to == nullptr || rsa == nullptr || flen < 0) SDF_THROW_INVALID();
  const int num = RSA_size(rsa);
  if (flen > num) SDF_THROW("too much data. (%d/%d)", num, flen);
  std::vector<unsigned char> buffer(kRsaRoom);
  SGD_UINT32 length = 0;
  if (const VELD_KM_EX_DATA* data = VELD_RSA_get_exdata(rsa)) {
    SDFAccessRight right(this);
    right.lock(data);
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(
        SDF_InternalPrivateKeyOperation_RSA(session, static_cast<SGD_UINT32>(kid), U(from),
                                            static_cast<SGD_UINT32>(flen), buffer.data(), &length),
        kid, "rsa internal private decrypt failed");
  } else {
    Cleansed<RSArefPrivateKey> key;
    toRSArefPrivateKey(rsa, key.value.get());
    const SGD_RV rv = SDF_ExternalPrivateKeyOperation_RSA(session, key.value.get(), U(from),
                                                          static_cast<SGD_UINT32>(flen), buffer.data(), &length);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] rsa external private decrypt failed");
  }
  Normalise(buffer, length, num);
  const int n = rsaCheckPadding(to, num, buffer.data(), num, num, padding, 2);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (n < 0) SDF_THROW("check padding failed. (padding=%d tlen=%d flen=%d)", padding, num, flen);
  return n;
}

int SDFEngine::rsaPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, int keyIndex, int padding) {
  SGD_HANDLE session = getSession();
  if (from == nullptr || to == nullptr || flen <= 0 || flen > RSAref_MAX_LEN) SDF_THROW_INVALID();
  std::vector<unsigned char> buffer(kRsaRoom);
  SGD_UINT32 length = 0;
  {
    SDFAccessRight right(this);
    right.lock(keyIndex, getDefaultPIN());
    checkSDFInternalPrivateKeyRet(
        SDF_InternalPrivateKeyOperation_RSA(session, static_cast<SGD_UINT32>(keyIndex), U(from),
                                            static_cast<SGD_UINT32>(flen), buffer.data(), &length),
        keyIndex, "rsa internal private decrypt failed");
  }
  // The key's size is the length of its result.
  Normalise(buffer, length, flen);
  const int n = rsaCheckPadding(to, flen, buffer.data(), flen, flen, padding, 2);
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (n < 0) SDF_THROW("check padding failed. (padding=%d tlen=%d flen=%d)", padding, flen, flen);
  return n;
}

int SDFEngine::rsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  SGD_HANDLE session = getSession();
  if (from == nullptr || to == nullptr || rsa == nullptr || flen < 0) SDF_THROW_INVALID();
  const int num = RSA_size(rsa);
  if (flen > num) SDF_THROW("too much data. (%d/%d)", num, flen);
  std::vector<unsigned char> padded(static_cast<size_t>(num) + 1);
  if (rsaAddPadding(padded.data(), num, from, flen, padding, 1) <= 0)
    SDF_THROW("add padding failed. (padding=%d tlen=%d flen=%d)", padding, num, flen);
  std::vector<unsigned char> result(kRsaRoom);
  SGD_UINT32 length = 0;
  if (const VELD_KM_EX_DATA* data = VELD_RSA_get_exdata(rsa)) {
    SDFAccessRight right(this);
    right.lock(data);
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(
        SDF_InternalPrivateKeyOperation_RSA(session, static_cast<SGD_UINT32>(kid), padded.data(),
                                            static_cast<SGD_UINT32>(num), result.data(), &length),
        kid, "rsa internal private encrypt failed");
  } else {
    Cleansed<RSArefPrivateKey> key;
    toRSArefPrivateKey(rsa, key.value.get());
    const SGD_RV rv = SDF_ExternalPrivateKeyOperation_RSA(session, key.value.get(), padded.data(),
                                                          static_cast<SGD_UINT32>(num), result.data(), &length);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] rsa external private encrypt failed. (%d/%d)", flen, num);
  }
  Normalise(result, length, num);
  if (padding == RSA_X931_PADDING) {
    // An X9.31 signature is the smaller of s and n - s.
    const BIGNUM* n = nullptr;
    RSA_get0_key(rsa, &n, nullptr, nullptr);
    UniqueBignum s(BN_bin2bn(result.data(), num, nullptr)), other(BN_new());
    if (!s || !other || n == nullptr || !BN_sub(other.get(), n, s.get())) SDF_THROW_OOM();
    if (BN_cmp(s.get(), other.get()) > 0) BN_bn2binpad(other.get(), result.data(), num);
  }
  std::memcpy(to, result.data(), static_cast<size_t>(num));
  return num;
}

int SDFEngine::rsaPublicDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  SGD_HANDLE session = getSession();
  if (from == nullptr || to == nullptr || rsa == nullptr || flen < 0) SDF_THROW_INVALID();
  const int num = RSA_size(rsa);
  if (flen > num) SDF_THROW("too much data. (%d/%d)", num, flen);
  std::vector<unsigned char> result(kRsaRoom);
  SGD_UINT32 length = 0;
  if (const VELD_KM_EX_DATA* data = VELD_RSA_get_exdata(rsa)) {
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(
        SDF_InternalPublicKeyOperation_RSA(session, static_cast<SGD_UINT32>(kid), U(from),
                                           static_cast<SGD_UINT32>(flen), result.data(), &length),
        kid, "rsa internal public decrypt failed");
  } else {
    auto key = std::make_unique<RSArefPublicKey>();
    toRSArefPublicKey(rsa, key.get());
    const SGD_RV rv = SDF_ExternalPublicKeyOperation_RSA(session, key.get(), U(from), static_cast<SGD_UINT32>(flen),
                                                         result.data(), &length);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] rsa external public decrypt failed");
  }
  Normalise(result, length, num);
  const int n = rsaCheckPadding(to, num, result.data(), num, num, padding, 1);
  if (n < 0) SDF_THROW("check padding failed. (padding=%d tlen=%d flen=%d)", padding, num, flen);
  return n;
}

int SDFEngine::rsaPublicEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  SGD_HANDLE session = getSession();
  if (from == nullptr || to == nullptr || rsa == nullptr || flen < 0) SDF_THROW_INVALID();
  const int num = RSA_size(rsa);
  if (flen > num) SDF_THROW("too much data. (%d/%d)", num, flen);
  std::vector<unsigned char> padded(static_cast<size_t>(num) + 1);
  if (rsaAddPadding(padded.data(), num, from, flen, padding, 2) <= 0)
    SDF_THROW("add padding failed. (padding=%d tlen=%d flen=%d)", padding, num, flen);
  std::vector<unsigned char> result(kRsaRoom);
  SGD_UINT32 length = 0;
  if (const VELD_KM_EX_DATA* data = VELD_RSA_get_exdata(rsa)) {
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(
        SDF_InternalPublicKeyOperation_RSA(session, static_cast<SGD_UINT32>(kid), padded.data(),
                                           static_cast<SGD_UINT32>(num), result.data(), &length),
        kid, "rsa internal public encrypt failed");
  } else {
    auto key = std::make_unique<RSArefPublicKey>();
    toRSArefPublicKey(rsa, key.get());
    const SGD_RV rv = SDF_ExternalPublicKeyOperation_RSA(session, key.get(), padded.data(),
                                                         static_cast<SGD_UINT32>(num), result.data(), &length);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] rsa external public encrypt failed (%d)", flen);
  }
  Normalise(result, length, num);
  std::memcpy(to, result.data(), static_cast<size_t>(num));
  return num;
}

// from holds the whole raw result (num bytes); the padding checks of PKCS #1
// read it without its leading zero byte, "no padding" returns all of it.
int SDFEngine::rsaCheckPadding(unsigned char* to, int tlen, const unsigned char* from, int flen, int num, int padding,
                               int blockType) {
  switch (padding) {
    case 2:  // SSL v2/v3 rollback-checking PKCS #1, for decryption only
      return CheckSslv23(to, tlen, from + 1, flen - 1, num);
    case RSA_NO_PADDING:
      return RSA_padding_check_none(to, tlen, from, flen, num);
    case RSA_PKCS1_PADDING:
      return blockType == 1 ? RSA_padding_check_PKCS1_type_1(to, tlen, from + 1, flen - 1, num)
                            : RSA_padding_check_PKCS1_type_2(to, tlen, from + 1, flen - 1, num);
    default:
      SDF_THROW_INVALID();
  }
}

int SDFEngine::rsaAddPadding(unsigned char* to, int tlen, const unsigned char* from, int flen, int padding,
                             int blockType) {
  switch (padding) {
    case RSA_NO_PADDING:
      return RSA_padding_add_none(to, tlen, from, flen);
    case RSA_X931_PADDING:
      return RSA_padding_add_X931(to, tlen, from, flen);
    case RSA_PKCS1_PADDING:
      return blockType == 1 ? RSA_padding_add_PKCS1_type_1(to, tlen, from, flen)
                            : RSA_padding_add_PKCS1_type_2(to, tlen, from, flen);
    default:
      SDF_THROW_INVALID();
  }
}

void SDFEngine::checkSDFInternalPrivateKeyRet(SGD_RV code, int index, const char* text) const {
  if (code == SDR_OK) return;
  SDFException e(__FILE_NAME__, __LINE__, " %s : [%08x] ", text, code);
  e.setErrnum(code);
  throw e;
}

RSA* SDFEngine::rsaGetPublicKey(int, int) { SDF_THROW_INVALID(); }

void SDFEngine::toRSArefPrivateKey(const RSA*, RSArefPrivateKey*) { SDF_THROW_INVALID(); }

void SDFEngine::toRSArefPublicKey(const RSA*, RSArefPublicKey*) { SDF_THROW_INVALID(); }

bool SDFEngine::rsaKeyExists(int index, int usage) {
  SGD_HANDLE session = getSession();
  auto key = std::make_unique<RSArefPublicKey>();
  const auto exporter = usage == 1 ? SDF_ExportEncPublicKey_RSA : SDF_ExportSignPublicKey_RSA;
  return exporter(session, static_cast<SGD_UINT32>(index), key.get()) == SDR_OK;
}

// ---- SM2 ----

EC_KEY* SDFEngine::sm2GetPublicKey(int index, int usage) {
  SGD_HANDLE session = getSession();
  ECCrefPublicKey key{};
  const auto exporter = usage == 1 ? SDF_ExportEncPublicKey_ECC : SDF_ExportSignPublicKey_ECC;
  if (exporter(session, static_cast<SGD_UINT32>(index), &key) != SDR_OK) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&key);
  return c2i_PublicKey_ecc(nullptr, &p, sizeof key);
}

bool SDFEngine::sm2KeyExists(int index, int usage) {
  SGD_HANDLE session = getSession();
  ECCrefPublicKey key{};
  const auto exporter = usage == 1 ? SDF_ExportEncPublicKey_ECC : SDF_ExportSignPublicKey_ECC;
  return exporter(session, static_cast<SGD_UINT32>(index), &key) == SDR_OK;
}

EC_KEY* SDFEngine::eccGetPublicKey(int, int) { return nullptr; }

bool SDFEngine::eccKeyExists(int, int) { return false; }

ECDSA_SIG* SDFEngine::ecdsaSign(const unsigned char* digest, int length, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
  getSession();
  return EC_KEY_is_sm2(key) ? sm2Sign(digest, length, key) : eccSign(digest, length, key);
}

int SDFEngine::ecdsaVerify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key) {
  getSession();
  return EC_KEY_is_sm2(key) ? sm2Verify(digest, length, signature, key) : eccVerify(digest, length, signature, key);
}

ECDSA_SIG* SDFEngine::eccSign(const unsigned char*, int, EC_KEY*) { SDF_THROW_UNSUPPORTED(); }

int SDFEngine::eccVerify(const unsigned char*, int, const ECDSA_SIG*, EC_KEY*) { SDF_THROW_UNSUPPORTED(); }

ECDSA_SIG* SDFEngine::sm2Sign(const unsigned char* digest, int length, EC_KEY* key) {
  SGD_HANDLE session = getSession();
  if (digest == nullptr || length <= 0 || key == nullptr) SDF_THROW_INVALID();
  ECCSignature signature{};
  if (const VELD_KM_EX_DATA* data = VELD_EC_KEY_get_exdata(key)) {
    SDFAccessRight right(this);
    right.lock(data);
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(SDF_InternalSign_ECC(session, static_cast<SGD_UINT32>(kid), U(digest),
                                                       static_cast<SGD_UINT32>(length), &signature),
                                  kid, "sm2 internal private sign failed");
  } else {
    if (EC_KEY_get0_private_key(key) == nullptr) SDF_THROW_INVALID();
    Cleansed<ECCrefPrivateKey> priv;
    toECCrefPrivateKey(key, priv.value.get());
    const SGD_RV rv = SDF_ExternalSign_ECC(session, SGD_SM2_1, priv.value.get(), U(digest),
                                           static_cast<SGD_UINT32>(length), &signature);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_ExternalSign_ECC failed. (%d)", length);
  }
  return toECDSA_SIG(signature);
}

int SDFEngine::sm2Verify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key) {
  SGD_HANDLE session = getSession();
  if (digest == nullptr || length <= 0 || key == nullptr || signature == nullptr) SDF_THROW_INVALID();
  ECCSignature sig{};
  toECCSignature(signature, &sig);
  if (const VELD_KM_EX_DATA* data = VELD_EC_KEY_get_exdata(key)) {
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(
        SDF_InternalVerify_ECC(session, static_cast<SGD_UINT32>(kid), U(digest), static_cast<SGD_UINT32>(length), &sig),
        kid, "sm2 internal public verify failed");
  } else {
    ECCrefPublicKey pub{};
    toECCrefPublicKey(key, &pub);
    const SGD_RV rv =
        SDF_ExternalVerify_ECC(session, SGD_SM2_1, &pub, U(digest), static_cast<SGD_UINT32>(length), &sig);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_ExternalVerify_ECC failed.");
  }
  return 1;
}

ECIES_CIPHER* SDFEngine::eciesPublicEncrypt(const unsigned char* data, size_t length, EC_KEY* key) {
  getSession();
  if (!EC_KEY_is_sm2(key)) SDF_THROW_UNSUPPORTED();
  return sm2PublicEncrypt(data, length, key);
}

unsigned char* SDFEngine::eciesPrivateDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength) {
  getSession();
  if (!EC_KEY_is_sm2(key)) SDF_THROW_UNSUPPORTED();
  return sm2PrivateDecrypt(cipher, key, outLength);
}

ECIES_CIPHER* SDFEngine::sm2PublicEncrypt(const unsigned char* data, size_t length, EC_KEY* key) {
  SGD_HANDLE session = getSession();
  if (data == nullptr || length == 0 || key == nullptr) SDF_THROW_INVALID();
  const long most = getMaxECCCipherDataLength();
  // The library's answer buffers bound one encryption to 64 KiB.
  if ((most > 0 && length > static_cast<size_t>(most)) || length > 65536) SDF_THROW_INVALID();
  ECCrefPublicKey pub{};
  if (const VELD_KM_EX_DATA* kd = VELD_EC_KEY_get_exdata(key)) {
    const int kid = VELD_KM_EX_DATA_get_kid(kd);
    const SGD_RV rv = SDF_ExportEncPublicKey_ECC(session, static_cast<SGD_UINT32>(kid), &pub);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] export ecc enc public key failed. (%d)", kid);
  } else {
    toECCrefPublicKey(key, &pub);
  }
  const size_t size = length + 1204;
  std::vector<unsigned char> buffer(size);
  auto* cipher = reinterpret_cast<ECCCipher*>(buffer.data());
  const SGD_RV rv = SDF_ExternalEncrypt_ECC(session, SGD_SM2_3, &pub, const_cast<unsigned char*>(data),
                                            static_cast<SGD_UINT32>(length), cipher);
  if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] ecc external encrypt failed.");
  return toECIES(cipher, size);
}

unsigned char* SDFEngine::sm2PrivateDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength) {
  SGD_HANDLE session = getSession();
  if (cipher == nullptr || key == nullptr || outLength == nullptr) SDF_THROW_INVALID();
  size_t size = 0;
  UniqueBytes device(toECCCipher(cipher, &size));
  auto* c = reinterpret_cast<ECCCipher*>(device.get());
  const size_t room = size_t{c->L} + 32;
  UniqueBytes out(static_cast<unsigned char*>(OPENSSL_zalloc(room)));
  if (!out) SDF_THROW_OOM();
  SGD_UINT32 length = 0;
  if (const VELD_KM_EX_DATA* data = VELD_EC_KEY_get_exdata(key)) {
    SDFAccessRight right(this);
    right.lock(data);
    const int kid = VELD_KM_EX_DATA_get_kid(data);
    checkSDFInternalPrivateKeyRet(SDF_InternalDecrypt_ECC(session, static_cast<SGD_UINT32>(kid), c, out.get(), &length),
                                  kid, "sm2 internal private decrypt failed");
  } else {
    if (EC_KEY_get0_private_key(key) == nullptr) SDF_THROW_INVALID();
    Cleansed<ECCrefPrivateKey> priv;
    toECCrefPrivateKey(key, priv.value.get());
    const SGD_RV rv = SDF_ExternalDecrypt_ECC(session, SGD_SM2_3, priv.value.get(), c, out.get(), &length);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] ecc external decrypt failed.");
  }
  if (length > room) SDF_THROW("ecc decrypt result too long. (%u/%zu)", length, room);
  *outLength = length;
  return out.release();
}

// ---- Access rights ----

void SDFEngine::acquireAccessRight(int index, const char* pin) {
  SGD_HANDLE session = getSession();
  grantAccess(nullptr);
  if (pin == nullptr || *pin == '\0') pin = getDefaultPIN();
  const SGD_RV rv = SDF_GetPrivateKeyAccessRight(session, static_cast<SGD_UINT32>(index),
                                                 U(reinterpret_cast<const unsigned char*>(pin)),
                                                 static_cast<SGD_UINT32>(std::strlen(pin)));
  if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] get private key access right failed. (%d)", index);
}

void SDFEngine::acquireAccessRight(const VELD_KM_EX_DATA* data) {
  if (data == nullptr) return;
  acquireAccessRight(VELD_KM_EX_DATA_get_kid(data), VELD_KM_EX_DATA_get_pin(data));
}

void SDFEngine::releaseAccessRight(int index) {
  const SGD_RV rv = SDF_ReleasePrivateKeyAccessRight(getSession(), static_cast<SGD_UINT32>(index));
  if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] releaes private key access right failed.");
}

void SDFEngine::releaseAccessRight(const VELD_KM_EX_DATA* data) {
  if (data == nullptr) return;
  releaseAccessRight(VELD_KM_EX_DATA_get_kid(data));
}

void SDFAccessRight::lock(const VELD_KM_EX_DATA* data) {
  engine_->acquireAccessRight(data);
  if (data != nullptr) index_ = VELD_KM_EX_DATA_get_kid(data);
}

void SDFAccessRight::lock(int index, const char* pin) {
  if (index <= 0) return;
  engine_->acquireAccessRight(index, pin);
  index_ = index;
}

SDFAccessRight::~SDFAccessRight() {
  if (index_ < 0) return;
  try {
    engine_->releaseAccessRight(index_);
  } catch (const SDFException&) {
    // A right the session no longer holds (it was renewed) needs no release.
  }
}

// ---- Conversions ----

void SDFEngine::toECCrefPublicKey(const EC_KEY* key, ECCrefPublicKey* out) {
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (i2c_PublicKey_ecc(key, nullptr) != sizeof *out || i2c_PublicKey_ecc(key, &p) != sizeof *out) SDF_THROW_INVALID();
}

void SDFEngine::toECCrefPrivateKey(const EC_KEY* key, ECCrefPrivateKey* out) {
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (i2c_PrivateKey_ecc(key, nullptr) != sizeof *out || i2c_PrivateKey_ecc(key, &p) != sizeof *out)
    SDF_THROW_INVALID();
}

void SDFEngine::toECCSignature(const ECDSA_SIG* signature, ECCSignature* out) {
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (i2c_ECDSA_SIG(signature, nullptr) <= 0 || i2c_ECDSA_SIG(signature, &p) != sizeof *out) SDF_THROW_INVALID();
}

ECDSA_SIG* SDFEngine::toECDSA_SIG(const ECCSignature& signature) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&signature);
  ECDSA_SIG* sig = c2i_ECDSA_SIG(nullptr, &p, sizeof signature);
  if (sig == nullptr) SDF_THROW_INVALID();
  return sig;
}

unsigned char* SDFEngine::toECCCipher(const ECIES_CIPHER* cipher, size_t* size) {
  unsigned char* out = nullptr;
  const int n = i2c_ECIES(cipher, &out);
  if (n <= 0) SDF_THROW_INVALID();
  *size = static_cast<size_t>(n);
  return out;
}

ECIES_CIPHER* SDFEngine::toECIES(const ECCCipher* cipher, size_t size) {
  constexpr size_t kHead = offsetof(ECCCipher, C);
  if (cipher == nullptr || size < kHead || cipher->L == 0 || cipher->L > size - kHead) SDF_THROW_INVALID();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cipher);
  ECIES_CIPHER* out = c2i_ECIES(nullptr, &p, static_cast<long>(kHead + cipher->L));
  if (out == nullptr) SDF_THROW_INVALID();
  return out;
}

// ---- Symmetric padding ----

size_t SDFEngine::addPadding(unsigned char* buffer, size_t length, size_t block) {
  const size_t added = block - length % block;
  std::memset(buffer + length, 0, added - 1);
  buffer[length + added - 1] = static_cast<unsigned char>(added);
  return length + added;
}

size_t SDFEngine::rmvPadding(const unsigned char* buffer, size_t length, size_t block, bool strict) {
  if (length == 0) return 0;
  const size_t n = buffer[length - 1];
  if (n == 0 || n > block || n > length) return length;
  const unsigned char expected = strict ? static_cast<unsigned char>(n) : 0;
  for (size_t i = length - n; i < length - 1; ++i)
    if (buffer[i] != expected) return length;
  return length - n;
}

}  // namespace Zpq
