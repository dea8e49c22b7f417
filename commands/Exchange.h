// The machinery every exported function shares: the guard at the C boundary,
// the begin/parameter/end log lines, the request builder, the host command
// exchange with its answer checks and device-code mapping, and the output
// copy rule. A Quor_ function is then a short declaration:
//
//   SGD_RV Quor_DeleteFile(SGD_HANDLE h, const SGD_UCHAR* name, SGD_UINT32 len) {
//     return Guard(h, "Quor_DeleteFile", [&](Call& c) {
//       c.Require(name && len >= 1 && len <= 128);
//       c.Exchange(Request(0x06, 0x04).Bytes(name, len), NoResult());
//       return c.Done();
//     });
//   }
#pragma once

#include <quorsdf.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/FieldTemplate.h"
#include "common/Bytes.h"
#include "common/Exception.h"
#include "common/Secret.h"
#include "session/Handles.h"

namespace Quor::Commands {

// Thrown inside an exported function to end it with a code; the guard returns it.
struct Failure {
  SGD_RV code;
};

[[noreturn]] inline void FailWith(SGD_RV code) { throw Failure{code}; }

// Answer buffer of one host command, and the smaller one of Quor_GetDeviceInfo.
inline constexpr size_t kAnswerCapacity = 8320;
inline constexpr size_t kDeviceInfoAnswerCapacity = 2048;

// The answer templates most commands use (compiled once).
const FieldTemplate& NoResult();   // "{0,2:B}{1,2:B}"
const FieldTemplate& OneResult();  // "{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}"
// n length-prefixed results (1 to 8), in fields 3, 5, 7, ...
const FieldTemplate& Results(int n);

// Request bytes: the 2-byte command code, then the parameters in order. They
// may carry passwords, plain keys and private keys, so they are wiped when freed.
class Request {
 public:
  Request(uint8_t commandClass, uint8_t commandNumber);
  Request& Int(int64_t value);    // 4 bytes big-endian (two's complement)
  Request& Short(int64_t value);  // the low 16 bits, big-endian
  // 4-byte length, then the bytes. A null pointer with a length is an argument error.
  Request& Bytes(const void* data, size_t length);
  Request& Raw(const void* data, size_t length);
  Request& Byte(uint8_t value);
  std::string_view View() const { return buf_; }

 private:
  Quor::Secret buf_;
};

// A caller's output: buffer, length pointer and, where the library knows it,
// the buffer's capacity. Exported Quor_ functions do not know it (the caller
// promises room for the command's largest result); internal callers do, and
// also what length a right result has: a result shorter than minimum or
// longer than capacity is SDR_COMMFAIL, whether or not a buffer is given.
struct Out {
  static constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
  unsigned char* data = nullptr;
  SGD_UINT32* length = nullptr;
  size_t capacity = kUnknown;
  size_t minimum = 0;
};

// An output whose result has exactly n bytes (a raw RSA block, a coordinate).
inline Out Exact(unsigned char* data, SGD_UINT32* length, size_t n) { return {data, length, n, n}; }
// An output whose result has 1 to capacity bytes (a key cipher, a state).
inline Out NonEmpty(unsigned char* data, SGD_UINT32* length, size_t capacity) { return {data, length, capacity, 1}; }

// The length a result field of an answer must have: minimum to maximum bytes.
struct Length {
  size_t field;
  size_t minimum;
  size_t maximum;
};
inline constexpr Length Exactly(size_t field, size_t n) { return {field, n, n}; }
inline constexpr Length AtLeast(size_t field, size_t n) { return {field, n, std::numeric_limits<size_t>::max()}; }
inline constexpr Length Between(size_t field, size_t minimum, size_t maximum) { return {field, minimum, maximum}; }

// What an answer with device code 0 must hold. By default every field of its
// template, ending where the template ends: an answer cut short gives no
// empty result, and a length prefix made smaller leaves bytes behind it.
// A command whose answer goes on in a way no template describes reads only
// the first fields with Leading(n). Each Length rule is checked as well.
class Expect {
 public:
  static constexpr size_t kMaxLengths = 8;
  Expect(std::initializer_list<Length> lengths = {});
  static Expect Leading(size_t fields, std::initializer_list<Length> lengths = {});

  size_t Fields() const { return fields_; }  // 0: all, and nothing after them
  const Length* begin() const { return lengths_.data(); }
  const Length* end() const { return lengths_.data() + count_; }

 private:
  size_t fields_ = 0;
  std::array<Length, kMaxLengths> lengths_{};
  size_t count_ = 0;
};

// An output is either left out or given with its length pointer.
inline bool Paired(const Out& o) { return !o.data || o.length; }

// How a non-zero device return code is reported.
enum class DeviceErrorRule {
  Mapped,       // "%s HSM return [%d]|[%#08X]: %s", mapDeviceError
  CommFail,     // "%s HSM return [%d]|[%#08X]", SDR_COMMFAIL
  Verify,       // code 1: SDR_VERIFYERR, no line; others as CommFail
  AccessRight,  // "%s HSM return [%d]|[%#08X]"; code 1: SDR_COMMFAIL, others SDR_PRKRERR
};

// One parameter's log line, its format chosen by the value's type:
//   {"uiKeyIndex", uiKeyIndex}          a number: "%s = [0X%08X]";
//   {"pucData", pucData, uiDataLength}  bytes as hex: "%s = [%s]";
//   {"pucPublicKey", pucPublicKey}      a whole structure as hex.
// A null pointer logs an empty value.
class LogParam {
 public:
  LogParam(const char* name, uint32_t number) : name_(name), number_(number) {}
  LogParam(const char* name, const void* data, size_t length) : name_(name), data_(data), length_(length), hex_(true) {}
  template <class T>
  requires std::is_class_v<T> LogParam(const char* name, const T* structure) : LogParam(name, structure, sizeof(T)) {}
  // Bytes without their length are not a parameter line.
  LogParam(const char* name, const SGD_UCHAR* data) = delete;

 private:
  friend class Call;
  const char* name_;
  uint32_t number_ = 0;
  const void* data_ = nullptr;
  size_t length_ = 0;
  bool hex_ = false;
};

// A handle logs as the low 32 bits of its address.
inline uint32_t HandleNumber(const void* handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

class Call;

// One host command's answer, checked: at least 2 fields, device code 0, then
// what expect asks. Fields are views into the answer buffer held by this object.
class Answer {
 public:
  Answer(Call& call, const Request& request, const FieldTemplate& answerTemplate, const Expect& expect = {},
         DeviceErrorRule rule = DeviceErrorRule::Mapped, size_t capacity = kAnswerCapacity);
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  size_t Count() const { return fields_.size(); }
  // Field i, or empty when the answer ended before it.
  std::string_view Field(size_t i) const { return i < fields_.size() ? fields_[i] : std::string_view(); }
  // Field i as a big-endian number (0 when absent).
  uint32_t Number(size_t i) const;
  // The whole answer.
  std::string_view Raw() const { return {buf_, length_}; }

 private:
  char buf_[kAnswerCapacity];
  size_t length_ = 0;
  // Wipes the answer, which may hold plain or private keys, also when the
  // constructor ends in a failure.
  struct Wipe {
    Answer& a;
    ~Wipe();
  } wipe_{*this};
  std::vector<std::string_view> fields_;
};

// One call of an exported function: its name, its session, its log lines.
class Call {
 public:
  // Logs the begin line.
  Call(Sdf::SdfSession& session, const char* name);
  // A call without a session (device level): logs nothing at construction.
  Call(Sdf::DeviceLink& link, const char* name) : session_(nullptr), link_(link), name_(name) {}

  Sdf::SdfSession& Session() const { return *session_; }
  Sdf::DeviceLink& Link() const { return link_; }
  const char* Name() const { return name_; }

  // A failed argument check: SDR_INARGERR, nothing more logged.
  void Require(bool ok) const {
    if (!ok) FailWith(SDR_INARGERR);
  }
  // A key index without an access right in this session: SDR_PARDENY.
  void RequireAccess(int32_t keyIndex) const;

  bool LogEnabled(int level) const { return link_.LogEnabled(level); }
  void Log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  void LogNumber(const char* name, uint32_t value) const;                    // "%s = [0X%08X]"
  void LogHex(const char* name, const void* data, size_t length) const;      // "%s = [%s]"
  void LogText(const char* name, const void* text, size_t maxLength) const;  // up to the first zero byte
  // A parameter line for each, in order.
  void LogParams(std::initializer_list<LogParam> params) const;

  // A called function's code: non-zero logs "%s error [%d]|[%#08X]" at level
  // 4 and ends the call with that code.
  void Check(SGD_RV code) const;
  // The end line; returns SDR_OK.
  SGD_RV Done() const;
  // The success line of the device and session functions; returns SDR_OK.
  SGD_RV Success() const;

  // Runs one host command; failures end the call with their code.
  Answer Exchange(const Request& request, const FieldTemplate& answerTemplate, const Expect& expect = {},
                  DeviceErrorRule rule = DeviceErrorRule::Mapped, size_t capacity = kAnswerCapacity) {
    return Answer(*this, request, answerTemplate, expect, rule, capacity);
  }
  // An answer that does not hold what the command returns: logged, SDR_COMMFAIL.
  [[noreturn]] void FailAnswer(const char* what) const;

  // The output copy rule for several results at once: every length is
  // checked against its output's bounds before anything is written.
  struct Result {
    std::string_view value;
    Out out;
  };
  void CopyOut(std::initializer_list<Result> results) const;
  void CopyOut(std::string_view value, Out out) const { CopyOut({Result{value, out}}); }

 private:
  Sdf::SdfSession* session_;
  Sdf::DeviceLink& link_;
  const char* name_;
};

// Runs body(Call&) for an exported function and turns every failure into a
// code: a session handle that is null or names no open session is
// SDR_INARGERR without a log line; Failure carries its code; a template or
// other library exception is SDR_COMMFAIL; memory exhaustion SDR_NOBUFFER;
// anything else SDR_UNKNOWERR. The session is held until the body returns, so
// a concurrent SDF_CloseSession frees it only after this call.
template <class Body>
SGD_RV Guard(SGD_HANDLE session, const char* name, Body&& body) noexcept {
  if (session == nullptr) return SDR_INARGERR;
  try {
    const Sdf::SessionHold held(session);
    if (held.get() == nullptr) return SDR_INARGERR;
    Call call(*held.get(), name);
    return body(call);
  } catch (const Failure& f) {
    return f.code;
  } catch (const Quor::Exception&) {
    return SDR_COMMFAIL;
  } catch (const std::bad_alloc&) {
    return SDR_NOBUFFER;
  } catch (...) {
    return SDR_UNKNOWERR;
  }
}

// The same for functions without a session (device level).
template <class Body>
SGD_RV GuardPlain(Body&& body) noexcept {
  try {
    return body();
  } catch (const Failure& f) {
    return f.code;
  } catch (const Quor::Exception&) {
    return SDR_COMMFAIL;
  } catch (const std::bad_alloc&) {
    return SDR_NOBUFFER;
  } catch (...) {
    return SDR_UNKNOWERR;
  }
}

}  // namespace Quor::Commands
