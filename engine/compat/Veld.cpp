// Key-management extra data and key-index objects, written for the engine on
// OpenSSL 3.0. Each key kind gets its own ex-data index whose callbacks free
// and copy the data with the key.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "zpq_veld.h"

struct veld_km_ex_data_st {
  int kid = 0;
  std::string pin;
  int keytype = 0;
  int keyusage = 0;
};

struct veld_km_keyindex_st {
  int kid = 0;
  int used = 0;
  RSA* rsaEnc = nullptr;
  RSA* rsaSign = nullptr;
  EC_KEY* sm2Enc = nullptr;
  EC_KEY* sm2Sign = nullptr;
  EC_KEY* eccEnc = nullptr;
  EC_KEY* eccSign = nullptr;
};

namespace {

constexpr size_t kMaxPin = 64;

void FreeData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  VELD_KM_EX_DATA_free(static_cast<VELD_KM_EX_DATA*>(ptr));
}

int DupData(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** data, int, long, void*) {
  if (*data == nullptr) return 1;
  *data = VELD_KM_EX_DATA_dup(static_cast<const VELD_KM_EX_DATA*>(*data));
  return *data != nullptr;
}

int RsaIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, DupData, FreeData);
  return index;
}
int EcIndex() {
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, DupData, FreeData);
  return index;
}
int PkeyIndex() {
  static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, DupData, FreeData);
  return index;
}

// Replaces the data at one ex-data slot with a copy of data (or nothing).
template <class Key, class Get, class Set>
int Attach(Key* key, int index, const VELD_KM_EX_DATA* data, Get get, Set set) {
  if (key == nullptr || index < 0) return 0;
  VELD_KM_EX_DATA* copy = nullptr;
  if (data != nullptr && (copy = VELD_KM_EX_DATA_dup(data)) == nullptr) return 0;
  auto* old = static_cast<VELD_KM_EX_DATA*>(get(key, index));
  if (set(key, index, copy) != 1) {
    VELD_KM_EX_DATA_free(copy);
    return 0;
  }
  VELD_KM_EX_DATA_free(old);
  return 1;
}

}  // namespace

extern "C" {

VELD_KM_EX_DATA* VELD_KM_EX_DATA_new(void) { return new (std::nothrow) veld_km_ex_data_st; }

void VELD_KM_EX_DATA_free(VELD_KM_EX_DATA* data) {
  if (data == nullptr) return;
  OPENSSL_cleanse(data->pin.data(), data->pin.size());
  delete data;
}

VELD_KM_EX_DATA* VELD_KM_EX_DATA_dup(const VELD_KM_EX_DATA* data) {
  if (data == nullptr) return nullptr;
  try {
    return new veld_km_ex_data_st(*data);
  } catch (...) {
    return nullptr;
  }
}

void VELD_KM_EX_DATA_set_kid(VELD_KM_EX_DATA* data, int kid) {
  if (data) data->kid = kid;
}
int VELD_KM_EX_DATA_get_kid(const VELD_KM_EX_DATA* data) { return data ? data->kid : 0; }

int VELD_KM_EX_DATA_set_pin(VELD_KM_EX_DATA* data, const char* pin) {
  if (data == nullptr) return 0;
  if (pin != nullptr && std::strlen(pin) > kMaxPin) return 0;
  try {
    OPENSSL_cleanse(data->pin.data(), data->pin.size());
    data->pin.assign(pin ? pin : "");
  } catch (...) {
    return 0;
  }
  return 1;
}
const char* VELD_KM_EX_DATA_get_pin(const VELD_KM_EX_DATA* data) { return data ? data->pin.c_str() : ""; }

void VELD_KM_EX_DATA_set_keytype(VELD_KM_EX_DATA* data, int type) {
  if (data) data->keytype = type;
}
int VELD_KM_EX_DATA_get_keytype(const VELD_KM_EX_DATA* data) { return data ? data->keytype : 0; }
void VELD_KM_EX_DATA_set_keyusage(VELD_KM_EX_DATA* data, int usage) {
  if (data) data->keyusage = usage;
}
int VELD_KM_EX_DATA_get_keyusage(const VELD_KM_EX_DATA* data) { return data ? data->keyusage : 0; }

int VELD_RSA_set_exdata(RSA* rsa, const VELD_KM_EX_DATA* data) {
  return Attach(rsa, RsaIndex(), data, RSA_get_ex_data, RSA_set_ex_data);
}
const VELD_KM_EX_DATA* VELD_RSA_get_exdata(const RSA* rsa) {
  return rsa ? static_cast<const VELD_KM_EX_DATA*>(RSA_get_ex_data(rsa, RsaIndex())) : nullptr;
}

int VELD_EC_KEY_set_exdata(EC_KEY* key, const VELD_KM_EX_DATA* data) {
  return Attach(key, EcIndex(), data, EC_KEY_get_ex_data, EC_KEY_set_ex_data);
}
const VELD_KM_EX_DATA* VELD_EC_KEY_get_exdata(const EC_KEY* key) {
  return key ? static_cast<const VELD_KM_EX_DATA*>(EC_KEY_get_ex_data(key, EcIndex())) : nullptr;
}

int VELD_EVP_PKEY_set_exdata(EVP_PKEY* pkey, const VELD_KM_EX_DATA* data) {
  return Attach(pkey, PkeyIndex(), data, EVP_PKEY_get_ex_data, EVP_PKEY_set_ex_data);
}
const VELD_KM_EX_DATA* VELD_EVP_PKEY_get_exdata(const EVP_PKEY* pkey) {
  if (pkey == nullptr) return nullptr;
  if (auto* own = static_cast<const VELD_KM_EX_DATA*>(EVP_PKEY_get_ex_data(pkey, PkeyIndex()))) return own;
  // Only keys held by the legacy code can carry data of their own.
  switch (EVP_PKEY_get_id(pkey)) {
    case EVP_PKEY_RSA:
      return VELD_RSA_get_exdata(EVP_PKEY_get0_RSA(pkey));
    case EVP_PKEY_EC:
    case EVP_PKEY_SM2:
      return VELD_EC_KEY_get_exdata(EVP_PKEY_get0_EC_KEY(pkey));
    default:
      return nullptr;
  }
}

VELD_KM_KEYINDEX* VELD_KM_KEYINDEX_new(void) { return new (std::nothrow) veld_km_keyindex_st; }

void VELD_KM_KEYINDEX_free(VELD_KM_KEYINDEX* index) {
  if (index == nullptr) return;
  RSA_free(index->rsaEnc);
  RSA_free(index->rsaSign);
  EC_KEY_free(index->sm2Enc);
  EC_KEY_free(index->sm2Sign);
  EC_KEY_free(index->eccEnc);
  EC_KEY_free(index->eccSign);
  delete index;
}

void VELD_KM_KEYINDEX_set_kid(VELD_KM_KEYINDEX* index, int kid) {
  if (index) index->kid = kid;
}
int VELD_KM_KEYINDEX_get_kid(const VELD_KM_KEYINDEX* index) { return index ? index->kid : 0; }
void VELD_KM_KEYINDEX_set_used(VELD_KM_KEYINDEX* index, int used) {
  if (index) index->used = used;
}
int VELD_KM_KEYINDEX_get_used(const VELD_KM_KEYINDEX* index) { return index ? index->used : 0; }

#define VELD_KEY_ACCESSORS(Name, Type, field)                             \
  void VELD_KM_KEYINDEX_set0_##Name(VELD_KM_KEYINDEX* index, Type* key) { \
    if (index == nullptr) return;                                         \
    Type##_free(index->field);                                            \
    index->field = key;                                                   \
  }                                                                       \
  const Type* VELD_KM_KEYINDEX_get0_##Name(const VELD_KM_KEYINDEX* index) { return index ? index->field : nullptr; }

VELD_KEY_ACCESSORS(RSAEncKey, RSA, rsaEnc)
VELD_KEY_ACCESSORS(RSASignKey, RSA, rsaSign)
VELD_KEY_ACCESSORS(SM2EncKey, EC_KEY, sm2Enc)
VELD_KEY_ACCESSORS(SM2SignKey, EC_KEY, sm2Sign)
VELD_KEY_ACCESSORS(ECCEncKey, EC_KEY, eccEnc)
VELD_KEY_ACCESSORS(ECCSignKey, EC_KEY, eccSign)

}  // extern "C"
