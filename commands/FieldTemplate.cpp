/*
 * Compiles text templates made of literal bytes and "{index,width:type}" fields into an element
 * list, then uses that list to format values into bytes or to split bytes into field views. A
 * width is either a fixed decimal or "$(n)", meaning the value of an earlier field n read
 * according to n's type. Because of that, formatting and parsing must walk the fields in index
 * order. positions_ maps a field index to its element so that the type can be found. Every error
 * is thrown as an Exception whose number indexes the message table.
 */
#include "commands/FieldTemplate.h"

#include <limits>

#include "common/Hex.h"
#include "common/Text.h"

namespace Quor::Commands {
namespace {

// Indexed by template error number; TemplateErrorMessage sends any number outside the table to the
// unknown-error message.
constexpr const char* kMessages[] = {
    "Success",
    "Unknow error",
    "\"}\" match failed",
    "It's empty between \"{\" and \"}\"",
    "\",\" is missing",
    "Index is missing",
    "Index is invalid",
    "Index is incontinuous",
    "\":\" is missing",
    "Width is missing",
    "Width is invalid",
    "\"(\" is missing",
    "\")\" match failed",
    "It's empty between \"(\" and \")\"",
    "Format character invalid",
    "Parameter is invalid",
    "Find generate data failed",
    "Source data size too small",
    "Source data size too big",
    "The count of parameters is more than fields",
};

[[noreturn]] void Fail(int32_t number) { throw Exception(number, TemplateErrorMessage(number)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal number with leading blanks skipped and trailing characters ignored;
// false when no digit follows the blanks and the optional sign.
bool ReadDecimal(std::string_view s, int64_t& value) {
  size_t i = 0;
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  // The digit check comes first, so ParseLeadingInt is used only where a number is present; " 12x"
  // reads as 12.
  value = ParseLeadingInt(s);
  return true;
}

// Widths of 2^31 or more are refused: no answer or request is that long, and
// such a value would not survive the signed 32-bit width of the element.
constexpr uint64_t kMaxWidth = std::numeric_limits<int32_t>::max();

// Digits are the characters that HexDigitValue maps below base, and reading stops at the first
// other character. Checking against kMaxWidth after each digit keeps v from overflowing. In base
// 16 "1F" gives 31, "-0" gives 0, and any other negative value fails.
uint64_t ReadTextNumber(std::string_view s, int base) {
  size_t i = 0;
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const auto digit = [base](char c) {
    const int v = HexDigitValue(c);
    return v >= 0 && v < base ? v : -1;
  };
  if (i >= s.size() || digit(s[i]) < 0) Fail(kTplParameterInvalid);
  uint64_t v = 0;
  for (; i < s.size() && digit(s[i]) >= 0; ++i) {
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit(s[i]));
    if (v > kMaxWidth) Fail(kTplParameterInvalid);
  }
  if (negative && v != 0) Fail(kTplParameterInvalid);
  return v;
}

// The width that field `source` (of type `type`) gives to a later field.
uint64_t WidthFromValue(std::string_view value, int32_t type) {
  // A type A field cannot give a width. H and N fields give it as hex or decimal text, and any
  // other type gives it as a big-endian number of at most 4 bytes, so 00 00 01 00 gives 256.
  switch (type) {
    case kTypeA:
      Fail(kTplFormatChar);
    case kTypeH:
      return ReadTextNumber(value, 16);
    case kTypeN:
      return ReadTextNumber(value, 10);
    default: {
      if (value.size() > 4) Fail(kTplParameterInvalid);
      uint64_t v = 0;
      for (const char c : value) v = (v << 8) | static_cast<unsigned char>(c);
      if (v > kMaxWidth) Fail(kTplParameterInvalid);
      return v;
    }
  }
}

}  // namespace

const char* TemplateErrorMessage(int32_t number) noexcept {
  if (number < 0 || number >= static_cast<int32_t>(std::size(kMessages))) return kMessages[kTplUnknown];
  return kMessages[number];
}

FieldTemplate FieldTemplate::compile(std::string_view t) {
  FieldTemplate out;
  // Field indexes must run 0, 1, 2 and so on in order; last holds the previous one.
  int32_t last = -1;
  while (!t.empty()) {
    const size_t open = t.find('{');
    if (open == std::string_view::npos) {
      // Text after the last field becomes a final literal element.
      out.elements_.push_back({Bytes(t), -1, 0, kLiteral, false});
      break;
    }
    const size_t close = t.find('}');
    if (close == std::string_view::npos) Fail(kTplBraceMatch);
    // A "}" in the literal text before the "{" has no opening brace.
    if (close < open) Fail(kTplBraceMatch);
    if (close == open + 1) Fail(kTplEmptyBraces);
    // The literal before each field is pushed even when it is empty, so every field element
    // follows a literal one.
    out.elements_.push_back({Bytes(t.substr(0, open)), -1, 0, kLiteral, false});

    const std::string_view whole = t.substr(open + 1, close - open - 1);
    std::string_view e = whole;
    t = t.substr(close + 1);

    const size_t comma = e.find(',');
    if (comma == std::string_view::npos) Fail(kTplCommaMissing);
    if (comma == 0) Fail(kTplIndexMissing);
    int64_t index = 0;
    if (!ReadDecimal(e.substr(0, comma), index)) Fail(kTplIndexInvalid);
    if (index != int64_t{last} + 1) Fail(kTplIndexIncontinuous);
    e = e.substr(comma + 1);

    const size_t colon = e.find(':');
    if (colon == std::string_view::npos) Fail(kTplColonMissing);
    if (colon == 0) Fail(kTplWidthMissing);

    TemplateElement field{Bytes(whole), static_cast<int32_t>(index), 0, kLiteral, false};
    // The search for '$' covers the rest of the element, type included; without one the width is a
    // plain decimal.
    if (e.find('$') == std::string_view::npos) {
      int64_t width = 0;
      if (!ReadDecimal(e.substr(0, colon), width) || width < 0 || width > static_cast<int64_t>(kMaxWidth))
        Fail(kTplWidthInvalid);
      field.width = static_cast<int32_t>(width);
    } else {
      const size_t lp = e.find('(');
      if (lp == std::string_view::npos) Fail(kTplParenMissing);
      const size_t rp = e.find(')');
      if (rp == std::string_view::npos || rp < lp) Fail(kTplParenMatch);
      if (rp == lp + 1) Fail(kTplEmptyParens);
      int64_t n = 0;
      if (!ReadDecimal(e.substr(lp + 1, rp - lp - 1), n)) Fail(kTplWidthInvalid);
      // Only an earlier field can give a width: anything else would read a
      // field that does not exist yet.
      if (n < 0 || n >= index) Fail(kTplWidthInvalid);
      // The width holds -n and the flag marks it as a reference. The flag is needed because a
      // reference to field 0 leaves a width of 0, the same as a fixed zero width.
      field.width = -static_cast<int32_t>(n);
      field.reference = true;
    }

    const std::string_view type = e.substr(colon + 1);
    if (type.size() != 1) Fail(kTplFormatChar);
    switch (type[0]) {
      case 'A':
        field.type = kTypeA;
        break;
      case 'H':
        field.type = kTypeH;
        break;
      case 'N':
        field.type = kTypeN;
        break;
      case 'B':
        field.type = kTypeB;
        break;
      default:
        Fail(kTplFormatChar);
    }

    // positions_[index] is the element position of field index.
    out.positions_.push_back(static_cast<int32_t>(out.elements_.size()));
    out.elements_.push_back(std::move(field));
    last = static_cast<int32_t>(index);
  }
  return out;
}

Bytes FieldTemplate::format(std::span<const Bytes> values) const {
  Bytes out;
  size_t i = 0;
  for (const TemplateElement& el : elements_) {
    // Formatting stops once every value is used, so literal text after the last given value is not
    // written.
    if (i == values.size()) break;
    if (el.index < 0) {
      out += el.text;
      continue;
    }
    uint64_t w = static_cast<uint32_t>(el.width);
    if (el.reference) {
      const auto n = static_cast<size_t>(-el.width);
      // n is below the current index, so values[n] has already been written.
      w = WidthFromValue(values[n], elements_[positions_[n]].type);
    }
    const Bytes& v = values[i];
    // Longer values are cut to the width. Shorter H and N values are left-padded with '0' and
    // others are right-padded with zero bytes, so width 4 type N with "7" gives "0007".
    if (v.size() >= w) {
      out.append(v, 0, w);
    } else if (el.type == kTypeH || el.type == kTypeN) {
      out.append(w - v.size(), '0');
      out += v;
    } else {
      out += v;
      out.append(w - v.size(), '\0');
    }
    ++i;
  }
  return out;
}

void FieldTemplate::parseViews(std::string_view r, std::vector<std::string_view>& fields) const {
  fields.clear();
  for (const TemplateElement& el : elements_) {
    // Parsing stops when the input runs out, and any bytes left after the last element are
    // ignored.
    if (r.empty()) break;
    if (el.index < 0) {
      if (r.substr(0, el.text.size()) != el.text) Fail(kTplGenerateDataNotFound);
      r.remove_prefix(el.text.size());
      continue;
    }
    uint64_t w = static_cast<uint32_t>(el.width);
    if (el.reference) {
      const auto n = static_cast<size_t>(-el.width);
      w = WidthFromValue(fields[n], elements_[positions_[n]].type);
    }
    if (r.size() < w) Fail(kTplSourceTooSmall);
    fields.push_back(r.substr(0, w));
    r.remove_prefix(w);
  }
}

size_t FieldTemplate::parseViewsThroughEmpty(std::string_view data, std::vector<std::string_view>& fields) const {
  fields.clear();
  std::string_view r = data;
  // Unlike parseViews, an empty remainder still passes empty literals and zero-width fields, and
  // the count of consumed bytes is returned. With OneResult, 8 zero bytes give fields 0 to 2 plus
  // an empty field 3 of width 0, using all 8 bytes. 4 bytes stop at field 2, leaving 2 fields.
  for (const TemplateElement& el : elements_) {
    if (el.index < 0) {
      if (r.empty() && !el.text.empty()) break;
      if (r.substr(0, el.text.size()) != el.text) Fail(kTplGenerateDataNotFound);
      r.remove_prefix(el.text.size());
      continue;
    }
    uint64_t w = static_cast<uint32_t>(el.width);
    if (el.reference) {
      const auto n = static_cast<size_t>(-el.width);
      w = WidthFromValue(fields[n], elements_[positions_[n]].type);
    }
    if (r.empty() && w > 0) break;
    if (r.size() < w) Fail(kTplSourceTooSmall);
    fields.push_back(r.substr(0, w));
    r.remove_prefix(w);
  }
  return data.size() - r.size();
}

std::vector<Bytes> FieldTemplate::parse(std::string_view data) const {
  std::vector<std::string_view> views;
  parseViews(data, views);
  return {views.begin(), views.end()};
}

size_t unpackAnswer(std::string_view answer, std::string_view templateText, std::span<Bytes* const> outputs) {
  const FieldTemplate t = FieldTemplate::compile(templateText);
  std::vector<std::string_view> fields;
  t.parseViews(answer, fields);
  // Fields and outputs pair by position. A null output skips its field, and extra fields or
  // outputs are left alone.
  for (size_t i = 0; i < fields.size() && i < outputs.size(); ++i) {
    if (outputs[i]) outputs[i]->assign(fields[i]);
  }
  return fields.size();
}

}  // namespace Quor::Commands
