/* A program written to the GM/T 0018 standard and nothing more: every output
 * argument (key-handle places, key structures, cipher structures, lengths)
 * holds garbage when a call is made, as a careless caller's stack would.
 *
 *   standard_caller DIR standard   DIR/quorConfig.ini sets standardOutputs = 1:
 *       every key-making function gives a working session key, key-pair
 *       generation is plain, and device slots 3 and 4 stay as they were.
 *   standard_caller DIR default    standardOutputs = 0: a key-handle place or a
 *       key handle that cannot be read gives SDR_INARGERR, and the process
 *       goes on.
 *
 * Both end by using closed handles, which must give codes. The device holds
 * an SM2 pair in slot 1 ("pw1"), an RSA pair in slot 2 ("pw2"), an SM2 pair in
 * slot 5 ("pw5"), an SM4 key in slot 10, and nothing in slots 3 and 4. Exit
 * status 0 on success; otherwise the number of the failed step. */
#include <quorsdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int step = 0;

#define CHECK_RV(expected, expr)                                                                                \
  do {                                                                                                          \
    SGD_RV rv_;                                                                                                 \
    ++step;                                                                                                     \
    rv_ = (expr);                                                                                               \
    if (rv_ != (SGD_RV)(expected)) {                                                                            \
      fprintf(stderr, "step %d: %s returned %#x, not %#x\n", step, #expr, (unsigned)rv_, (unsigned)(expected)); \
      exit(step);                                                                                               \
    }                                                                                                           \
  } while (0)

#define CALL(expr) CHECK_RV(SDR_OK, expr)

#define EXPECT(cond)                                               \
  do {                                                             \
    ++step;                                                        \
    if (!(cond)) {                                                 \
      fprintf(stderr, "step %d: %s does not hold\n", step, #cond); \
      exit(step);                                                  \
    }                                                              \
  } while (0)

enum { kPatterns = 3 };

/* What a stale but readable handle place might point to. */
static int three = 3;

/* Garbage of pattern p: bytes 0xA5 and 0x5A (as pointers neither is an
 * address; as bits fields one is negative, one a huge slot number), or a
 * readable pointer and small slot numbers, the worst case. */
static void Garbage(void* p, size_t n, int pattern) { memset(p, pattern == 1 ? 0x5A : 0xA5, n); }

static void GarbageHandle(SGD_HANDLE* place, int pattern) {
  if (pattern == 2) {
    *place = &three;
  } else {
    Garbage(place, sizeof *place, pattern);
  }
}

static void GarbageBits(SGD_UINT32* pub, SGD_UINT32* priv, int pattern) {
  if (pattern == 2) {
    *pub = 3;
    *priv = 4;
  }
}

static ECCCipher* NewCipher(size_t room) {
  ECCCipher* c = (ECCCipher*)malloc(sizeof(ECCCipher) + room);
  if (!c) exit(200);
  return c;
}

static SGD_UCHAR block[16] = "sixteen bytes!!";

/* A new session key works and goes again. */
static void UseAndDestroy(SGD_HANDLE session, SGD_HANDLE key) {
  SGD_UCHAR out[16], back[16];
  SGD_UINT32 outLen = 0, backLen = 0;
  CALL(SDF_Encrypt(session, key, SGD_SM4_ECB, NULL, block, 16, out, &outLen));
  CALL(SDF_Decrypt(session, key, SGD_SM4_ECB, NULL, out, outLen, back, &backLen));
  EXPECT(backLen == 16 && memcmp(back, block, 16) == 0);
  CALL(SDF_DestroyKey(session, key));
}

/* What the device shows of slots 3 and 4: the public keys there and an
 * encryption with the symmetric key there (return codes included). */
struct Slots {
  SGD_RV rv[5];
  RSArefPublicKey rsa[2];
  ECCrefPublicKey ecc[2];
  SGD_UCHAR encrypted[16];
};

static void ReadSlots(SGD_HANDLE session, struct Slots* s) {
  SGD_UINT32 len = 0;
  memset(s, 0, sizeof *s);
  s->rv[0] = SDF_ExportEncPublicKey_RSA(session, 3, &s->rsa[0]);
  s->rv[1] = SDF_ExportSignPublicKey_RSA(session, 4, &s->rsa[1]);
  s->rv[2] = SDF_ExportEncPublicKey_ECC(session, 3, &s->ecc[0]);
  s->rv[3] = SDF_ExportSignPublicKey_ECC(session, 4, &s->ecc[1]);
  s->rv[4] = SDF_Encrypt(session, &three, SGD_SM4_ECB, NULL, block, 16, s->encrypted, &len);
}

/* Every key-making function, each handle place holding garbage of the
 * pattern; expected is what each must return. On success the key is used. */
static void MakeKeys(SGD_HANDLE session, SGD_HANDLE responder, int pattern, SGD_RV expected) {
  SGD_HANDLE key, agreement;
  SGD_UCHAR wrapped[512], plain[16];
  SGD_UINT32 wrappedLen;
  RSArefPublicKey rsaPub;
  ECCrefPublicKey eccPub, sponsorPub, sponsorTmp, responderPub, responderTmp;
  ECCCipher* keyCipher = NewCipher(32);
  SGD_UCHAR sponsorId[] = "sponsor", responderId[] = "responder";
  SGD_HANDLE sponsorKey = NULL;

  memset(plain, 0x11, sizeof plain);
  CALL(SDF_ExportEncPublicKey_RSA(session, 2, &rsaPub));
  CALL(SDF_ExportEncPublicKey_ECC(session, 1, &eccPub));

#define MAKE(call)                                       \
  do {                                                   \
    GarbageHandle(&key, pattern);                        \
    CHECK_RV(expected, call);                            \
    if (expected == SDR_OK) UseAndDestroy(session, key); \
  } while (0)

  Garbage(wrapped, sizeof wrapped, pattern);
  Garbage(&wrappedLen, sizeof wrappedLen, pattern);
  MAKE(SDF_GenerateKeyWithIPK_RSA(session, 2, 128, wrapped, &wrappedLen, &key));
  if (expected != SDR_OK) {
    /* The wrapped key for the import, from a call with a null place. */
    key = NULL;
    CALL(SDF_GenerateKeyWithIPK_RSA(session, 2, 128, wrapped, &wrappedLen, &key));
    CALL(SDF_DestroyKey(session, key));
  }
  MAKE(SDF_ImportKeyWithISK_RSA(session, 2, wrapped, wrappedLen, &key));
  Garbage(&wrappedLen, sizeof wrappedLen, pattern);
  MAKE(SDF_GenerateKeyWithEPK_RSA(session, 128, &rsaPub, wrapped, &wrappedLen, &key));

  Garbage(keyCipher, sizeof(ECCCipher) + 32, pattern);
  MAKE(SDF_GenerateKeyWithIPK_ECC(session, 1, 128, keyCipher, &key));
  if (expected != SDR_OK) {
    key = NULL;
    CALL(SDF_GenerateKeyWithIPK_ECC(session, 1, 128, keyCipher, &key));
    CALL(SDF_DestroyKey(session, key));
  }
  MAKE(SDF_ImportKeyWithISK_ECC(session, 1, keyCipher, &key));
  Garbage(keyCipher, sizeof(ECCCipher) + 32, pattern);
  MAKE(SDF_GenerateKeyWithEPK_ECC(session, 128, SGD_SM2_3, &eccPub, keyCipher, &key));

  Garbage(&wrappedLen, sizeof wrappedLen, pattern);
  MAKE(SDF_GenerateKeyWithKEK(session, 128, SGD_SM4_ECB, 10, wrapped, &wrappedLen, &key));
  if (expected != SDR_OK) {
    key = NULL;
    CALL(SDF_GenerateKeyWithKEK(session, 128, SGD_SM4_ECB, 10, wrapped, &wrappedLen, &key));
    CALL(SDF_DestroyKey(session, key));
  }
  MAKE(SDF_ImportKeyWithKEK(session, SGD_SM4_ECB, 10, wrapped, wrappedLen, &key));
  MAKE(SDF_ImportKey(session, plain, sizeof plain, &key));

  /* Key agreement: the sponsor's key-handle place and the responder's. */
  Garbage(&sponsorPub, sizeof sponsorPub, pattern);
  Garbage(&sponsorTmp, sizeof sponsorTmp, pattern);
  Garbage(&agreement, sizeof agreement, pattern);
  CALL(SDF_GenerateAgreementDataWithECC(session, 1, 128, sponsorId, 7, &sponsorPub, &sponsorTmp, &agreement));
  Garbage(&responderPub, sizeof responderPub, pattern);
  Garbage(&responderTmp, sizeof responderTmp, pattern);
  GarbageHandle(&key, pattern);
  CHECK_RV(expected,
           SDF_GenerateAgreementDataAndKeyWithECC(responder, 5, 128, responderId, 9, sponsorId, 7, &sponsorPub,
                                                  &sponsorTmp, &responderPub, &responderTmp, &key));
  if (expected != SDR_OK) {
    key = NULL;
    CALL(SDF_GenerateAgreementDataAndKeyWithECC(responder, 5, 128, responderId, 9, sponsorId, 7, &sponsorPub,
                                                &sponsorTmp, &responderPub, &responderTmp, &key));
  }
  GarbageHandle(&sponsorKey, pattern);
  CHECK_RV(expected,
           SDF_GenerateKeyWithECC(session, responderId, 9, &responderPub, &responderTmp, agreement, &sponsorKey));
  if (expected != SDR_OK) {
    /* The agreement survives a refused place. */
    sponsorKey = NULL;
    CALL(SDF_GenerateKeyWithECC(session, responderId, 9, &responderPub, &responderTmp, agreement, &sponsorKey));
  }
  {
    SGD_UCHAR out[16], back[16];
    SGD_UINT32 outLen = 0, backLen = 0;
    CALL(SDF_Encrypt(session, sponsorKey, SGD_SM4_ECB, NULL, block, 16, out, &outLen));
    CALL(SDF_Decrypt(responder, key, SGD_SM4_ECB, NULL, out, outLen, back, &backLen));
    EXPECT(backLen == 16 && memcmp(back, block, 16) == 0);
  }
  CALL(SDF_DestroyKey(session, sponsorKey));
  CALL(SDF_DestroyKey(responder, key));
#undef MAKE
  free(keyCipher);
}

/* Key pairs generated into structures holding garbage come back plain. */
static void MakeKeyPairs(SGD_HANDLE session, int pattern) {
  RSArefPublicKey rsaPub;
  RSArefPrivateKey* rsaPriv = (RSArefPrivateKey*)malloc(sizeof(RSArefPrivateKey));
  ECCrefPublicKey eccPub;
  ECCrefPrivateKey eccPriv;
  ECCSignature sig;
  SGD_UCHAR in[128], out[128], back[128], hash[32];
  SGD_UINT32 outLen = 0, backLen = 0;
  if (!rsaPriv) exit(200);

  Garbage(&rsaPub, sizeof rsaPub, pattern);
  Garbage(rsaPriv, sizeof *rsaPriv, pattern);
  GarbageBits(&rsaPub.bits, &rsaPriv->bits, pattern);
  CALL(SDF_GenerateKeyPair_RSA(session, 1024, &rsaPub, rsaPriv));
  EXPECT(rsaPub.bits == 1024 && rsaPriv->bits == 1024);
  memset(in, 0x42, sizeof in);
  in[0] = 0x01;
  CALL(SDF_ExternalPrivateKeyOperation_RSA(session, rsaPriv, in, 128, out, &outLen));
  CALL(SDF_ExternalPublicKeyOperation_RSA(session, &rsaPub, out, outLen, back, &backLen));
  EXPECT(backLen == 128 && memcmp(back, in, 128) == 0);

  Garbage(&eccPub, sizeof eccPub, pattern);
  Garbage(&eccPriv, sizeof eccPriv, pattern);
  GarbageBits(&eccPub.bits, &eccPriv.bits, pattern);
  CALL(SDF_GenerateKeyPair_ECC(session, SGD_SM2_1, 256, &eccPub, &eccPriv));
  EXPECT(eccPub.bits == 256 && eccPriv.bits == 256);
  memset(hash, 0x33, sizeof hash);
  Garbage(&sig, sizeof sig, pattern);
  CALL(SDF_ExternalSign_ECC(session, SGD_SM2_1, &eccPriv, hash, 32, &sig));
  CALL(SDF_ExternalVerify_ECC(session, SGD_SM2_1, &eccPub, hash, 32, &sig));
  free(rsaPriv);
}

int main(int argc, char** argv) {
  SGD_HANDLE device, session, responder, extra, key;
  SGD_UCHAR pw1[] = "pw1", pw2[] = "pw2", pw5[] = "pw5", out[16];
  SGD_UINT32 outLen = 0;
  int standard, pattern;

  if (argc != 3) return 200;
  standard = strcmp(argv[2], "standard") == 0;
  Quor_SetCfgPath(argv[1]);
  Garbage(&device, sizeof device, 0);
  Garbage(&session, sizeof session, 1);
  Garbage(&responder, sizeof responder, 0);
  CALL(SDF_OpenDevice(&device));
  CALL(SDF_OpenSession(device, &session));
  CALL(SDF_OpenSession(device, &responder));
  CALL(SDF_GetPrivateKeyAccessRight(session, 1, pw1, 3));
  CALL(SDF_GetPrivateKeyAccessRight(session, 2, pw2, 3));
  CALL(SDF_GetPrivateKeyAccessRight(responder, 5, pw5, 3));

  if (standard) {
    struct Slots before, after;
    ReadSlots(session, &before);
    for (pattern = 0; pattern < kPatterns; ++pattern) {
      MakeKeys(session, responder, pattern, SDR_OK);
      MakeKeyPairs(session, pattern);
    }
    ReadSlots(session, &after);
    EXPECT(memcmp(&before, &after, sizeof before) == 0);
  } else {
    /* Places holding what cannot be read; a readable garbage pointer would
     * name a slot, as the default reading defines. */
    for (pattern = 0; pattern < 2; ++pattern) MakeKeys(session, responder, pattern, SDR_INARGERR);
    Garbage(&key, sizeof key, 0);
    CHECK_RV(SDR_INARGERR, SDF_Encrypt(session, key, SGD_SM4_ECB, NULL, block, 16, out, &outLen));
    CHECK_RV(SDR_INARGERR, SDF_DestroyKey(session, key));
  }

  /* Closed handles give codes. */
  CALL(SDF_OpenSession(device, &extra));
  CALL(SDF_CloseSession(extra));
  CHECK_RV(SDR_UNKNOWERR, SDF_CloseSession(extra));
  CHECK_RV(SDR_INARGERR, SDF_GenerateRandom(extra, sizeof out, out));
  CHECK_RV(SDR_BASE, SDF_CloseDevice(device));
  CALL(SDF_CloseSession(responder));
  CALL(SDF_CloseSession(session));
  CALL(SDF_CloseDevice(device));
  CHECK_RV(SDR_INARGERR, SDF_CloseDevice(device));
  CHECK_RV(SDR_INARGERR, SDF_GenerateRandom(session, sizeof out, out));
  CHECK_RV(SDR_INARGERR, SDF_OpenSession(device, &extra));
  CHECK_RV(SDR_UNKNOWERR, SDF_CloseSession(session));
  printf("ok\n");
  return 0;
}
