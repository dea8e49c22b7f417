// Device keys for OpenSSL's key loading (ENGINE_load_private_key,
// `openssl ... -keyform engine -inkey ID`). A key id is
//
//   rsa:INDEX[:sign|:enc][:pin]     sm2:INDEX[:sign|:enc][:pin]
//
// INDEX is the device key slot; sign (the default) or enc chooses the pair
// whose public key the returned key carries; pin asks for the slot's PIN
// through the caller's UI (`openssl -passin`), else the engine's default
// PIN opens the private key.
#pragma once

#include <openssl/engine.h>
#include <openssl/ui.h>

#include <optional>
#include <string>

#include "engine/SDFEngine.h"

namespace Zpq {

struct DeviceKeyId {
  int keyType = 0;  // VELD_KEYTYPE_RSA or VELD_KEYTYPE_SM2
  int index = 0;
  int usage = VELD_KEYUSAGE_SIGN;
  bool askPin = false;
};

std::optional<DeviceKeyId> ParseDeviceKeyId(const std::string& text);

// A key of the engine e whose public part comes from the device and which
// carries the key-management extra data. Throws SDFException.
EVP_PKEY* LoadDeviceKey(SDFEngine& engine, ENGINE* e, const char* keyId, UI_METHOD* ui, void* callbackData);

}  // namespace Zpq
