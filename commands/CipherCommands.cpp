// Symmetric cipher and MAC commands: block ciphers, MACs, HMAC over long data,
// CCM and GCM, and the batch functions that pad many small items and return
// them as hexadecimal text.
#include <quorsdf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "common/Hex.h"

namespace Quor::Commands {

// The low byte of algId selects the mode (0x01 ECB, 0x02 CBC, 0x04 CFB, 0x08 OFB), and the
// remaining bits select the algorithm number. Example: 0x00000202 gives CBC with algorithm 8, and
// 0x80000102 with a 16-byte key gives CBC with algorithm 1.
bool ChooseCipher(SGD_UINT32 algId, size_t keyLength, bool withVendorAlgorithm, CipherChoice& choice) {
  int32_t mode = -1;
  switch (algId & 0xFFu) {
    case 0x01:
      mode = kModeEcb;
      break;
    case 0x02:
      mode = kModeCbc;
      break;
    case 0x04:
      mode = kModeCfb;
      break;
    case 0x08:
      mode = kModeOfb;
      break;
    default:
      break;
  }
  // The family is algId with the mode byte cleared.
  const SGD_UINT32 family = algId & ~0xFFu;
  // Tested before the mode check. Its low byte would otherwise read as ECB under an unknown
  // family, and the call would return false.
  if (algId == 0x00000801) {
    choice = {kModeStream, 10};
    return true;
  }
  // Recognised only when withVendorAlgorithm is set. Choose and LogIvBound pass false.
  if (withVendorAlgorithm && (algId == 0x00008001 || algId == 0x00008002)) {
    choice = {algId == 0x00008001 ? kModeEcb : kModeCbc, 11};
    return true;
  }
  // An unknown mode byte fails even in a known family, e.g. 0x00000103.
  if (mode < 0) return false;
  switch (family) {
    case 0x00000100:
      choice = {mode, 6};
      return true;
    case 0x00000200:
      choice = {mode, 8};
      return true;
    case 0x00000400:
      choice = {mode, 7};
      return true;
    case 0x80000100:
      // The key length picks the algorithm: 8 bytes gives 0, 16 gives 1, and any other length (24,
      // or even 0) gives 2.
      choice = {mode, keyLength == 8 ? 0 : keyLength == 16 ? 1 : 2};
      return true;
    case 0x80000200:
      // 16 bytes gives 3, 24 gives 4, and any other length, such as 32, gives 5.
      choice = {mode, keyLength == 16 ? 3 : keyLength == 24 ? 4 : 5};
      return true;
    default:
      return false;
  }
}

namespace {

// Key type sent with a key's LMK cipher whenever the index is 0.
constexpr int32_t kLmkCipherKey = 2;
// Size of the HMAC state buffer in HmacOverPieces, and the cap passed to CopyOut for the state.
constexpr size_t kHmacStateCapacity = 512;
// Returned by the batch functions for an output buffer that is too small.
constexpr SGD_RV kBufferTooSmall = 0x02000002;

// A running state (HMAC, CCM context) the device hands back is never empty.
constexpr Length State(size_t field) { return AtLeast(field, 1); }

// The key field: a slot index, or index 0 with the key's LMK cipher.
void AddKey(Call& c, Request& req, int32_t keyIndex, const SGD_UCHAR* key, SGD_UINT32 keyLength) {
  // The index is always written. The key check and the key fields follow only for index 0.
  req.Int(keyIndex);
  if (keyIndex != 0) return;
  c.Require(key && keyLength != 0);
  req.Int(kLmkCipherKey).Bytes(key, keyLength);
}

}  // namespace

QUOR_INTERNAL(CalculateMAC) {
  return Guard(hSessionHandle, "Quor_CalculateMAC", [&](Call& c) {
    // The IV pointer is required even though only IvLength(iAlgorithm) bytes of it are read, and
    // it is sent Raw after the data.
    c.Require(pucIV && pucData && uiDataLen != 0 && Paired(mac));
    Request req(0x04, 0x03);
    req.Int(iMacType);
    AddKey(c, req, iKeyIndex, pucKey, uiKeyLen);
    req.Int(iAlgorithm).Bytes(pucData, uiDataLen).Raw(pucIV, IvLength(iAlgorithm));
    // The MAC is the last cipher block.
    const Answer a = c.Exchange(req, OneResult(), {Exactly(3, IvLength(iAlgorithm))});
    c.CopyOut(a.Field(3), mac);
    return c.Done();
  });
}

namespace {

// One HMAC step: the device takes the state of the previous step and returns
// the new state and the HMAC of everything so far.
SGD_RV HmacStep(SGD_HANDLE h, int32_t hmacAlgorithm, int32_t keyIndex, int32_t keyType, const SGD_UCHAR* key,
                SGD_UINT32 keyLength, const SGD_UCHAR* data, SGD_UINT32 dataLength, SGD_UCHAR* state,
                SGD_UINT32* stateLength, SGD_UCHAR* out, SGD_UINT32* outLength) noexcept {
  return Guard(h, "CalculateHmac", [&](Call& c) {
    c.LogNumber("hmacAlg", static_cast<uint32_t>(hmacAlgorithm));
    c.LogNumber("index", static_cast<uint32_t>(keyIndex));
    c.LogNumber("keyType", static_cast<uint32_t>(keyType));
    // The data is logged before the checks. A null pointer logs as empty rather than being read.
    c.LogHex("data", data, data ? dataLength : 0);
    c.Require((keyIndex != 0 || key) && data && dataLength != 0 && out && outLength);
    Request req(0x08, 0x81);
    req.Short(hmacAlgorithm).Int(keyIndex);
    if (keyIndex == 0) req.Int(keyType).Bytes(key, keyLength);
    // On the first step the state is empty (stateLength 0). Each later step sends the state the
    // previous answer wrote into the same buffer.
    req.Bytes(state, *stateLength).Bytes(data, dataLength);
    static const FieldTemplate t = FieldTemplate::compile("{0,2:B}{1,2:A}{2,4:B}{3,$(2):B}{4,4:B}{5,$(4):B}");
    // Both the new state and the HMAC must be non-empty.
    const Answer a = c.Exchange(req, t, {AtLeast(3, 1), AtLeast(5, 1)});
    // The state is capped at kHmacStateCapacity and the HMAC at kMaxDigest. The state buffer and
    // its length are updated for the next step.
    c.CopyOut({{a.Field(3), {state, stateLength, kHmacStateCapacity}}, {a.Field(5), {out, outLength, kMaxDigest}}});
    return c.Done();
  });
}

// Tag lengths 0 to 16 share templates built once. In each template, field 4 has the fixed length
// n, so the answer must end in a tag of exactly the length asked for.
const FieldTemplate& CcmTagAnswer(SGD_UINT32 tagLength) {
  // Tags are at most 16 bytes; other lengths are compiled per call.
  static const std::vector<FieldTemplate> common = [] {
    std::vector<FieldTemplate> v;
    for (int n = 0; n <= 16; ++n)
      v.push_back(FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}{4," + std::to_string(n) + ":B}"));
    return v;
  }();
  if (tagLength <= 16) return common[tagLength];
  // Longer tags recompile a per-thread template on every call. The returned reference stays valid
  // until the same thread's next call with a tag over 16 bytes.
  thread_local FieldTemplate other = common[0];
  other = FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}{4," + std::to_string(tagLength) + ":B}");
  return other;
}

// 7 to 13 bytes inclusive: 12 passes, and 6 or 14 is refused.
bool NonceLengthOk(SGD_UINT32 n) { return n >= 7 && n <= 13; }

}  // namespace

// An HMAC is a digest: no answer longer than the longest digest is copied.
QUOR_SHARED_BODY(HmacOverPieces, CalculateHmac, int32_t keyType) {
  return Guard(hSessionHandle, name, [&](Call& c) {
    // Local state that carries the HMAC state from one piece to the next. It starts empty for each
    // call.
    SGD_UCHAR state[kHmacStateCapacity] = {};
    SGD_UINT32 stateLength = 0;
    // Empty data returns SDR_OK without a request and without writing out.
    if (uiDataLen == 0) return SGD_RV{SDR_OK};
    c.Require(pucData != nullptr);
    // Each piece is at most kCipherPiece bytes. out is overwritten by every step, so after the
    // last step it holds the HMAC of all the data. Example: 2.5 × kCipherPiece bytes take three
    // steps.
    for (SGD_UINT32 done = 0; done < uiDataLen;) {
      const SGD_UINT32 piece = std::min(uiDataLen - done, kCipherPiece);
      c.Check(HmacStep(hSessionHandle, iHmacAlgorithm, iKeyIndex, keyType, pucKey, uiKeyLen, pucData + done, piece,
                       state, &stateLength, out.data, out.length));
      done += piece;
    }
    return SGD_RV{SDR_OK};
  });
}

}  // namespace Quor::Commands

using namespace Quor::Commands;

extern "C" {

QUOR_API SGD_RV Quor_SymmKeyOperation(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt, SGD_INT32 iMode,
                                      const SGD_UCHAR* pucIV, SGD_INT32 iKeyIndex, const SGD_UCHAR* pucKey,
                                      SGD_UINT32 uiKeyLen, SGD_INT32 iAlgorithm, const SGD_UCHAR* pucData,
                                      SGD_UINT32 uiDataLen, SGD_UCHAR* pucOut, SGD_UCHAR* pucIVOut) {
  return Guard(hSessionHandle, "Quor_SymmKeyOperation", [&](Call& c) {
    // The IV is required, sent and read back only for modes that ModeCarriesIv accepts.
    const bool withIv = ModeCarriesIv(iMode);
    c.Require((!withIv || pucIV) && pucData && uiDataLen != 0 && pucOut);
    // iDecrypt chooses the request code: non-zero decrypts, zero encrypts.
    Request req(0x04, iDecrypt != 0 ? 0x02 : 0x01);
    req.Int(iMode);
    AddKey(c, req, iKeyIndex, pucKey, uiKeyLen);
    req.Int(iAlgorithm).Bytes(pucData, uiDataLen);
    const size_t ivLength = IvLength(iAlgorithm);
    if (withIv) req.Raw(pucIV, ivLength);
    // As long as the data (and the chaining value as long as the IV), checked
    // before anything is written.
    const Answer a = withIv ? c.Exchange(req, Results(2), {Exactly(3, uiDataLen), Exactly(5, ivLength)})
                            : c.Exchange(req, Results(2), {Exactly(3, uiDataLen)});
    const std::string_view data = a.Field(3);
    const std::string_view chain = a.Field(5);
    // The writes happen only after the exchange, and the request already holds the IV. This is why
    // pucIV and pucIVOut may be the same buffer, as RunInPieces passes them.
    const bool writeIv = pucIVOut && withIv;
    std::memcpy(pucOut, data.data(), uiDataLen);
    if (writeIv) std::memcpy(pucIVOut, chain.data(), ivLength);
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_SymmKeyCCMOperation(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt, SGD_INT32 iKeyIndex,
                                         const SGD_UCHAR* pucKey, SGD_UINT32 uiKeyLen, SGD_INT32 iValueA,
                                         const SGD_UCHAR* pucData1, SGD_UINT32 uiData1Len, const SGD_UCHAR* pucNonce,
                                         SGD_UINT32 uiNonceLen, const SGD_UCHAR* pucData2, SGD_UINT32 uiData2Len,
                                         SGD_UCHAR* pucTag, SGD_UINT32 uiTagLen, SGD_UCHAR* pucOut,
                                         SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_SymmKeyCCMOperation", [&](Call& c) {
    // The nonce must be 7 to 13 bytes. An output buffer without a length pointer is refused.
    c.Require(NonceLengthOk(uiNonceLen) && !(pucOut && !puiOutLen));
    const bool decrypt = iDecrypt != 0;
    Request req(0x08, decrypt ? 0x72 : 0x71);
    // The fixed first field of both CCM requests.
    req.Int(7);
    AddKey(c, req, iKeyIndex, pucKey, uiKeyLen);
    req.Int(iValueA).Bytes(pucData1, uiData1Len).Bytes(pucNonce, uiNonceLen).Bytes(pucData2, uiData2Len);
    // Decryption sends the tag and reads back only the plain text. Encryption sends the wanted tag
    // length instead and reads the tag back.
    if (decrypt) {
      req.Bytes(pucTag, uiTagLen);
      const Answer a = c.Exchange(req, OneResult());
      c.CopyOut(a.Field(3), {pucOut, puiOutLen});
      return c.Done();
    }
    req.Int(uiTagLen);
    // The answer's last field is the tag, of the length asked for.
    const Answer a = c.Exchange(req, CcmTagAnswer(uiTagLen));
    c.CopyOut(a.Field(3), {pucOut, puiOutLen});
    // Copies exactly uiTagLen bytes from field 4, whose length the template fixed to uiTagLen.
    if (pucTag && uiTagLen != 0) std::memcpy(pucTag, a.Field(4).data(), uiTagLen);
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_SymmKeyCCMOperationInit(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt, SGD_INT32 iKeyIndex,
                                             const SGD_UCHAR* pucKey, SGD_UINT32 uiKeyLen, SGD_INT32 iValueA,
                                             const SGD_UCHAR* pucNonce, SGD_UINT32 uiNonceLen, const SGD_UCHAR* pucData,
                                             SGD_UINT32 uiDataLen, SGD_INT32 iValueB, SGD_INT32 iValueC,
                                             SGD_UCHAR* pucContext, SGD_UINT32* puiContextLen) {
  return Guard(hSessionHandle, "Quor_SymmKeyCCMOperationInit", [&](Call& c) {
    c.Require(NonceLengthOk(uiNonceLen) && !(pucContext && !puiContextLen));
    Request req(0x08, 0x73);
    // iDecrypt + 1 is sent, so 0 becomes 1 and 1 becomes 2. The same mapping is used by Update and
    // Final.
    req.Int(7).Int(iDecrypt + 1);
    AddKey(c, req, iKeyIndex, pucKey, uiKeyLen);
    req.Int(iValueA).Bytes(pucNonce, uiNonceLen).Bytes(pucData, uiDataLen).Int(iValueB).Int(iValueC);
    // The context the device returns must be non-empty. It is the input of the Update and Final
    // calls.
    const Answer a = c.Exchange(req, OneResult(), {State(3)});
    c.CopyOut(a.Field(3), {pucContext, puiContextLen});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_SymmKeyCCMOperationUpdate(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt,
                                               const SGD_UCHAR* pucContext, SGD_UINT32 uiContextLen,
                                               const SGD_UCHAR* pucData, SGD_UINT32 uiDataLen, SGD_UCHAR* pucContextOut,
                                               SGD_UINT32* puiContextOutLen, SGD_UCHAR* pucOut, SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_SymmKeyCCMOperationUpdate", [&](Call& c) {
    c.Require(!(pucContextOut && !puiContextOutLen) && !(pucOut && !puiOutLen));
    // The request holds its own copy of the context, so the output may share its buffer.
    Request req(0x08, 0x74);
    req.Bytes(pucContext, uiContextLen).Int(iDecrypt + 1).Bytes(pucData, uiDataLen);
    // The new context in field 5 must be non-empty. The output in field 3 may be empty.
    const Answer a = c.Exchange(req, Results(2), {State(5)});
    c.CopyOut({{a.Field(3), {pucOut, puiOutLen}}, {a.Field(5), {pucContextOut, puiContextOutLen}}});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_SymmKeyCCMOperationFinal(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt,
                                              const SGD_UCHAR* pucContext, SGD_UINT32 uiContextLen, SGD_UCHAR* pucTag,
                                              SGD_UINT32* puiTagLen) {
  return Guard(hSessionHandle, "Quor_SymmKeyCCMOperationFinal", [&](Call& c) {
    const bool decrypt = iDecrypt != 0;
    // Decrypting reads the tag through the length pointer.
    c.Require(decrypt ? puiTagLen != nullptr : !(pucTag && !puiTagLen));
    Request req(0x08, 0x75);
    req.Bytes(pucContext, uiContextLen).Int(iDecrypt + 1);
    if (decrypt) {
      // The tag length is read through puiTagLen. The answer carries nothing to copy.
      req.Bytes(pucTag, *puiTagLen);
      c.Exchange(req, NoResult());
      return c.Done();
    }
    // Encryption returns the tag, which must be at least one byte.
    const Answer a = c.Exchange(req, OneResult(), {AtLeast(3, 1)});
    c.CopyOut(a.Field(3), {pucTag, puiTagLen});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_SymmKeyGCMOperation(SGD_HANDLE hSessionHandle, SGD_INT32 iDecrypt, SGD_INT32 iKeyIndex,
                                         const SGD_UCHAR* pucKey, SGD_UINT32 uiKeyLen, SGD_INT32 iValueA,
                                         const SGD_UCHAR* pucData1, SGD_UINT32 uiData1Len, const SGD_UCHAR* pucData2,
                                         SGD_UINT32 uiData2Len, const SGD_UCHAR* pucData3, SGD_UINT32 uiData3Len,
                                         SGD_UCHAR* pucTag, SGD_UINT32* puiTagLen, SGD_UCHAR* pucOut,
                                         SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_SymmKeyGCMOperation", [&](Call& c) {
    const bool decrypt = iDecrypt != 0;
    // A tag length pointer is required when decrypting, since the tag's length is read through it,
    // or whenever a tag buffer is given.
    c.Require(!((decrypt || pucTag) && !puiTagLen) && !(pucOut && !puiOutLen));
    Request req(0x08, decrypt ? 0x22 : 0x21);
    // The fixed first field of both GCM requests.
    req.Int(6);
    AddKey(c, req, iKeyIndex, pucKey, uiKeyLen);
    req.Int(iValueA).Bytes(pucData1, uiData1Len).Bytes(pucData2, uiData2Len).Bytes(pucData3, uiData3Len);
    if (decrypt) {
      req.Bytes(pucTag, *puiTagLen);
      const Answer a = c.Exchange(req, OneResult());
      c.CopyOut(a.Field(3), {pucOut, puiOutLen});
      return c.Done();
    }
    // The encryption tag in field 5 must be non-empty. The output in field 3 may be empty.
    const Answer a = c.Exchange(req, Results(2), {AtLeast(5, 1)});
    c.CopyOut({{a.Field(3), {pucOut, puiOutLen}}, {a.Field(5), {pucTag, puiTagLen}}});
    return c.Done();
  });
}

}  // extern "C"

namespace Quor::Commands {
namespace {

// Pads and joins items: n bytes of value n, 1 to 16 of them.
void AppendPadded(Call& c, Quor::Bytes& buffer, const DataRecord& item) {
  // A null item is allowed only with length 0.
  c.Require(item.data || item.length == 0);
  if (item.length) buffer.append(reinterpret_cast<const char*>(item.data), item.length);
  // At least one and at most 16 pad bytes: 5 bytes get 11 bytes of 0x0B, 16 bytes get 16 of 0x10,
  // and 0 bytes get 16 of 0x10. The result is always a multiple of 16.
  const size_t n = 16 - item.length % 16;
  buffer.append(n, static_cast<char>(n));
}

// The same length AppendPadded produces: 5 gives 16, and 16 gives 32.
size_t PaddedLength(SGD_UINT32 length) { return length + (16 - length % 16); }

// Encrypts or decrypts the buffer in place, the IV (when there is one)
// carrying the chaining value from piece to piece.
void RunInPieces(Call& c, SGD_HANDLE h, bool decrypt, const CipherChoice& choice, SGD_UCHAR* iv, int32_t keyIndex,
                 const SGD_UCHAR* key, SGD_UINT32 keyLength, Quor::Bytes& buffer) {
  // Block ciphers work on whole blocks, so the buffer must be non-empty and a multiple of 16.
  c.Require(!buffer.empty() && buffer.size() % 16 == 0);
  auto* p = reinterpret_cast<SGD_UCHAR*>(buffer.data());
  for (size_t done = 0; done < buffer.size();) {
    const auto piece = static_cast<SGD_UINT32>(std::min<size_t>(buffer.size() - done, kCipherPiece));
    // The input and output pointers are the same, so each piece is replaced in place. iv serves as
    // both the IV in and the IV out, so the chaining value of one piece feeds the next.
    c.Check(Quor_SymmKeyOperation(h, decrypt ? 1 : 0, choice.mode, iv, keyIndex, key, keyLength, choice.algorithm,
                                  p + done, piece, p + done, iv));
    done += piece;
  }
}

// Writes one result into an output record: the length in any case, the
// bytes when the capacity allows (plus a zero byte when asked).
void WriteRecord(DataRecord& out, std::string_view value, bool zeroTerminated) {
  // The capacity is read before the length is overwritten. A null data pointer therefore still
  // reports the needed length.
  const SGD_UINT32 capacity = out.length;
  out.length = static_cast<SGD_UINT32>(value.size());
  if (!out.data) return;
  // Example: a 32-character value with zeroTerminated needs 33 bytes. With a capacity of 32 this
  // throws kBufferTooSmall, while out.length already reads 32.
  if (capacity < value.size() + (zeroTerminated ? 1 : 0)) throw Failure{kBufferTooSmall};
  if (!value.empty()) std::memcpy(out.data, value.data(), value.size());
  if (zeroTerminated) out.data[value.size()] = 0;
}

// The plain length of a decrypted item: its length less the pad byte's value.
std::string_view Unpadded(std::string_view item) {
  // The last byte gives the pad count. A 16-byte item ending in 0x0B leaves 5 bytes, and a count
  // larger than the item fails with SDR_INARGERR.
  const auto n = static_cast<unsigned char>(item.back());
  if (n > item.size()) FailWith(SDR_INARGERR);
  return item.substr(0, item.size() - n);
}

void LogBatchStart(Call& c, SGD_UINT32 algId, const SGD_UCHAR* iv, size_t ivBound, int32_t keyIndex) {
  c.LogNumber("uiAlgID", algId);
  // The IV is logged only when its first byte is non-zero, and only up to its first zero byte
  // within ivBound.
  if (iv && iv[0] != 0) c.LogHex("pucIV", iv, strnlen(reinterpret_cast<const char*>(iv), ivBound));
  if (keyIndex != 0) c.LogNumber("index", static_cast<uint32_t>(keyIndex));
}

CipherChoice Choose(SGD_UINT32 algId, SGD_UINT32 keyLength) {
  CipherChoice choice{};
  // Vendor identifiers are not accepted here. Any unknown identifier fails with SDR_ALGNOTSUPPORT.
  if (!ChooseCipher(algId, keyLength, false, choice)) FailWith(SDR_ALGNOTSUPPORT);
  return choice;
}

// The IV buffer's length is not given: log no more of it than the
// identifier's IV could hold.
size_t LogIvBound(SGD_UINT32 algId, SGD_UINT32 keyLength) {
  CipherChoice choice{};
  // 8 is used when the identifier is not recognised.
  return ChooseCipher(algId, keyLength, false, choice) ? IvLength(choice.algorithm) : 8;
}

}  // namespace

// Each record has three slots. All records' slot 0 go first, then slot 1, then slot 2, joined into
// one buffer that is ciphered in a single pass. The write loop below must walk them in the same
// order for the offsets to line up.
QUOR_SHARED_BODY(Batch, BatchEncrypt, bool decrypt) {
  return Guard(hSessionHandle, name, [&](Call& c) {
    // Logged before Choose, so an unsupported algorithm is still logged.
    LogBatchStart(c, uiAlgID, pucIV, LogIvBound(uiAlgID, uiKeyLen), iKeyIndex);
    c.Require(uiCount == 0 || (pInput && pOutput));
    Quor::Bytes buffer;
    for (int s = 0; s < 3; ++s) {
      for (SGD_UINT32 r = 0; r < uiCount; ++r) {
        const DataRecord& item = pInput[r].slot[s];
        if (!decrypt) {
          AppendPadded(c, buffer, item);
          continue;
        }
        // Every slot's text must decode to whole bytes, or its items would
        // not line up with the decrypted buffer.
        c.Require((item.data || item.length == 0) && item.length % 2 == 0);
        // Each slot contributes half its text length in bytes, e.g. 32 hex characters give 16
        // bytes.
        buffer += Quor::HexDecodeLenient(Quor::AsView(item.data, item.length));
      }
    }
    // The algorithm is checked only after all input has been gathered.
    const CipherChoice choice = Choose(uiAlgID, uiKeyLen);
    // The IV is needed only for IV modes. RunInPieces updates pucIV in place, so the caller's IV
    // ends as the last chaining value.
    c.Require(!ModeCarriesIv(choice.mode) || pucIV);
    RunInPieces(c, hSessionHandle, decrypt, choice, pucIV, iKeyIndex, pucKey, uiKeyLen, buffer);

    size_t offset = 0;
    std::string text;
    for (int s = 0; s < 3; ++s) {
      for (SGD_UINT32 r = 0; r < uiCount; ++r) {
        const DataRecord& in = pInput[r].slot[s];
        DataRecord& out = pOutput[r].slot[s];
        if (!decrypt) {
          const size_t n = PaddedLength(in.length);
          // n padded bytes become 2n hex characters: a 5-byte item gives 16 bytes and 32
          // characters.
          text = Quor::HexEncode(buffer.data() + offset, n);
          offset += n;
          // Written without a terminating zero, unlike MultiData.
          WriteRecord(out, text, false);
          continue;
        }
        // An empty input slot added nothing to the buffer. Its output record is left untouched.
        if (in.length == 0) continue;
        const size_t n = in.length / 2;
        // The offset advances by the decoded length, matching what the slot put into the buffer.
        const std::string_view item(buffer.data() + offset, n);
        offset += n;
        WriteRecord(out, Unpadded(item), false);
      }
    }
    return c.Done();
  });
}

QUOR_SHARED_BODY(MultiData, MultiDataEncrypt, bool decrypt) {
  return Guard(hSessionHandle, name, [&](Call& c) {
    c.LogNumber("uiAlgID", uiAlgID);
    if (iKeyIndex != 0) c.LogNumber("index", static_cast<uint32_t>(iKeyIndex));
    // Unlike Batch, a key pointer is required for index 0 before the buffer is built.
    c.Require((iKeyIndex != 0 || pucKey) && (uiCount == 0 || (pInput && pOutput)));
    Quor::Bytes buffer;
    for (SGD_UINT32 r = 0; r < uiCount; ++r) {
      if (!decrypt) {
        AppendPadded(c, buffer, pInput[r]);
        continue;
      }
      c.Require((pInput[r].data || pInput[r].length == 0) && pInput[r].length % 2 == 0);
      buffer += Quor::HexDecodeLenient(Quor::AsView(pInput[r].data, pInput[r].length));
    }
    const CipherChoice choice = Choose(uiAlgID, uiKeyLen);
    // No IV is passed, so only modes without an IV pass Quor_SymmKeyOperation's check.
    RunInPieces(c, hSessionHandle, decrypt, choice, nullptr, iKeyIndex, pucKey, uiKeyLen, buffer);

    size_t offset = 0;
    for (SGD_UINT32 r = 0; r < uiCount; ++r) {
      if (!decrypt) {
        const size_t n = PaddedLength(pInput[r].length);
        // Zero-terminated, so the capacity must be 2n + 1: a 5-byte input gives 32 characters and
        // needs 33 bytes.
        WriteRecord(pOutput[r], Quor::HexEncode(buffer.data() + offset, n), true);
        offset += n;
        continue;
      }
      const size_t n = pInput[r].length / 2;
      // An empty input gives an output length of 0. Unlike Batch, the record's length is set to 0.
      if (n == 0) {
        pOutput[r].length = 0;
        continue;
      }
      WriteRecord(pOutput[r], Unpadded(std::string_view(buffer.data() + offset, n)), false);
      offset += n;
    }
    return c.Done();
  });
}

}  // namespace Quor::Commands
