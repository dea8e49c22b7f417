// Waiting for something that other threads bring about, without timing it.
#pragma once

#include <chrono>
#include <thread>

namespace QuorTest {

// True as soon as pred holds, checked every 10 ms for up to ms milliseconds.
template <typename P>
bool Eventually(P pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace QuorTest
