#include "tls/TlsErrors.h"

#include "common/ErrorTable.h"

namespace Quor::Base {
namespace {

// Sorted by code, "Unknow error" last; constant-initialised, read without locks.
constexpr ErrorInfo kTls[] = {
    {0, "Success"},
    {403, "Some error occured when call quorsl function"},
    {405, "Read or analysis pfx(p12) file failed"},
    {406, "Read or analysis ca cert failed"},
    {407, "Do SSLConnect failed"},
    {408, "Do SSLWrite failed"},
    {409, "Do SSLRead failed"},
    {410, "Operate timeout"},
    {414, "Memory allocate failed"},
    {415, "Have not initialize"},
    {417, "Some point of parameter is invalid"},
    {418, "Some value of parameter is invalid"},
    {419, "Unknow error"},
};

}  // namespace

ErrorInfo TlsError(int32_t code) noexcept { return LookupError(kTls, code); }

}  // namespace Quor::Base
