#include "client/HostStats.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

namespace Quor::Base {

size_t LatencyBucket(uint64_t micros) noexcept {
  if (micros < 8) return static_cast<size_t>(micros);
  const unsigned e = static_cast<unsigned>(std::bit_width(micros)) - 1;  // 3 and up
  const size_t quarter = static_cast<size_t>(micros >> (e - 2)) & 3;
  const size_t i = 8 + (e - 3) * size_t{4} + quarter;
  return i < kLatencyBuckets ? i : kLatencyBuckets - 1;
}

uint64_t LatencyBucketLow(size_t i) noexcept {
  if (i < 8) return i;
  const unsigned e = static_cast<unsigned>(3 + (i - 8) / 4);
  return (uint64_t{4} + (i - 8) % 4) << (e - 2);
}

uint64_t LatencyBucketHigh(size_t i) noexcept {
  if (i + 1 >= kLatencyBuckets) return UINT64_MAX;
  return LatencyBucketLow(i + 1) - 1;
}

int64_t NowMillis() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint64_t HostStatsSnapshot::Percentile(double p) const noexcept {
  uint64_t total = 0;
  for (uint64_t n : latency) total += n;
  if (total == 0) return 0;
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(total))));
  uint64_t seen = 0;
  for (size_t i = 0; i < kLatencyBuckets; ++i) {
    seen += latency[i];
    if (seen >= rank) return std::min(LatencyBucketHigh(i), latencyMaxMicros);
  }
  return latencyMaxMicros;
}

namespace {

size_t CodeSlot(int32_t code) noexcept {
  if (code >= 200 && code < 220) return static_cast<size_t>(code - 200);
  if (code >= 300 && code < 320) return static_cast<size_t>(20 + code - 300);
  if (code >= 400 && code < 420) return static_cast<size_t>(40 + code - 400);
  return 60;
}

int32_t SlotCode(size_t slot) noexcept {
  if (slot < 20) return static_cast<int32_t>(200 + slot);
  if (slot < 40) return static_cast<int32_t>(300 + slot - 20);
  if (slot < 60) return static_cast<int32_t>(400 + slot - 40);
  return 0;
}

void RaiseTo(std::atomic<uint64_t>& max, uint64_t v) noexcept {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (v > seen && !max.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

HostStats::HostStats() noexcept : stateSince_(NowMillis()) {}

HostStats::Shard& HostStats::MyShard() noexcept {
  // Threads take shards in turn; a thread keeps its shard on every host.
  static std::atomic<unsigned> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void HostStats::Answered(uint64_t micros) noexcept {
  Shard& s = MyShard();
  s.requests.fetch_add(1, std::memory_order_relaxed);
  s.sumMicros.fetch_add(micros, std::memory_order_relaxed);
  s.buckets[LatencyBucket(micros)].fetch_add(1, std::memory_order_relaxed);
  if (micros > s.maxMicros.load(std::memory_order_relaxed)) RaiseTo(s.maxMicros, micros);
}

void HostStats::Failed(int32_t code) noexcept {
  MyShard().requests.fetch_add(1, std::memory_order_relaxed);
  failures_[CodeSlot(code)].fetch_add(1, std::memory_order_relaxed);
  NoteError(code);
}

void HostStats::ConnectFailed(int32_t code) noexcept {
  connectFailures_.fetch_add(1, std::memory_order_relaxed);
  NoteError(code);
}

void HostStats::StateChanged(bool online) noexcept {
  stateSince_.store(NowMillis(), std::memory_order_relaxed);
  if (!online) wentOffline_.fetch_add(1, std::memory_order_relaxed);
}

void HostStats::HeartbeatFailed(int32_t code) noexcept {
  heartbeatFailures_.fetch_add(1, std::memory_order_relaxed);
  NoteError(code);
}

void HostStats::NoteError(int32_t code) noexcept {
  const uint64_t packed = static_cast<uint64_t>(NowMillis()) << 16 | (static_cast<uint32_t>(code) & 0xFFFFu);
  lastError_.store(packed, std::memory_order_relaxed);
}

HostStatsSnapshot HostStats::Snapshot() const {
  HostStatsSnapshot s;
  for (const Shard& shard : shards_) {
    s.requests += shard.requests.load(std::memory_order_relaxed);
    s.latencySumMicros += shard.sumMicros.load(std::memory_order_relaxed);
    s.latencyMaxMicros = std::max(s.latencyMaxMicros, shard.maxMicros.load(std::memory_order_relaxed));
    for (size_t i = 0; i < kLatencyBuckets; ++i) s.latency[i] += shard.buckets[i].load(std::memory_order_relaxed);
  }
  for (uint64_t n : s.latency) s.latencyCount += n;
  for (size_t slot = 0; slot < kCodeSlots; ++slot) {
    const uint64_t n = failures_[slot].load(std::memory_order_relaxed);
    if (n == 0) continue;
    s.failures += n;
    s.failuresByCode.emplace_back(SlotCode(slot), n);
  }
  // The other-codes slot is last but has the smallest code.
  if (!s.failuresByCode.empty() && s.failuresByCode.back().first == 0) {
    s.failuresByCode.insert(s.failuresByCode.begin(), s.failuresByCode.back());
    s.failuresByCode.pop_back();
  }
  // Requests and failures are read at different moments; never report more
  // failures than requests.
  s.requests = std::max(s.requests, s.failures + s.latencyCount);
  s.failovers = failovers_.load(std::memory_order_relaxed);
  s.connectionsOpened = opened_.load(std::memory_order_relaxed);
  s.connectionsClosed = closed_.load(std::memory_order_relaxed);
  s.connectFailures = connectFailures_.load(std::memory_order_relaxed);
  s.wentOffline = wentOffline_.load(std::memory_order_relaxed);
  s.reconnects = reconnects_.load(std::memory_order_relaxed);
  s.monitorPasses = passes_.load(std::memory_order_relaxed);
  s.heartbeatFailures = heartbeatFailures_.load(std::memory_order_relaxed);
  s.heartbeatMicros = heartbeatMicros_.load(std::memory_order_relaxed);
  s.stateSince = stateSince_.load(std::memory_order_relaxed);
  const uint64_t last = lastError_.load(std::memory_order_relaxed);
  s.lastError = static_cast<int32_t>(last & 0xFFFFu);
  s.lastErrorTime = static_cast<int64_t>(last >> 16);
  return s;
}

}  // namespace Quor::Base
