// Key lookup and checks shared by the command families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "simulator/Context.h"
#include "simulator/crypto/Asymmetric.h"
#include "simulator/crypto/Secret.h"
#include "simulator/crypto/Symmetric.h"

namespace QuorSim {

// ---- checks of request values

uint32_t NeedIndex(uint32_t index);   // 1 to kMaxSlot, else 21
uint32_t NeedKeyType(uint32_t type);  // 0 to 2, else 4
SymAlg NeedAlg(uint32_t code);        // an algorithm the simulator computes, else 3
bool ValidKeyLength(size_t n);        // 8, 16, 24 or 32 bytes

// ---- symmetric keys

const Slot* FindSlot(const StoreData& d, uint32_t index);
// The slot's symmetric key: 21 for a bad index, 45 for none.
const SymKey& NeedSymKey(const StoreData& d, uint32_t index);

// LMK ciphers of symmetric keys; a length no LMK wraps answers 27.
Secret Unwrap(const StoreData& d, std::string_view cipher);
std::string Wrap(const StoreData& d, std::string_view key);

// The client's key field: int index; index 0: int 2, bytes(LMK cipher). The plain key.
Secret ReadKey(Context& c);

// ECB under a key that must have the algorithm's length (27); the data must be whole blocks (27).
Secret Ecb(const SymAlg& a, bool decrypt, std::string_view key, std::string_view data);

// ---- asymmetric keys

void Need(Asym::Rc rc);              // refuses with the code unless Ok
uint32_t NeedUsage(uint32_t usage);  // 0 signing, 1 encryption, else 52
void NeedCurve(uint32_t curve);      // the SM2 curve code 7, else 58
bool SessionKeyLength(size_t n);     // 8, 16, 24 or 32 bytes

// A slot's pair (45 when missing).
Asym::RsaKey InternalRsa(Context& c, uint32_t index, uint32_t usage);
Asym::Sm2Key InternalSm2(Context& c, uint32_t index, uint32_t usage);

// Private keys sealed under the LMK (57 when damaged or foreign).
Asym::RsaKey SealedRsa(Context& c, std::string_view sealed);
Asym::Sm2Key SealedSm2(Context& c, std::string_view sealed);
std::string Seal(Context& c, const Asym::RsaKey& k);
std::string Seal(Context& c, const Asym::Sm2Key& k);

// A session key's symmetric LMK cipher (27 for a length no session key has).
std::string WrapSessionKey(Context& c, std::string_view key);

// int index; index 0: bytes(modulus), bytes(exponent) / bytes(x), bytes(y).
Asym::RsaKey RsaPublicFromRequest(Context& c, uint32_t usage);
Asym::Sm2Key EccPublicFromRequest(Context& c, uint32_t usage);

// Key types 1 and 2 of 08 32 and 08 33, which are shared with the symmetric keys.
void ReadAsymKeyCipher(Context& c, uint32_t type);
void StoreAsymKeyCipher(Context& c, uint32_t type);

constexpr size_t kMaxKeyBytes = 4096;

}  // namespace QuorSim
