#include "tls/Wait.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace Quor::TLS_TAKE {

bool WaitReady(int socket, short events, Deadline deadline) noexcept {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{socket, events, 0};
    const int n = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (n > 0) return true;
    // A failed poll (not an interruption) would fail again at once.
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace Quor::TLS_TAKE
