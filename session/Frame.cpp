/*
 * Builds and checks the SDF wire frames that ClientOpen is given as callbacks. FormatFrame wraps a
 * body in the context's head and tail under a 2-byte big-endian length. ParseFrame checks a
 * received frame against that same context and extracts the body. ParseAnswerFrame also matches
 * the body's answer code against the request held in the context. Both FormatFrame and ParseFrame
 * answer a null destination with the size needed, so callers can size first and copy second.
 */
#include "session/Frame.h"

#include <cstring>

namespace Quor::Base {
namespace {

// The length prefix is 16 bits, so head, body and tail together cannot exceed this.
constexpr size_t kMaxFrameLength = 0xFFFF;

// A zero-length head or tail always matches, even when its pointer is null.
bool Matches(const char* at, const char* expected, uint64_t n) { return n == 0 || std::memcmp(at, expected, n) == 0; }

}  // namespace

long FormatFrame(const char* body, size_t bodyLen, const MessageContext* ctx, void* dst, size_t* dstLen) {
  if (ctx == nullptr || dstLen == nullptr || (body == nullptr && bodyLen != 0)) return -1;
  // Each part is checked alone first so the sum cannot wrap.
  if (ctx->headLen > kMaxFrameLength || ctx->tailLen > kMaxFrameLength || bodyLen > kMaxFrameLength) return -1;
  // Example: a 2-byte head, a 6-byte body and no tail give length 8, so the frame is 10 bytes and
  // starts 00 08.
  const size_t length = ctx->headLen + bodyLen + ctx->tailLen;
  if (length > kMaxFrameLength) return -1;
  const size_t size = length + kFrameLengthSize;
  if (dst == nullptr) {
    *dstLen = size;
    return static_cast<long>(size);
  }
  if (*dstLen < size) return -1;
  auto* out = static_cast<char*>(dst);
  out[0] = static_cast<char>(length >> 8);
  out[1] = static_cast<char>(length & 0xFF);
  size_t at = kFrameLengthSize;
  if (ctx->headLen) std::memcpy(out + at, ctx->head, ctx->headLen);
  at += ctx->headLen;
  if (bodyLen) std::memcpy(out + at, body, bodyLen);
  at += bodyLen;
  if (ctx->tailLen) std::memcpy(out + at, ctx->tail, ctx->tailLen);
  *dstLen = size;
  return static_cast<long>(size);
}

long ParseFrame(const char* raw, size_t rawLen, const MessageContext* ctx, void* dst, size_t* dstLen) {
  if (raw == nullptr || ctx == nullptr || dstLen == nullptr || rawLen < kFrameLengthSize) return -1;
  const size_t length =
      (static_cast<size_t>(static_cast<unsigned char>(raw[0])) << 8) | static_cast<unsigned char>(raw[1]);
  if (rawLen != length + kFrameLengthSize) return -1;
  // Head and tail must leave at least one body byte. For example, length 8 with a 2-byte head and
  // no tail yields a 6-byte body.
  if (ctx->headLen >= length || ctx->tailLen >= length || ctx->headLen + ctx->tailLen >= length) return -1;
  if (!Matches(raw + kFrameLengthSize, ctx->head, ctx->headLen)) return -1;
  if (!Matches(raw + rawLen - ctx->tailLen, ctx->tail, ctx->tailLen)) return -1;
  const size_t bodyLen = length - ctx->headLen - ctx->tailLen;
  if (dst == nullptr) {
    *dstLen = bodyLen;
    return static_cast<long>(bodyLen);
  }
  if (*dstLen < bodyLen) return -1;
  std::memcpy(dst, raw + kFrameLengthSize + ctx->headLen, bodyLen);
  *dstLen = bodyLen;
  return static_cast<long>(bodyLen);
}

long ParseAnswerFrame(const char* raw, size_t rawLen, const MessageContext* ctx, void* dst, size_t* dstLen) {
  const long rc = ParseFrame(raw, rawLen, ctx, dst, dstLen);
  if (rc < 0) return rc;
  // Both frames have passed ParseFrame's and FormatFrame's checks, so the
  // head lengths are within them.
  const size_t bodyAt = kFrameLengthSize + ctx->headLen;
  // Both the request and the answer body must hold at least two code bytes past the head. A
  // context without a request cannot be matched.
  if (ctx->request == nullptr || ctx->requestLen < bodyAt + ctx->tailLen + 2 || rc < 2) return kParseForeignAnswer;
  const auto* request = reinterpret_cast<const unsigned char*>(ctx->request) + bodyAt;
  const auto* answer = reinterpret_cast<const unsigned char*>(raw) + bodyAt;
  // Example: the heartbeat request 01 02 expects an answer starting 01 03; a second byte of FF
  // expects 00.
  if (answer[0] != request[0] || answer[1] != static_cast<unsigned char>(request[1] + 1)) return kParseForeignAnswer;
  return rc;
}

long ReadFrameLength(const char* prefix, size_t prefixLen) {
  if (prefix == nullptr || prefixLen < kFrameLengthSize) return -1;
  // The result runs from 0 to 65535 and counts only the bytes that follow the prefix.
  return (static_cast<long>(static_cast<unsigned char>(prefix[0])) << 8) | static_cast<unsigned char>(prefix[1]);
}

// A status callback that discards every report, for use where host status changes need no
// handling.
void IgnoreHostStatus(unsigned long, unsigned long, const char*, unsigned long) {}

}  // namespace Quor::Base
