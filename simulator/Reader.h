// Bounds-checked reading of request fields, and the one way to refuse a
// request: every read checks that enough bytes remain, and a request must be
// consumed exactly; anything else is refused with device code 15.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/Bytes.h"
#include "simulator/DeviceCodes.h"

namespace QuorSim {

// A device return code in place of results. Thrown from anywhere below a
// command handler; the dispatcher answers it.
struct Refusal {
  uint16_t code;
};

[[noreturn]] inline void Refuse(uint16_t code) { throw Refusal{code}; }

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  uint32_t U32() {
    Need(4);
    const uint32_t v = Quor::GetU32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  uint16_t U16() {
    Need(2);
    const uint16_t v = Quor::GetU16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::string_view Raw(size_t n) {
    Need(n);
    const auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  // A byte string with its 4-byte length; longer than maxLen is malformed.
  std::string_view Bytes(size_t maxLen = SIZE_MAX) {
    const uint32_t n = U32();
    if (n > maxLen) Refuse(Dev::kInvalidInput);
    return Raw(n);
  }
  // A 4-byte length of at most max, for fields whose bytes follow elsewhere.
  uint32_t LengthAtMost(size_t max) {
    const uint32_t n = U32();
    if (n > max) Refuse(Dev::kInvalidInput);
    return n;
  }
  void Done() const {
    if (pos_ != data_.size()) Refuse(Dev::kInvalidInput);
  }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  void Need(size_t n) const {
    if (data_.size() - pos_ < n) Refuse(Dev::kInvalidInput);
  }
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace QuorSim
