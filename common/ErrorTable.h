// Lookup in one block of the framework's error codes. Each layer owns its
// block: a constexpr array of ErrorInfo sorted by code, whose last entry is
// the block's "Unknow error".
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/Exception.h"

namespace Quor {

// The entry of code, or the block's last entry for a code it does not list.
inline ErrorInfo LookupError(std::span<const ErrorInfo> table, int32_t code) noexcept {
  const auto it =
      std::lower_bound(table.begin(), table.end(), code, [](const ErrorInfo& e, int32_t c) { return e.code < c; });
  if (it != table.end() && it->code == code) return *it;
  return table.back();
}

}  // namespace Quor
