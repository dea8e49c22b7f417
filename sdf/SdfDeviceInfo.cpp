// Device information, random numbers and private-key access rights.
#include <quorsdf.h>

#include <cstring>

#include "commands/Exchange.h"
#include "commands/Internal.h"
#include "session/Handles.h"

using namespace Quor::Commands;

namespace {

// Implements the SDF entry points for device information, random bytes and private-key access
// rights. Each one runs its body inside Guard, which takes the session handle and the function's
// name and hands the body a Call. The body checks its arguments with Require, passes each command
// result through Check and returns Done. An access right is first checked by the device and only
// then recorded in the session. Releasing a right only removes that record from the session.
constexpr SGD_UINT32 kAsymAlgAbility = 0x00030F00;  // SGD_RSA | SGD_SM2 | SGD_SM2_1 | SGD_SM2_2 | SGD_SM2_3
constexpr SGD_UINT32 kAsymKeyLengths = 0x00001D00;  // 256 | 1024 | 2048 | 4096
constexpr SGD_UINT32 kSymAlgAbility = 0x8000071F;
constexpr SGD_UINT32 kHashAlgAbility = SGD_SM3 | SGD_SHA256;

}  // namespace

extern "C" {

// Text fields, the versions and the buffer size come from the device; the four ability fields are
// always the fixed constants above.
QUOR_API SGD_RV SDF_GetDeviceInfo(SGD_HANDLE hSessionHandle, DEVICEINFO* pstDeviceInfo) {
  return Guard(hSessionHandle, "SDF_GetDeviceInfo", [&](Call& c) {
    c.Require(pstDeviceInfo != nullptr);
    SGD_UCHAR issuer[sizeof pstDeviceInfo->IssuerName];
    SGD_UCHAR name[sizeof pstDeviceInfo->DeviceName];
    SGD_UCHAR serial[sizeof pstDeviceInfo->DeviceSerial];
    SGD_UINT32 issuerLen = 0, nameLen = 0, serialLen = 0;
    // The device answer carries two more values that the structure has no field for; they are
    // received and then dropped.
    SGD_UINT32 version = 0, standard = 0, unused32 = 0, bufferSize = 0;
    SGD_UINT64 unused64 = 0;
    // Text buffers of the structure's field sizes: a longer text from the
    // device fails the command instead of running into the next field.
    c.Check(GetDeviceInfo(hSessionHandle, {issuer, &issuerLen, sizeof issuer}, {name, &nameLen, sizeof name},
                          {serial, &serialLen, sizeof serial}, &version, &standard, &unused64, &unused32, &bufferSize,
                          nullptr));
    // Only the returned lengths are copied, so bytes of a field past that length keep whatever the
    // caller's structure already held.
    std::memcpy(pstDeviceInfo->IssuerName, issuer, issuerLen);
    std::memcpy(pstDeviceInfo->DeviceName, name, nameLen);
    std::memcpy(pstDeviceInfo->DeviceSerial, serial, serialLen);
    pstDeviceInfo->DeviceVersion = version;
    pstDeviceInfo->StandardVersion = standard;
    pstDeviceInfo->AsymAlgAbility[0] = kAsymAlgAbility;
    pstDeviceInfo->AsymAlgAbility[1] = kAsymKeyLengths;
    pstDeviceInfo->SymAlgAbility = kSymAlgAbility;
    pstDeviceInfo->HashAlgAbility = kHashAlgAbility;
    pstDeviceInfo->BufferSize = bufferSize;
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_GenerateRandom(SGD_HANDLE hSessionHandle, SGD_UINT32 uiLength, SGD_UCHAR* pucRandom) {
  return Guard(hSessionHandle, "SDF_GenerateRandom", [&](Call& c) {
    c.LogNumber("uiLength", uiLength);
    c.Require(pucRandom != nullptr);
    // The whole length goes out in one call; what uiLength 0 yields is left to
    // Quor_GenerateRandom.
    c.Check(Quor_GenerateRandom(hSessionHandle, uiLength, pucRandom));
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_GetPrivateKeyAccessRight(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex, SGD_UCHAR* pucPassword,
                                             SGD_UINT32 uiPwdLength) {
  return Guard(hSessionHandle, "SDF_GetPrivateKeyAccessRight", [&](Call& c) {
    c.LogParams({{"uiKeyIndex", uiKeyIndex}, {"uiPwdLength", uiPwdLength}});
    // The cast reinterprets the index as signed, so values above INT32_MAX reach the device as
    // negative numbers.
    const auto index = static_cast<int32_t>(uiKeyIndex);
    c.Check(requestPrivateKeyAccessRight(hSessionHandle, index, pucPassword, uiPwdLength));
    // The right is recorded only after the device has accepted the password; if AddRight returns
    // false, the call fails with SDR_PRKRERR even though the device check passed.
    if (!c.Session().AddRight(index, Quor::Secret(pucPassword, uiPwdLength))) FailWith(SDR_PRKRERR);
    return c.Done();
  });
}

QUOR_API SGD_RV SDF_ReleasePrivateKeyAccessRight(SGD_HANDLE hSessionHandle, SGD_UINT32 uiKeyIndex) {
  return Guard(hSessionHandle, "SDF_ReleasePrivateKeyAccessRight", [&](Call& c) {
    c.LogNumber("uiKeyIndex", uiKeyIndex);
    c.Require(uiKeyIndex != 0);
    // Release sends no device command; when RemoveRight returns false, the result is SDR_PRKRERR.
    if (!c.Session().RemoveRight(static_cast<int32_t>(uiKeyIndex))) FailWith(SDR_PRKRERR);
    return c.Done();
  });
}

}  // extern "C"
