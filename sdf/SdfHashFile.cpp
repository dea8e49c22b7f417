// Hashing with the device's running state kept in the session, and the
// device's user files.
#include <quorsdf.h>

#include <algorithm>
#include <memory>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "session/Handles.h"

using namespace Quor::Commands;

namespace {

// Runs hashing as a chain of device commands in which the device hands back a running state each
// time. HashInit stores the first state in the session. HashUpdate replaces it once for each piece
// of at most kPiece bytes. HashFinal sends the last state for the digest, then clears it. The
// session holds one state, so one hash at a time is in progress, and Update or Final without a
// prior Init fails with SDR_STEPERR. Each file entry point checks its pointers, logs its arguments
// and forwards them to the device in a single command.
constexpr size_t kStateCapacity = 512;
// Longer data is split across several HashUpdate commands: 20000 bytes go as 8192, 8192 and 3616.
constexpr SGD_UINT32 kPiece = 8192;

struct HashChoice {
  int32_t code;  // device hash code; 0 when not supported
  // Expected digest size, kept in the session so that HashFinal asks for exactly this many bytes.
  uint32_t digestLength;
};

// GM/T 0018 hash identifier -> device hash code and digest length.
HashChoice DeviceHash(SGD_UINT32 algId) {
  // Only three identifiers are mapped; any other gives code 0, which SDF_HashInit turns into
  // SDR_ALGNOTSUPPORT.
  switch (algId) {
    case SGD_SM3:
      return {20, 32};
    case SGD_SHA1:
      return {1, 20};
    case SGD_SHA256:
      return {6, 32};
    default:
      return {0, 0};
  }
}

void LogFileName(const Call& c, const SGD_UCHAR* name, SGD_UINT32 nameLen) {
  c.LogText("pucFileName", name, nameLen);
  c.LogNumber("uiNameLen", nameLen);
}

}  // namespace

extern "C" {

QUOR_API SGD_RV SDF_HashInit(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, ECCrefPublicKey* pucPublicKey,
                             SGD_UCHAR* pucID, SGD_UINT32 uiIDLength) {
  return Guard(hSessionHandle, "SDF_HashInit", [&](Call& c) {
    c.LogNumber("uiAlgID", uiAlgID);
    if (pucPublicKey) {
      c.LogParams({{"pucPublicKey->bits", pucPublicKey->bits},
                   {"pucPublicKey->x", pucPublicKey->x, sizeof pucPublicKey->x},
                   {"pucPublicKey->y", pucPublicKey->y, sizeof pucPublicKey->y},
                   {"pucID", pucID, uiIDLength},
                   {"uiIDLength", uiIDLength}});
    }
    const HashChoice hash = DeviceHash(uiAlgID);
    const int32_t code = hash.code;
    if (code == 0) FailWith(SDR_ALGNOTSUPPORT);
    const SGD_UCHAR* x = nullptr;
    const SGD_UCHAR* y = nullptr;
    SGD_UINT32 n = 0;
    // The public key is sent only for SM3; for the other algorithms x and y stay null and n stays
    // 0, while the ID is still passed.
    if (uiAlgID == SGD_SM3 && pucPublicKey) {
      c.Require(uiIDLength == 0 || pucID);
      // bits 256 gives n 32, so x and y point at the last 32 bytes of each ECCref_MAX_LEN array.
      n = pucPublicKey->bits / 8;
      c.Require(n <= ECCref_MAX_LEN);  // a larger bits would point before the arrays
      x = pucPublicKey->x + ECCref_MAX_LEN - n;
      y = pucPublicKey->y + ECCref_MAX_LEN - n;
    }
    // The state lives on the heap so it can be moved into the session; it is trimmed to the
    // answer's length.
    auto state = std::make_unique<Quor::Bytes>(kStateCapacity, '\0');
    SGD_UINT32 stateLen = 0;
    c.Check(HashInit(hSessionHandle, code, x, n, y, n, pucID, uiIDLength,
                     NonEmpty(reinterpret_cast<SGD_UCHAR*>(state->data()), &stateLen, kStateCapacity)));
    state->resize(stateLen);
    // This replaces any earlier state, so a new Init abandons an unfinished hash.
    c.Session().hashState = std::move(state);
    c.Session().hashDigestLength = hash.digestLength;
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_HashUpdate(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucData, SGD_UINT32 uiDataLength) {
  return Guard(hSessionHandle, "SDF_HashUpdate", [&](Call& c) {
    c.LogParams({{"pucData", pucData, uiDataLength}, {"uiDataLength", uiDataLength}});
    Quor::Bytes* state = c.Session().hashState.get();
    if (!state) FailWith(SDR_STEPERR);
    c.Require(uiDataLength == 0 || pucData);
    SGD_UCHAR next[kStateCapacity];
    // Each piece sends the current state and receives a non-empty next state; the stored state
    // changes only after a successful answer.
    for (SGD_UINT32 done = 0; done < uiDataLength;) {
      const SGD_UINT32 piece = std::min(uiDataLength - done, kPiece);
      SGD_UINT32 nextLen = 0;
      c.Check(HashUpdate(hSessionHandle, reinterpret_cast<const SGD_UCHAR*>(state->data()),
                         static_cast<SGD_UINT32>(state->size()), pucData + done, piece,
                         NonEmpty(next, &nextLen, sizeof next)));
      state->assign(reinterpret_cast<const char*>(next), nextLen);
      done += piece;
    }
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_HashFinal(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucHash, SGD_UINT32* puiHashLength) {
  return Guard(hSessionHandle, "SDF_HashFinal", [&](Call& c) {
    const Quor::Bytes* state = c.Session().hashState.get();
    if (!state) FailWith(SDR_STEPERR);
    c.Require(!pucHash || puiHashLength);
    // The digest has its algorithm's length.
    c.Check(HashFinal(hSessionHandle, reinterpret_cast<const SGD_UCHAR*>(state->data()),
                      static_cast<SGD_UINT32>(state->size()),
                      Exact(pucHash, puiHashLength, c.Session().hashDigestLength)));
    // The state is cleared after the final command, so any further Update or Final needs a new
    // Init.
    c.Session().hashState.reset();
    return c.Done();
  });
}

// The file functions refuse null names, length pointers and buffers
// themselves: the host command layer would otherwise be handed them unread
// for logging.
QUOR_API SGD_RV SDF_CreateFile(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucFileName, SGD_UINT32 uiNameLen,
                               SGD_UINT32 uiFileSize) {
  return Guard(hSessionHandle, "SDF_CreateFile", [&](Call& c) {
    c.Require(pucFileName != nullptr);
    LogFileName(c, pucFileName, uiNameLen);
    c.LogNumber("uiFileSize", uiFileSize);
    c.Check(Quor_CreateFile(hSessionHandle, pucFileName, uiNameLen, uiFileSize));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ReadFile(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucFileName, SGD_UINT32 uiNameLen,
                             SGD_UINT32 uiOffset, SGD_UINT32* puiFileLength, SGD_UCHAR* pucBuffer) {
  return Guard(hSessionHandle, "SDF_ReadFile", [&](Call& c) {
    c.Require(pucFileName && puiFileLength && pucBuffer);
    LogFileName(c, pucFileName, uiNameLen);
    c.LogParams({{"uiOffset", uiOffset}, {"puiFileLength", *puiFileLength}});
    // *puiFileLength is both the requested length and the place where the length actually read is
    // written.
    c.Check(Quor_ReadFile(hSessionHandle, pucFileName, uiNameLen, uiOffset, *puiFileLength, pucBuffer, puiFileLength));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_WriteFile(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucFileName, SGD_UINT32 uiNameLen,
                              SGD_UINT32 uiOffset, SGD_UINT32 uiFileLength, SGD_UCHAR* pucBuffer) {
  return Guard(hSessionHandle, "SDF_WriteFile", [&](Call& c) {
    c.Require(pucFileName && pucBuffer);
    LogFileName(c, pucFileName, uiNameLen);
    c.LogParams({{"uiOffset", uiOffset}, {"uiFileLength", uiFileLength}, {"pucBuffer", pucBuffer, uiFileLength}});
    // uiFileLength bytes from pucBuffer are logged and then written at uiOffset in one command.
    c.Check(Quor_WriteFile(hSessionHandle, pucFileName, uiNameLen, uiOffset, pucBuffer, uiFileLength));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_DeleteFile(SGD_HANDLE hSessionHandle, SGD_UCHAR* pucFileName, SGD_UINT32 uiNameLen) {
  return Guard(hSessionHandle, "SDF_DeleteFile", [&](Call& c) {
    c.Require(pucFileName != nullptr);
    LogFileName(c, pucFileName, uiNameLen);
    c.Check(Quor_DeleteFile(hSessionHandle, pucFileName, uiNameLen));
    return c.Done();
  });
}

}  // extern "C"
