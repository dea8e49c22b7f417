// What a device key slot holds, read through the public interface: the
// slot's index record, labels, check values and public keys.
#pragma once

#include <quorsdf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/Device.h"
#include "tools/Pem.h"

namespace QuorTool {

// Device key types, as the key-index commands number them.
enum KeyType : int32_t { kSymmetric = 0, kRsa = 1, kSm2 = 2 };
// Usages of a slot's key pairs.
enum Usage : int32_t { kSign = 0, kEnc = 1 };

struct SlotKey {
  int32_t type = kSymmetric;
  int32_t usage = -1;  // -1 for a symmetric key
  std::string kind;    // "sm4", "aes256", "rsa2048", "sm2", ...
  std::string label;
  std::string check;  // hexadecimal: the device's check value, or a key pair's fingerprint
  std::optional<PublicKey> publicKey;

  std::string UsageName() const { return usage < 0 ? "-" : usage == kSign ? "sign" : "enc"; }
};

struct SlotContents {
  uint32_t slot = 0;
  bool password = false;  // a private-key password is set
  std::vector<SlotKey> keys;
  bool Empty() const { return keys.empty(); }
  bool HasType(int32_t type) const;
  const SlotKey* Pair(int32_t type, int32_t usage) const;
  // "sm4 key (label "a", check 0011...), rsa2048 sign pair, ..." or "nothing".
  std::string Describe() const;
};

// False when the device does not know the slot number (beyond its last slot).
bool SlotExists(const Session& session, uint32_t slot, uint32_t* mask);
// Everything in the slot; every key's label, check value and public key.
SlotContents InspectSlot(const Session& session, uint32_t slot);

// The public key of a slot's pair, from the device.
PublicKey SlotPublicKey(const Session& session, uint32_t slot, int32_t type, int32_t usage);

// The device's symmetric algorithm codes and the tool's names for them.
const char* SymmetricName(uint32_t algorithm);

}  // namespace QuorTool
