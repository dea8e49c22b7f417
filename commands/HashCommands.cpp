// Hash commands: the device hashes in steps and the caller carries the state.
#include <quorsdf.h>

#include <algorithm>

#include "commands/Exchange.h"
#include "commands/Internal.h"

namespace Quor::Commands {
namespace {

constexpr int32_t kRefusedHash = 4;
constexpr int32_t kSm3 = 20;
// The state the device hands back is never empty.
constexpr Length kState = AtLeast(3, 1);

}  // namespace

QUOR_INTERNAL(HashInit) {
  return Guard(hSessionHandle, "Quor_HashInit", [&](Call& c) {
    c.Require(iHashCode != kRefusedHash && Paired(state));
    Request req(0x05, 0x01);
    req.Int(iHashCode);
    if (iHashCode == kSm3) {
      c.Require(((uiXLen == 0 && uiYLen == 0) || (pucX && pucY)) && (uiIDLen == 0 || pucID));
      req.Bytes(pucX, uiXLen).Bytes(pucY, uiYLen).Bytes(pucID, uiIDLen);
    }
    const Answer a = c.Exchange(req, OneResult(), {kState});
    c.CopyOut(a.Field(3), state);
    return c.Done();
  });
}

QUOR_INTERNAL(HashUpdate) {
  return Guard(hSessionHandle, "Quor_HashUpdate", [&](Call& c) {
    c.Require(pucState && pucData && Paired(newState));
    // The request holds its own copy of the state, so newState may be the same buffer.
    const Answer a =
        c.Exchange(Request(0x05, 0x02).Bytes(pucState, uiStateLen).Bytes(pucData, uiDataLen), OneResult(), {kState});
    c.CopyOut(a.Field(3), newState);
    return c.Done();
  });
}

QUOR_INTERNAL(HashFinal) {
  return Guard(hSessionHandle, "Quor_HashFinal", [&](Call& c) {
    c.Require(pucState && Paired(digest));
    // No real digest is longer; a longer answer must not run over the
    // caller's buffer, whatever room the caller claims.
    digest.capacity = std::min(digest.capacity, kMaxDigest);
    const Answer a = c.Exchange(Request(0x05, 0x03).Bytes(pucState, uiStateLen), OneResult(), {AtLeast(3, 1)});
    c.CopyOut(a.Field(3), digest);
    return c.Done();
  });
}

}  // namespace Quor::Commands
