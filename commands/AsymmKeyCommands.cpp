// Asymmetric key management: RSA and SM2 key pairs made by the device, public
// keys of stored pairs, public keys from private ones, stored keys read back
// under the LMK.
#include <quorsdf.h>

#include <cstring>

#include "commands/Exchange.h"
#include "commands/Internal.h"

namespace Quor::Commands {
namespace {

// Curve, x and y of the ECC public-key answers (02 16, 08 27 for SM2).
const FieldTemplate& CurveAndPoint() {
  static const FieldTemplate t = FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,4:B}{4,$(3):B}{5,4:B}{6,$(5):B}");
  return t;
}

// A key's number (component, coordinate, scalar) or its LMK cipher is never empty.
constexpr Length Part(size_t field) { return AtLeast(field, 1); }

}  // namespace

QUOR_INTERNAL(GeneratePlainRSAKeyPair) {
  return Guard(hSessionHandle, "Quor_GeneratePlainRSAKeyPair", [&](Call& c) {
    const Out o[8] = {modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient};
    for (const Out& out : o) c.Require(Paired(out));
    // Every component of a key is a number of one byte at least.
    const Answer a = c.Exchange(Request(0x02, 0x02).Int(uiBits).Int(uiExponent), Results(8),
                                {Part(3), Part(5), Part(7), Part(9), Part(11), Part(13), Part(15), Part(17)});
    c.CopyOut({{a.Field(3), o[0]},
               {a.Field(5), o[1]},
               {a.Field(7), o[2]},
               {a.Field(9), o[3]},
               {a.Field(11), o[4]},
               {a.Field(13), o[5]},
               {a.Field(15), o[6]},
               {a.Field(17), o[7]}});
    return c.Done();
  });
}

QUOR_INTERNAL(GeneratePlainECCKeyPair) {
  return Guard(hSessionHandle, "Quor_GeneratePlainECCKeyPair", [&](Call& c) {
    c.Require(Paired(x) && Paired(y) && Paired(privateKey));
    const Answer a = c.Exchange(Request(0x02, 0x08).Int(iCurve), Results(3), {Part(3), Part(5), Part(7)});
    c.CopyOut({{a.Field(3), x}, {a.Field(5), y}, {a.Field(7), privateKey}});
    return c.Done();
  });
}

QUOR_INTERNAL(GenerateAsymmKeyWithLMK) {
  return Guard(hSessionHandle, "Quor_GenerateAsymmKeyWithLMK", [&](Call& c) {
    c.Require(Paired(out1) && Paired(out2) && Paired(out3));
    Request req(0x08, 0x18);
    req.Int(iKeyType);
    if (iKeyType == 1)
      req.Int(uiBits).Int(uiExponent);
    else
      req.Int(256).Int(iCurve);
    const Answer a = c.Exchange(req, Results(3), {Part(3), Part(5), Part(7)});
    c.CopyOut({{a.Field(3), out1}, {a.Field(5), out2}, {a.Field(7), out3}});
    return c.Done();
  });
}

QUOR_INTERNAL(GetInternalRSAPublicKey) {
  return Guard(hSessionHandle, "Quor_GetInternalRSAPublicKey", [&](Call& c) {
    c.Require(iKeyIndex != 0 && Paired(modulus) && Paired(exponent) && Paired(third));
    // The third result may be empty.
    const Answer a = c.Exchange(Request(0x02, 0x01).Int(iKeyIndex).Int(iUsage), Results(3), {Part(3), Part(5)});
    c.CopyOut({{a.Field(3), modulus}, {a.Field(5), exponent}, {a.Field(7), third}});
    return c.Done();
  });
}

QUOR_INTERNAL(GetInternalECCPublicKey) {
  return Guard(hSessionHandle, "Quor_GetInternalECCPublicKey", [&](Call& c) {
    c.Require(iKeyIndex != 0 && Paired(x) && Paired(y));
    const Answer a = c.Exchange(Request(0x02, 0x16).Int(iKeyIndex).Int(iUsage), CurveAndPoint(), {Part(4), Part(6)});
    c.CopyOut({{a.Field(4), x}, {a.Field(6), y}});
    if (puiCurve) *puiCurve = a.Number(2);
    return c.Done();
  });
}

}  // namespace Quor::Commands

using namespace Quor::Commands;

extern "C" {

QUOR_API SGD_RV Quor_GetPublicKeyByPrivateKey(SGD_HANDLE hSessionHandle, SGD_INT32 iKeyType, SGD_INT32 iCurve,
                                              SGD_INT32 iKeyStatus, const SGD_UCHAR* pucPrivateKey,
                                              SGD_UINT32 uiPrivateKeyLen, SGD_UINT32* puiCurve, SGD_UCHAR* pucPublic1,
                                              SGD_UINT32* puiPublic1Len, SGD_UCHAR* pucPublic2,
                                              SGD_UINT32* puiPublic2Len) {
  return Guard(hSessionHandle, "Quor_GetPublicKeyByPrivateKey", [&](Call& c) {
    c.LogNumber("type", static_cast<uint32_t>(iKeyType));
    c.LogNumber("curve", static_cast<uint32_t>(iCurve));
    c.LogNumber("keyStatus", static_cast<uint32_t>(iKeyStatus));
    // The private key itself is not written to the log: a log file is no place for key material.
    c.Require(pucPrivateKey && uiPrivateKeyLen != 0 && pucPublic1 && puiPublic1Len && pucPublic2 && puiPublic2Len);
    // The SM2 answer carries a curve, so its out is required for that key type.
    c.Require(iKeyType != 2 || puiCurve);
    Request req(0x08, 0x27);
    req.Int(iKeyType);
    if (iKeyType == 2) req.Int(iCurve);
    req.Int(iKeyStatus).Bytes(pucPrivateKey, uiPrivateKeyLen);
    if (iKeyType == 2) {
      static const FieldTemplate t = FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,4:B}{4,$(3):B}{5,4:B}{6,$(5):B}");
      const Answer a = c.Exchange(req, t, {Part(4), Part(6)});
      c.CopyOut({{a.Field(4), {pucPublic1, puiPublic1Len}}, {a.Field(6), {pucPublic2, puiPublic2Len}}});
      *puiCurve = a.Number(2);
    } else {
      const Answer a = c.Exchange(req, Results(2), {Part(3), Part(5)});
      c.CopyOut({{a.Field(3), {pucPublic1, puiPublic1Len}}, {a.Field(5), {pucPublic2, puiPublic2Len}}});
    }
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_GetInternalKeyCipherByLMK(SGD_HANDLE hSessionHandle, SGD_INT32 iKeyIndex, SGD_INT32 iKeyType,
                                               SGD_INT32 iUsage, SGD_UCHAR* pucPublic1, SGD_UINT32* puiPublic1Len,
                                               SGD_UCHAR* pucPublic2, SGD_UINT32* puiPublic2Len, SGD_UCHAR* pucCipher,
                                               SGD_UINT32* puiCipherLen, SGD_UCHAR* pucCheck, SGD_UINT32* puiNumber1,
                                               SGD_UINT32* puiNumber2) {
  return Guard(hSessionHandle, "Quor_GetInternalKeyCipherByLMK", [&](Call& c) {
    const Out pub1{pucPublic1, puiPublic1Len}, pub2{pucPublic2, puiPublic2Len}, cipher{pucCipher, puiCipherLen};
    c.Require(Paired(pub1) && Paired(pub2) && Paired(cipher));
    // No answer layout is known for other key types.
    c.Require(iKeyType >= 0 && iKeyType <= 2);
    // RSA rights are held under the negated index, SM2 rights under the index itself.
    if (iKeyType == 1) c.RequireAccess(-iKeyIndex);
    if (iKeyType == 2) c.RequireAccess(iKeyIndex);
    Request req(0x08, 0x32);
    req.Int(iKeyType).Int(iKeyIndex);
    if (iKeyType != 0) req.Int(iUsage);
    if (iKeyType == 0) {
      static const FieldTemplate t = FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}{4,8:B}{5,4:B}");
      const Answer a = c.Exchange(req, t, {Part(3)});
      const std::string_view check = a.Field(4);
      c.CopyOut(a.Field(3), cipher);
      if (pucCheck) std::memcpy(pucCheck, check.data(), 8);
      if (puiNumber1) *puiNumber1 = a.Number(5);
    } else if (iKeyType == 2) {
      static const FieldTemplate t =
          FieldTemplate::compile("{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}{4,4:B}{5,$(4):B}{6,4:B}{7,$(6):B}{8,4:B}");
      const Answer a = c.Exchange(req, t, {Part(3), Part(5), Part(7)});
      c.CopyOut({{a.Field(3), pub1}, {a.Field(5), pub2}, {a.Field(7), cipher}});
      if (puiNumber2) *puiNumber2 = a.Number(8);
    } else {
      const Answer a = c.Exchange(req, Results(3), {Part(3), Part(5), Part(7)});
      c.CopyOut({{a.Field(3), pub1}, {a.Field(5), pub2}, {a.Field(7), cipher}});
    }
    return c.Done();
  });
}

}  // extern "C"
