// SKMEngine: key-management operations over the SDF functions.
#include "engine/SKMEngine.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/OpenSslPtr.h"
#include "engine/SDFException.h"

namespace Zpq {

namespace {

using UniqueEnvelope = std::unique_ptr<SKM_ENVELOPED_PKEY, Deleter<SKM_ENVELOPED_PKEY, SKM_ENVELOPED_PKEY_free>>;
using UniqueSymKey = std::unique_ptr<SKM_SYMENCRYPTEDKEY, Deleter<SKM_SYMENCRYPTEDKEY, SKM_SYMENCRYPTEDKEY_free>>;
using UniqueKeyIndex = std::unique_ptr<VELD_KM_KEYINDEX, Deleter<VELD_KM_KEYINDEX, VELD_KM_KEYINDEX_free>>;

void FreeIndexStack(STACK_OF(VELD_KM_KEYINDEX) * stack) { sk_VELD_KM_KEYINDEX_pop_free(stack, VELD_KM_KEYINDEX_free); }
using UniqueIndexStack =
    std::unique_ptr<STACK_OF(VELD_KM_KEYINDEX), Deleter<STACK_OF(VELD_KM_KEYINDEX), FreeIndexStack>>;

bool IsRsaType(int type) { return type == 1 || type == 2 || type == 3 || type == 8; }
bool IsSm2Type(int type) { return type == 4 || type == 9; }
bool IsEccType(int type) { return type == 5 || type == 6 || type == 10; }

// A session key that is destroyed when the operation ends, however it ends.
class SessionKey {
 public:
  explicit SessionKey(SGD_HANDLE session) : session_(session) {}
  ~SessionKey() {
    if (handle_ != nullptr) SDF_DestroyKey(session_, handle_);
  }
  SGD_HANDLE* place() { return &handle_; }
  SGD_HANDLE get() const { return handle_; }

 private:
  SGD_HANDLE session_;
  SGD_HANDLE handle_ = nullptr;
};

// EVP_PKEY_type of a key, with SM2 keys (their own type on OpenSSL 3.0) counted as EC.
int BaseType(const EVP_PKEY* pkey) {
  if (EVP_PKEY_is_sm2(pkey)) return EVP_PKEY_EC;
  return EVP_PKEY_get_base_id(pkey);
}

}  // namespace

void SKMEngine::skmLogin(const char*) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::skmBackup() { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::skmRestore() { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::skmResumeInit() { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::skmPrimalInit() { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::skmModifyPin(const char*, const char*) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::rsaWriteKeyPair(const RSA*, int) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::sm2WriteKeyPair(const EC_KEY*, int) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::eccWriteKeyPair(const EC_KEY*, int) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::rsaDelKeyPair(int) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::sm2DelKeyPair(int) { SDF_THROW_UNSUPPORTED(); }
void SKMEngine::eccDelKeyPair(int) { SDF_THROW_UNSUPPORTED(); }

void SKMEngine::skmLoginEx(const VELD_KM_EX_DATA* data) { skmLogin(VELD_KM_EX_DATA_get_pin(data)); }

void SKMEngine::grantAccessEx(const VELD_KM_EX_DATA* data) { grantAccess(VELD_KM_EX_DATA_get_pin(data)); }

void SKMEngine::skmGenKeyPair(const VELD_KM_EX_DATA* data) {
  skmLoginEx(data);
  SDF_THROW_UNSUPPORTED();
}

void SKMEngine::skmDelKeyPair(const VELD_KM_EX_DATA* data) {
  if (data == nullptr) SDF_THROW_INVALID();
  const int type = VELD_KM_EX_DATA_get_keytype(data), kid = VELD_KM_EX_DATA_get_kid(data);
  if (IsRsaType(type)) return rsaDelKeyPair(kid);
  if (IsSm2Type(type)) return sm2DelKeyPair(kid);
  if (IsEccType(type)) return eccDelKeyPair(kid);
  SDF_THROW_INVALID();
}

EVP_PKEY* SKMEngine::skmGetPublicKey(const VELD_KM_EX_DATA* data) {
  if (data == nullptr) return nullptr;
  grantAccessEx(data);
  const int usage = VELD_KM_EX_DATA_get_keyusage(data) == VELD_KEYUSAGE_ENC ? 1 : 0;
  const int index = VELD_KM_EX_DATA_get_kid(data), type = VELD_KM_EX_DATA_get_keytype(data);
  UniquePkey pkey(EVP_PKEY_new());
  if (!pkey) SDF_THROW_OOM();
  if (IsRsaType(type)) {
    UniqueRsa rsa(rsaGetPublicKey(index, usage));
    if (!rsa || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1) return nullptr;
    rsa.release();
  } else if (IsSm2Type(type) || IsEccType(type)) {
    UniqueEcKey key(IsSm2Type(type) ? sm2GetPublicKey(index, usage) : eccGetPublicKey(index, usage));
    if (!key || EVP_PKEY_assign_EC_KEY(pkey.get(), key.get()) != 1) return nullptr;
    key.release();
  } else {
    SDF_THROW_INVALID();
  }
  if (VELD_EVP_PKEY_set_exdata(pkey.get(), data) != 1) SDF_THROW_OOM();
  return pkey.release();
}

STACK_OF(VELD_KM_KEYINDEX) * SKMEngine::skmGetIndex(const char* pin) {
  grantAccess(pin);
  UniqueIndexStack stack(sk_VELD_KM_KEYINDEX_new_null());
  if (!stack) SDF_THROW_OOM();
  const int rsaSlots = getCapacityRSA(), sm2Slots = getCapacitySM2(), eccSlots = getCapacityECC();
  const int slots = std::max({rsaSlots, sm2Slots, eccSlots});
  for (int slot = 1; slot <= slots; ++slot) {
    UniqueKeyIndex index(VELD_KM_KEYINDEX_new());
    if (!index) SDF_THROW_OOM();
    int used = 0;
    if (slot <= rsaSlots) {
      if (RSA* enc = rsaGetPublicKey(slot, 1)) {
        VELD_KM_KEYINDEX_set0_RSAEncKey(index.get(), enc);
        used |= VELD_KM_USED_RSA_ENC;
      }
      if (RSA* sign = rsaGetPublicKey(slot, 0)) {
        VELD_KM_KEYINDEX_set0_RSASignKey(index.get(), sign);
        used |= VELD_KM_USED_RSA_SIGN;
      }
    }
    if (slot <= sm2Slots) {
      if (EC_KEY* enc = sm2GetPublicKey(slot, 1)) {
        VELD_KM_KEYINDEX_set0_SM2EncKey(index.get(), enc);
        used |= VELD_KM_USED_SM2_ENC;
      }
      if (EC_KEY* sign = sm2GetPublicKey(slot, 0)) {
        VELD_KM_KEYINDEX_set0_SM2SignKey(index.get(), sign);
        used |= VELD_KM_USED_SM2_SIGN;
      }
    }
    if (slot <= eccSlots) {
      if (EC_KEY* enc = eccGetPublicKey(slot, 1)) {
        VELD_KM_KEYINDEX_set0_ECCEncKey(index.get(), enc);
        used |= VELD_KM_USED_ECC_ENC;
      }
      if (EC_KEY* sign = eccGetPublicKey(slot, 0)) {
        VELD_KM_KEYINDEX_set0_ECCSignKey(index.get(), sign);
        used |= VELD_KM_USED_ECC_SIGN;
      }
    }
    VELD_KM_KEYINDEX_set_kid(index.get(), slot);
    VELD_KM_KEYINDEX_set_used(index.get(), used);
    if (sk_VELD_KM_KEYINDEX_push(stack.get(), index.get()) <= 0) SDF_THROW_OOM();
    index.release();
  }
  return stack.release();
}

SKM_ENVELOPED_PKEY* SKMEngine::skmSeal(const unsigned char* data, size_t length, EVP_PKEY* pkey,
                                       const char* cipherName) {
  if (data == nullptr || pkey == nullptr || cipherName == nullptr) SDF_THROW_INVALID();
  const int nid = OBJ_txt2nid(cipherName);
  const ASN1_OBJECT* object = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  if (object == nullptr) SDF_THROW_INVALID();
  UniqueEnvelope envelope(SKM_ENVELOPED_PKEY_new());
  if (!envelope) SDF_THROW_OOM();
  ASN1_OBJECT* algorithm = OBJ_dup(object);
  if (ASN1_INTEGER_set(envelope->version, 1) != 1 || algorithm == nullptr ||
      X509_ALGOR_set0(envelope->algorithm, algorithm, V_ASN1_UNDEF, nullptr) != 1) {
    ASN1_OBJECT_free(algorithm);
    SDF_THROW("skmSeal failed.");
  }
  setEncryptedKey(envelope.get(), data, length, pkey, EVP_get_cipherbyname(OBJ_nid2sn(nid)));
  if (X509_PUBKEY_set(&envelope->publicKey, pkey) != 1) SDF_THROW("skmSeal failed.");
  return envelope.release();
}

void SKMEngine::setEncryptedKey(SKM_ENVELOPED_PKEY* envelope, const unsigned char* data, size_t length, EVP_PKEY* pkey,
                                const EVP_CIPHER* cipher) {
  SGD_HANDLE session = getSession();
  if (cipher == nullptr || nid2SGD(EVP_CIPHER_get_nid(cipher)) <= 0) SDF_THROW_INVALID();
  const VELD_KM_EX_DATA* exdata = VELD_EVP_PKEY_get_exdata(pkey);
  if (exdata == nullptr) SDF_THROW_INVALID();
  UniqueSymKey symKey(SKM_SYMENCRYPTEDKEY_new());
  if (!symKey) SDF_THROW_OOM();
  SDFAccessRight right(this);
  right.lock(exdata);
  const int kid = VELD_KM_EX_DATA_get_kid(exdata);
  const SGD_UINT32 keyBits = static_cast<SGD_UINT32>(EVP_CIPHER_get_key_length(cipher)) * 8;
  SessionKey key(session);
  switch (BaseType(pkey)) {
    case EVP_PKEY_RSA: {
      // Room for the wrapping by any device RSA key, whatever this key's size.
      std::vector<unsigned char> wrapped(RSAref_MAX_LEN);
      SGD_UINT32 wrappedLength = static_cast<SGD_UINT32>(wrapped.size());
      const SGD_RV rv = SDF_GenerateKeyWithIPK_RSA(session, static_cast<SGD_UINT32>(kid), keyBits, wrapped.data(),
                                                   &wrappedLength, key.place());
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_GenerateKeyWithIPK_RSA failed. (%d)", kid);
      if (wrappedLength > wrapped.size()) SDF_THROW_INVALID();
      symKey->type = 1;
      symKey->rsaKey = ASN1_BIT_STRING_new();
      if (symKey->rsaKey == nullptr ||
          SKM_BIT_STRING_set(symKey->rsaKey, wrapped.data(), static_cast<int>(wrappedLength)) != 1)
        SDF_THROW_OOM();
      break;
    }
    case EVP_PKEY_EC: {
      constexpr size_t kRoom = offsetof(ECCCipher, C) + 2048;
      std::vector<unsigned char> buffer(kRoom);
      auto* wrapped = reinterpret_cast<ECCCipher*>(buffer.data());
      const SGD_RV rv =
          SDF_GenerateKeyWithIPK_ECC(session, static_cast<SGD_UINT32>(kid), keyBits, wrapped, key.place());
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_GenerateKeyWithIPK_ECC failed. (%d)", kid);
      symKey->type = 0;
      symKey->eccKey = toECIES(wrapped, kRoom);
      break;
    }
    default:
      SDF_THROW_INVALID();
  }
  size_t sealedLength = 0;
  UniqueBytes sealed(cipherCrypt(key.get(), cipher, data, length, &sealedLength, 1));
  if (envelope->encryptedData == nullptr && (envelope->encryptedData = ASN1_BIT_STRING_new()) == nullptr)
    SDF_THROW_OOM();
  if (SKM_BIT_STRING_set(envelope->encryptedData, sealed.get(), static_cast<int>(sealedLength)) != 1) SDF_THROW_OOM();
  SKM_SYMENCRYPTEDKEY_free(envelope->symKey);
  envelope->symKey = symKey.release();
}

unsigned char* SKMEngine::skmOpen(const SKM_ENVELOPED_PKEY* envelope, EVP_PKEY* pkey, size_t* outLength) {
  SGD_HANDLE session = getSession();
  if (envelope == nullptr || envelope->symKey == nullptr || pkey == nullptr || outLength == nullptr)
    SDF_THROW_INVALID();
  const int nid = skm_X509_ALGOR_to_nid(envelope->algorithm);
  const EVP_CIPHER* cipher = nid != NID_undef ? EVP_get_cipherbyname(OBJ_nid2sn(nid)) : nullptr;
  const VELD_KM_EX_DATA* exdata = VELD_EVP_PKEY_get_exdata(pkey);
  if (cipher == nullptr || exdata == nullptr) SDF_THROW_INVALID();
  SDFAccessRight right(this);
  right.lock(exdata);
  const int kid = VELD_KM_EX_DATA_get_kid(exdata);
  const SKM_SYMENCRYPTEDKEY* symKey = envelope->symKey;
  SessionKey key(session);
  if (symKey->type == 1 && BaseType(pkey) == EVP_PKEY_RSA && symKey->rsaKey != nullptr) {
    const SGD_RV rv = SDF_ImportKeyWithISK_RSA(
        session, static_cast<SGD_UINT32>(kid), const_cast<unsigned char*>(ASN1_STRING_get0_data(symKey->rsaKey)),
        static_cast<SGD_UINT32>(ASN1_STRING_length(symKey->rsaKey)), key.place());
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_ImportKeyWithISK_RSA failed. (%d)", kid);
  } else if (symKey->type == 0 && BaseType(pkey) == EVP_PKEY_EC && symKey->eccKey != nullptr) {
    size_t size = 0;
    UniqueBytes wrapped(toECCCipher(symKey->eccKey, &size));
    const SGD_RV rv = SDF_ImportKeyWithISK_ECC(session, static_cast<SGD_UINT32>(kid),
                                               reinterpret_cast<ECCCipher*>(wrapped.get()), key.place());
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] SDF_ImportKeyWithISK_ECC failed. (%d)", kid);
  } else {
    SDF_THROW_INVALID();
  }
  const ASN1_BIT_STRING* sealed = envelope->encryptedData;
  if (sealed == nullptr) SDF_THROW_INVALID();
  return cipherCrypt(key.get(), cipher, ASN1_STRING_get0_data(sealed), static_cast<size_t>(ASN1_STRING_length(sealed)),
                     outLength, 0);
}

unsigned char* SKMEngine::cipherCrypt(SGD_HANDLE key, const EVP_CIPHER* cipher, const unsigned char* data,
                                      size_t length, size_t* outLength, int direction) {
  SGD_HANDLE session = getSession();
  const int alg = cipher ? nid2SGD(EVP_CIPHER_get_nid(cipher)) : -1;
  if (alg <= 0 || (data == nullptr && length != 0) || outLength == nullptr) SDF_THROW_INVALID();
  const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  if (block == 0 || block > 255) SDF_THROW_INVALID();
  // Sealing always pads, so that a plain text that ends like padding survives.
  const size_t padded = direction ? (length / block + 1) * block : (length + block - 1) / block * block;
  UniqueBytes buffer(static_cast<unsigned char*>(OPENSSL_zalloc(padded ? padded : 1)));
  if (!buffer) SDF_THROW_OOM();
  if (length) std::memcpy(buffer.get(), data, length);
  if (direction) addPadding(buffer.get(), length, block);
  const size_t most = static_cast<size_t>(getMaxCipherDataBytes());
  for (size_t done = 0; done < padded;) {
    const size_t piece = std::min(most, padded - done);
    SGD_UINT32 written = 0;
    unsigned char* at = buffer.get() + done;
    if (direction) {
      const SGD_RV rv = SDF_Encrypt(session, key, static_cast<SGD_UINT32>(alg), nullptr, at,
                                    static_cast<SGD_UINT32>(piece), at, &written);
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] encrypt failed. (%zu/%zu)", piece, padded);
    } else {
      const SGD_RV rv = SDF_Decrypt(session, key, static_cast<SGD_UINT32>(alg), nullptr, at,
                                    static_cast<SGD_UINT32>(piece), at, &written);
      if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] decrypt failed. (%zu/%zu)", piece, padded);
    }
    done += piece;
  }
  *outLength = direction ? padded : rmvPadding(buffer.get(), padded, block, false);
  return buffer.release();
}

int SKMEngine::getAvailableKidRSA(int mode) {
  for (int slot = 1; slot <= getCapacityRSA(); ++slot) {
    const bool sign = mode != 2 && rsaKeyExists(slot, 0), enc = mode != 1 && rsaKeyExists(slot, 1);
    if (!sign && !enc) return slot;
  }
  return -1;
}

int SKMEngine::getAvailableKidSM2(int mode) {
  for (int slot = 1; slot <= getCapacitySM2(); ++slot) {
    const bool sign = mode != 2 && sm2KeyExists(slot, 0), enc = mode != 1 && sm2KeyExists(slot, 1);
    if (!sign && !enc) return slot;
  }
  return -1;
}

int SKMEngine::getAvailableKidECC(int mode) {
  for (int slot = 1; slot <= getCapacityECC(); ++slot) {
    const bool sign = mode != 2 && eccKeyExists(slot, 0), enc = mode != 1 && eccKeyExists(slot, 1);
    if (!sign && !enc) return slot;
  }
  return -1;
}

}  // namespace Zpq
