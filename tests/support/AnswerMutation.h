// Named ways a broken or hostile device host can spoil one answer, applied to
// a real answer body. Shared by the hostile test host (over TCP) and the
// in-process hostile link of the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuorTest {

enum class Mutation {
  HeaderOnly,        // the success header, nothing after it
  CutAtField,        // the answer ends where the target length field begins
  ShortenPrefix,     // the target length one less, its bytes unchanged (one left behind)
  LengthenPrefix,    // the target length one more (a byte missing)
  ShortenResult,     // the target result a byte shorter, its length to match
  LengthenResult,    // the target result a byte longer, its length to match
  EmptyResult,       // the target result empty, its length 0
  WrongCode,         // an answer code that is not the request's command code plus one
  Duplicate,         // the answer frame twice
  ExtraFrame,        // the answer frame, then a frame refusing with device code 73
  FramePrefixShort,  // the frame length 2 below the body that follows it
  FramePrefixLong,   // the frame length 2 above the body (the rest never comes)
  Trickle,           // a byte at a time, slower than the host's timeout
  Segments,          // the frame in three pieces a little apart, well within the timeout
};

const char* MutationName(Mutation m);

// Whether the mutation changes the answer the call reads: such a call must
// fail. The others deliver the real answer (and maybe more after it): the
// call must succeed with the real result.
bool Spoils(Mutation m);
// Whether it works on the answer's bytes only (no framing, no timing).
bool OnBody(Mutation m);

// Where field-level mutations apply: the answer's template and the number of
// the length field (2 or 4 bytes, big-endian) whose result is the next field.
struct FieldTarget {
  std::string answerTemplate;
  size_t lengthField = 2;
};

// The body with a body mutation applied; empty when the target is not in it
// (an error answer, a field the answer does not reach).
std::string MutateBody(std::string_view body, Mutation m, const FieldTarget& target);

// 2-byte big-endian length, then the body.
std::string Frame(std::string_view body);

// What goes on the wire: pieces, each after a pause.
struct Piece {
  int delayMs = 0;
  std::string bytes;
};
// The frames to send in place of the real answer body. timeoutMs is the
// client's timeout for the answer (Trickle outlasts it, Segments stay within).
std::vector<Piece> MutateFrame(std::string_view body, Mutation m, const FieldTarget& target, int timeoutMs);

}  // namespace QuorTest
