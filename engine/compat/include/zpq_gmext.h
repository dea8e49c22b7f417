/* zpq2071 compatibility layer: the GM additions that the engine expects of
 * its libcrypto and that the system's OpenSSL 3.0 does not have. SM2 key
 * tests, converters between OpenSSL objects and the GM/T 0018 structures of
 * quorsdf.h, the ECIES cipher object and method slot, and the SM1/SSF33
 * object identifiers. Our own code, written for this engine. */
#ifndef ZPQ_GMEXT_H
#define ZPQ_GMEXT_H

#include <openssl/asn1t.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* ---- SM2 keys ---- */

/* 1 when the key lies on the SM2 curve. */
int EC_KEY_is_sm2(const EC_KEY* key);
/* 1 for an SM2 key, whether it is held by the legacy EC code or by a provider. */
int EVP_PKEY_is_sm2(const EVP_PKEY* pkey);
/* A new EC_KEY with the public and (when present) private part of an EC or
 * SM2 key; also for provider SM2 keys, which EVP_PKEY_get1_EC_KEY refuses. */
EC_KEY* GM_EVP_PKEY_get1_EC_KEY(const EVP_PKEY* pkey);

/* ---- Object identifiers: created on first use, NIDs assigned at run time ---- */
int GM_nid_sm1_ecb(void);   /* 1.2.156.10197.1.102.1 "SM1-ECB" */
int GM_nid_sm1_cbc(void);   /* 1.2.156.10197.1.102.2 "SM1-CBC" */
int GM_nid_ssf33_ecb(void); /* 1.2.156.10197.1.103.1 "SSF33-ECB" */
int GM_nid_ssf33_cbc(void); /* 1.2.156.10197.1.103.2 "SSF33-CBC" */

/* ---- The ECIES (SM2 encryption) cipher object: C1 = (x, y), C3 = hash,
 * C2 = ciphertext. Its DER form is OpenSSL's SM2 ciphertext, so
 * i2d_ECIES_CIPHER output decrypts with EVP_PKEY_decrypt on an SM2 key. ---- */
typedef struct ecies_cipher_st {
  BIGNUM* x;
  BIGNUM* y;
  ASN1_OCTET_STRING* hash;
  ASN1_OCTET_STRING* ciphertext;
} ECIES_CIPHER;
DECLARE_ASN1_FUNCTIONS(ECIES_CIPHER)

/* ---- Converters to and from the GM/T 0018 structures (quorsdf.h layouts).
 * i2c_*: like i2d: out NULL gives the size; *out NULL allocates
 * (OPENSSL_malloc) and stores the buffer; otherwise writes there and
 * advances *out. Result: the size written, or -1.
 * c2i_*: like d2i: reads len bytes at *in (which must be the structure's
 * size, for ECCCipher 164 + L), advances *in, returns the object or NULL. ---- */
int i2c_PublicKey_ecc(const EC_KEY* key, unsigned char** out); /* ECCrefPublicKey, 132 */
EC_KEY* c2i_PublicKey_ecc(EC_KEY** key, const unsigned char** in, long len);
int i2c_PrivateKey_ecc(const EC_KEY* key, unsigned char** out); /* ECCrefPrivateKey, 68 */
int i2c_ECDSA_SIG(const ECDSA_SIG* sig, unsigned char** out);   /* ECCSignature, 128 */
ECDSA_SIG* c2i_ECDSA_SIG(ECDSA_SIG** sig, const unsigned char** in, long len);
int i2c_ECIES(const ECIES_CIPHER* cipher, unsigned char** out); /* ECCCipher, 164 + L */
ECIES_CIPHER* c2i_ECIES(ECIES_CIPHER** cipher, const unsigned char** in, long len);
int i2c_PublicKey_rsa2(const RSA* rsa, unsigned char** out); /* RSArefPublicKey, 1028 */
RSA* c2i_PublicKey_rsa2(RSA** rsa, const unsigned char** in, long len);
int i2c_PrivateKey_rsa2(const RSA* rsa, unsigned char** out); /* RSArefPrivateKey, 2820 */

/* ---- The ECIES method slot of an ENGINE ---- */
typedef struct ecies_method_st {
  const char* name;
  ECIES_CIPHER* (*encrypt)(const unsigned char* in, size_t inlen, EC_KEY* key);
  /* The plain text in a new buffer (OPENSSL_free it), its length in *outlen. */
  unsigned char* (*decrypt)(const ECIES_CIPHER* in, EC_KEY* key, size_t* outlen);
  int flags;
  void* app_data;
} ECIES_METHOD;

/* SM2 encryption in software (OpenSSL's default provider). */
const ECIES_METHOD* ECIES_OpenSSL(void);
int ENGINE_set_ECIES(ENGINE* e, const ECIES_METHOD* method);
const ECIES_METHOD* ENGINE_get_ECIES(const ENGINE* e);
/* The method for a key: its engine's ECIES method, else ECIES_OpenSSL(). */
const ECIES_METHOD* ECIES_get_method(const EC_KEY* key);

/* Per-key data of the ECIES side of an EC key (the EC key's own ex data). */
int ECIES_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                           CRYPTO_EX_free* free_func);
int ECIES_set_ex_data(EC_KEY* key, int idx, void* arg);
void* ECIES_get_ex_data(const EC_KEY* key, int idx);

/* SM2 encryption for applications: dispatches to ECIES_get_method(key). */
ECIES_CIPHER* ECIES_do_encrypt(const unsigned char* in, size_t inlen, EC_KEY* key);
unsigned char* ECIES_do_decrypt(const ECIES_CIPHER* in, EC_KEY* key, size_t* outlen);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* ZPQ_GMEXT_H */
