// SDFEngine: OpenSSL's RSA, SM2, ECIES, block-cipher and random-number
// operations carried out by the device through the SDF functions of
// quorsdf, on a session of the calling thread.
//
// Keys come in two kinds: software keys, whose material goes to the device
// with each call (the SDF "External" functions), and device keys, marked by
// key-management extra data (zpq_veld.h) that names a device key index,
// used with the "Internal" functions under a private-key access right.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <quorsdf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zpq_gmext.h"
#include "zpq_veld.h"

namespace Zpq {

// The 40-byte context area of the engine's EVP ciphers.
struct CipherData {
  SGD_HANDLE key;
  uint32_t alg;
  uint32_t enc;
  unsigned char iv[16];
  uint32_t keyIndex;
};
static_assert(sizeof(CipherData) == 40, "the cipher context area is 40 bytes");

// Marks an EVP cipher context whose context area the engine has set up.
constexpr unsigned long kCipherInitialised = 0x80000000UL;

// The SDF handles of one thread; closed when the thread ends.
struct ThreadHandles {
  SGD_HANDLE device = nullptr;
  SGD_HANDLE session = nullptr;
  ~ThreadHandles();
};

class SDFEngine {
 public:
  explicit SDFEngine(const char* id);
  virtual ~SDFEngine();
  SDFEngine(const SDFEngine&) = delete;
  SDFEngine& operator=(const SDFEngine&) = delete;

  const char* id() const { return id_; }
  const char* name() const { return name_.c_str(); }

  // Forgets the calling thread's handles (after a communication failure), so
  // that the next operation opens new ones.
  virtual void resetEngine();
  // Closes the calling thread's session (and its own device, in this class).
  virtual void close(bool quiet);

  virtual void generateRandom(unsigned char* buffer, size_t length);

  virtual int cipherInit(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc);
  virtual int cipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length);
  virtual int cipherCleanup(EVP_CIPHER_CTX* ctx);
  virtual const std::vector<int>& getCipherNidList() const = 0;
  virtual bool cipherNidSupported(int nid) const;

  // OpenSSL's raw RSA operations: the output length.
  virtual int rsaPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
  virtual int rsaPrivateDecrypt(int flen, const unsigned char* from, unsigned char* to, int keyIndex, int padding);
  virtual int rsaPrivateEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
  virtual int rsaPublicDecrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);
  virtual int rsaPublicEncrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding);

  // usage: 1 the encryption pair, 0 the signature pair. A new key, or null.
  virtual RSA* rsaGetPublicKey(int index, int usage);
  virtual EC_KEY* sm2GetPublicKey(int index, int usage);
  virtual EC_KEY* eccGetPublicKey(int index, int usage);
  virtual bool rsaKeyExists(int index, int usage);
  virtual bool sm2KeyExists(int index, int usage);
  virtual bool eccKeyExists(int index, int usage);

  virtual ECIES_CIPHER* eciesPublicEncrypt(const unsigned char* data, size_t length, EC_KEY* key);
  // A new buffer (OPENSSL_free it).
  virtual unsigned char* eciesPrivateDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength);
  virtual ECDSA_SIG* ecdsaSign(const unsigned char* digest, int length, const BIGNUM* kinv, const BIGNUM* r,
                               EC_KEY* key);
  // 1; a wrong signature is an exception.
  virtual int ecdsaVerify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key);

  virtual void acquireAccessRight(const VELD_KM_EX_DATA* data);
  virtual void releaseAccessRight(const VELD_KM_EX_DATA* data);
  virtual void acquireAccessRight(int index, const char* pin);
  virtual void releaseAccessRight(int index);

  virtual ECIES_CIPHER* sm2PublicEncrypt(const unsigned char* data, size_t length, EC_KEY* key);
  virtual unsigned char* sm2PrivateDecrypt(const ECIES_CIPHER* cipher, EC_KEY* key, size_t* outLength);
  virtual ECDSA_SIG* sm2Sign(const unsigned char* digest, int length, EC_KEY* key);
  virtual int sm2Verify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key);
  virtual ECDSA_SIG* eccSign(const unsigned char* digest, int length, EC_KEY* key);
  virtual int eccVerify(const unsigned char* digest, int length, const ECDSA_SIG* signature, EC_KEY* key);

  virtual int rsaCheckPadding(unsigned char* to, int tlen, const unsigned char* from, int flen, int num, int padding,
                              int blockType);
  virtual int rsaAddPadding(unsigned char* to, int tlen, const unsigned char* from, int flen, int padding,
                            int blockType);

  virtual void toRSArefPrivateKey(const RSA* rsa, RSArefPrivateKey* out);
  virtual void toRSArefPublicKey(const RSA* rsa, RSArefPublicKey* out);
  virtual void toECCrefPublicKey(const EC_KEY* key, ECCrefPublicKey* out);
  virtual void toECCrefPrivateKey(const EC_KEY* key, ECCrefPrivateKey* out);
  virtual void toECCSignature(const ECDSA_SIG* signature, ECCSignature* out);
  virtual ECDSA_SIG* toECDSA_SIG(const ECCSignature& signature);
  // The ECCCipher form (164 + L bytes, OPENSSL_free it).
  virtual unsigned char* toECCCipher(const ECIES_CIPHER* cipher, size_t* size);
  // cipher holds 164 + L bytes at most `size`.
  virtual ECIES_CIPHER* toECIES(const ECCCipher* cipher, size_t size);

  virtual void grantAccess(const char* pin) {}
  virtual int getMaxRandGenerateBytes() const { return 256; }
  virtual int getMaxCipherDataBytes() const { return 4096; }
  virtual long getMaxECCCipherDataLength() const { return -1; }
  virtual SGD_HANDLE getSession();
  virtual SGD_HANDLE getDeviceHandle();
  virtual const char* getDefaultPIN() const = 0;

  // Sealing pads every plain text: 0 to 15 zero bytes and a count byte, a
  // whole block when the length is already a multiple of the block.
  static size_t addPadding(unsigned char* buffer, size_t length, size_t block);
  static size_t rmvPadding(const unsigned char* buffer, size_t length, size_t block, bool strict);
  virtual int nid2SGD(int nid) const;
  virtual int sgd2SGD(int sgd) const { return sgd; }
  void checkSDFInternalPrivateKeyRet(SGD_RV code, int index, const char* text) const;

 protected:
  // Closes one thread's handles; the caller holds the handle registry lock.
  virtual void closeHandles(ThreadHandles& handles, bool quiet);
  // Closes every thread's handles; for the destructors of the engine classes.
  void closeAllThreads();
  // The calling thread's handles, registered so that they can be closed later.
  ThreadHandles& threadHandles();
  void registerHandles(ThreadHandles& handles);

 private:
  friend struct ThreadHandles;
  const char* id_;
  std::string name_;
};

// Holds a private-key access right for the length of one operation.
class SDFAccessRight {
 public:
  explicit SDFAccessRight(SDFEngine* engine) : engine_(engine) {}
  ~SDFAccessRight();
  SDFAccessRight(const SDFAccessRight&) = delete;
  SDFAccessRight& operator=(const SDFAccessRight&) = delete;

  void lock(const VELD_KM_EX_DATA* data);
  void lock(int index, const char* pin);

 private:
  SDFEngine* engine_;
  int index_ = -1;
};

}  // namespace Zpq
