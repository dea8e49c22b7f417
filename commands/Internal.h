// Command functions that are not exported, and the forms of exported ones that
// internal callers use when they know their buffers' capacities.
#pragma once

#include <quorsdf.h>

#include "commands/EntryPoints.h"
#include "commands/Exchange.h"

namespace Quor::Commands {

// The internal forms of the forwarding Quor_ functions (EntryPoints.h): the
// same parameters, each output pair one Out. Each logs under its exported name.
#define QUOR_DECLARE_INTERNAL(Name) QUOR_INTERNAL(Name);
QUOR_FORWARDED(QUOR_DECLARE_INTERNAL)
#undef QUOR_DECLARE_INTERNAL
// Unlike Quor_RSASignPublicKeyOperation, this form may leave out the output
// buffer and ask for the length alone.
QUOR_INTERNAL(RSASignPublicKeyOperation);

// The bodies that several functions share: the name a call logs under, then
// what tells the functions apart.
QUOR_SHARED_BODY(ConvertByKek, ConvertSymmKeyCipherByKEKToLMK, uint8_t commandNumber);
QUOR_SHARED_BODY(HmacOverPieces, CalculateHmac, int32_t keyType);
QUOR_SHARED_BODY(Batch, BatchEncrypt, bool decrypt);
QUOR_SHARED_BODY(MultiData, MultiDataEncrypt, bool decrypt);
QUOR_SHARED_BODY(PublicKeyOperation, RSASignPublicKeyOperation, bool bufferRequired);

// The access-right command for one key type (01 03); logs under the name
// "GetPrivateKeyAccessRight".
SGD_RV GetPrivateKeyAccessRight(SGD_HANDLE session, int32_t keyIndex, int32_t keyType, const SGD_UCHAR* password,
                                SGD_UINT32 passwordLength) noexcept;
// Sends the access-right command for key type 1 and then for key type 2:
// 0 when either succeeded, else the first one's code.
SGD_RV requestPrivateKeyAccessRight(SGD_HANDLE session, int32_t keyIndex, const SGD_UCHAR* password,
                                    SGD_UINT32 passwordLength) noexcept;

// No digest the device computes is longer (SHA-512).
inline constexpr size_t kMaxDigest = 64;

// ---- Asymmetric keys, ciphers and signatures ----

// The eight RSA components in the order modulus, public exponent, private
// exponent, the two primes, the two prime exponents, coefficient.
struct RsaComponents {
  const SGD_UCHAR* data[8] = {};
  SGD_UINT32 length[8] = {};
};
// Quor_RSAPlainPrivateKeyOperation (08 11): a private-key operation with a
// stored key (index not 0, access right needed) or with supplied components.
SGD_RV RSAPlainPrivateKeyOperation(SGD_HANDLE session, int32_t keyIndex, int32_t keyUsage, const RsaComponents& key,
                                   const SGD_UCHAR* data, SGD_UINT32 dataLength, Out out) noexcept;
// Quor_ExternalECCSignHash (08 12): signs a hash with a supplied private key.
SGD_RV ExternalECCSignHash(SGD_HANDLE session, int32_t curve, const SGD_UCHAR* privateKey, SGD_UINT32 privateKeyLength,
                           const SGD_UCHAR* hash, SGD_UINT32 hashLength, Out signature) noexcept;

// One side of an SM2 key exchange: a public key as two coordinate strings.
struct EccPoint {
  const SGD_UCHAR* x = nullptr;
  SGD_UINT32 xLength = 0;
  const SGD_UCHAR* y = nullptr;
  SGD_UINT32 yLength = 0;
};
// Quor_SM2ExchangeKeyOutCipherByLMK (02 13): the device runs the SM2 key
// exchange for role 0 (sponsor) or 1 (responder) and returns the agreed
// key's LMK cipher.
SGD_RV SM2ExchangeKeyOutCipherByLMK(SGD_HANDLE session, int32_t role, EccPoint peer, EccPoint peerTmp,
                                    const SGD_UCHAR* peerId, SGD_UINT32 peerIdLength, int32_t ownKeyIndex,
                                    EccPoint ownTmp, const SGD_UCHAR* ownTmpPrivateKey,
                                    SGD_UINT32 ownTmpPrivateKeyLength, const SGD_UCHAR* ownId, SGD_UINT32 ownIdLength,
                                    SGD_UINT32 keyLength, Out out) noexcept;

// The only curve code the library sends (SM2).
inline constexpr int32_t kCurveSm2 = 7;

// ---- Symmetric keys and ciphers ----

// The LMK cipher of the symmetric key in a device slot (08 32 for key type 0;
// logs as Quor_GetInternalKeyCipherByLMK).
SGD_RV GetSymmKeyCipherByLMK(SGD_HANDLE session, int32_t keyIndex, Out cipher) noexcept;

// Device mode codes.
inline constexpr int32_t kModeEcb = 0;
inline constexpr int32_t kModeCbc = 1;
inline constexpr int32_t kModeCfb = 2;
inline constexpr int32_t kModeOfb = 3;
inline constexpr int32_t kModeStream = 5;

// Modes 0 and 4 carry no IV.
inline bool ModeCarriesIv(int32_t mode) { return mode != 0 && mode != 4; }
// The IV (and block) length of a device algorithm code.
inline size_t IvLength(int32_t algorithm) { return (algorithm >= 0 && algorithm <= 2) || algorithm == 11 ? 8 : 16; }

struct CipherChoice {
  int32_t mode;
  int32_t algorithm;
};
// A cipher identifier -> device mode and algorithm code; keyLength decides
// within the two vendor families. withVendorAlgorithm adds 0x00008001 and
// 0x00008002 (the SDF table). False when the identifier is not known.
bool ChooseCipher(SGD_UINT32 algId, size_t keyLength, bool withVendorAlgorithm, CipherChoice& choice);

// Data travels to the device in pieces of at most this size.
inline constexpr SGD_UINT32 kCipherPiece = 8192;

}  // namespace Quor::Commands
