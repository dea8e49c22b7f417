// SDFException: formatting of the message once, at construction.
#include "engine/SDFException.h"

#include <cstdarg>
#include <cstdio>

namespace Zpq {

namespace {

std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

SDFException::SDFException(const char* file, int line, const char* format, ...) : file_(file), line_(line) {
  va_list args;
  va_start(args, format);
  text_ = Format(format, args);
  va_end(args);
  Compose();
}

SDFException::SDFException(const char* file, int line, uint32_t code, const char* text)
    : file_(file), line_(line), text_(text), errno_(code) {
  Compose();
}

void SDFException::Compose() { message_ = std::string(file_) + ":" + std::to_string(line_) + " " + text_; }

void ThrowSdf(uint32_t code, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SDFException e(file, line, "%s", Format(format, args).c_str());
  va_end(args);
  e.setErrnum(code);
  throw e;
}

}  // namespace Zpq
