// Device return codes: messages and their GM/T 0018 codes.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include "commands/DeviceErrors.h"

namespace {

using Quor::Commands::deviceErrorMessage;
using Quor::Commands::mapDeviceError;

TEST(DeviceErrorMessage, TableAndUnknownCodes) {
  EXPECT_EQ(Quor::Commands::deviceErrorTableSize(), 101);
  EXPECT_STREQ(deviceErrorMessage(0), "Success");
  EXPECT_STREQ(deviceErrorMessage(21), "Key index is invalid or index(or block number) overflow");
  EXPECT_STREQ(deviceErrorMessage(1545), "Key index error");
  EXPECT_STREQ(deviceErrorMessage(518), "Key label repeat");
  for (int missing : {-2, 8, 14, 47, 200, 1544, 100000}) EXPECT_STREQ(deviceErrorMessage(missing), "Unknow error");
}

// A sample of device codes, one or two for each GM/T 0018 code they map to,
// and codes the device table does not hold.
struct MapCase {
  int device;
  SGD_RV expected;
};

TEST(MapDeviceError, SampledCodes) {
  const MapCase cases[] = {
      {1, SDR_VERIFYERR},     {2, SDR_KEYERR},         {1545, SDR_KEYERR},
      {3, SDR_ALGNOTSUPPORT}, {79, SDR_ALGNOTSUPPORT}, {4, SDR_KEYTYPEERR},
      {6, SDR_FILEOFSERR},    {10, SDR_NOTSUPPORT},    {11, SDR_FILESIZEERR},
      {15, SDR_INARGERR},     {104, SDR_INARGERR},     {21, SDR_KEYNOTEXIST},
      {62, SDR_PRKRERR},      {70, SDR_SKOPERR},       {71, SDR_FILEEXSITS},
      {72, SDR_FILEWERR},     {73, SDR_FILENOEXIST},   {0x7FFFFFFF, SDR_HARDFAIL},
      {-1, SDR_HARDFAIL},     {8, SDR_HARDFAIL},       {1544, SDR_HARDFAIL},
  };
  for (const MapCase& c : cases) EXPECT_EQ(mapDeviceError("Quor_DestroyKey", c.device), c.expected) << c.device;
}

TEST(MapDeviceError, Code42ByFunctionName) {
  const std::vector<std::pair<const char*, SGD_RV>> names = {
      {"Quor_RSAEncrypt", SDR_PKOPERR},
      {"Quor_RSADecrypt", SDR_SKOPERR},
      {"Quor_RSASign", SDR_SIGNERR},
      {"Quor_RSAVerify", SDR_VERIFYERR},
      {"Quor_SymmKeyOperation", SDR_ALGNOTSUPPORT},
      {"Quor_GetPublicKeyByPrivateKey", SDR_PKOPERR},  // "Pub" is tried before "Pri"
      {"Quor_PrivateKeyCipherByLMKOperation", SDR_SKOPERR},
      {"Quor_rsaencrypt", SDR_ALGNOTSUPPORT},  // case-sensitive
      {nullptr, SDR_ALGNOTSUPPORT},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(mapDeviceError(name, 42), expected) << (name ? name : "null");
}

}  // namespace
