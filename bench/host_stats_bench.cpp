// What the per-host figures cost a request, measured alone (no network): the
// two clock readings around an exchange and HostStats::Answered, on 1 and 8
// threads sharing one host; counting alone; and reading every figure (what
// Quor_GetHostStats does per host). On a loaded machine read the CPU column:
// wall time includes the time other processes had the core.
#include <benchmark/benchmark.h>

#include <chrono>

#include "client/HostStats.h"

namespace {

using Clock = std::chrono::steady_clock;

Quor::Base::HostStats& Shared() {
  static Quor::Base::HostStats stats;
  return stats;
}

// The request path's part: time the exchange, then count it.
void BM_ClockAndAnswered(benchmark::State& state) {
  Quor::Base::HostStats& stats = Shared();
  for (auto _ : state) {
    const auto sent = Clock::now();
    benchmark::ClobberMemory();  // the exchange would be here
    const auto answered = Clock::now();
    stats.Answered(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count()));
  }
}
BENCHMARK(BM_ClockAndAnswered)->Threads(1)->Threads(8)->UseRealTime();

// Counting alone, with a spread of latencies.
void BM_Answered(benchmark::State& state) {
  Quor::Base::HostStats& stats = Shared();
  uint64_t micros = 40;
  for (auto _ : state) {
    stats.Answered(micros);
    micros = micros * 7 % 5000 + 5;
  }
}
BENCHMARK(BM_Answered)->Threads(1)->Threads(8)->UseRealTime();

void BM_Snapshot(benchmark::State& state) {
  Quor::Base::HostStats& stats = Shared();
  for (auto _ : state) {
    Quor::Base::HostStatsSnapshot s = stats.Snapshot();
    benchmark::DoNotOptimize(s.Percentile(0.99));
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
