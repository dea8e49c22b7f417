// Error table of the TLS channel (codes 0 and 403 to 419).
#pragma once

#include <cstdint>

#include "common/Exception.h"

namespace Quor::Base {

// The entry of a code, or the "Unknow error" entry (419) for any other code.
ErrorInfo TlsError(int32_t code) noexcept;

inline constexpr int32_t kErrTlsLibrary = 403;
inline constexpr int32_t kErrTlsPfx = 405;
inline constexpr int32_t kErrTlsCaCert = 406;
inline constexpr int32_t kErrTlsConnect = 407;
inline constexpr int32_t kErrTlsWrite = 408;
inline constexpr int32_t kErrTlsRead = 409;
inline constexpr int32_t kErrTlsTimeout = 410;
inline constexpr int32_t kErrTlsMemory = 414;
inline constexpr int32_t kErrTlsNotInitialized = 415;
inline constexpr int32_t kErrTlsPointer = 417;
inline constexpr int32_t kErrTlsValue = 418;
inline constexpr int32_t kErrTlsUnknown = 419;

}  // namespace Quor::Base
