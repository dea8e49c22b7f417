// RSA: public-key export, key-pair generation (plain or into device slots),
// raw public- and private-key operations and the digital-envelope exchange.
#include <quorsdf.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "sdf/AsymStructs.h"

using namespace Quor::Commands;
using namespace Quor::Sdf;

namespace {

// Always F4: an exponent that changed with the clock (and was the weak 3
// half of the time) would make key strength a matter of timing.
constexpr SGD_UINT32 kPublicExponent = 65537;
// The key type passed both to LMK key generation and to each slot import.
constexpr int32_t kKeyTypeRsa = 1;
// Room for the private key as the device returns it under the LMK on the slot path.
constexpr size_t kPrivateKeyCipherCapacity = 3072;
// A raw RSA result never exceeds the largest modulus.
constexpr size_t kMaxRsaResult = RSAref_MAX_LEN;

// A raw operation with a stored key: the input is one block of the key's
// modulus (which is not known here), and so is the result.
Out RawBlock(SGD_UCHAR* out, SGD_UINT32* length, SGD_UINT32 inputLength) {
  // The unknown modulus size is replaced by the input length, capped at kMaxRsaResult: a 256-byte
  // input expects a 256-byte result.
  return {out, length, std::min<size_t>(inputLength, kMaxRsaResult), inputLength};
}

// m and e point into the caller's key structure and are not copies, so they are valid only while
// that structure is; n is the byte length used for both.
struct RsaPublicTail {
  const SGD_UCHAR* m;
  const SGD_UCHAR* e;
  SGD_UINT32 n;
};

// Modulus and exponent as the device takes them: the last bits/8 bytes of each.
RsaPublicTail PublicTail(const RSArefPublicKey& k) {
  // Example: 2048 bits gives n = 256, so the device receives the last 256 bytes of m and the last
  // 256 bytes of e, with e's leading zeros.
  const SGD_UINT32 n = k.bits / 8;
  return {Tail(k.m, sizeof k.m, n), Tail(k.e, sizeof k.e, n), n};
}

// Shared by both public-key exports, which differ only in usage (0 for signing, 1 for encryption).
// The modulus and exponent are fetched separately and packed right-aligned. bits is derived from
// the modulus length: 256 bytes gives 2048.
SGD_RV ExportPublicKey(SGD_HANDLE h, const char* name, int32_t usage, SGD_UINT32 index, RSArefPublicKey* out) {
  return Guard(h, name, [&](Call& c) {
    c.LogNumber("uiKeyIndex", index);
    // Index 0 is refused along with a null output.
    c.Require(index != 0 && out);
    std::vector<SGD_UCHAR> m(1024), e(1024);
    SGD_UINT32 mLen = 0, eLen = 0;
    c.Check(GetInternalRSAPublicKey(h, static_cast<int32_t>(index), usage, NonEmpty(m.data(), &mLen, kMaxRsaResult),
                                    NonEmpty(e.data(), &eLen, kMaxRsaResult), {}));
    RSArefPublicKey k{};
    k.bits = mLen * 8;
    PutRightAligned(k.m, sizeof k.m, View(m.data(), mLen));
    PutRightAligned(k.e, sizeof k.e, View(e.data(), eLen));
    *out = k;
    return c.Done();
  });
}

}  // namespace

extern "C" {

QUOR_API SGD_RV SDF_ExportSignPublicKey_RSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                            RSArefPublicKey* pucPublicKey) {
  return ExportPublicKey(hSessionHandle, "SDF_ExportSignPublicKey_RSA", 0, uiKeyIndex, pucPublicKey);
}

QUOR_API SGD_RV SDF_ExportEncPublicKey_RSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                           RSArefPublicKey* pucPublicKey) {
  return ExportPublicKey(hSessionHandle, "SDF_ExportEncPublicKey_RSA", 1, uiKeyIndex, pucPublicKey);
}

// There are two paths. If neither structure's bits field names a positive slot, the device returns
// every part in plain and both structures are filled. Otherwise it returns the private key only
// under the LMK, that cipher is imported into the named slots, and only the public structure is
// written back.
QUOR_API SGD_RV SDF_GenerateKeyPair_RSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyBits, RSArefPublicKey* pucPublicKey,
                                        RSArefPrivateKey* pucPrivateKey) {
  return Guard(hSessionHandle, "SDF_GenerateKeyPair_RSA", [&](Call& c) {
    c.LogNumber("uiKeyBits", uiKeyBits);
    c.Require(pucPublicKey && pucPrivateKey);
    // The bits fields name slots to store into, unless the device is set to
    // treat the structures as outputs only.
    const bool outputsOnly = c.Session().device().options().standardOutputs;
    // The slot numbers must be read here, before the results overwrite the caller's bits fields.
    const auto publicSlot = outputsOnly ? 0 : static_cast<int32_t>(pucPublicKey->bits);
    const auto privateSlot = outputsOnly ? 0 : static_cast<int32_t>(pucPrivateKey->bits);
    // There are eight 512-byte parts, in order: m, e, d, the two primes, the two prime exponents
    // and the coefficient. part(i) views part i with the length the device returned for it.
    std::vector<SGD_UCHAR, Quor::WipingAllocator<SGD_UCHAR>> buf(8 * 512);  // the plain parts, in the first case
    SGD_UINT32 len[8] = {};
    auto part = [&](int i) { return View(buf.data() + 512 * i, len[i]); };

    // The modulus has exactly bits/8 bytes; the exponent and d at most as
    // many, the CRT parts at most half (rounded up).
    const size_t n = std::min<size_t>(uiKeyBits / 8, 512);
    const size_t half = (n + 1) / 2;
    if (publicSlot <= 0 && privateSlot <= 0) {
      Out o[8];
      o[0] = Exact(buf.data(), &len[0], n);
      o[1] = NonEmpty(buf.data() + 512, &len[1], n);
      o[2] = NonEmpty(buf.data() + 1024, &len[2], n);
      for (int i = 3; i < 8; ++i) o[i] = NonEmpty(buf.data() + 512 * i, &len[i], half);
      c.Check(GeneratePlainRSAKeyPair(hSessionHandle, uiKeyBits, kPublicExponent, o[0], o[1], o[2], o[3], o[4], o[5],
                                      o[6], o[7]));
      RSArefPublicKey pub{};
      // The private structure is assembled on the heap and tied to a ScopedWipe for this scope,
      // then copied out to the caller.
      auto priv = std::make_unique<RSArefPrivateKey>();
      *priv = {};
      const Quor::ScopedWipe wipe(*priv);
      // bits is set to the requested size, not derived from the returned modulus.
      pub.bits = priv->bits = uiKeyBits;
      PutRightAligned(pub.m, sizeof pub.m, part(0));
      PutRightAligned(pub.e, sizeof pub.e, part(1));
      PutRightAligned(priv->m, sizeof priv->m, part(0));
      PutRightAligned(priv->e, sizeof priv->e, part(1));
      PutRightAligned(priv->d, sizeof priv->d, part(2));
      PutRightAligned(priv->prime[0], sizeof priv->prime[0], part(3));
      PutRightAligned(priv->prime[1], sizeof priv->prime[1], part(4));
      PutRightAligned(priv->pexp[0], sizeof priv->pexp[0], part(5));
      PutRightAligned(priv->pexp[1], sizeof priv->pexp[1], part(6));
      PutRightAligned(priv->coef, sizeof priv->coef, part(7));
      *pucPublicKey = pub;
      *pucPrivateKey = *priv;
      return c.Done();
    }

    std::vector<SGD_UCHAR> cipher(kPrivateKeyCipherCapacity);
    SGD_UINT32 cipherLen = 0;
    // Only the modulus and exponent come back in plain, in the first two parts of buf; they are
    // needed for the public structure and for each import.
    c.Check(GenerateAsymmKeyWithLMK(hSessionHandle, kKeyTypeRsa, uiKeyBits, kPublicExponent, kCurveSm2,
                                    Exact(buf.data(), &len[0], n), NonEmpty(buf.data() + 512, &len[1], n),
                                    NonEmpty(cipher.data(), &cipherLen, cipher.size())));
    RSArefPublicKey pub{};
    pub.bits = uiKeyBits;
    PutRightAligned(pub.m, sizeof pub.m, part(0));
    PutRightAligned(pub.e, sizeof pub.e, part(1));
    // Usage 1 into the public structure's slot, usage 0 into the private one's.
    for (const auto& [slot, usage] : {std::pair{publicSlot, 1}, std::pair{privateSlot, 0}}) {
      // A slot below 1 is skipped, so one structure may name a slot while the other does not. For
      // example, public bits 3 with private bits 0 stores only usage 1, into slot 3.
      if (slot < 1) continue;
      c.Check(Quor_ImportKeyCipherByLMK(hSessionHandle, slot, kKeyTypeRsa, 0, 0, usage, buf.data(), len[0],
                                        buf.data() + 512, len[1], cipher.data(), cipherLen, nullptr, 0));
    }
    *pucPublicKey = pub;
    return c.Done();
  });
}

// The caller's key is cut to bits/8 bytes for both the modulus and the exponent, and the output
// must be exactly that long.
QUOR_API SGD_RV SDF_ExternalPublicKeyOperation_RSA(SGD_HANDLE hSessionHandle, RSArefPublicKey* pucPublicKey,
                                                   SGD_UCHAR* pucDataInput, SGD_UINT32 uiInputLength,
                                                   SGD_UCHAR* pucDataOutput, SGD_UINT32* puiOutputLength) {
  return Guard(hSessionHandle, "SDF_ExternalPublicKeyOperation_RSA", [&](Call& c) {
    // The input is logged first; the key is logged only after the null check, since that needs to
    // read through the pointer.
    c.LogParams({{"pucDataInput", pucDataInput, uiInputLength}, {"uiInputLength", uiInputLength}});
    c.Require(pucPublicKey != nullptr);
    c.LogParams({{"pucPublicKey->bits", pucPublicKey->bits},
                 {"pucPublicKey->m", pucPublicKey->m, sizeof pucPublicKey->m},
                 {"pucPublicKey->e", pucPublicKey->e, sizeof pucPublicKey->e}});
    c.Require(pucDataInput && pucDataOutput && puiOutputLength);
    const RsaPublicTail k = PublicTail(*pucPublicKey);
    // A raw operation's result is one block of the modulus.
    c.Check(RSAEncrypt(hSessionHandle, 0, k.m, k.n, k.e, k.n, 0, 4, nullptr, 0, pucDataInput, uiInputLength,
                       Exact(pucDataOutput, puiOutputLength, k.n)));
    return c.Done();
  });
}

// Null arguments are refused like everywhere else rather than read through.
QUOR_API SGD_RV SDF_ExternalPrivateKeyOperation_RSA(SGD_HANDLE hSessionHandle, RSArefPrivateKey* pucPrivateKey,
                                                    SGD_UCHAR* pucDataInput, SGD_UINT32 uiInputLength,
                                                    SGD_UCHAR* pucDataOutput, SGD_UINT32* puiOutputLength) {
  return Guard(hSessionHandle, "SDF_ExternalPrivateKeyOperation_RSA", [&](Call& c) {
    c.Require(pucPrivateKey && pucDataInput && pucDataOutput && puiOutputLength);
    const RSArefPrivateKey& k = *pucPrivateKey;
    // Example: 2048 bits gives n = 256 for m and d, and half = 128 for each CRT part.
    const SGD_UINT32 n = k.bits / 8;
    const SGD_UINT32 half = k.bits / 16;
    RsaComponents parts;
    // This order fills component slots 3 to 7 after m, e and d.
    const SGD_UCHAR* halves[5] = {k.prime[0], k.prime[1], k.pexp[0], k.pexp[1], k.coef};
    parts.data[0] = Tail(k.m, sizeof k.m, n);
    parts.length[0] = n;
    // The exponent goes with its whole array, leading zeros included.
    parts.data[1] = k.e;
    parts.length[1] = sizeof k.e;
    parts.data[2] = Tail(k.d, sizeof k.d, n);
    parts.length[2] = n;
    for (int i = 0; i < 5; ++i) {
      // The CRT parts are taken from the tail of RSAref_MAX_PLEN-sized arrays, half bytes each.
      parts.data[3 + i] = Tail(halves[i], RSAref_MAX_PLEN, half);
      parts.length[3 + i] = half;
    }
    c.Check(RSAPlainPrivateKeyOperation(hSessionHandle, 0, 0, parts, pucDataInput, uiInputLength,
                                        Exact(pucDataOutput, puiOutputLength, n)));
    return c.Done();
  });
}

// The output buffer may be omitted, but a given buffer needs a length pointer. The expected result
// length comes from RawBlock.
QUOR_API SGD_RV SDF_InternalPublicKeyOperation_RSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                                   SGD_UCHAR* pucDataInput, SGD_UINT32 uiInputLength,
                                                   SGD_UCHAR* pucDataOutput, SGD_UINT32* puiOutputLength) {
  return Guard(hSessionHandle, "SDF_InternalPublicKeyOperation_RSA", [&](Call& c) {
    c.LogParams(
        {{"uiKeyIndex", uiKeyIndex}, {"pucDataInput", pucDataInput, uiInputLength}, {"uiInputLength", uiInputLength}});
    c.Require(uiKeyIndex != 0 && pucDataInput && (!pucDataOutput || puiOutputLength));
    c.Check(RSASignPublicKeyOperation(hSessionHandle, static_cast<int32_t>(uiKeyIndex), nullptr, 0, nullptr, 0,
                                      pucDataInput, uiInputLength,
                                      RawBlock(pucDataOutput, puiOutputLength, uiInputLength)));
    return c.Done();
  });
}

// This has the same argument rules as the public-key case above and uses the stored key's private
// half.
QUOR_API SGD_RV SDF_InternalPrivateKeyOperation_RSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                                    SGD_UCHAR* pucDataInput, SGD_UINT32 uiInputLength,
                                                    SGD_UCHAR* pucDataOutput, SGD_UINT32* puiOutputLength) {
  return Guard(hSessionHandle, "SDF_InternalPrivateKeyOperation_RSA", [&](Call& c) {
    c.LogParams(
        {{"uiKeyIndex", uiKeyIndex}, {"pucDataInput", pucDataInput, uiInputLength}, {"uiInputLength", uiInputLength}});
    c.Require(uiKeyIndex != 0 && pucDataInput && (!pucDataOutput || puiOutputLength));
    // Padding 0 is the raw private-key operation; no DigestInfo is added.
    c.Check(RSASign(hSessionHandle, static_cast<int32_t>(uiKeyIndex), nullptr, 0, 0, 4, 4, 0, pucDataInput,
                    uiInputLength, RawBlock(pucDataOutput, puiOutputLength, uiInputLength)));
    return c.Done();
  });
}

// The envelope held under the stored key at uiKeyIndex is handed to the device with the caller's
// external public key.
QUOR_API SGD_RV SDF_ExchangeDigitEnvelopeBaseOnRSA(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex,
                                                   RSArefPublicKey* pucPublicKey, SGD_UCHAR* pucDEInput,
                                                   SGD_UINT32 uiDELength, SGD_UCHAR* pucDEOutput,
                                                   SGD_UINT32* puiDELength) {
  return Guard(hSessionHandle, "SDF_ExchangeDigitEnvelopeBaseOnRSA", [&](Call& c) {
    c.LogParams({{"uiKeyIndex", uiKeyIndex},
                 {"pucPublicKey", pucPublicKey},
                 {"pucDEInput", pucDEInput, uiDELength},
                 {"uiDELength", uiDELength}});
    c.Require(uiKeyIndex != 0 && pucPublicKey && pucDEInput);
    // The output may be omitted, but an output buffer needs a length pointer.
    c.Require(!pucDEOutput || puiDELength);
    const RsaPublicTail k = PublicTail(*pucPublicKey);
    // The re-wrapped envelope is one block of the external key.
    c.Check(ExchangeDataEnvelopeRSA(hSessionHandle, static_cast<int32_t>(uiKeyIndex), k.m, k.n, k.e, k.n, pucDEInput,
                                    uiDELength, Exact(pucDEOutput, puiDELength, k.n)));
    return c.Done();
  });
}

}  // extern "C"
