// KOVELAEngine: the engine classes adapted to one device family: one device
// handle shared by every thread (each thread has its own session on it), the
// family's ciphers, key capacities, default PIN and RSA key conversions.
// Zpq2071Engine is the engine object of the plug-in.
#pragma once

#include <mutex>
#include <vector>

#include "engine/SKMEngine.h"

namespace Zpq {

class KOVELAEngine : public SKMEngine {
 public:
  // The configuration directory; the environment variable ZPQ2071_CFG_PATH
  // (a directory) replaces it.
  static constexpr const char* kConfigDirectory = "/var/etc/zpq2071/";
  static constexpr const char* kConfigEnvironment = "ZPQ2071_CFG_PATH";

  using SKMEngine::SKMEngine;
  ~KOVELAEngine() override;

  const std::vector<int>& getCipherNidList() const override;
  RSA* rsaGetPublicKey(int index, int usage) override;
  void toRSArefPrivateKey(const RSA* rsa, RSArefPrivateKey* out) override;
  void toRSArefPublicKey(const RSA* rsa, RSArefPublicKey* out) override;
  SGD_HANDLE getDeviceHandle() override;
  const char* getDefaultPIN() const override { return "k9082736"; }
  int skmImportable() const override { return 0; }
  int getCapacitySM2() const override { return 64; }
  int getCapacityRSA() const override { return 64; }

  virtual void closeDeviceHandle();
  // The 1028-byte structure as the key blob.
  virtual void toRSAPUBLICKEYBLOB2(const RSArefPublicKey& key, RSArefPublicKey* blob);

 protected:
  // Closes only the thread's session: the device stays open.
  void closeHandles(ThreadHandles& handles, bool quiet) override;

 private:
  std::mutex deviceLock_;
  SGD_HANDLE device_ = nullptr;
};

class Zpq2071Engine : public KOVELAEngine {
 public:
  Zpq2071Engine() : KOVELAEngine("zpq2071") {}
};

}  // namespace Zpq
