// The exported Quor_ functions that only hand their work to a function of this
// layer, each with its parameter list written once (besides the public header).
//
// QUOR_PARAMS_<Name>(P, O) lists the parameters after the session handle, in
// the public header's order and with its names:
//   P(type, name)           a parameter passed through as it is;
//   O(out, buffer, length)  an output buffer and its length pointer, which the
//                           internal form takes as one Out named out, so that
//                           an internal caller can add the buffer's capacity.
// From that list come:
//   QUOR_INTERNAL(Name)     the internal form's signature, for its declaration
//                           (Internal.h) and its definition:
//                             QUOR_INTERNAL(HashFinal) { ... pucState ... digest ... }
//   QUOR_SHARED_BODY(Body, Name, leads...)  the same for a body that several
//                           functions share: after the session come the
//                           function's name and the lead parameters that tell
//                           the functions apart;
//   QUOR_ARGS(Name)         the internal form's arguments, each after a comma;
//   the exported functions themselves (EntryPoints.cpp). The compiler holds
//   each against its prototype in include/quorsdf.h.
#pragma once

#include <quorsdf.h>

// clang-format off
// Quor_GetDeviceInfo: the text outputs' capacities keep a long text out of
// the next field of DEVICEINFO.
#define QUOR_PARAMS_GetDeviceInfo(P, O)                                                                            \
  O(issuer, pucIssuer, puiIssuerLen) O(deviceName, pucDeviceName, puiDeviceNameLen)                                \
  O(serial, pucSerial, puiSerialLen) P(SGD_UINT32*, puiValue1) P(SGD_UINT32*, puiValue2) P(SGD_UINT64*, pulValue1) \
  P(SGD_UINT32*, puiValue3) P(SGD_UINT32*, puiValue4) P(SGD_UINT64*, pulValue2)

// ---- Hashes: the state is opaque and passes through the caller ----
#define QUOR_PARAMS_HashInit(P, O)                                                                        \
  P(SGD_INT32, iHashCode) P(const SGD_UCHAR*, pucX) P(SGD_UINT32, uiXLen) P(const SGD_UCHAR*, pucY)       \
  P(SGD_UINT32, uiYLen) P(const SGD_UCHAR*, pucID) P(SGD_UINT32, uiIDLen) O(state, pucState, puiStateLen)
#define QUOR_PARAMS_HashUpdate(P, O)                                                                            \
  P(const SGD_UCHAR*, pucState) P(SGD_UINT32, uiStateLen) P(const SGD_UCHAR*, pucData) P(SGD_UINT32, uiDataLen) \
  O(newState, pucStateOut, puiStateOutLen)
#define QUOR_PARAMS_HashFinal(P, O)                                                          \
  P(const SGD_UCHAR*, pucState) P(SGD_UINT32, uiStateLen) O(digest, pucDigest, puiDigestLen)

// ---- Symmetric keys ----
#define QUOR_PARAMS_GenerateSymmKeyWithLMK(P, O)                                     \
  P(SGD_INT32, iAlgorithm) O(key, pucKey, puiKeyLen) O(check, pucCheck, puiCheckLen)
#define QUOR_PARAMS_GenerateSymmKeyWithInternalKEK(P, O)                                      \
  P(SGD_INT32, iKekIndex) P(SGD_UINT32, uiKeyLen) O(wrapped, pucWrappedKey, puiWrappedKeyLen) \
  O(key, pucKey, puiKeyLen)
#define QUOR_PARAMS_GenerateSymmKeyWithRSA(P, O)                                        \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucModulus) P(SGD_UINT32, uiModulusLen)   \
  P(const SGD_UCHAR*, pucExponent) P(SGD_UINT32, uiExponentLen) P(SGD_UINT32, uiKeyLen) \
  O(wrapped, pucWrappedKey, puiWrappedKeyLen) O(key, pucKey, puiKeyLen)
#define QUOR_PARAMS_GenerateSymmKeyWithECC(P, O)                                                              \
  P(SGD_INT32, iKeyIndex) P(SGD_INT32, iCurve) P(const SGD_UCHAR*, pucX) P(SGD_UINT32, uiXLen)                \
  P(const SGD_UCHAR*, pucY) P(SGD_UINT32, uiYLen) P(SGD_UINT32, uiKeyLen) O(wrapped, pucCipher, puiCipherLen) \
  O(key, pucKey, puiKeyLen)
// The three imports of a wrapped key share their parameters.
#define QUOR_PARAMS_ImportSymmKeyCipherByInternalRSA(P, O)                                  \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucWrappedKey) P(SGD_UINT32, uiWrappedKeyLen) \
  O(key, pucKey, puiKeyLen)
#define QUOR_PARAMS_ImportSymmKeyCipherByInternalECC QUOR_PARAMS_ImportSymmKeyCipherByInternalRSA
#define QUOR_PARAMS_ImportSymmKeyCipherByInternalKEK(P, O)                                  \
  P(SGD_INT32, iKekIndex) P(const SGD_UCHAR*, pucWrappedKey) P(SGD_UINT32, uiWrappedKeyLen) \
  O(key, pucKey, puiKeyLen)
#define QUOR_PARAMS_ImportSymmConvertKey(P, O)                                                   \
  P(const SGD_UCHAR*, pucEncKey) P(SGD_UINT32, uiEncKeyLen) P(const SGD_UCHAR*, pucTransportKey) \
  P(SGD_UINT32, uiTransportKeyLen) O(key, pucKey, puiKeyLen)
// The two KEK conversions share their parameters and their body.
#define QUOR_PARAMS_ConvertSymmKeyCipherByKEKToLMK(P, O)                                                  \
  P(const SGD_UCHAR*, pucKey) P(SGD_UINT32, uiKeyLen) P(SGD_INT32, iKekIndex) P(const SGD_UCHAR*, pucKek) \
  P(SGD_UINT32, uiKekLen) P(SGD_INT32, iCodeA) P(SGD_INT32, iCodeB) O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_ConvertSymmKeyCipherByLMKToKEK QUOR_PARAMS_ConvertSymmKeyCipherByKEKToLMK

// ---- Symmetric ciphers and MACs ----
#define QUOR_PARAMS_CalculateMAC(P, O)                                                                   \
  P(SGD_INT32, iMacType) P(const SGD_UCHAR*, pucIV) P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucKey)  \
  P(SGD_UINT32, uiKeyLen) P(SGD_INT32, iAlgorithm) P(const SGD_UCHAR*, pucData) P(SGD_UINT32, uiDataLen) \
  O(mac, pucMac, puiMacLen)
#define QUOR_PARAMS_CalculateHmac(P, O)                                                                    \
  P(SGD_INT32, iHmacAlgorithm) P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucKey) P(SGD_UINT32, uiKeyLen) \
  P(const SGD_UCHAR*, pucData) P(SGD_UINT32, uiDataLen) O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_PlainKeyCalculateHmac QUOR_PARAMS_CalculateHmac
#define QUOR_PARAMS_BatchEncrypt(P, O)                                                               \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucKey) P(SGD_UINT32, uiKeyLen) P(SGD_UINT32, uiAlgID) \
  P(SGD_UCHAR*, pucIV) P(SGD_UINT32, uiCount) P(const BatchRecord*, pInput) P(BatchRecord*, pOutput)
#define QUOR_PARAMS_BatchDecrypt QUOR_PARAMS_BatchEncrypt
#define QUOR_PARAMS_MultiDataEncrypt(P, O)                                                           \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucKey) P(SGD_UINT32, uiKeyLen) P(SGD_UINT32, uiAlgID) \
  P(SGD_UINT32, uiCount) P(const DataRecord*, pInput) P(DataRecord*, pOutput)
#define QUOR_PARAMS_MultiDataDecrypt QUOR_PARAMS_MultiDataEncrypt

// ---- Asymmetric keys ----
#define QUOR_PARAMS_GeneratePlainRSAKeyPair(P, O)                                                  \
  P(SGD_UINT32, uiBits) P(SGD_UINT32, uiExponent) O(modulus, pucModulus, puiModulusLen)            \
  O(publicExponent, pucPublicExponent, puiPublicExponentLen)                                       \
  O(privateExponent, pucPrivateExponent, puiPrivateExponentLen) O(prime1, pucPrime1, puiPrime1Len) \
  O(prime2, pucPrime2, puiPrime2Len) O(exponent1, pucExponent1, puiExponent1Len)                   \
  O(exponent2, pucExponent2, puiExponent2Len) O(coefficient, pucCoefficient, puiCoefficientLen)
#define QUOR_PARAMS_GeneratePlainECCKeyPair(P, O)                                                             \
  P(SGD_INT32, iCurve) O(x, pucX, puiXLen) O(y, pucY, puiYLen) O(privateKey, pucPrivateKey, puiPrivateKeyLen)
#define QUOR_PARAMS_GenerateAsymmKeyWithLMK(P, O)                                             \
  P(SGD_INT32, iKeyType) P(SGD_UINT32, uiBits) P(SGD_UINT32, uiExponent) P(SGD_INT32, iCurve) \
  O(out1, pucOut1, puiOut1Len) O(out2, pucOut2, puiOut2Len) O(out3, pucOut3, puiOut3Len)
#define QUOR_PARAMS_GetInternalRSAPublicKey(P, O)                                    \
  P(SGD_INT32, iKeyIndex) P(SGD_INT32, iUsage) O(modulus, pucModulus, puiModulusLen) \
  O(exponent, pucExponent, puiExponentLen) O(third, pucThird, puiThirdLen)
#define QUOR_PARAMS_GetInternalECCPublicKey(P, O)                                                               \
  P(SGD_INT32, iKeyIndex) P(SGD_INT32, iUsage) P(SGD_UINT32*, puiCurve) O(x, pucX, puiXLen) O(y, pucY, puiYLen)

// ---- Asymmetric ciphers and signatures ----
#define QUOR_PARAMS_RSAEncrypt(P, O)                                                                            \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucModulus) P(SGD_UINT32, uiModulusLen)                           \
  P(const SGD_UCHAR*, pucExponent) P(SGD_UINT32, uiExponentLen) P(SGD_INT32, iPadding) P(SGD_INT32, iOaepHash)  \
  P(const SGD_UCHAR*, pucLabel) P(SGD_UINT32, uiLabelLen) P(const SGD_UCHAR*, pucData) P(SGD_UINT32, uiDataLen) \
  O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_RSASign(P, O)                                                                                \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucKeyCipher) P(SGD_UINT32, uiKeyCipherLen) P(SGD_INT32, iPadding) \
  P(SGD_INT32, iHashMode) P(SGD_INT32, iPssHash) P(SGD_UINT32, uiSaltLen) P(const SGD_UCHAR*, pucData)           \
  P(SGD_UINT32, uiDataLen) O(signature, pucSignature, puiSignatureLen)
// The exported form and the internal one share a body but differ in whether
// the output buffer may be left out (a length query).
#define QUOR_PARAMS_RSASignPublicKeyOperation(P, O)                                          \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucModulus) P(SGD_UINT32, uiModulusLen)        \
  P(const SGD_UCHAR*, pucExponent) P(SGD_UINT32, uiExponentLen) P(const SGD_UCHAR*, pucData) \
  P(SGD_UINT32, uiDataLen) O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_ExchangeDataEnvelopeRSA(P, O)                                            \
  P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucModulus) P(SGD_UINT32, uiModulusLen)        \
  P(const SGD_UCHAR*, pucExponent) P(SGD_UINT32, uiExponentLen) P(const SGD_UCHAR*, pucData) \
  P(SGD_UINT32, uiDataLen) O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_ExchangeDataEnvelopeECC(P, O)                                                           \
  P(SGD_INT32, iKeyIndex) P(SGD_INT32, iCurve) P(const SGD_UCHAR*, pucX) P(SGD_UINT32, uiXLen)              \
  P(const SGD_UCHAR*, pucY) P(SGD_UINT32, uiYLen) P(const SGD_UCHAR*, pucCipher) P(SGD_UINT32, uiCipherLen) \
  O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_InternalECCSignHash(P, O)                                                        \
  P(SGD_INT32, iCurve) P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucHash) P(SGD_UINT32, uiHashLen) \
  O(signature, pucSignature, puiSignatureLen)
#define QUOR_PARAMS_ECCEncrypt(P, O)                                                                    \
  P(SGD_INT32, iCurve) P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucX) P(SGD_UINT32, uiXLen)          \
  P(const SGD_UCHAR*, pucY) P(SGD_UINT32, uiYLen) P(const SGD_UCHAR*, pucData) P(SGD_UINT32, uiDataLen) \
  O(out, pucOut, puiOutLen)
#define QUOR_PARAMS_ECCDecrypt(P, O)                                                                                 \
  P(SGD_INT32, iCurve) P(SGD_INT32, iUsage) P(SGD_INT32, iKeyIndex) P(const SGD_UCHAR*, pucPrivateKey)               \
  P(SGD_UINT32, uiPrivateKeyLen) P(const SGD_UCHAR*, pucCipher) P(SGD_UINT32, uiCipherLen) O(out, pucOut, puiOutLen)

// Quor_<Name> calls Quor::Commands::<Name> with the same arguments.
#define QUOR_FORWARDED(X)                                                                               \
  X(GetDeviceInfo)                                                                                      \
  X(HashInit) X(HashUpdate) X(HashFinal)                                                                \
  X(GenerateSymmKeyWithLMK) X(GenerateSymmKeyWithInternalKEK) X(GenerateSymmKeyWithRSA)                 \
  X(GenerateSymmKeyWithECC) X(ImportSymmKeyCipherByInternalRSA) X(ImportSymmKeyCipherByInternalECC)     \
  X(ImportSymmKeyCipherByInternalKEK) X(ImportSymmConvertKey)                                           \
  X(CalculateMAC)                                                                                       \
  X(GeneratePlainRSAKeyPair) X(GeneratePlainECCKeyPair) X(GenerateAsymmKeyWithLMK)                      \
  X(GetInternalRSAPublicKey) X(GetInternalECCPublicKey)                                                 \
  X(RSAEncrypt) X(RSASign) X(ExchangeDataEnvelopeRSA) X(ExchangeDataEnvelopeECC) X(InternalECCSignHash) \
  X(ECCEncrypt) X(ECCDecrypt)

// Quor_<Name> calls Quor::Commands::<Body>(session, "Quor_<Name>", lead, the
// same arguments); the body is declared with QUOR_SHARED_BODY in Internal.h.
#define QUOR_SHARED(X)                                                                                        \
  X(ConvertSymmKeyCipherByKEKToLMK, ConvertByKek, 0x15) X(ConvertSymmKeyCipherByLMKToKEK, ConvertByKek, 0x14) \
  X(CalculateHmac, HmacOverPieces, 2) X(PlainKeyCalculateHmac, HmacOverPieces, 1)                             \
  X(BatchEncrypt, Batch, false) X(BatchDecrypt, Batch, true)                                                  \
  X(MultiDataEncrypt, MultiData, false) X(MultiDataDecrypt, MultiData, true)                                  \
  X(RSASignPublicKeyOperation, PublicKeyOperation, true)
// clang-format on

// ---- What the lists expand to ----
#define QUOR_DECLARE_P(type, name) , type name
#define QUOR_DECLARE_O(out, buffer, length) , ::Quor::Commands::Out out
#define QUOR_PASS_P(type, name) , name
#define QUOR_PASS_O(out, buffer, length) , out

#define QUOR_INTERNAL(Name) \
  SGD_RV Name(SGD_HANDLE hSessionHandle QUOR_PARAMS_##Name(QUOR_DECLARE_P, QUOR_DECLARE_O)) noexcept
#define QUOR_SHARED_BODY(Body, Name, ...)                  \
  SGD_RV Body(SGD_HANDLE hSessionHandle, const char* name, \
              __VA_ARGS__ QUOR_PARAMS_##Name(QUOR_DECLARE_P, QUOR_DECLARE_O)) noexcept
#define QUOR_ARGS(Name) QUOR_PARAMS_##Name(QUOR_PASS_P, QUOR_PASS_O)
