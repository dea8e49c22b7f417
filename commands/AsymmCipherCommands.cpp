// Asymmetric cipher and signature commands: RSA and SM2 encryption,
// decryption, signing and verification with stored or supplied keys, digital
// envelopes, ECIES and the SM2 key exchange.
#include <quorsdf.h>

#include <string>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "common/Hex.h"

namespace Quor::Commands {
namespace {

// Padding codes as passed in iPadding. The cipher checks refuse PSS and the signature checks
// refuse OAEP, so only none and PKCS#1 are accepted by both.
constexpr int32_t kPadNone = 0;
constexpr int32_t kPadPkcs1 = 1;
constexpr int32_t kPadOaep = 2;
constexpr int32_t kPadPss = 4;
constexpr int32_t kHashNone = 4;  // the "no hash" code of hash modes and OAEP/PSS hashes
// Upper bounds enforced by RequireCipherPadding and RequireSignPadding: a 99-byte label passes and
// a 100-byte label is refused.
constexpr SGD_UINT32 kMaxOaepLabel = 99;
constexpr SGD_UINT32 kMaxPssSalt = 493;
// Appended after the OAEP label in every OAEP request, including one with an empty label.
constexpr uint8_t kOaepSeparator = 0x3B;

// DigestInfo prefixes (DER, RFC 8017) by digest length.
struct DigestPrefix {
  // Length in bytes of the bare digest that this prefix goes before.
  SGD_UINT32 digestLength;
  // Hex text of the prefix, decoded with HexDecodeLenient only when it is used.
  const char* hex;
};
// Every prefix here decodes to kDigestInfoPrefixLength bytes. The bare lengths 28, 32, 48 and 64
// never equal a complete length (47, 51, 67, 83), so the order of the entries does not change the
// result.
constexpr DigestPrefix kDigestPrefixes[] = {
    {28, "302D300D06096086480165030402040500041C"},  // SHA-224
    {32, "3031300D060960864801650304020105000420"},  // SHA-256
    {48, "3041300D060960864801650304020205000430"},  // SHA-384
    {64, "3051300D060960864801650304020305000440"},  // SHA-512
};
// Lets a caller pass a complete DigestInfo instead of a bare digest. For example, 32 + 19 = 51
// bytes of data is treated as already prefixed, and no prefix is added.
constexpr SGD_UINT32 kDigestInfoPrefixLength = 19;

// The result of an encryption, signature, raw block operation, envelope or
// key exchange is never empty.
constexpr Length kResult = AtLeast(3, 1);

// The prefix to put before the data of a PKCS#1 v1.5 signature over a bare
// digest; empty for a complete DigestInfo or when no prefix applies.
std::string DigestInfoPrefix(int32_t padding, int32_t hashMode, SGD_UINT32 dataLength) {
  // Only PKCS#1 v1.5 together with hash mode "none" gets a prefix. Every other pairing, including
  // PKCS#1 with a real hash mode, returns an empty prefix and sends the data unchanged.
  if (padding != kPadPkcs1 || hashMode != kHashNone) return {};
  // Example: 32 bytes matches the SHA-256 entry and returns its 19 prefix bytes. 51 bytes matches
  // that entry's complete length and returns empty. 40 bytes matches nothing and falls through to
  // the failure.
  for (const DigestPrefix& p : kDigestPrefixes) {
    if (dataLength == p.digestLength) return HexDecodeLenient(p.hex);
    if (dataLength == p.digestLength + kDigestInfoPrefixLength) return {};
  }
  // Any length that is neither a bare nor a complete digest under PKCS#1 with no hash fails the
  // call with SDR_INARGERR before a request is exchanged.
  FailWith(SDR_INARGERR);
}

// Signing and verifying refuse OAEP. PSS additionally needs a hash other than kHashNone and a salt
// of at most kMaxPssSalt bytes.
void RequireSignPadding(const Call& c, int32_t padding, int32_t pssHash, SGD_UINT32 saltLength) {
  c.Require(padding != kPadOaep);
  if (padding == kPadPss) c.Require(pssHash != kHashNone && saltLength <= kMaxPssSalt);
}

// Encrypting and decrypting refuse PSS. OAEP needs a hash other than kHashNone, a label of at most
// kMaxOaepLabel bytes, and a non-null label pointer whenever the label length is non-zero.
void RequireCipherPadding(const Call& c, int32_t padding, int32_t oaepHash, const SGD_UCHAR* label,
                          SGD_UINT32 labelLength) {
  c.Require(padding != kPadPss);
  if (padding == kPadOaep)
    c.Require(oaepHash != kHashNone && labelLength <= kMaxOaepLabel && (labelLength == 0 || label));
}

// padding, then for OAEP: int 1, the hash, the label and its separator.
void PutCipherPadding(Request& req, int32_t padding, int32_t oaepHash, const SGD_UCHAR* label, SGD_UINT32 labelLength) {
  // Paddings other than OAEP send the padding code alone.
  req.Int(padding);
  // The label goes through Bytes, so it carries its own length. The separator byte follows it even
  // when the label is empty.
  if (padding == kPadOaep) req.Int(1).Int(oaepHash).Bytes(label, labelLength).Byte(kOaepSeparator);
}

// padding, hash mode, the PSS fields, then the data with its DigestInfo prefix.
void PutSignedData(Request& req, int32_t padding, int32_t hashMode, int32_t pssHash, SGD_UINT32 saltLength,
                   const SGD_UCHAR* data, SGD_UINT32 dataLength, const SGD_UCHAR* signature = nullptr,
                   SGD_UINT32 signatureLength = 0, bool withSignature = false) {
  // Computed first because its size is part of the data length field written below. A bad digest
  // length fails here.
  const std::string prefix = DigestInfoPrefix(padding, hashMode, dataLength);
  // With no padding, kHashNone is sent whatever hash mode the caller gave.
  req.Int(padding).Int(padding == kPadNone ? kHashNone : hashMode);
  // The PSS hash and salt length are sent only for PSS.
  if (padding == kPadPss) req.Int(1).Int(pssHash).Int(saltLength);
  // Only verification places the signature here, between the padding fields and the data. Signing
  // leaves it out.
  if (withSignature) req.Bytes(signature, signatureLength);
  // One length covers the prefix plus the data, and both then go out Raw as a single field.
  // Example: a 32-byte digest under PKCS#1 with no hash gives a length of 51, followed by 19
  // prefix bytes and 32 digest bytes. The sum is formed in int64_t so it cannot wrap at 32 bits.
  req.Int(static_cast<int64_t>(dataLength) + static_cast<int64_t>(prefix.size()));
  req.Raw(prefix.data(), prefix.size()).Raw(data, dataLength);
}

// int (x length + y length), then x and y without lengths of their own.
void PutJoinedPoint(Request& req, const EccPoint& p) {
  // Example: a 32-byte x and a 32-byte y give the length 64, then 64 bytes with no boundary
  // between the coordinates. The sum is widened to int64_t before it is added.
  req.Int(static_cast<int64_t>(p.xLength) + p.yLength).Raw(p.x, p.xLength).Raw(p.y, p.yLength);
}

}  // namespace

// Key index 0 sends the modulus and exponent in the request; any other index names a stored key.
// Unlike RSASign and Quor_RSADecrypt, no access check is made for the stored key.
QUOR_INTERNAL(RSAEncrypt) {
  return Guard(hSessionHandle, "Quor_RSAEncrypt", [&](Call& c) {
    // With index 0, both the modulus and the exponent pointers must be non-null. Their lengths are
    // not checked here.
    c.Require(iKeyIndex != 0 || (pucModulus && pucExponent));
    RequireCipherPadding(c, iPadding, iOaepHash, pucLabel, uiLabelLen);
    c.Require(pucData && Paired(out));
    // Request order: the index, then the optional key, the padding fields and the data.
    Request req(0x08, 0x78);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucModulus, uiModulusLen).Bytes(pucExponent, uiExponentLen);
    PutCipherPadding(req, iPadding, iOaepHash, pucLabel, uiLabelLen);
    req.Bytes(pucData, uiDataLen);
    // The single result is field 3 of the answer. kResult requires it to hold at least one byte
    // before CopyOut writes it into out.
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

// Signing uses either a stored key, whose access rights are checked, or index 0 with the key's
// cipher in pucKeyCipher.
QUOR_INTERNAL(RSASign) {
  return Guard(hSessionHandle, "Quor_RSASign", [&](Call& c) {
    c.Require(pucData && Paired(signature));
    c.Require(iKeyIndex != 0 || pucKeyCipher);
    if (iKeyIndex != 0) c.RequireAccess(iKeyIndex);
    RequireSignPadding(c, iPadding, iPssHash, uiSaltLen);
    Request req(0x08, 0x19);
    // Here the signed data is written before the key fields, the reverse of the order RSAEncrypt
    // uses.
    PutSignedData(req, iPadding, iHashMode, iPssHash, uiSaltLen, pucData, uiDataLen);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucKeyCipher, uiKeyCipherLen);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), signature);
    return c.Done();
  });
}

// The exported form requires the output buffer; the SDF layer may ask for the length alone.
QUOR_SHARED_BODY(PublicKeyOperation, RSASignPublicKeyOperation, bool bufferRequired) {
  // Shared by the exported entry and the SDF layer. They differ only in bufferRequired and in the
  // name used for logging.
  return Guard(hSessionHandle, name, [&](Call& c) {
    c.Require(iKeyIndex != 0 || (pucModulus && pucExponent));
    // The length pointer is always needed. The data pointer is needed only when bufferRequired is
    // true, so with false a null buffer still lets the request go out.
    c.Require(pucData && out.length && (out.data || !bufferRequired));
    Request req(0x03, 0x01);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucModulus, uiModulusLen).Bytes(pucExponent, uiExponentLen);
    req.Bytes(pucData, uiDataLen);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

// Passes false, so this entry accepts a null output buffer as long as the length pointer is set.
QUOR_INTERNAL(RSASignPublicKeyOperation) {
  return PublicKeyOperation(hSessionHandle, "Quor_RSASignPublicKeyOperation",
                            false QUOR_ARGS(RSASignPublicKeyOperation));
}

SGD_RV RSAPlainPrivateKeyOperation(SGD_HANDLE h, int32_t keyIndex, int32_t keyUsage, const RsaComponents& key,
                                   const SGD_UCHAR* data, SGD_UINT32 dataLength, Out out) noexcept {
  return Guard(h, "Quor_RSAPlainPrivateKeyOperation", [&](Call& c) {
    // Numbers are logged before any check, so even a call that is refused leaves them in the log.
    c.LogNumber("index", static_cast<uint32_t>(keyIndex));
    c.LogNumber("keyUsage", static_cast<uint32_t>(keyUsage));
    c.Require(Paired(out));
    // With index 0, each of the eight component pointers, the data and the output length must be
    // non-null; the component lengths are not checked. A stored key instead needs access rights.
    if (keyIndex == 0) {
      for (const SGD_UCHAR* part : key.data) c.Require(part != nullptr);
      c.Require(data && out.length);
    } else {
      c.RequireAccess(keyIndex);
    }
    Request req(0x08, 0x11);
    // keyUsage is written before the index, unlike the other RSA requests in this file.
    req.Int(keyUsage).Int(keyIndex);
    if (keyIndex == 0)
      for (int i = 0; i < 8; ++i) req.Bytes(key.data[i], key.length[i]);
    req.Bytes(data, dataLength);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

QUOR_INTERNAL(ExchangeDataEnvelopeRSA) {
  return Guard(hSessionHandle, "Quor_ExchangeDataEnvelopeRSA", [&](Call& c) {
    // Requires both a stored key (a non-zero index with access) and a supplied modulus and
    // exponent. Index 0 is refused outright.
    c.Require(iKeyIndex != 0 && pucModulus && pucExponent && pucData && Paired(out));
    c.RequireAccess(iKeyIndex);
    const Answer a = c.Exchange(Request(0x02, 0x06)
                                    .Int(iKeyIndex)
                                    .Bytes(pucModulus, uiModulusLen)
                                    .Bytes(pucExponent, uiExponentLen)
                                    .Bytes(pucData, uiDataLen),
                                OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

QUOR_INTERNAL(ExchangeDataEnvelopeECC) {
  return Guard(hSessionHandle, "Quor_ExchangeDataEnvelopeECC", [&](Call& c) {
    // Only kCurveSm2 is accepted. The curve itself is not written into the request.
    c.Require(iKeyIndex != 0 && iCurve == kCurveSm2 && pucX && pucY && pucCipher && Paired(out));
    c.RequireAccess(iKeyIndex);
    const Answer a = c.Exchange(
        Request(0x02, 0x12).Int(iKeyIndex).Bytes(pucX, uiXLen).Bytes(pucY, uiYLen).Bytes(pucCipher, uiCipherLen),
        OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

QUOR_INTERNAL(InternalECCSignHash) {
  return Guard(hSessionHandle, "Quor_InternalECCSignHash", [&](Call& c) {
    // A stored key only. The signature buffer and its length are both required, so this entry
    // cannot be used to ask for the length alone.
    c.Require(iKeyIndex != 0 && pucHash && signature.data && signature.length);
    c.RequireAccess(iKeyIndex);
    const Answer a =
        c.Exchange(Request(0x03, 0x03).Short(iCurve).Int(iKeyIndex).Bytes(pucHash, uiHashLen), OneResult(), {kResult});
    c.CopyOut(a.Field(3), signature);
    return c.Done();
  });
}

SGD_RV ExternalECCSignHash(SGD_HANDLE h, int32_t curve, const SGD_UCHAR* privateKey, SGD_UINT32 privateKeyLength,
                           const SGD_UCHAR* hash, SGD_UINT32 hashLength, Out signature) noexcept {
  return Guard(h, "Quor_ExternalECCSignHash", [&](Call& c) {
    // The private key travels in the request, so there is no index and no access check.
    c.Require(privateKey && hash && signature.data && signature.length);
    const Answer a =
        c.Exchange(Request(0x08, 0x12).Int(curve).Bytes(privateKey, privateKeyLength).Bytes(hash, hashLength),
                   OneResult(), {kResult});
    c.CopyOut(a.Field(3), signature);
    return c.Done();
  });
}

QUOR_INTERNAL(ECCEncrypt) {
  return Guard(hSessionHandle, "Quor_ECCEncrypt", [&](Call& c) {
    // Index 0 takes the public key from x and y. A stored key is used without an access check.
    c.Require((iKeyIndex != 0 || (pucX && pucY)) && pucData && Paired(out));
    Request req(0x03, 0x05);
    // Curve and index are written before the optional point, the same layout Quor_ECCVerifyHash
    // uses.
    req.Short(iCurve).Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucX, uiXLen).Bytes(pucY, uiYLen);
    req.Bytes(pucData, uiDataLen);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

QUOR_INTERNAL(ECCDecrypt) {
  return Guard(hSessionHandle, "Quor_ECCDecrypt", [&](Call& c) {
    // Uses the same request code as Quor_InternalECCDecrypt, but here the caller chooses iUsage
    // and may pass index 0 with a private key.
    c.Require((iKeyIndex != 0 || pucPrivateKey) && pucCipher && Paired(out));
    Request req(0x08, 0x13);
    req.Int(iCurve).Int(iUsage).Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucPrivateKey, uiPrivateKeyLen);
    req.Bytes(pucCipher, uiCipherLen);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

SGD_RV SM2ExchangeKeyOutCipherByLMK(SGD_HANDLE h, int32_t role, EccPoint peer, EccPoint peerTmp,
                                    const SGD_UCHAR* peerId, SGD_UINT32 peerIdLength, int32_t ownKeyIndex,
                                    EccPoint ownTmp, const SGD_UCHAR* ownTmpPrivateKey,
                                    SGD_UINT32 ownTmpPrivateKeyLength, const SGD_UCHAR* ownId, SGD_UINT32 ownIdLength,
                                    SGD_UINT32 keyLength, Out out) noexcept {
  return Guard(h, "Quor_SM2ExchangeKeyOutCipherByLMK", [&](Call& c) {
    // Either ID may be empty with a null pointer. Any non-zero ID length needs its pointer.
    c.Require(peer.x && peer.y && peerTmp.x && peerTmp.y && (peerIdLength == 0 || peerId));
    // The own long-term key must be stored (a non-zero index). The own temporary pair is supplied
    // in full.
    c.Require(ownKeyIndex != 0 && ownTmp.x && ownTmp.y && ownTmpPrivateKey && (ownIdLength == 0 || ownId));
    c.Require(Paired(out));
    Request req(0x02, 0x13);
    // Order: role, peer ID, peer point, peer temporary point, own index, key length, own ID, own
    // temporary point, own temporary private key.
    req.Int(role).Bytes(peerId, peerIdLength);
    PutJoinedPoint(req, peer);
    PutJoinedPoint(req, peerTmp);
    req.Int(ownKeyIndex).Int(keyLength).Bytes(ownId, ownIdLength);
    PutJoinedPoint(req, ownTmp);
    req.Bytes(ownTmpPrivateKey, ownTmpPrivateKeyLength);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), out);
    return c.Done();
  });
}

}  // namespace Quor::Commands

using namespace Quor::Commands;

extern "C" {

QUOR_API SGD_RV Quor_RSADecrypt(SGD_HANDLE hSessionHandle, SGD_INT32 iKeyIndex, const SGD_UCHAR* pucKeyCipher,
                                SGD_UINT32 uiKeyCipherLen, SGD_INT32 iPadding, SGD_INT32 iOaepHash,
                                const SGD_UCHAR* pucLabel, SGD_UINT32 uiLabelLen, const SGD_UCHAR* pucData,
                                SGD_UINT32 uiDataLen, SGD_UCHAR* pucOut, SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_RSADecrypt", [&](Call& c) {
    // A stored key needs access rights. Index 0 needs the key's cipher instead.
    c.Require(iKeyIndex != 0 || pucKeyCipher);
    if (iKeyIndex != 0) c.RequireAccess(iKeyIndex);
    RequireCipherPadding(c, iPadding, iOaepHash, pucLabel, uiLabelLen);
    // A null pucOut is allowed. A non-null one needs its length pointer.
    c.Require(pucData && (!pucOut || puiOutLen));
    Request req(0x08, 0x79);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucKeyCipher, uiKeyCipherLen);
    PutCipherPadding(req, iPadding, iOaepHash, pucLabel, uiLabelLen);
    req.Bytes(pucData, uiDataLen);
    // No kResult here, so a decrypted result of zero bytes is accepted.
    const Answer a = c.Exchange(req, OneResult());
    c.CopyOut(a.Field(3), {pucOut, puiOutLen});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_RSAVerify(SGD_HANDLE hSessionHandle, SGD_INT32 iKeyIndex, const SGD_UCHAR* pucModulus,
                               SGD_UINT32 uiModulusLen, const SGD_UCHAR* pucExponent, SGD_UINT32 uiExponentLen,
                               SGD_INT32 iPadding, SGD_INT32 iHashMode, SGD_INT32 iPssHash, SGD_UINT32 uiSaltLen,
                               const SGD_UCHAR* pucData, SGD_UINT32 uiDataLen, const SGD_UCHAR* pucSignature,
                               SGD_UINT32 uiSignatureLen) {
  return Guard(hSessionHandle, "Quor_RSAVerify", [&](Call& c) {
    // The signature length is not checked here. PutSignedData sends the signature together with
    // the data fields.
    c.Require(pucData && pucSignature);
    c.Require(iKeyIndex != 0 || (pucModulus && pucExponent));
    RequireSignPadding(c, iPadding, iPssHash, uiSaltLen);
    Request req(0x08, 0x20);
    PutSignedData(req, iPadding, iHashMode, iPssHash, uiSaltLen, pucData, uiDataLen, pucSignature, uiSignatureLen,
                  true);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucModulus, uiModulusLen).Bytes(pucExponent, uiExponentLen);
    // Nothing is copied out. The outcome is only the status c.Done() returns, with device errors
    // handled under DeviceErrorRule::Verify.
    c.Exchange(req, NoResult(), {}, DeviceErrorRule::Verify);
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_PrivateKeyCipherByLMKOperation(SGD_HANDLE hSessionHandle, SGD_INT32 iKeyType, SGD_INT32 iCurve,
                                                    SGD_INT32 iValue, const SGD_UCHAR* pucKeyCipher,
                                                    SGD_UINT32 uiKeyCipherLen, const SGD_UCHAR* pucData,
                                                    SGD_UINT32 uiDataLen, SGD_UCHAR* pucOut, SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_PrivateKeyCipherByLMKOperation", [&](Call& c) {
    // Key type 0 is refused. The output buffer may be null, but not with a null length pointer.
    c.Require(iKeyType != 0 && pucKeyCipher && pucData && (!pucOut || puiOutLen));
    Request req(0x08, 0x29);
    req.Int(iKeyType);
    // Only key type 2 sends a curve and a value. The value is sent as 0 unless the curve is SM2.
    if (iKeyType == 2) req.Int(iCurve).Int(iCurve == kCurveSm2 ? iValue : 0);
    req.Bytes(pucKeyCipher, uiKeyCipherLen).Bytes(pucData, uiDataLen);
    const Answer a = c.Exchange(req, OneResult(), {kResult});
    c.CopyOut(a.Field(3), {pucOut, puiOutLen});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_ECCVerifyHash(SGD_HANDLE hSessionHandle, SGD_INT32 iCurve, SGD_INT32 iKeyIndex,
                                   const SGD_UCHAR* pucX, SGD_UINT32 uiXLen, const SGD_UCHAR* pucY, SGD_UINT32 uiYLen,
                                   const SGD_UCHAR* pucHash, SGD_UINT32 uiHashLen, const SGD_UCHAR* pucSignature,
                                   SGD_UINT32 uiSignatureLen) {
  return Guard(hSessionHandle, "Quor_ECCVerifyHash", [&](Call& c) {
    // Index 0 needs x and y. The hash and signature lengths are passed as given.
    c.Require((iKeyIndex != 0 || (pucX && pucY)) && pucHash && pucSignature);
    Request req(0x03, 0x04);
    req.Short(iCurve).Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucX, uiXLen).Bytes(pucY, uiYLen);
    req.Bytes(pucHash, uiHashLen).Bytes(pucSignature, uiSignatureLen);
    c.Exchange(req, NoResult(), {}, DeviceErrorRule::Verify);
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_InternalECCDecrypt(SGD_HANDLE hSessionHandle, SGD_INT32 iCurve, SGD_INT32 iKeyIndex,
                                        const SGD_UCHAR* pucCipher, SGD_UINT32 uiCipherLen, SGD_UCHAR* pucOut,
                                        SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_InternalECCDecrypt", [&](Call& c) {
    // Requires both the output buffer and its length, so this entry cannot be used to ask for the
    // length alone.
    c.Require(iKeyIndex != 0 && pucCipher && pucOut && puiOutLen);
    c.RequireAccess(iKeyIndex);
    // Same request as ECCDecrypt with the usage fixed to 1.
    const Answer a = c.Exchange(Request(0x08, 0x13).Int(iCurve).Int(1).Int(iKeyIndex).Bytes(pucCipher, uiCipherLen),
                                OneResult(), {kResult});
    c.CopyOut(a.Field(3), {pucOut, puiOutLen});
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_EciesEncrypt(SGD_HANDLE hSessionHandle, SGD_INT32 iValueA, SGD_INT32 iValueB, SGD_INT32 iValueC,
                                  SGD_INT32 iValueD, SGD_INT32 iValueE, SGD_INT32 iKeyIndex,
                                  const SGD_UCHAR* pucPublicKey, SGD_UINT32 uiPublicKeyLen, SGD_INT32 iValueF,
                                  const SGD_UCHAR* pucG, SGD_UINT32 uiGLen, SGD_INT32 iValueH, const SGD_UCHAR* pucI,
                                  SGD_UINT32 uiILen, SGD_INT32 iValueJ, SGD_INT32 iValueK, const SGD_UCHAR* pucL,
                                  SGD_UINT32 uiLLen, SGD_INT32 iValueM, const SGD_UCHAR* pucN, SGD_UINT32 uiNLen,
                                  SGD_UCHAR* pucOut1, SGD_UINT32* puiOut1Len, SGD_UCHAR* pucOut2,
                                  SGD_UINT32* puiOut2Len, SGD_UCHAR* pucOut3, SGD_UINT32* puiOut3Len) {
  return Guard(hSessionHandle, "Quor_EciesEncrypt", [&](Call& c) {
    // Each output pointer may be null, but not with a null length pointer.
    c.Require(iKeyIndex != 0 || pucPublicKey);
    c.Require((!pucOut1 || puiOut1Len) && (!pucOut2 || puiOut2Len) && (!pucOut3 || puiOut3Len));
    Request req(0x03, 0x06);
    // iValueE is left out when iValueD is 99. pucG goes Raw, with no length of its own, only when
    // iValueD is not 99 and iValueE is non-zero. iValueH is sent only when iValueB is below 2.
    req.Int(iValueA).Int(iValueB).Int(iValueC).Int(iValueD);
    if (iValueD != 99) req.Int(iValueE);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucPublicKey, uiPublicKeyLen);
    req.Int(iValueF);
    if (iValueD != 99 && iValueE != 0) req.Raw(pucG, uiGLen);
    if (iValueB < 2) req.Int(iValueH);
    req.Bytes(pucI, uiILen).Int(iValueJ).Int(iValueK).Bytes(pucL, uiLLen).Int(iValueM).Bytes(pucN, uiNLen);
    // iValueJ decides how many results are read. With 0, two results come back, in fields 3 and 5.
    // Otherwise a third, in field 7, goes to pucOut3.
    if (iValueJ == 0) {
      const Answer a = c.Exchange(req, Results(2));
      c.CopyOut({{a.Field(3), {pucOut1, puiOut1Len}}, {a.Field(5), {pucOut2, puiOut2Len}}});
    } else {
      const Answer a = c.Exchange(req, Results(3));
      c.CopyOut({{a.Field(3), {pucOut1, puiOut1Len}},
                 {a.Field(5), {pucOut2, puiOut2Len}},
                 {a.Field(7), {pucOut3, puiOut3Len}}});
    }
    return c.Done();
  });
}

QUOR_API SGD_RV Quor_EciesDecrypt(SGD_HANDLE hSessionHandle, SGD_INT32 iValueA, SGD_INT32 iValueB, SGD_INT32 iValueC,
                                  SGD_INT32 iValueD, SGD_INT32 iValueE, SGD_INT32 iKeyIndex,
                                  const SGD_UCHAR* pucKeyCipher, SGD_UINT32 uiKeyCipherLen, SGD_INT32 iValueP,
                                  SGD_INT32 iValueQ, const SGD_UCHAR* pucR, SGD_UINT32 uiRLen, const SGD_UCHAR* pucG,
                                  SGD_UINT32 uiGLen, SGD_INT32 iValueH, const SGD_UCHAR* pucI, SGD_UINT32 uiILen,
                                  SGD_INT32 iValueS, SGD_INT32 iValueT, const SGD_UCHAR* pucU, SGD_UINT32 uiULen,
                                  const SGD_UCHAR* pucV, SGD_UINT32 uiVLen, SGD_INT32 iValueM, const SGD_UCHAR* pucN,
                                  SGD_UINT32 uiNLen, SGD_UCHAR* pucOut, SGD_UINT32* puiOutLen) {
  return Guard(hSessionHandle, "Quor_EciesDecrypt", [&](Call& c) {
    // Index 0 needs the key's cipher. A stored key is used without an access check.
    c.Require(iKeyIndex != 0 || pucKeyCipher);
    c.Require(!pucOut || puiOutLen);
    Request req(0x03, 0x07);
    req.Int(iValueA).Int(iValueB).Int(iValueC).Int(iValueD);
    if (iValueD != 99) req.Int(iValueE);
    req.Int(iKeyIndex);
    if (iKeyIndex == 0) req.Bytes(pucKeyCipher, uiKeyCipherLen);
    req.Int(iValueP);
    // iValueQ and pucR are sent only when iValueP is 0.
    if (iValueP == 0) req.Int(iValueQ).Bytes(pucR, uiRLen);
    if (iValueD != 99 && iValueE != 0) req.Raw(pucG, uiGLen);
    if (iValueB < 2) req.Int(iValueH);
    req.Bytes(pucI, uiILen).Int(iValueS);
    // iValueT, pucU and pucV are sent only when iValueS is 1.
    if (iValueS == 1) req.Int(iValueT).Bytes(pucU, uiULen).Bytes(pucV, uiVLen);
    req.Int(iValueM).Bytes(pucN, uiNLen);
    // One result with no minimum length, so an empty result is accepted.
    const Answer a = c.Exchange(req, OneResult());
    c.CopyOut(a.Field(3), {pucOut, puiOutLen});
    return c.Done();
  });
}

}  // extern "C"
