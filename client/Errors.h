// Error tables of the client core: connections (2xx) and client object (3xx),
// and the lookup over every framework code. The configuration (1xx,
// config/IniErrors.h) and TLS (4xx, tls/TlsErrors.h) blocks live in their
// own layers; this header includes both so callers see every code.
#pragma once

#include <cstdint>

#include "common/Exception.h"
#include "config/IniErrors.h"
#include "tls/TlsErrors.h"

namespace Quor::Base {

// Each lookup yields the entry of the code, or the block's "Unknow error" entry.
ErrorInfo ConnectionError(int32_t code) noexcept;
ErrorInfo BaseError(int32_t code) noexcept;

// Builds the exception for a code of any block (chosen as ClientErrorText chooses).
Exception MakeError(int32_t code) noexcept;

// Connection table.
inline constexpr int32_t kErrSocket = 201;
inline constexpr int32_t kErrTimeout = 202;
inline constexpr int32_t kErrConnect = 203;
inline constexpr int32_t kErrSend = 204;
inline constexpr int32_t kErrReceive = 205;
inline constexpr int32_t kErrPoolNotAlive = 206;
inline constexpr int32_t kErrNoConnection = 207;
inline constexpr int32_t kErrResolve = 208;
inline constexpr int32_t kErrConnectionUnknown = 209;

// Base table (301, kErrInvalidConfig, is defined with the configuration).
inline constexpr int32_t kErrNotInitialized = 302;
inline constexpr int32_t kErrHostOverflow = 303;
inline constexpr int32_t kErrNoHostOnline = 304;
inline constexpr int32_t kErrHostOffline = 305;
inline constexpr int32_t kErrFormatRequest = 306;
inline constexpr int32_t kErrParseResponse = 307;
inline constexpr int32_t kErrParseLength = 308;
inline constexpr int32_t kErrBufferTooSmall = 309;
inline constexpr int32_t kErrInvalidPointer = 310;
inline constexpr int32_t kErrInvalidValue = 311;
inline constexpr int32_t kErrInvalidBase = 313;
inline constexpr int32_t kErrBaseUnknown = 316;

}  // namespace Quor::Base

// Text of any framework code; never null.
const char* ClientErrorText(int code) noexcept;
