/*
 * Builds host command requests, runs them over the session's device link and checks the answers,
 * turning each failure into a thrown Failure code. An Answer's constructor sends the Request bytes
 * and splits the reply with an answer template that is compiled once on first use. It then checks
 * the device code in field 1 and the Expect rules before the caller reads any field. CopyOut moves
 * result fields into caller buffers and checks every bound before it writes any byte.
 */
#include "commands/Exchange.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "client/Errors.h"
#include "commands/DeviceErrors.h"
#include "common/Hex.h"

namespace Quor::Commands {
namespace {

constexpr int kDebug = 1;
constexpr int kError = 4;

// Result i has its 4-byte length in field 2+2i and its bytes in field 3+2i, sized by that length;
// for n = 1 this gives "{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}".
std::string ResultsTemplate(int n) {
  std::string t = "{0,2:B}{1,2:B}";
  for (int i = 0; i < n; ++i) {
    const int len = 2 + 2 * i;
    t += "{" + std::to_string(len) + ",4:B}{" + std::to_string(len + 1) + ",$(" + std::to_string(len) + "):B}";
  }
  return t;
}

}  // namespace

const FieldTemplate& NoResult() {
  static const FieldTemplate t = FieldTemplate::compile("{0,2:B}{1,2:B}");
  return t;
}

const FieldTemplate& OneResult() { return Results(1); }

const FieldTemplate& Results(int n) {
  static const std::vector<FieldTemplate> all = [] {
    std::vector<FieldTemplate> v;
    for (int i = 0; i <= 8; ++i) v.push_back(FieldTemplate::compile(ResultsTemplate(i)));
    return v;
  }();
  // Only counts 0 to 8 are compiled; any other count throws a template parameter error.
  if (n < 0 || n > 8) throw Exception(kTplParameterInvalid, TemplateErrorMessage(kTplParameterInvalid));
  return all[static_cast<size_t>(n)];
}

Request::Request(uint8_t commandClass, uint8_t commandNumber) {
  buf_.reserve(64);
  buf_.push_back(static_cast<char>(commandClass));
  buf_.push_back(static_cast<char>(commandNumber));
}

Request& Request::Int(int64_t value) {
  // The cast keeps only the low 32 bits, so -1 is sent as FF FF FF FF.
  const auto v = static_cast<uint32_t>(value);
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  buf_.append(std::string_view(b, 4));
  return *this;
}

Request& Request::Short(int64_t value) {
  const auto v = static_cast<uint16_t>(value);
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  buf_.append(std::string_view(b, 2));
  return *this;
}

Request& Request::Bytes(const void* data, size_t length) {
  // This is checked before anything is appended, since the 4-byte prefix could not hold a larger
  // length.
  if (length > std::numeric_limits<uint32_t>::max()) FailWith(SDR_INARGERR);
  Int(static_cast<int64_t>(length));
  return Raw(data, length);
}

Request& Request::Raw(const void* data, size_t length) {
  // A zero length appends nothing, even with a null pointer; only a null pointer with bytes to
  // copy is an argument error.
  if (length == 0) return *this;
  if (data == nullptr) FailWith(SDR_INARGERR);
  buf_.append(std::string_view(static_cast<const char*>(data), length));
  return *this;
}

Request& Request::Byte(uint8_t value) {
  buf_.push_back(static_cast<char>(value));
  return *this;
}

Expect::Expect(std::initializer_list<Length> lengths) {
  if (lengths.size() > kMaxLengths) throw std::length_error("too many length rules");
  for (const Length& l : lengths) lengths_[count_++] = l;
}

Expect Expect::Leading(size_t fields, std::initializer_list<Length> lengths) {
  Expect e(lengths);
  e.fields_ = fields;
  return e;
}

Answer::Answer(Call& call, const Request& request, const FieldTemplate& answerTemplate, const Expect& expect,
               DeviceErrorRule rule, size_t capacity) {
  // The capacity can only shrink the buffer. len goes in as the room available and comes back as
  // the count received.
  if (capacity > sizeof buf_) capacity = sizeof buf_;
  const std::string_view req = request.View();
  unsigned long len = capacity;
  const int rc = call.Link().Communicate(req.data(), req.size(), buf_, &len);
  if (rc != 0) {
    call.Log(kError, "%s %s", call.Name(), ClientErrorText(rc));
    FailWith(SDR_COMMFAIL);
  }
  // length_ is set from the clamped count before the size check, so the wipe never covers more
  // than buf_, even when the device reports more bytes than fit.
  length_ = std::min<size_t>(len, capacity);
  if (len > capacity) FailWith(SDR_COMMFAIL);
  size_t used = 0;
  try {
    // A short answer yields fewer fields rather than an error, and used counts the bytes those
    // fields covered.
    used = answerTemplate.parseViewsThroughEmpty(Raw(), fields_);
  } catch (const Exception& e) {
    call.Log(kError, "%s %s", call.Name(), e.what());
    FailWith(SDR_COMMFAIL);
  }
  if (fields_.size() < 2) FailWith(SDR_COMMFAIL);

  const uint32_t code = Number(1);
  if (code == 0) {
    // Example with OneResult: 00 00 | 00 00 | 00 00 00 03 | "abc" gives fields 0 to 3 and uses all
    // 11 bytes. A 4-byte answer stops after field 1, so fields_ is shorter than the template. One
    // extra trailing byte leaves used at 11, below length_, and fails the next check.
    const size_t need = expect.Fields() != 0 ? expect.Fields() : answerTemplate.fieldCount();
    if (fields_.size() < need) call.FailAnswer("ends before its last result");
    if (expect.Fields() == 0 && used != length_) call.FailAnswer("goes on after its last result");
    for (const Length& l : expect) {
      // Field gives an empty view for an index past the end, so reading the size first does no
      // harm; the index test then rejects the rule.
      const size_t n = Field(l.field).size();
      if (l.field >= fields_.size() || n < l.minimum || n > l.maximum)
        call.FailAnswer("has a result of a wrong length");
    }
    return;
  }
  const int c = static_cast<int>(code);
  // Every case ends in FailWith, which never returns. Verify falls into CommFail for codes other
  // than 1, and the last FailWith covers any rule value that no case names.
  switch (rule) {
    case DeviceErrorRule::Mapped:
      call.Log(kError, "%s HSM return [%d]|[%#08X]: %s", call.Name(), c, code, deviceErrorMessage(c));
      FailWith(mapDeviceError(call.Name(), c));
    case DeviceErrorRule::Verify:
      if (code == 1) FailWith(SDR_VERIFYERR);
      [[fallthrough]];
    case DeviceErrorRule::CommFail:
      call.Log(kError, "%s HSM return [%d]|[%#08X]", call.Name(), c, code);
      FailWith(SDR_COMMFAIL);
    case DeviceErrorRule::AccessRight:
      call.Log(kError, "%s HSM return [%d]|[%#08X]", call.Name(), c, code);
      FailWith(code == 1 ? SDR_COMMFAIL : SDR_PRKRERR);
  }
  FailWith(SDR_COMMFAIL);
}

Answer::Wipe::~Wipe() { OPENSSL_cleanse(a.buf_, a.length_); }

uint32_t Answer::Number(size_t i) const {
  const std::string_view f = Field(i);
  // Example: a field 00 00 01 02 reads as 258.
  uint32_t v = 0;
  // Fields wider than 4 bytes are never read as numbers; keep the last 4.
  for (const char b : f.substr(f.size() > 4 ? f.size() - 4 : 0)) v = (v << 8) | static_cast<unsigned char>(b);
  return v;
}

Call::Call(Sdf::SdfSession& session, const char* name) : session_(&session), link_(session.link()), name_(name) {
  Log(kDebug, "%s  ----------begin----------", name_);
}

void Call::RequireAccess(int32_t keyIndex) const {
  if (!session_ || !session_->HasRight(keyIndex)) FailWith(SDR_PARDENY);
}

void Call::Log(int level, const char* format, ...) const {
  if (!link_.LogEnabled(level)) return;
  va_list ap;
  va_start(ap, format);
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  // The first pass formats from a copy into the stack buffer, so ap stays usable for a second
  // pass; n is the full length the text needs.
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    link_.Log(level, small);
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    link_.Log(level, big.c_str());
  }
  va_end(ap);
}

void Call::LogNumber(const char* name, uint32_t value) const { Log(kDebug, "%s = [0X%08X]", name, value); }

void Call::LogHex(const char* name, const void* data, size_t length) const {
  if (!LogEnabled(kDebug)) return;
  const std::string hex = data ? HexEncode(data, length) : std::string();
  Log(kDebug, "%s = [%s]", name, hex.c_str());
}

void Call::LogText(const char* name, const void* text, size_t maxLength) const {
  if (!LogEnabled(kDebug)) return;
  const auto* p = static_cast<const char*>(text);
  // strnlen stops at maxLength, so text without a zero byte is read no further than that.
  const std::string s = p ? std::string(p, strnlen(p, maxLength)) : std::string();
  Log(kDebug, "%s = [%s]", name, s.c_str());
}

void Call::LogParams(std::initializer_list<LogParam> params) const {
  for (const LogParam& p : params) {
    if (p.hex_)
      LogHex(p.name_, p.data_, p.length_);
    else
      LogNumber(p.name_, p.number_);
  }
}

void Call::Check(SGD_RV code) const {
  if (code == SDR_OK) return;
  Log(kError, "%s error [%d]|[%#08X]", name_, static_cast<int>(code), code);
  FailWith(code);
}

SGD_RV Call::Done() const {
  Log(kDebug, "%s  -----------end-----------", name_);
  return SDR_OK;
}

SGD_RV Call::Success() const {
  Log(kDebug, "%s  ----------sucess----------", name_);
  return SDR_OK;
}

void Call::FailAnswer(const char* what) const {
  Log(kError, "%s answer %s", name_, what);
  FailWith(SDR_COMMFAIL);
}

void Call::CopyOut(std::initializer_list<Result> results) const {
  for (const Result& r : results) {
    // All results are checked before any copy, so a failure leaves every caller output untouched;
    // a capacity of kUnknown never fails the upper bound.
    if (r.value.size() > r.out.capacity) {
      Log(kError, "%s answer of %zu bytes does not fit a buffer of %zu bytes", name_, r.value.size(), r.out.capacity);
      FailWith(SDR_COMMFAIL);
    }
    if (r.value.size() < r.out.minimum) {
      Log(kError, "%s answer of %zu bytes is shorter than the %zu bytes of its result", name_, r.value.size(),
          r.out.minimum);
      FailWith(SDR_COMMFAIL);
    }
  }
  for (const Result& r : results) {
    // A null buffer with a length pointer only reports the size, and a result with neither is
    // skipped.
    if (r.out.data) {
      if (r.out.length) *r.out.length = static_cast<SGD_UINT32>(r.value.size());
      if (!r.value.empty()) std::memcpy(r.out.data, r.value.data(), r.value.size());
    } else if (r.out.length) {
      *r.out.length = static_cast<SGD_UINT32>(r.value.size());
    }
  }
}

}  // namespace Quor::Commands
