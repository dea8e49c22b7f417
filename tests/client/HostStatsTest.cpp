// The per-host figures of the client core: the latency buckets, and the
// counters as requests, failures, failovers and the monitors move them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/Base.h"
#include "client/FakeHost.h"
#include "client/HostStats.h"
#include "session/Frame.h"
#include "support/Eventually.h"

namespace {

using Quor::Base::Base;
using Quor::Base::HostStatsSnapshot;
using Quor::Base::kLatencyBuckets;
using Quor::Base::LatencyBucket;
using Quor::Base::LatencyBucketHigh;
using Quor::Base::LatencyBucketLow;
using QuorTest::ConfigText;
using QuorTest::Eventually;
using QuorTest::FakeHost;
using Clock = std::chrono::steady_clock;

// Checks LatencyBucket against hand-worked values, and checks that the buckets cover 0 to
// UINT64_MAX with no gap or overlap. From 8 on, each range [2^k, 2^(k+1)) is split into four
// buckets of width 2^(k-2), the first of them numbered 8+4(k-3). So 1024 = 2^10 goes to bucket
// 8+28 = 36. And 1000 lies 488 above 512 in a range of width-128 buckets, so it goes to bucket
// 32+3 = 35.
TEST(LatencyBuckets, CoverEveryValueOnceInOrder) {
  struct Case {
    uint64_t micros;
    size_t bucket;
  };
  // 0-7 one value each; then four buckets per power of two.
  for (const Case& c : {Case{0, 0},
                        {7, 7},
                        {8, 8},
                        {9, 8},
                        {10, 9},
                        {15, 11},
                        {16, 12},
                        {19, 12},
                        {20, 13},
                        {1000, 35},
                        {1023, 35},
                        {1024, 36},
                        {UINT64_MAX, kLatencyBuckets - 1}}) {
    EXPECT_EQ(LatencyBucket(c.micros), c.bucket) << c.micros;
  }
  EXPECT_EQ(LatencyBucketLow(0), 0u);
  for (size_t i = 0; i + 1 < kLatencyBuckets; ++i) {
    // Each bucket's top plus one must be the next bucket's bottom, so no value falls in two
    // buckets or in none.
    EXPECT_EQ(LatencyBucketHigh(i) + 1, LatencyBucketLow(i + 1)) << i;
    EXPECT_EQ(LatencyBucket(LatencyBucketLow(i)), i);
    EXPECT_EQ(LatencyBucket(LatencyBucketHigh(i)), i);
  }
  EXPECT_EQ(LatencyBucketHigh(kLatencyBuckets - 1), UINT64_MAX);
  // A bucket is never wider than a quarter of its values: percentiles are within 25 %.
  for (size_t i = 8; i + 1 < kLatencyBuckets; ++i)
    EXPECT_LE(LatencyBucketHigh(i) - LatencyBucketLow(i) + 1, LatencyBucketLow(i) / 4 + 1) << i;
}

// Percentile returns the upper edge of the bucket that holds the requested rank, but never more
// than the recorded maximum.
TEST(LatencyBuckets, PercentilesAreBucketTopsCappedByTheMaximum) {
  HostStatsSnapshot s;
  EXPECT_EQ(s.Percentile(0.5), 0u);  // nothing answered yet
  // That makes 100 samples: 90 in the bucket of 10, 9 in the bucket of 100 and 1 in the bucket of
  // 5000.
  s.latency[LatencyBucket(10)] = 90;
  s.latency[LatencyBucket(100)] = 9;
  s.latency[LatencyBucket(5000)] = 1;
  s.latencyMaxMicros = 5000;
  EXPECT_EQ(s.Percentile(0.50), LatencyBucketHigh(LatencyBucket(10)));
  // Rank 90 of 100 is still the last sample of the first bucket; at 0.91, rank 91 is the first
  // sample of the second bucket.
  EXPECT_EQ(s.Percentile(0.90), LatencyBucketHigh(LatencyBucket(10)));
  EXPECT_EQ(s.Percentile(0.91), LatencyBucketHigh(LatencyBucket(100)));
  EXPECT_EQ(s.Percentile(0.99), LatencyBucketHigh(LatencyBucket(100)));
  EXPECT_EQ(s.Percentile(1.0), 5000u);  // the top of 5000's bucket is above the maximum
}

// The heartbeat strings are built with an explicit length, so any zero bytes inside them are kept.
std::unique_ptr<Base> MakeBase(const std::string& cfg) {
  return std::make_unique<Base>(cfg, Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                                nullptr, nullptr,
                                std::string(Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest),
                                std::string(Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer));
}

// Copies the figures of host i, counted from 0; at() throws if i is out of range.
HostStatsSnapshot Of(const Base& base, size_t i) { return base.HostStatistics().at(i); }

// After the monitors' first heartbeats; the next come about a second later.
void Settle(Base& base, const std::vector<FakeHost*>& hosts) {
  // Lent() == 0 means the heartbeat has given its connection back, so a test's first Communicate
  // does not have to wait for it.
  for (size_t i = 0; i < hosts.size(); ++i)
    ASSERT_TRUE(Eventually([&] { return hosts[i]->Heartbeats() > 0 && base.Pool(i)->Lent() == 0; }, 2000));
}

// With minConn=1 each host opens one connection at start, and the connectionsOpened checks below
// count from that one.
const std::string kOne = "minConn=1\nmaxConn=4\ntimeout=1\n";

TEST(HostStatsTest, FailoverCountsOnTheHostLeftAndTheMonitorBringsItBack) {
  FakeHost a, b;
  // With mechanism=2, a failed request moves on to the second host, as the Communicate after
  // a.Stop() shows.
  auto base = MakeBase(ConfigText({{a.Port(), kOne}, {b.Port(), kOne}}, "mechanism=2\n"));
  base->Initialize();
  Settle(*base, {&a, &b});

  HostStatsSnapshot s = Of(*base, 0);
  EXPECT_EQ(s.hostNumber, 1);
  EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_EQ(s.port, a.Port());
  EXPECT_EQ(s.protocol, 1u);
  EXPECT_TRUE(s.online);
  EXPECT_EQ(s.connectionsOpened, 1u);  // minConn, reused by the heartbeat
  EXPECT_GE(s.monitorPasses, 1u);
  EXPECT_GT(s.heartbeatMicros, 0u);

  for (int i = 0; i < 5; ++i) base->Communicate("one", 0);
  s = Of(*base, 0);
  EXPECT_EQ(s.requests, 5u);  // heartbeats are not requests
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.latencyCount, 5u);
  EXPECT_GT(s.latencyMaxMicros, 0u);
  EXPECT_EQ(Of(*base, 1).requests, 0u);
  const int64_t onlineSince = s.stateSince;

  // Stopping a breaks the pooled connection, so the next request on a fails while sending or
  // receiving and moves on to b.
  a.Stop();
  EXPECT_EQ(base->Communicate("moves", 0), "moves");
  s = Of(*base, 0);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.requests, 6u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.failovers, 1u);
  EXPECT_EQ(s.wentOffline, 1u);
  // Exactly one code is recorded; whether it is the send or the receive code depends on when the
  // close is noticed.
  ASSERT_EQ(s.failuresByCode.size(), 1u);
  const int32_t code = s.failuresByCode[0].first;
  EXPECT_TRUE(code == Quor::Base::kErrSend || code == Quor::Base::kErrReceive) << code;
  EXPECT_EQ(s.lastError, code);
  EXPECT_GE(s.stateSince, onlineSince);
  HostStatsSnapshot other = Of(*base, 1);
  EXPECT_EQ(other.requests, 1u);
  EXPECT_EQ(other.failures + other.failovers, 0u);

  // Start reuses the same port, so the monitor reconnects to the configured address, and that one
  // new connection makes connectionsOpened 2.
  a.Start();
  ASSERT_TRUE(Eventually([&] { return Of(*base, 0).online; }, 3000));
  s = Of(*base, 0);
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.wentOffline, 1u);
  EXPECT_EQ(s.connectionsOpened, 2u);
  EXPECT_GE(s.connectionsClosed, 1u);  // the broken one
  EXPECT_EQ(base->Communicate("back", 0), "back");
  EXPECT_EQ(Of(*base, 0).requests, 7u);
}

TEST(HostStatsTest, UnreachableHostCountsConnectFailuresNotRequests) {
  QuorTest::ClosedPort down;
  FakeHost b;
  // allHostAliveStart=0 lets Initialize return even though the first host refuses connections.
  auto base = MakeBase(ConfigText({{down.Port(), kOne}, {b.Port(), kOne}}, "allHostAliveStart=0\n"));
  base->Initialize();
  const HostStatsSnapshot s = Of(*base, 0);
  EXPECT_FALSE(s.online);
  EXPECT_GE(s.connectFailures, 1u);  // at start, and maybe the monitor's first try
  EXPECT_EQ(s.lastError, Quor::Base::kErrConnect);
  EXPECT_GT(s.lastErrorTime, 0);
  EXPECT_EQ(s.requests, 0u);
  // No connect has succeeded, so nothing counts as opened.
  EXPECT_EQ(s.connectionsOpened, 0u);
  // The monitor keeps trying, and each try is counted.
  ASSERT_TRUE(Eventually([&] { return Of(*base, 0).connectFailures > s.connectFailures; }, 3000));
  // Failed retries are counted as connectFailures, not as reconnects.
  EXPECT_EQ(Of(*base, 0).reconnects, 0u);
}

TEST(HostStatsTest, WrongHeartbeatAnswerIsAHeartbeatFailureAndNotARequest) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), kOne}}));
  base->Initialize();
  Settle(*base, {&a});
  // The heartbeat answer no longer matches kHeartbeatAnswer. The 2500 ms wait covers the next
  // heartbeat, which comes about a second later.
  a.SetHealthy(false);
  ASSERT_TRUE(Eventually([&] { return Of(*base, 0).heartbeatFailures >= 1; }, 2500));
  a.SetHealthy(true);
  // Restarted about 100 ms after the wrong answer.
  ASSERT_TRUE(Eventually([&] { return Of(*base, 0).reconnects >= 1; }, 1500));
  const HostStatsSnapshot s = Of(*base, 0);
  EXPECT_EQ(s.lastError, 1);
  EXPECT_GE(s.wentOffline, 1u);
  // A heartbeat failure moves neither the request count nor the failure count.
  EXPECT_EQ(s.requests, 0u);
  EXPECT_EQ(s.failures, 0u);
}

TEST(HostStatsTest, WaitForAFreeConnectionCountsOnceWhenItGivesUp) {
  FakeHost a;
  // maxConn=1: once the test holds the only connection, Communicate has nothing to lend and gives
  // up after its wait.
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=1\nmaxConn=1\ntimeout=1\n"}}));
  base->Initialize();
  Settle(*base, {&a});
  Quor::Base::ConnectionPool& pool = *base->Pool(0);
  std::shared_ptr<Quor::Base::Connection> held;
  ASSERT_TRUE(Eventually(
      [&] {
        try {
          held = pool.Take();  // the monitor's heartbeat may hold it for a moment
          return true;
        } catch (const Quor::Exception&) {
          return false;
        }
      },
      2000));
  // The request is counted once, as a kErrNoConnection failure with no failover. The host stays
  // online, since its connection itself is fine.
  EXPECT_THROW(base->Communicate("busy", 0), Quor::Exception);
  // The connection is given back before the figures are read, so the pool is whole again when the
  // test ends.
  pool.Give(std::move(held));
  const HostStatsSnapshot s = Of(*base, 0);
  EXPECT_EQ(s.requests, 1u);
  ASSERT_EQ(s.failuresByCode.size(), 1u);
  EXPECT_EQ(s.failuresByCode[0], (std::pair<int32_t, uint64_t>{Quor::Base::kErrNoConnection, 1}));
  EXPECT_EQ(s.failovers, 0u);
  EXPECT_TRUE(s.online);
}

// Four threads send 1000 requests in all while a fifth thread reads snapshots. A snapshot must
// never show more latency samples than requests, so a request has to be counted before its latency
// is.
TEST(HostStatsTest, ConcurrentRequestsLoseNoCountWhileRead) {
  FakeHost a;
  auto base = MakeBase(ConfigText({{a.Port(), "minConn=4\nmaxConn=8\ntimeout=2\n"}}));
  base->Initialize();
  constexpr int kThreads = 4, kEach = 250;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const HostStatsSnapshot s = Of(*base, 0);
      EXPECT_LE(s.latencyCount, s.requests);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) base->Communicate("x", 0);
    });
  for (std::thread& w : workers) w.join();
  done = true;
  reader.join();
  const HostStatsSnapshot s = Of(*base, 0);
  EXPECT_EQ(s.requests, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.latencyCount, uint64_t{kThreads * kEach});
  EXPECT_EQ(s.failures, 0u);
  // The maximum is one of the summed samples, so the sum cannot be smaller than it.
  EXPECT_GE(s.latencySumMicros, s.latencyMaxMicros);
}

TEST(HostStatsTest, NotInitialisedHasNoFigures) {
  // Port 1 is never contacted, because Initialize is not called.
  auto base = MakeBase(ConfigText({{1, kOne}}));
  try {
    base->HostStatistics();
    FAIL() << "figures before Initialize";
  } catch (const Quor::Exception& e) {
    EXPECT_EQ(e.Code(), Quor::Base::kErrNotInitialized);
  }
}

}  // namespace
