#include "tools/Json.h"

#include <cmath>
#include <cstdio>

namespace QuorTool {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void Json::NewLine() {
  if (!indent_) return;
  out_ += '\n';
  out_.append(empty_.size() * 2, ' ');
}

void Json::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    NewLine();
  }
}

Json& Json::Open(char c) {
  BeforeValue();
  out_ += c;
  empty_.push_back(true);
  return *this;
}

Json& Json::Close(char c) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) NewLine();
  out_ += c;
  return *this;
}

Json& Json::Key(std::string_view name) {
  BeforeValue();
  Quote(name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Json& Json::String(std::string_view text) {
  BeforeValue();
  Quote(text);
  return *this;
}

void Json::Quote(std::string_view text) {
  out_ += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out_ += "\\n";
      ++i;
    } else if (c == '\t') {
      out_ += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out_ += buf;
      ++i;
    } else if (c < 0x80) {
      out_ += static_cast<char>(c);
      ++i;
    } else if (const size_t n = Utf8Length(text, i)) {
      out_.append(text.substr(i, n));
      i += n;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out_ += buf;
      ++i;
    }
  }
  out_ += '"';
}

Json& Json::Number(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Json& Json::Number(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Json& Json::Number(double v) {
  if (!std::isfinite(v)) return Null();
  BeforeValue();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  out_ += buf;
  return *this;
}

Json& Json::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Json& Json::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace QuorTool
