// Enveloped-key objects and the key-management method table, written for the
// engine on OpenSSL 3.0.
#include <openssl/objects.h>

#include "zpq_skm.h"

ASN1_SEQUENCE(SKM_SYMENCRYPTEDKEY) =
    {
        ASN1_EMBED(SKM_SYMENCRYPTEDKEY, type, INT32),
        ASN1_EXP_OPT(SKM_SYMENCRYPTEDKEY, rsaKey, ASN1_BIT_STRING, 0),
        ASN1_EXP_OPT(SKM_SYMENCRYPTEDKEY, eccKey, ECIES_CIPHER, 1),
} ASN1_SEQUENCE_END(SKM_SYMENCRYPTEDKEY)

        IMPLEMENT_ASN1_FUNCTIONS(SKM_SYMENCRYPTEDKEY)

            ASN1_SEQUENCE(SKM_ENVELOPED_PKEY) =
                {
                    ASN1_SIMPLE(SKM_ENVELOPED_PKEY, version, ASN1_INTEGER),
                    ASN1_SIMPLE(SKM_ENVELOPED_PKEY, algorithm, X509_ALGOR),
                    ASN1_EXP_OPT(SKM_ENVELOPED_PKEY, symKey, SKM_SYMENCRYPTEDKEY, 0),
                    ASN1_EXP_OPT(SKM_ENVELOPED_PKEY, publicKey, X509_PUBKEY, 1),
                    ASN1_EXP_OPT(SKM_ENVELOPED_PKEY, encryptedData, ASN1_BIT_STRING, 2),
} ASN1_SEQUENCE_END(SKM_ENVELOPED_PKEY)

                    IMPLEMENT_ASN1_FUNCTIONS(SKM_ENVELOPED_PKEY)

                        extern "C" {
  int SKM_BIT_STRING_set(ASN1_BIT_STRING * bits, const unsigned char* data, int len) {
    if (bits == nullptr || ASN1_BIT_STRING_set(bits, const_cast<unsigned char*>(data), len) != 1) return 0;
    // "No unused bits" stated explicitly, or the encoder trims trailing zero bytes.
    bits->flags &= ~0x07L;
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return 1;
  }

  int skm_X509_ALGOR_to_nid(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return NID_undef;
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    return object ? OBJ_obj2nid(object) : NID_undef;
  }

  const SKM_METHOD* SKM_get_method(ENGINE * e) {
    const SKM_METHOD* method = nullptr;
    if (e == nullptr || ENGINE_ctrl(e, 300, 0, &method, nullptr) != 0) return nullptr;
    return method;
  }

}  // extern "C"
