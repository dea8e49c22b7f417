/* zpq2071 compatibility layer: the enveloped-key objects and the
 * key-management method table that the engine expects of the outside
 * key-management library. Our own code, written for this engine.
 *
 * An enveloped key carries data encrypted under a fresh session key, the
 * session key wrapped under a device key pair, the symmetric algorithm and
 * the public key of that pair:
 *
 *   SKM_ENVELOPED_PKEY ::= SEQUENCE {
 *     version       INTEGER,                      -- 1
 *     algorithm     AlgorithmIdentifier,          -- the symmetric cipher
 *     symKey        [0] EXPLICIT SKM_SYMENCRYPTEDKEY OPTIONAL,
 *     publicKey     [1] EXPLICIT SubjectPublicKeyInfo OPTIONAL,
 *     encryptedData [2] EXPLICIT BIT STRING OPTIONAL }
 *   SKM_SYMENCRYPTEDKEY ::= SEQUENCE {
 *     type          INTEGER,                      -- 1 RSA, 0 SM2
 *     rsaKey        [0] EXPLICIT BIT STRING OPTIONAL,
 *     eccKey        [1] EXPLICIT ECIES_CIPHER OPTIONAL } */
#ifndef ZPQ_SKM_H
#define ZPQ_SKM_H

#include <openssl/asn1t.h>
#include <openssl/engine.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include "zpq_gmext.h"
#include "zpq_veld.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

typedef struct skm_symencryptedkey_st {
  int32_t type;
  ASN1_BIT_STRING* rsaKey;
  ECIES_CIPHER* eccKey;
} SKM_SYMENCRYPTEDKEY;
DECLARE_ASN1_FUNCTIONS(SKM_SYMENCRYPTEDKEY)

typedef struct skm_enveloped_pkey_st {
  ASN1_INTEGER* version;
  X509_ALGOR* algorithm;
  SKM_SYMENCRYPTEDKEY* symKey;
  X509_PUBKEY* publicKey;
  ASN1_BIT_STRING* encryptedData;
} SKM_ENVELOPED_PKEY;
DECLARE_ASN1_FUNCTIONS(SKM_ENVELOPED_PKEY)

/* Sets a bit string to exactly these bytes (no unused bits, trailing zero
 * bytes kept, which plain ASN1_BIT_STRING_set would drop when encoding). */
int SKM_BIT_STRING_set(ASN1_BIT_STRING* bits, const unsigned char* data, int len);

/* The NID of an algorithm identifier, NID_undef when unknown. */
int skm_X509_ALGOR_to_nid(const X509_ALGOR* algorithm);

/* The key-management method table: 18 pointer-sized slots. */
typedef struct skm_method_st {
  const char* name;   /* slot 0 */
  void* reserved1[5]; /* slots 1-5 */
  /* slot 6: the device public key that the data names (a new key carrying a copy of the data) */
  EVP_PKEY* (*get_pubkey)(const VELD_KM_EX_DATA* data);
  /* slot 7: every key slot of the device with its public keys */
  STACK_OF(VELD_KM_KEYINDEX) * (*get_index)(const char* pin);
  void* reserved8[6]; /* slots 8-13 */
  /* slot 14: seals data under the device key that pkey names, with the named ECB cipher */
  SKM_ENVELOPED_PKEY* (*seal)(const unsigned char* in, size_t inlen, EVP_PKEY* pkey, const char* cipher);
  /* slot 15: opens an envelope with the device key that pkey names; OPENSSL_free the result */
  unsigned char* (*open)(const SKM_ENVELOPED_PKEY* envelope, EVP_PKEY* pkey, size_t* outlen);
  void* reserved16[2]; /* slots 16-17 */
} SKM_METHOD;

/* The engine's table (its control command 300, "GET_SKM_METHOD"), or NULL. */
const SKM_METHOD* SKM_get_method(ENGINE* e);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* ZPQ_SKM_H */
