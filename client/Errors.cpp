#include "client/Errors.h"

#include "common/ErrorTable.h"

namespace Quor::Base {
namespace {

// Sorted by code, "Unknow error" last; constant-initialised, read without locks.
constexpr ErrorInfo kConnection[] = {
    {0, "Success"},
    {201, "Create socket failed when call function \"socket()\""},
    {202, "Timout when connect send or receive"},
    {203, "Connect failed"},
    {204, "Send failed"},
    {205, "Receive failed"},
    {206, "The connection pool is not alive"},
    {207, "No more connection can be used"},
    {208, "Parse IP/URL failed"},
    {209, "Unknow error"},
};

constexpr ErrorInfo kBase[] = {
    {0, "Success"},
    kInvalidConfigError,
    {302, "Haven't call initialize"},
    {303, "Host number is overflow"},
    {304, "There is no host online"},
    {305, "The host is offline"},
    {306, "Callback function of format request run failed"},
    {307, "Callback function of parse response run failed"},
    {308, "Callback function of parse receive length run failed"},
    {309, "The size of buffer is too small"},
    {310, "The pointer is invalid"},
    {311, "The value is invalid"},
    {312, "The value length is invalid"},
    {313, "The base is invalid"},
    {314, "The session is invalid"},
    {315, "The connection in the session is invalid, please close the session and try to open a new one"},
    {316, "Unknow error"},
};

ErrorInfo ForAnyCode(int32_t code) {
  if (code <= 111) return IniError(code);
  if (code <= 209) return ConnectionError(code);
  if (code <= 316) return BaseError(code);
  return TlsError(code);
}

}  // namespace

ErrorInfo ConnectionError(int32_t code) noexcept { return LookupError(kConnection, code); }
ErrorInfo BaseError(int32_t code) noexcept { return LookupError(kBase, code); }

Exception MakeError(int32_t code) noexcept { return Exception(code, ForAnyCode(code).text); }

}  // namespace Quor::Base

const char* ClientErrorText(int code) noexcept { return Quor::Base::ForAnyCode(code).text; }
