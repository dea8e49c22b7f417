// The functions a hostile host attacks, one per answer layout, across every
// family: what each needs beforehand, the answer it spoils, the mutations that
// apply, and what its result is. Shared by the (function, mutation) table
// test over TCP and the in-process fuzz target.
//
// The device behind them holds, by slot: 1 an SM4 key (also the KEK), 2 an
// RSA-1024 pair with password "pw2", 3 an SM2 pair with password "pw3"; and a
// 64-byte device file "hostile" (see ProvisionHostileDevice).
#pragma once

#include <quorsdf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/AnswerMutation.h"
#include "support/HostileHost.h"

namespace QuorTest {

inline constexpr uint32_t kHostileSymSlot = 1;
inline constexpr uint32_t kHostileRsaSlot = 2;
inline constexpr uint32_t kHostileSm2Slot = 3;
inline constexpr const char* kHostileFile = "hostile";
inline constexpr size_t kHostileFileSize = 64;

// A call's return code and its results, laid end to end.
struct Outcome {
  SGD_RV rv = 0;
  std::string result;
};

// What a function needs made before the spoiled call (made without spoiling).
struct Prepared {
  SGD_HANDLE key = nullptr;  // an SM4 session key
  RSArefPublicKey rsa{};     // slot 2's signing public key
  std::string cipher;        // an ECCCipher (with room for its C) to slot 3's encryption key
};

struct HostileFunction {
  const char* name;
  uint16_t command;  // the answer that is spoiled
  FieldTarget target;
  std::vector<Mutation> mutations;
  // Runs before the command is armed; returns a code (0: ready).
  SGD_RV (*prepare)(SGD_HANDLE session, Prepared& p);
  Outcome (*run)(SGD_HANDLE session, Prepared& p);
};

const std::vector<HostileFunction>& HostileFunctions();

// The session's access rights for slots 2 and 3, and the file's content.
SGD_RV GrantHostileRights(SGD_HANDLE session);
SGD_RV WriteHostileFile(SGD_HANDLE session);

// The verdict on one spoiled call: empty when it held, else what went wrong.
// spoiled is the call under the mutation, real the same call on the real
// answers (only asked for when needed).
std::string Judge(Mutation m, const Outcome& spoiled, const Outcome* real);

// Runs one (function, mutation) case on a session whose device is behind
// control: prepare, arm, the spoiled call; a call of another command next on
// the same session (it must get its own answer); when the spoiled call
// succeeded, the same call again on the replayed real answers. Returns the
// verdict (empty: held). With limitMs, the spoiled call must end within it.
std::string RunHostileCase(HostileControl& control, SGD_HANDLE session, const HostileFunction& f, Mutation m,
                           long long limitMs = 0);

}  // namespace QuorTest
