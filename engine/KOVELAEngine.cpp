// KOVELAEngine: the shared device and the family's fixed values.
#include "engine/KOVELAEngine.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/SDFException.h"

namespace Zpq {

KOVELAEngine::~KOVELAEngine() {
  // Sessions first: the device refuses to close while any is open.
  closeAllThreads();
  try {
    closeDeviceHandle();
  } catch (const SDFException&) {
  }
}

const std::vector<int>& KOVELAEngine::getCipherNidList() const {
  static const std::vector<int> nids{NID_sm4_ecb, NID_sm4_cbc, GM_nid_sm1_ecb(), GM_nid_sm1_cbc()};
  return nids;
}

SGD_HANDLE KOVELAEngine::getDeviceHandle() {
  std::lock_guard<std::mutex> hold(deviceLock_);
  if (device_ == nullptr) {
    const char* directory = std::getenv(kConfigEnvironment);
    if (directory == nullptr || *directory == '\0') directory = kConfigDirectory;
    SGD_RV rv = Quor_SetCfgPath(directory);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] set config file failed!");
    SGD_HANDLE device = nullptr;
    rv = SDF_OpenDevice(&device);
    if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] open device failed.");
    device_ = device;
  }
  return device_;
}

void KOVELAEngine::closeDeviceHandle() {
  std::lock_guard<std::mutex> hold(deviceLock_);
  if (device_ == nullptr) return;
  const SGD_RV rv = SDF_CloseDevice(device_);
  // A device that still has sessions stays open (and known).
  if (rv != SDR_OK) SDF_FAIL(rv, "[%08x] close device failed.");
  device_ = nullptr;
}

void KOVELAEngine::closeHandles(ThreadHandles& handles, bool quiet) {
  if (SGD_HANDLE session = std::exchange(handles.session, nullptr)) {
    const SGD_RV rv = SDF_CloseSession(session);
    if (rv != SDR_OK && !quiet) SDF_FAIL(rv, "[%08x] close session failed.");
  }
}

void KOVELAEngine::toRSArefPrivateKey(const RSA* rsa, RSArefPrivateKey* out) {
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (i2c_PrivateKey_rsa2(rsa, nullptr) != sizeof *out || i2c_PrivateKey_rsa2(rsa, &p) != sizeof *out)
    SDF_THROW_INVALID();
}

void KOVELAEngine::toRSArefPublicKey(const RSA* rsa, RSArefPublicKey* out) {
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  if (i2c_PublicKey_rsa2(rsa, nullptr) != sizeof *out || i2c_PublicKey_rsa2(rsa, &p) != sizeof *out)
    SDF_THROW_INVALID();
}

void KOVELAEngine::toRSAPUBLICKEYBLOB2(const RSArefPublicKey& key, RSArefPublicKey* blob) {
  std::memcpy(blob, &key, sizeof key);
}

RSA* KOVELAEngine::rsaGetPublicKey(int index, int usage) {
  SGD_HANDLE session = getSession();
  auto key = std::make_unique<RSArefPublicKey>();
  const auto exporter = usage == 1 ? SDF_ExportEncPublicKey_RSA : SDF_ExportSignPublicKey_RSA;
  if (exporter(session, static_cast<SGD_UINT32>(index), key.get()) != SDR_OK) return nullptr;
  auto blob = std::make_unique<RSArefPublicKey>();
  toRSAPUBLICKEYBLOB2(*key, blob.get());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.get());
  return c2i_PublicKey_rsa2(nullptr, &p, sizeof *blob);
}

}  // namespace Zpq
