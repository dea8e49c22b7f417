// Fuzz target: the bytes a host sends as an HTTP answer, read from a socket
// whose other end closes after them. The reader returns one answer that is
// a prefix of what was sent, or fails with a framework code.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  Quor::UniqueFd peer(pair[1]);
  Quor::Base::Connection c(Quor::UniqueFd(pair[0]), 1);
  // Fuzz inputs are far smaller than a socket buffer.
  if (size != 0 && write(peer.Get(), data, size) != static_cast<ssize_t>(size)) return 0;
  peer.Reset();
  try {
    const std::string answer = Quor::Base::ReadHttpAnswer(c, 1);
    if (sent.substr(0, answer.size()) != answer) abort();
  } catch (const Quor::Exception&) {
  }
  return 0;
}
