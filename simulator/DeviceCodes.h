// Device return codes: the second field of every answer.
#pragma once

#include <cstdint>

namespace QuorSim::Dev {

constexpr uint16_t kOk = 0;
constexpr uint16_t kVerifyFailed = 1;
constexpr uint16_t kAlgNotSupported = 3;
constexpr uint16_t kKeyTypeInvalid = 4;
constexpr uint16_t kOffsetInvalid = 6;
constexpr uint16_t kKcvError = 7;
constexpr uint16_t kUnknownCommand = 10;
constexpr uint16_t kFileSizeInvalid = 11;
constexpr uint16_t kInvalidInput = 15;
constexpr uint16_t kIndexInvalid = 21;
constexpr uint16_t kKeyLengthError = 27;
constexpr uint16_t kCryptoFailed = 42;
constexpr uint16_t kKeyNotExist = 45;
constexpr uint16_t kStoreWriteFailed = 46;
constexpr uint16_t kKeyUsageError = 52;
constexpr uint16_t kKeyMissing = 61;
constexpr uint16_t kPasswordInvalid = 62;
constexpr uint16_t kFileExists = 71;
constexpr uint16_t kTooManyFiles = 72;
constexpr uint16_t kFileNotExist = 73;
constexpr uint16_t kHashAlgInvalid = 79;
constexpr uint16_t kDeviceError = 99;
constexpr uint16_t kMacTypeError = 102;
constexpr uint16_t kLabelRepeat = 112;

}  // namespace QuorSim::Dev
