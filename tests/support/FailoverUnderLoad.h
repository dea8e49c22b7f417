// Shared by the protocol 2 and protocol 4 host tests: eight threads of calls
// spread over a secured host and a plain one while the secured host first
// drops every connection, then recovers, then dies. No call may fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/QuorSimulator.h"

namespace QuorTest {

// quorsim's "stats" answer count.
inline long Answers(Simulator& sim) {
  const std::string r = sim.Control("stats");
  const size_t at = r.find("answers ");
  return at == std::string::npos ? -1 : std::stol(r.substr(at + 8));
}

// call makes one request through the client and returns its code.
inline void ExpectNoFailedCallWhileTheSecuredHostFails(Simulator& secured, Simulator& plain,
                                                       const std::function<int()>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failed{0};
  std::atomic<int> lastFailure{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        ++calls;
        const int rc = call();
        if (rc != 0) {
          ++failed;
          lastFailure = rc;
        }
      }
    });
  }
  auto sleepMs = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  sleepMs(500);
  const long servedAtFirst = Answers(secured);
  // Every connection is closed at its next request.
  const bool closing = secured.ControlOk("close-after 0");
  sleepMs(1000);
  const bool cleared = secured.ControlOk("clear");
  const long beforeRecovery = Answers(secured);
  // The monitor brings it back (new links) within about a second; waited for
  // rather than timed, since sanitizers and a busy machine slow the handshakes.
  long afterRecovery = beforeRecovery;
  for (int i = 0; i < 100 && afterRecovery - beforeRecovery <= 10; ++i) {
    sleepMs(100);
    afterRecovery = Answers(secured);
  }
  secured.Kill();
  sleepMs(1200);
  stop.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_TRUE(closing && cleared);
  EXPECT_EQ(failed.load(), 0) << "last failure " << lastFailure.load() << " of " << calls.load();
  EXPECT_GT(servedAtFirst, 10);
  EXPECT_GT(afterRecovery - beforeRecovery, 10);
  EXPECT_GT(Answers(plain), 10);
}

}  // namespace QuorTest
