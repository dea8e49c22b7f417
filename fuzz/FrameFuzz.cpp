// Fuzz target: a head length, a tail length, the head and tail bytes, then
// what a host sends. The client reads one frame the way an exchange does (the
// length prefix, that many bytes, then the frame checks) from a socket; a
// frame the host would send for the rest must read back as itself.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/Connection.h"
#include "common/Exception.h"
#include "common/UniqueFd.h"
#include "session/Frame.h"

namespace {

MessageContext Context(std::string_view head, std::string_view tail) {
  static constexpr char kEmpty[] = "";
  return MessageContext{head.data(), head.size(), tail.data(), tail.size(), kEmpty, 0, kEmpty,
                        0,           kEmpty,      0,           kEmpty,      0,      1, nullptr};
}

// Reads one frame from stream as an exchange does; the body, or nothing.
void ReadOne(std::string_view stream, const MessageContext& ctx) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  Quor::UniqueFd peer(pair[1]);
  Quor::Base::Connection c(Quor::UniqueFd(pair[0]), 1);
  // Fuzz inputs are far smaller than a socket buffer.
  if (!stream.empty() && write(peer.Get(), stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return;
  peer.Reset();
  try {
    std::string raw = c.Receive(Quor::Base::kFrameLengthSize);
    const long n = Quor::Base::ReadFrameLength(raw.data(), raw.size());
    if (n < 0) return;
    raw += c.Receive(static_cast<size_t>(n));
    size_t need = 0;
    if (Quor::Base::ParseFrame(raw.data(), raw.size(), &ctx, nullptr, &need) < 0) return;
    std::string body(need, '\0');
    size_t got = body.size();
    if (Quor::Base::ParseFrame(raw.data(), raw.size(), &ctx, body.data(), &got) < 0 || got != need) abort();
  } catch (const Quor::Exception&) {
    // The host closed before the frame was whole.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t headLen = std::min<size_t>(static_cast<uint8_t>(in[0]) % 8, size - 2);
  const size_t tailLen = std::min<size_t>(static_cast<uint8_t>(in[1]) % 8, size - 2 - headLen);
  const std::string_view head = in.substr(2, headLen), tail = in.substr(2 + headLen, tailLen);
  const std::string_view rest = in.substr(2 + headLen + tailLen);
  const MessageContext ctx = Context(head, tail);
  ReadOne(rest, ctx);

  // What we frame, we read back unchanged.
  size_t framedSize = 0;
  if (rest.empty() || Quor::Base::FormatFrame(rest.data(), rest.size(), &ctx, nullptr, &framedSize) < 0) return 0;
  std::string frame(framedSize, '\0');
  size_t written = frame.size();
  if (Quor::Base::FormatFrame(rest.data(), rest.size(), &ctx, frame.data(), &written) < 0) abort();
  size_t need = 0;
  if (Quor::Base::ParseFrame(frame.data(), written, &ctx, nullptr, &need) < 0 || need != rest.size()) abort();
  std::string body(need, '\0');
  if (Quor::Base::ParseFrame(frame.data(), written, &ctx, body.data(), &need) < 0 || body != rest) abort();
  return 0;
}
