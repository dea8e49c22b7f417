// Hexadecimal for tests: bytes to upper-case text and back.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Hex.h"

namespace QuorTest {

inline std::string ToHex(std::string_view bytes) { return Quor::HexEncode(bytes); }

// Text that is not whole pairs of hex digits is a mistake in the test itself.
inline std::string FromHex(std::string_view text) {
  std::optional<std::string> bytes = Quor::HexDecodeStrict(text);
  if (!bytes) throw std::invalid_argument("not hexadecimal: " + std::string(text));
  return *bytes;
}

}  // namespace QuorTest
