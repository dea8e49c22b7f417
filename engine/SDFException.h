// The engine's one exception type: a message that names the throwing source
// line, and the SDF return code when an SDF call failed. The binding turns
// it into one OpenSSL error-queue entry.
#pragma once

#include <cstdint>
#include <string>

namespace Zpq {

class SDFException {
 public:
  static constexpr uint32_t kDefaultErrno = 0x40000000;

  SDFException(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  virtual ~SDFException() = default;

  // "<file>:<line> <text>".
  const std::string& message() const { return message_; }
  const std::string& text() const { return text_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  uint32_t errnum() const { return errno_; }
  void setErrnum(uint32_t code) { errno_ = code; }

 protected:
  SDFException(const char* file, int line, uint32_t code, const char* text);

 private:
  void Compose();

  const char* file_;
  int line_;
  std::string text_;
  std::string message_;
  uint32_t errno_ = kDefaultErrno;
};

class SDFExceptionInvalidArgument : public SDFException {
 public:
  SDFExceptionInvalidArgument(const char* file, int line) : SDFException(file, line, 0x40000001, "invalid argument") {}
};

class SDFExceptionOOM : public SDFException {
 public:
  SDFExceptionOOM(const char* file, int line) : SDFException(file, line, 0x40000002, "out of memory") {}
};

class SDFExceptionUnsupported : public SDFException {
 public:
  SDFExceptionUnsupported(const char* file, int line) : SDFException(file, line, 0x40000003, "unsupported") {}
};

// Throws an exception for a failed SDF call: the text's first argument is the
// code, and the code becomes the exception's errno.
[[noreturn]] void ThrowSdf(uint32_t code, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace Zpq

#define SDF_THROW(...) throw ::Zpq::SDFException(__FILE_NAME__, __LINE__, __VA_ARGS__)
#define SDF_THROW_INVALID() throw ::Zpq::SDFExceptionInvalidArgument(__FILE_NAME__, __LINE__)
#define SDF_THROW_OOM() throw ::Zpq::SDFExceptionOOM(__FILE_NAME__, __LINE__)
#define SDF_THROW_UNSUPPORTED() throw ::Zpq::SDFExceptionUnsupported(__FILE_NAME__, __LINE__)
// SDF_FAIL(rv, "[%08x] open device failed!"): rv is the format's first argument.
#define SDF_FAIL(rv, format, ...) ::Zpq::ThrowSdf((rv), __FILE_NAME__, __LINE__, format, (rv)__VA_OPT__(, ) __VA_ARGS__)
