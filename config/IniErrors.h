// Error table of the INI configuration file (codes 0 and 101 to 111), and the
// one client-object code the configuration raises itself.
#pragma once

#include <cstdint>

#include "common/Exception.h"

namespace Quor::Base {

inline constexpr int32_t kIniNotLoaded = 101;
inline constexpr int32_t kIniOpenFile = 102;
inline constexpr int32_t kIniFormat = 103;
inline constexpr int32_t kIniNoSection = 104;
inline constexpr int32_t kIniSectionExists = 105;
inline constexpr int32_t kIniEmptySection = 106;
inline constexpr int32_t kIniNoKey = 107;
inline constexpr int32_t kIniKeyExists = 108;
inline constexpr int32_t kIniEmptyKey = 109;
inline constexpr int32_t kIniEmptyValue = 110;
inline constexpr int32_t kIniUnknown = 111;

// The entry of a code, or the "Unknow error" entry (111) for any other code.
ErrorInfo IniError(int32_t code) noexcept;

// A key whose value the configuration refuses. Its code belongs to the client
// object's block (client/Errors.h lists this very entry there); it is defined
// here because loading the configuration is what raises it.
inline constexpr int32_t kErrInvalidConfig = 301;
inline constexpr ErrorInfo kInvalidConfigError{kErrInvalidConfig, "There is an invalid config value"};

}  // namespace Quor::Base
