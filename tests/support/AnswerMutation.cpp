#include "support/AnswerMutation.h"

#include <algorithm>
#include <exception>

#include "commands/FieldTemplate.h"

namespace QuorTest {

const char* MutationName(Mutation m) {
  switch (m) {
    case Mutation::HeaderOnly:
      return "HeaderOnly";
    case Mutation::CutAtField:
      return "CutAtField";
    case Mutation::ShortenPrefix:
      return "ShortenPrefix";
    case Mutation::LengthenPrefix:
      return "LengthenPrefix";
    case Mutation::ShortenResult:
      return "ShortenResult";
    case Mutation::LengthenResult:
      return "LengthenResult";
    case Mutation::EmptyResult:
      return "EmptyResult";
    case Mutation::WrongCode:
      return "WrongCode";
    case Mutation::Duplicate:
      return "Duplicate";
    case Mutation::ExtraFrame:
      return "ExtraFrame";
    case Mutation::FramePrefixShort:
      return "FramePrefixShort";
    case Mutation::FramePrefixLong:
      return "FramePrefixLong";
    case Mutation::Trickle:
      return "Trickle";
    case Mutation::Segments:
      return "Segments";
  }
  return "?";
}

bool Spoils(Mutation m) { return m != Mutation::Duplicate && m != Mutation::ExtraFrame && m != Mutation::Segments; }

bool OnBody(Mutation m) {
  switch (m) {
    case Mutation::HeaderOnly:
    case Mutation::CutAtField:
    case Mutation::ShortenPrefix:
    case Mutation::LengthenPrefix:
    case Mutation::ShortenResult:
    case Mutation::LengthenResult:
    case Mutation::EmptyResult:
    case Mutation::WrongCode:
      return true;
    default:
      return false;
  }
}

namespace {

uint64_t ReadNumber(std::string_view f) {
  uint64_t v = 0;
  for (const char c : f) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

void WriteNumber(std::string& body, size_t at, size_t width, uint64_t v) {
  for (size_t i = width; i-- > 0;) {
    body[at + i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

std::string MutateBody(std::string_view body, Mutation m, const FieldTarget& target) {
  if (body.size() < 4) return {};
  std::string out(body);
  if (m == Mutation::HeaderOnly) return out.substr(0, 4);
  if (m == Mutation::WrongCode) {
    out[1] = static_cast<char>(out[1] + 1);
    return out;
  }
  // The target field's place in the real answer.
  std::vector<std::string_view> fields;
  try {
    Quor::Commands::FieldTemplate::compile(target.answerTemplate).parseViewsThroughEmpty(body, fields);
  } catch (const std::exception&) {
    return {};
  }
  const size_t lf = target.lengthField;
  if (lf + 1 >= fields.size()) return {};
  const size_t at = static_cast<size_t>(fields[lf].data() - body.data());
  const size_t width = fields[lf].size();
  const uint64_t length = ReadNumber(fields[lf]);
  const size_t dataEnd = static_cast<size_t>(fields[lf + 1].data() - body.data()) + fields[lf + 1].size();
  switch (m) {
    case Mutation::CutAtField:
      return out.substr(0, at);
    case Mutation::ShortenPrefix:
      if (length == 0) return {};
      WriteNumber(out, at, width, length - 1);
      return out;
    case Mutation::LengthenPrefix:
      WriteNumber(out, at, width, length + 1);
      return out;
    case Mutation::ShortenResult:
      if (length == 0) return {};
      WriteNumber(out, at, width, length - 1);
      out.erase(dataEnd - 1, 1);
      return out;
    case Mutation::LengthenResult:
      WriteNumber(out, at, width, length + 1);
      out.insert(dataEnd, 1, '\x5A');
      return out;
    case Mutation::EmptyResult:
      if (length == 0) return {};
      WriteNumber(out, at, width, 0);
      out.erase(dataEnd - length, length);
      return out;
    default:
      return {};
  }
}

std::string Frame(std::string_view body) {
  std::string f;
  f.push_back(static_cast<char>(body.size() >> 8));
  f.push_back(static_cast<char>(body.size() & 0xFF));
  f.append(body);
  return f;
}

std::vector<Piece> MutateFrame(std::string_view body, Mutation m, const FieldTarget& target, int timeoutMs) {
  if (OnBody(m)) {
    const std::string spoiled = MutateBody(body, m, target);
    if (spoiled.empty()) return {};
    return {{0, Frame(spoiled)}};
  }
  const std::string frame = Frame(body);
  switch (m) {
    case Mutation::Duplicate:
      return {{0, frame + frame}};
    case Mutation::ExtraFrame: {
      std::string refusal(body.substr(0, 2));
      refusal += std::string("\x00\x49", 2);
      return {{0, frame + Frame(refusal)}};
    }
    case Mutation::FramePrefixShort: {
      std::string f = frame;
      const size_t l = body.size() - 2;
      f[0] = static_cast<char>(l >> 8);
      f[1] = static_cast<char>(l & 0xFF);
      return {{0, f}};
    }
    case Mutation::FramePrefixLong: {
      std::string f = frame;
      const size_t l = body.size() + 2;
      f[0] = static_cast<char>(l >> 8);
      f[1] = static_cast<char>(l & 0xFF);
      return {{0, f}};
    }
    case Mutation::Trickle: {
      // Each byte comes well within the timeout, the whole answer well after it.
      std::vector<Piece> pieces;
      const int gap = std::max(1, timeoutMs / 3);
      for (const char c : frame) pieces.push_back({gap, std::string(1, c)});
      return pieces;
    }
    case Mutation::Segments: {
      const size_t third = std::max<size_t>(1, frame.size() / 3);
      const int gap = std::max(1, timeoutMs / 10);
      return {{0, frame.substr(0, third)}, {gap, frame.substr(third, third)}, {gap, frame.substr(2 * third)}};
    }
    default:
      return {};
  }
}

}  // namespace QuorTest
