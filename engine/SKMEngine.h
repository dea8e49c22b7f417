// SKMEngine: the key-management operations that the engine offers through
// its key-management method table: listing the device's key slots, getting
// a device public key, sealing data into an enveloped key under a device key
// pair and opening such an envelope.
#pragma once

#include <openssl/evp.h>

#include "engine/SDFEngine.h"
#include "zpq_skm.h"

namespace Zpq {

class SKMEngine : public SDFEngine {
 public:
  using SDFEngine::SDFEngine;

  // Operations of devices that manage their own keys; not offered here.
  virtual void skmLogin(const char* pin);
  virtual void skmBackup();
  virtual void skmRestore();
  virtual void skmResumeInit();
  virtual void skmPrimalInit();
  virtual void skmModifyPin(const char* oldPin, const char* newPin);
  virtual int skmGetLoginMode() const { return 1; }
  virtual int skmGetCtrlMode() const { return 1; }
  virtual int skmImportable() const { return 13; }

  // A new public key that carries a copy of the data, or null.
  virtual EVP_PKEY* skmGetPublicKey(const VELD_KM_EX_DATA* data);
  virtual STACK_OF(VELD_KM_KEYINDEX) * skmGetIndex(const char* pin);
  // A new buffer (OPENSSL_free it).
  virtual unsigned char* skmOpen(const SKM_ENVELOPED_PKEY* envelope, EVP_PKEY* pkey, size_t* outLength);
  virtual SKM_ENVELOPED_PKEY* skmSeal(const unsigned char* data, size_t length, EVP_PKEY* pkey, const char* cipher);

  virtual void skmGenKeyPair(const VELD_KM_EX_DATA* data);
  virtual void skmDelKeyPair(const VELD_KM_EX_DATA* data);
  virtual void skmLoginEx(const VELD_KM_EX_DATA* data);
  virtual void grantAccessEx(const VELD_KM_EX_DATA* data);

  virtual int getCapacityECC() const { return 0; }
  virtual int getCapacitySM2() const = 0;
  virtual int getCapacityRSA() const = 0;
  virtual int getCapacitySYM() const { return 0; }

  // Encrypts (direction 1) or decrypts data under a session key, ECB only; a new buffer.
  virtual unsigned char* cipherCrypt(SGD_HANDLE key, const EVP_CIPHER* cipher, const unsigned char* data, size_t length,
                                     size_t* outLength, int direction);

  // mode: 1 signature pair, 2 encryption pair, other both. The first free slot, or -1.
  virtual int getAvailableKidRSA(int mode);
  virtual int getAvailableKidSM2(int mode);
  virtual int getAvailableKidECC(int mode);

  virtual void rsaWriteKeyPair(const RSA* rsa, int index);
  virtual void sm2WriteKeyPair(const EC_KEY* key, int index);
  virtual void eccWriteKeyPair(const EC_KEY* key, int index);
  virtual void rsaDelKeyPair(int index);
  virtual void sm2DelKeyPair(int index);
  virtual void eccDelKeyPair(int index);

 protected:
  void setEncryptedKey(SKM_ENVELOPED_PKEY* envelope, const unsigned char* data, size_t length, EVP_PKEY* pkey,
                       const EVP_CIPHER* cipher);
};

}  // namespace Zpq
