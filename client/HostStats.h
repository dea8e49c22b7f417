// Per-host figures kept by the client core: state, requests, failures by
// code, failovers, connections, monitor passes and a latency histogram.
// Written on the request path with relaxed atomics only, spread over shards
// by thread so that threads on one host do not share the hot cache lines.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Quor::Base {

// Exchange latencies in microseconds: buckets 0 to 7 hold one value each,
// then every power of two is split into four equal buckets; the last bucket
// takes everything from about 29 s up.
inline constexpr size_t kLatencyBuckets = 96;
size_t LatencyBucket(uint64_t micros) noexcept;
// The smallest value of bucket i, and the largest (UINT64_MAX for the last).
uint64_t LatencyBucketLow(size_t i) noexcept;
uint64_t LatencyBucketHigh(size_t i) noexcept;

// Wall-clock milliseconds since the Unix epoch.
int64_t NowMillis() noexcept;

struct HostStatsSnapshot {
  // Filled by the client object; the counters below by HostStats.
  int32_t hostNumber = 0;
  std::string address;
  uint16_t port = 0;
  uint32_t protocol = 0;
  bool online = false;

  int64_t stateSince = 0;  // ms since the epoch: last change of online, or the start
  uint64_t requests = 0;   // request attempts on this host, heartbeats not counted
  uint64_t failures = 0;   // of those, failed
  uint64_t failovers = 0;  // failed here and chosen a host again
  uint64_t connectionsOpened = 0;
  uint64_t connectionsClosed = 0;
  uint64_t connectFailures = 0;
  uint64_t wentOffline = 0;
  uint64_t reconnects = 0;  // brought back online by the monitor
  uint64_t monitorPasses = 0;
  uint64_t heartbeatFailures = 0;
  uint64_t heartbeatMicros = 0;                              // round trip of the last healthy heartbeat
  int32_t lastError = 0;                                     // framework code, or 1 for a wrong heartbeat answer
  int64_t lastErrorTime = 0;                                 // ms since the epoch
  std::vector<std::pair<int32_t, uint64_t>> failuresByCode;  // ascending code; 0 collects codes outside the blocks

  std::array<uint64_t, kLatencyBuckets> latency{};  // successful exchanges
  uint64_t latencyCount = 0;
  uint64_t latencySumMicros = 0;
  uint64_t latencyMaxMicros = 0;

  // The value at or below which p (0 to 1) of the exchanges fall, as the top
  // of its bucket and never above the maximum; 0 without exchanges.
  uint64_t Percentile(double p) const noexcept;
};

class HostStats {
 public:
  HostStats() noexcept;
  HostStats(const HostStats&) = delete;
  HostStats& operator=(const HostStats&) = delete;

  // Requests (never heartbeats).
  void Answered(uint64_t micros) noexcept;
  void Failed(int32_t code) noexcept;
  void FailedOver() noexcept { failovers_.fetch_add(1, std::memory_order_relaxed); }

  // Connections of the host's pool.
  void ConnectionOpened() noexcept { opened_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() noexcept { closed_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectFailed(int32_t code) noexcept;

  // State and monitor.
  void StateChanged(bool online) noexcept;
  void Reconnected() noexcept { reconnects_.fetch_add(1, std::memory_order_relaxed); }
  void MonitorPass() noexcept { passes_.fetch_add(1, std::memory_order_relaxed); }
  void HeartbeatAnswered(uint64_t micros) noexcept { heartbeatMicros_.store(micros, std::memory_order_relaxed); }
  void HeartbeatFailed(int32_t code) noexcept;

  // Reads every counter without stopping writers: each figure is exact, the
  // set of them is not one instant.
  HostStatsSnapshot Snapshot() const;

 private:
  static constexpr size_t kShards = 8;
  static constexpr size_t kCodeSlots = 61;  // 200-219, 300-319, 400-419, other

  struct alignas(64) Shard {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> sumMicros{0};
    std::atomic<uint64_t> maxMicros{0};
    std::array<std::atomic<uint64_t>, kLatencyBuckets> buckets{};
  };

  Shard& MyShard() noexcept;
  void NoteError(int32_t code) noexcept;

  std::array<Shard, kShards> shards_;
  std::array<std::atomic<uint64_t>, kCodeSlots> failures_{};
  std::atomic<uint64_t> failovers_{0};
  std::atomic<uint64_t> opened_{0};
  std::atomic<uint64_t> closed_{0};
  std::atomic<uint64_t> connectFailures_{0};
  std::atomic<uint64_t> wentOffline_{0};
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> heartbeatFailures_{0};
  std::atomic<uint64_t> heartbeatMicros_{0};
  std::atomic<int64_t> stateSince_;
  std::atomic<uint64_t> lastError_{0};  // time in ms << 16 | code, so both change together
};

}  // namespace Quor::Base
