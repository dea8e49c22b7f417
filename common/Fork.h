// Fork detection: a counter that a child of fork finds one higher than its
// parent left it, so objects made before a fork can tell that they are now in
// another process (whose other threads, sockets and locks are not theirs).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Quor {

inline std::atomic<uint64_t>& ForkCounter() noexcept {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// 0 in a process that no fork made since the first call; n after n forks
// along the line from that process. The first call installs the fork hook,
// so call it once before anything that must notice a later fork.
inline uint64_t ForkGeneration() noexcept {
  static const int installed =
      pthread_atfork(nullptr, nullptr, [] { ForkCounter().fetch_add(1, std::memory_order_relaxed); });
  (void)installed;
  return ForkCounter().load(std::memory_order_acquire);
}

}  // namespace Quor
