/* zpq2071 compatibility layer: key-management extra data and key-index
 * objects, the pieces the engine expects of the outside key-management data
 * library. Our own code, written for this engine.
 *
 * Key-management extra data marks an OpenSSL key as a device key: the device
 * key index, the PIN that opens its private-key access right (empty: the
 * engine's default PIN), the key type and the usage. A key holds its own copy,
 * freed with the key. */
#ifndef ZPQ_VELD_H
#define ZPQ_VELD_H

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Key types: 1, 2, 3, 8 RSA; 4, 9 SM2; 5, 6, 10 other ECC. */
#define VELD_KEYTYPE_RSA 1
#define VELD_KEYTYPE_SM2 4
#define VELD_KEYTYPE_ECC 5
/* Usage 2 is the encryption key pair; any other the signature pair. */
#define VELD_KEYUSAGE_SIGN 1
#define VELD_KEYUSAGE_ENC 2

typedef struct veld_km_ex_data_st VELD_KM_EX_DATA;

VELD_KM_EX_DATA* VELD_KM_EX_DATA_new(void);
void VELD_KM_EX_DATA_free(VELD_KM_EX_DATA* data);
VELD_KM_EX_DATA* VELD_KM_EX_DATA_dup(const VELD_KM_EX_DATA* data);
void VELD_KM_EX_DATA_set_kid(VELD_KM_EX_DATA* data, int kid);
int VELD_KM_EX_DATA_get_kid(const VELD_KM_EX_DATA* data);
/* NULL clears it; returns 0 when out of memory or longer than 64 bytes. */
int VELD_KM_EX_DATA_set_pin(VELD_KM_EX_DATA* data, const char* pin);
/* Never NULL: "" when no PIN is set. */
const char* VELD_KM_EX_DATA_get_pin(const VELD_KM_EX_DATA* data);
void VELD_KM_EX_DATA_set_keytype(VELD_KM_EX_DATA* data, int type);
int VELD_KM_EX_DATA_get_keytype(const VELD_KM_EX_DATA* data);
void VELD_KM_EX_DATA_set_keyusage(VELD_KM_EX_DATA* data, int usage);
int VELD_KM_EX_DATA_get_keyusage(const VELD_KM_EX_DATA* data);

/* Attach a copy of the data to a key (NULL removes it); 1 on success. The get
 * functions return the key's own copy, or NULL. For an EVP_PKEY, the data of
 * the RSA or EC key it holds counts too. */
int VELD_RSA_set_exdata(RSA* rsa, const VELD_KM_EX_DATA* data);
const VELD_KM_EX_DATA* VELD_RSA_get_exdata(const RSA* rsa);
int VELD_EC_KEY_set_exdata(EC_KEY* key, const VELD_KM_EX_DATA* data);
const VELD_KM_EX_DATA* VELD_EC_KEY_get_exdata(const EC_KEY* key);
int VELD_EVP_PKEY_set_exdata(EVP_PKEY* pkey, const VELD_KM_EX_DATA* data);
const VELD_KM_EX_DATA* VELD_EVP_PKEY_get_exdata(const EVP_PKEY* pkey);

/* One device key slot: its number, which pairs it holds ("used" bits) and
 * their public keys. set0 takes ownership. */
#define VELD_KM_USED_RSA_ENC 0x201
#define VELD_KM_USED_RSA_SIGN 0x21
#define VELD_KM_USED_SM2_ENC 0x101
#define VELD_KM_USED_SM2_SIGN 0x11
#define VELD_KM_USED_ECC_ENC 0x401
#define VELD_KM_USED_ECC_SIGN 0x41

typedef struct veld_km_keyindex_st VELD_KM_KEYINDEX;

VELD_KM_KEYINDEX* VELD_KM_KEYINDEX_new(void);
void VELD_KM_KEYINDEX_free(VELD_KM_KEYINDEX* index);
void VELD_KM_KEYINDEX_set_kid(VELD_KM_KEYINDEX* index, int kid);
int VELD_KM_KEYINDEX_get_kid(const VELD_KM_KEYINDEX* index);
void VELD_KM_KEYINDEX_set_used(VELD_KM_KEYINDEX* index, int used);
int VELD_KM_KEYINDEX_get_used(const VELD_KM_KEYINDEX* index);
void VELD_KM_KEYINDEX_set0_RSAEncKey(VELD_KM_KEYINDEX* index, RSA* key);
void VELD_KM_KEYINDEX_set0_RSASignKey(VELD_KM_KEYINDEX* index, RSA* key);
void VELD_KM_KEYINDEX_set0_SM2EncKey(VELD_KM_KEYINDEX* index, EC_KEY* key);
void VELD_KM_KEYINDEX_set0_SM2SignKey(VELD_KM_KEYINDEX* index, EC_KEY* key);
void VELD_KM_KEYINDEX_set0_ECCEncKey(VELD_KM_KEYINDEX* index, EC_KEY* key);
void VELD_KM_KEYINDEX_set0_ECCSignKey(VELD_KM_KEYINDEX* index, EC_KEY* key);
const RSA* VELD_KM_KEYINDEX_get0_RSAEncKey(const VELD_KM_KEYINDEX* index);
const RSA* VELD_KM_KEYINDEX_get0_RSASignKey(const VELD_KM_KEYINDEX* index);
const EC_KEY* VELD_KM_KEYINDEX_get0_SM2EncKey(const VELD_KM_KEYINDEX* index);
const EC_KEY* VELD_KM_KEYINDEX_get0_SM2SignKey(const VELD_KM_KEYINDEX* index);
const EC_KEY* VELD_KM_KEYINDEX_get0_ECCEncKey(const VELD_KM_KEYINDEX* index);
const EC_KEY* VELD_KM_KEYINDEX_get0_ECCSignKey(const VELD_KM_KEYINDEX* index);

#pragma GCC visibility pop

DEFINE_STACK_OF(VELD_KM_KEYINDEX)

#ifdef __cplusplus
}
#endif

#endif /* ZPQ_VELD_H */
