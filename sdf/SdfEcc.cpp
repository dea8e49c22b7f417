// SM2: public-key export, key-pair generation (plain or into device slots),
// signing and verifying a hash, encryption and decryption with internal or
// external keys, and the digital-envelope exchange.
#include <quorsdf.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "sdf/AsymStructs.h"

using namespace Quor::Commands;
using namespace Quor::Sdf;

namespace {

// Maps the SDF SM2 entry points onto device commands, converting between the fixed-size GM/T
// structures and the byte strings those commands take. The structures hold coordinates, scalars
// and signature halves right-aligned in wide arrays. Going out, PublicTail and Tail pick the last
// bits/8 bytes. Coming back, PutRightAligned, ToSignature and ToEccCipher fill the structures. A
// key is named either by a device index or by explicit bytes. Verify and Encrypt serve both forms:
// index 0 with a Point, or an index with no Point.
constexpr int32_t kKeyTypeEcc = 2;
constexpr int32_t kAlgorithmSm4 = 7;
// Room for the device's r || s answer; ToSignature then accepts only exactly kSm2SignatureLength
// bytes of it.
constexpr size_t kSignatureCapacity = 128;
constexpr size_t kEnvelopeCapacity = 2048;
// r and s are each one coordinate long, so with 32-byte coordinates a signature is 64 bytes.
constexpr size_t kSm2SignatureLength = 2 * kSm2CoordLength;

// Any identifier that IsSm2Algorithm rejects ends the call with SDR_ALGNOTSUPPORT.
void RequireSm2(SGD_UINT32 algId) {
  if (!IsSm2Algorithm(algId)) FailWith(SDR_ALGNOTSUPPORT);
}

// r || s, each half of the answer (32 bytes), into the caller's signature.
void ToSignature(std::string_view rs, ECCSignature* out) {
  // Any other answer length counts as a communication failure; with 64 bytes, half is 32.
  if (rs.size() != kSm2SignatureLength) FailWith(SDR_COMMFAIL);
  const size_t half = rs.size() / 2;
  // The signature is built in a local and copied out whole, so *out is written only once both
  // halves are in place.
  ECCSignature sig{};
  PutRightAligned(sig.r, sizeof sig.r, rs.substr(0, half));
  PutRightAligned(sig.s, sizeof sig.s, rs.substr(half));
  *out = sig;
}

// The last n bytes of r and of s.
std::string FromSignature(const ECCSignature& sig, size_t n) {
  // n is chosen by the caller: the public key's bits/8 for external checks, or kSm2CoordLength for
  // internal ones; n 32 produces 64 bytes.
  std::string s(View(Tail(sig.r, sizeof sig.r, n), n));
  s.append(View(Tail(sig.s, sizeof sig.s, n), n));
  return s;
}

// Borrowed pointers to two coordinates of n bytes each; it owns nothing, so the key structure must
// outlive it.
struct Point {
  const SGD_UCHAR* x;
  const SGD_UCHAR* y;
  SGD_UINT32 n;
};

Point PublicTail(const ECCrefPublicKey& k) {
  // bits 256 gives n 32, and each pointer lands 32 bytes before the end of its coordinate array.
  const SGD_UINT32 n = k.bits / 8;
  return {Tail(k.x, sizeof k.x, n), Tail(k.y, sizeof k.y, n), n};
}

// usage picks which key of the slot is exported; the two exporters below pass 0 and 1.
SGD_RV ExportPublicKey(SGD_HANDLE h, const char* name, int32_t usage, SGD_UINT32 index, ECCrefPublicKey* out) {
  return Guard(h, name, [&](Call& c) {
    c.LogNumber("uiKeyIndex", index);
    c.Require(index != 0 && out);
    // The answer buffers are wider than an SM2 coordinate; ToSm2PublicKey fits the returned
    // lengths into the structure.
    SGD_UCHAR x[128], y[128];
    SGD_UINT32 xLen = 0, yLen = 0;
    c.Check(GetInternalECCPublicKey(h, static_cast<int32_t>(index), usage, nullptr, {x, &xLen, sizeof x},
                                    {y, &yLen, sizeof y}));
    ToSm2PublicKey(View(x, xLen), View(y, yLen), out);
    return c.Done();
  });
}

// Sends a verification; a failed check is an ordinary outcome, returned
// without the error line.
void Verify(Call& c, int32_t keyIndex, const Point* key, const SGD_UCHAR* data, SGD_UINT32 length,
            const std::string& signature) {
  // Index and point are used one at a time: with key null, the device is sent keyIndex with null,
  // zero-length coordinates; with a point, keyIndex is 0.
  const SGD_RV rv = Quor_ECCVerifyHash(&c.Session(), kCurveSm2, keyIndex, key ? key->x : nullptr, key ? key->n : 0,
                                       key ? key->y : nullptr, key ? key->n : 0, data, length,
                                       reinterpret_cast<const SGD_UCHAR*>(signature.data()),
                                       static_cast<SGD_UINT32>(signature.size()));
  // FailWith leaves at once with SDR_VERIFYERR, so a mismatch never reaches Check; any other code
  // goes through Check.
  if (rv == SDR_VERIFYERR) FailWith(rv);
  c.Check(rv);
}

// Encrypts with a stored key (index not 0) or the given point; the cipher
// text's C is as long as the data, so no more room is asked of the caller.
void Encrypt(Call& c, int32_t keyIndex, const Point* key, const SGD_UCHAR* data, SGD_UINT32 length, ECCCipher* out) {
  // The data length plus 256 bytes of room, capped at kAnswerCapacity; 100 bytes of data give a
  // 356-byte buffer.
  std::vector<SGD_UCHAR> buf(std::min<size_t>(size_t{length} + 256, kAnswerCapacity));
  SGD_UINT32 outLen = 0;
  c.Check(ECCEncrypt(&c.Session(), kCurveSm2, keyIndex, key ? key->x : nullptr, key ? key->n : 0,
                     key ? key->y : nullptr, key ? key->n : 0, data, length, {buf.data(), &outLen, buf.size()}));
  // The answer is parsed with the caller's point size for an external key and with kSm2CoordLength
  // otherwise; length is given as C's expected size.
  ToEccCipher(View(buf.data(), outLen), key && keyIndex == 0 ? key->n : kSm2CoordLength, length, out);
}

}  // namespace

extern "C" {

QUOR_API SGD_RV SDF_ExportSignPublicKey_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                            ECCrefPublicKey* pucPublicKey) {
  return ExportPublicKey(hSessionHandle, "SDF_ExportSignPublicKey_ECC", 0, uiKeyIndex, pucPublicKey);
}

QUOR_API SGD_RV SDF_ExportEncPublicKey_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                           ECCrefPublicKey* pucPublicKey) {
  return ExportPublicKey(hSessionHandle, "SDF_ExportEncPublicKey_ECC", 1, uiKeyIndex, pucPublicKey);
}

QUOR_API SGD_RV SDF_GenerateKeyPair_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, SGD_UINT32 uiKeyBits,
                                        ECCrefPublicKey* pucPublicKey, ECCrefPrivateKey* pucPrivateKey) {
  return Guard(hSessionHandle, "SDF_GenerateKeyPair_ECC", [&](Call& c) {
    c.LogParams({{"uiAlgID", uiAlgID}, {"uiKeyBits", uiKeyBits}});
    RequireSm2(uiAlgID);
    c.Require(uiKeyBits == kSm2Bits && pucPublicKey && pucPrivateKey);
    // The bits fields name slots to store into, unless the device is set to
    // treat the structures as outputs only.
    const bool outputsOnly = c.Session().device().options().standardOutputs;
    // The slot numbers are read from the caller's bits fields before those structures are
    // overwritten below.
    const auto publicSlot = outputsOnly ? 0 : static_cast<int32_t>(pucPublicKey->bits);
    const auto privateSlot = outputsOnly ? 0 : static_cast<int32_t>(pucPrivateKey->bits);
    SGD_UCHAR x[64], y[64];
    SGD_UINT32 xLen = 0, yLen = 0;
    ECCrefPublicKey pub{};
    // pub is filled in a local and copied out only at the end, so on failure the caller's
    // structures keep their slot numbers.
    pub.bits = uiKeyBits;
    // Coordinates and the scalar have bits/8 bytes each.
    const Out xOut = Exact(x, &xLen, kSm2CoordLength), yOut = Exact(y, &yLen, kSm2CoordLength);

    // When neither bits field holds a positive slot, the device returns the pair in plain and both
    // structures are written, so zero or negative means outputs only.
    if (publicSlot <= 0 && privateSlot <= 0) {
      SGD_UCHAR k[64];
      // k and priv are each handed to ScopedWipe as soon as they exist, before any call that can
      // fail.
      const Quor::ScopedWipe wipeK(k);
      SGD_UINT32 kLen = 0;
      c.Check(GeneratePlainECCKeyPair(hSessionHandle, kCurveSm2, xOut, yOut, Exact(k, &kLen, kSm2CoordLength)));
      ECCrefPrivateKey priv{};
      const Quor::ScopedWipe wipePriv(priv);
      priv.bits = uiKeyBits;
      PutRightAligned(pub.x, sizeof pub.x, View(x, xLen));
      PutRightAligned(pub.y, sizeof pub.y, View(y, yLen));
      PutRightAligned(priv.K, sizeof priv.K, View(k, kLen));
      *pucPublicKey = pub;
      *pucPrivateKey = priv;
      return c.Done();
    }

    SGD_UCHAR cipher[128];
    SGD_UINT32 cipherLen = 0;
    // Otherwise the device returns the coordinates and the private key in cipher form only, and
    // that cipher must not be empty.
    c.Check(GenerateAsymmKeyWithLMK(hSessionHandle, kKeyTypeEcc, 0, 3, kCurveSm2, xOut, yOut,
                                    NonEmpty(cipher, &cipherLen, sizeof cipher)));
    PutRightAligned(pub.x, sizeof pub.x, View(x, xLen));
    PutRightAligned(pub.y, sizeof pub.y, View(y, yLen));
    // The same generated pair is imported into each named slot, publicSlot with usage 1 and
    // privateSlot with usage 0; a slot below 1 is skipped, so one of the two may be 0.
    for (const auto& [slot, usage] : {std::pair{publicSlot, 1}, std::pair{privateSlot, 0}}) {
      if (slot < 1) continue;
      c.Check(Quor_ImportKeyCipherByLMK(hSessionHandle, slot, kKeyTypeEcc, kCurveSm2, kAlgorithmSm4, usage, x, xLen, y,
                                        yLen, cipher, cipherLen, nullptr, 0));
    }
    *pucPublicKey = pub;
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ExternalSign_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, ECCrefPrivateKey* pucPrivateKey,
                                     SGD_UCHAR* pucData, SGD_UINT32 uiDataLength, ECCSignature* pucSignature) {
  return Guard(hSessionHandle, "SDF_ExternalSign_ECC", [&](Call& c) {
    c.Require(pucData && pucSignature && pucPrivateKey);
    c.LogParams({{"uiAlgID", uiAlgID}, {"pucData", pucData, uiDataLength}, {"uiDataLength", uiDataLength}});
    RequireSm2(uiAlgID);
    // The scalar length follows the caller's bits field: 256 sends the last 32 bytes of K.
    const SGD_UINT32 n = pucPrivateKey->bits / 8;
    const SGD_UCHAR* k = Tail(pucPrivateKey->K, sizeof pucPrivateKey->K, n);
    SGD_UCHAR rs[kSignatureCapacity];
    SGD_UINT32 rsLen = 0;
    c.Check(ExternalECCSignHash(hSessionHandle, kCurveSm2, k, n, pucData, uiDataLength, {rs, &rsLen, sizeof rs}));
    ToSignature(View(rs, rsLen), pucSignature);
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ExternalVerify_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, ECCrefPublicKey* pucPublicKey,
                                       SGD_UCHAR* pucDataInput, SGD_UINT32 uiInputLength, ECCSignature* pucSignature) {
  return Guard(hSessionHandle, "SDF_ExternalVerify_ECC", [&](Call& c) {
    c.LogParams({{"uiAlgID", uiAlgID},
                 {"pucPublicKey", pucPublicKey},
                 {"pucData", pucDataInput, uiInputLength},
                 {"uiDataLength", uiInputLength}});
    RequireSm2(uiAlgID);
    c.Require(pucPublicKey && pucDataInput && pucSignature);
    const Point key = PublicTail(*pucPublicKey);
    // r and s are cut to the public key's size, so a 256-bit key sends the last 32 bytes of each.
    Verify(c, 0, &key, pucDataInput, uiInputLength, FromSignature(*pucSignature, key.n));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_InternalSign_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiISKIndex, SGD_UCHAR* pucData,
                                     SGD_UINT32 uiDataLength, ECCSignature* pucSignature) {
  return Guard(hSessionHandle, "SDF_InternalSign_ECC", [&](Call& c) {
    c.LogParams({{"uiISKIndex", uiISKIndex}, {"pucData", pucData, uiDataLength}, {"uiDataLength", uiDataLength}});
    c.Require(uiISKIndex != 0 && pucData && pucSignature);
    SGD_UCHAR rs[kSignatureCapacity];
    SGD_UINT32 rsLen = 0;
    c.Check(InternalECCSignHash(hSessionHandle, kCurveSm2, static_cast<int32_t>(uiISKIndex), pucData, uiDataLength,
                                {rs, &rsLen, sizeof rs}));
    ToSignature(View(rs, rsLen), pucSignature);
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_InternalVerify_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiIPKIndex, SGD_UCHAR* pucData,
                                       SGD_UINT32 uiDataLength, ECCSignature* pucSignature) {
  return Guard(hSessionHandle, "SDF_InternalVerify_ECC", [&](Call& c) {
    c.LogParams({{"uiIPKIndex", uiIPKIndex}, {"pucData", pucData, uiDataLength}, {"uiDataLength", uiDataLength}});
    c.Require(uiIPKIndex != 0 && pucData && pucSignature);
    // An index has no bits field to read, so r and s are cut to kSm2CoordLength.
    Verify(c, static_cast<int32_t>(uiIPKIndex), nullptr, pucData, uiDataLength,
           FromSignature(*pucSignature, kSm2CoordLength));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ExternalEncrypt_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, ECCrefPublicKey* pucPublicKey,
                                        SGD_UCHAR* pucData, SGD_UINT32 uiDataLength, ECCCipher* pucEncData) {
  return Guard(hSessionHandle, "SDF_ExternalEncrypt_ECC", [&](Call& c) {
    c.LogNumber("uiAlgID", uiAlgID);
    c.Require(pucPublicKey != nullptr);
    c.LogParams({{"pucPublicKey->bits", pucPublicKey->bits},
                 {"pucPublicKey->x", pucPublicKey->x, sizeof pucPublicKey->x},
                 {"pucPublicKey->y", pucPublicKey->y, sizeof pucPublicKey->y},
                 {"pucData", pucData, uiDataLength},
                 {"uiDataLength", uiDataLength}});
    c.Require(pucData && pucEncData);
    RequireSm2(uiAlgID);
    const Point key = PublicTail(*pucPublicKey);
    // Index 0 with a point makes Encrypt use the caller's coordinates and parse the answer with
    // their size.
    Encrypt(c, 0, &key, pucData, uiDataLength, pucEncData);
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ExternalDecrypt_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiAlgID, ECCrefPrivateKey* pucPrivateKey,
                                        ECCCipher* pucEncData, SGD_UCHAR* pucData, SGD_UINT32* puiDataLength) {
  return Guard(hSessionHandle, "SDF_ExternalDecrypt_ECC", [&](Call& c) {
    c.LogNumber("uiAlgID", uiAlgID);
    c.Require(pucPrivateKey && pucEncData);
    // Only the key's size: a log file is no place for a private key.
    c.LogParams({{"pucPrivateKey->bits", pucPrivateKey->bits}, {"puiDataLength", HandleNumber(puiDataLength)}});
    RequireSm2(uiAlgID);
    // pucData may be null, but a non-null buffer needs a length pointer.
    c.Require(!pucData || puiDataLength);
    const SGD_UINT32 n = pucPrivateKey->bits / 8;
    const SGD_UCHAR* k = Tail(pucPrivateKey->K, sizeof pucPrivateKey->K, n);
    const std::string cipher = FromEccCipher(*pucEncData);
    // The plain text is as long as C.
    c.Check(ECCDecrypt(hSessionHandle, kCurveSm2, uiAlgID == SGD_SM2_1 ? 0 : 1, 0, k, n,
                       reinterpret_cast<const SGD_UCHAR*>(cipher.data()), static_cast<SGD_UINT32>(cipher.size()),
                       Exact(pucData, puiDataLength, pucEncData->L)));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_InternalEncrypt_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiIPKIndex, SGD_UCHAR* pucData,
                                        SGD_UINT32 uiDataLength, ECCCipher* pucEncData) {
  return Guard(hSessionHandle, "SDF_InternalEncrypt_ECC", [&](Call& c) {
    c.LogParams({{"uiIPKIndex", uiIPKIndex}, {"pucData", pucData, uiDataLength}, {"uiDataLength", uiDataLength}});
    const auto index = static_cast<int32_t>(uiIPKIndex);
    // INT32_MIN is refused because negating it below would overflow.
    c.Require(index != 0 && index != INT32_MIN && pucData && pucEncData);
    if (index > 0) {
      Encrypt(c, index, nullptr, pucData, uiDataLength, pucEncData);
      return c.Done();
    }
    // A negative index names the signature pair of the slot.
    SGD_UCHAR x[128], y[128];
    SGD_UINT32 xLen = 0, yLen = 0;
    // For a negative index the slot's usage-0 public key is fetched first, with -5 asking for slot
    // 5; the data is then encrypted under those coordinates as an external key.
    c.Check(GetInternalECCPublicKey(hSessionHandle, -index, 0, nullptr, Exact(x, &xLen, kSm2CoordLength),
                                    Exact(y, &yLen, kSm2CoordLength)));
    const Point key{x, y, xLen};
    // Sized the same way as in Encrypt: the data length plus 256 bytes, at most kAnswerCapacity.
    std::vector<SGD_UCHAR> buf(std::min<size_t>(size_t{uiDataLength} + 256, kAnswerCapacity));
    SGD_UINT32 outLen = 0;
    c.Check(ECCEncrypt(hSessionHandle, kCurveSm2, 0, key.x, key.n, key.y, key.n, pucData, uiDataLength,
                       {buf.data(), &outLen, buf.size()}));
    ToEccCipher(View(buf.data(), outLen), kSm2CoordLength, uiDataLength, pucEncData);
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_InternalDecrypt_ECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiISKIndex, ECCCipher* pucEncData,
                                        SGD_UCHAR* pucData, SGD_UINT32* puiDataLength) {
  return Guard(hSessionHandle, "SDF_InternalDecrypt_ECC", [&](Call& c) {
    c.LogNumber("uiISKIndex", uiISKIndex);
    c.Require(pucEncData != nullptr);
    LogEccCipher(c, "pucEncData", *pucEncData);
    const auto index = static_cast<int32_t>(uiISKIndex);
    // INT32_MIN is refused because -index would overflow; a null pucData is allowed, but a buffer
    // needs a length pointer.
    c.Require(index != 0 && index != INT32_MIN && (!pucData || puiDataLength));
    const std::string cipher = FromEccCipher(*pucEncData);
    // A positive index is sent with 1 and as is, a negative one with 0 and negated, so -3 sends 0
    // and 3.
    c.Check(ECCDecrypt(hSessionHandle, kCurveSm2, index > 0 ? 1 : 0, index > 0 ? index : -index, nullptr, 0,
                       reinterpret_cast<const SGD_UCHAR*>(cipher.data()), static_cast<SGD_UINT32>(cipher.size()),
                       Exact(pucData, puiDataLength, pucEncData->L)));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ExchangeDigitEnvelopeBaseOnECC(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex, SGD_UINT32 uiAlgID,
                                                   ECCrefPublicKey* pucPublicKey, ECCCipher* pucEncDataIn,
                                                   ECCCipher* pucEncDataOut) {
  return Guard(hSessionHandle, "SDF_ExchangeDigitEnvelopeBaseOnECC", [&](Call& c) {
    c.LogParams({{"uiKeyIndex", uiKeyIndex},
                 {"uiAlgID", uiAlgID},
                 {"pucPublicKey", pucPublicKey},
                 {"pucEncDataOut", pucEncDataOut, sizeof(ECCrefPublicKey)}});
    c.Require(uiKeyIndex != 0);
    RequireSm2(uiAlgID);
    c.Require(pucPublicKey && pucEncDataIn && pucEncDataOut);
    const Point key = PublicTail(*pucPublicKey);
    // The stored key at uiKeyIndex, the caller's point and the serialised input cipher all go to
    // the device in one command.
    const std::string in = FromEccCipher(*pucEncDataIn);
    SGD_UCHAR out[kEnvelopeCapacity];
    SGD_UINT32 outLen = 0;
    c.Check(ExchangeDataEnvelopeECC(hSessionHandle, static_cast<int32_t>(uiKeyIndex), kCurveSm2, key.x, key.n, key.y,
                                    key.n, reinterpret_cast<const SGD_UCHAR*>(in.data()),
                                    static_cast<SGD_UINT32>(in.size()), {out, &outLen, sizeof out}));
    // The same content re-wrapped: its C is as long as the input's.
    ToEccCipher(View(out, outLen), kSm2CoordLength, pucEncDataIn->L, pucEncDataOut);
    return c.Done();
  });
}

}  // extern "C"
