#include "simulator/Stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace QuorSim {

ssize_t SocketStream::Read(char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : n;
  }
}

bool SocketStream::Write(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd_.Get(), s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void SocketStream::Shutdown() { ::shutdown(fd_.Get(), SHUT_RDWR); }

}  // namespace QuorSim
