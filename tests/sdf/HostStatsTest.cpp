// Quor_GetHostStats through the shared library: its arguments and element
// size, and the figures of two simulated hosts while one is killed and
// started again on its port.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/QuorSimulator.h"

namespace {

using namespace QuorTest;
using Clock = std::chrono::steady_clock;

// Two hosts on one store, round robin, and a device with a session on them.
class HostStatsTest : public ::testing::Test {
 protected:
  HostStatsTest() : dir_(MakeTempDir()) {
    sims_[0] = std::make_unique<Simulator>();
    sims_[1] = std::make_unique<Simulator>(SimulatorOptions{.store = sims_[0]->storePath()});
    ClientConfigOptions options;
    options.logPath = dir_ + "/quor.log";
    options.logLevel = 5;
    std::vector<HostEntry> hosts = {sims_[0]->Host(), sims_[1]->Host()};
    for (HostEntry& h : hosts) {
      h.timeout = 1;
      h.minConn = 1;
    }
    WriteClientConfig(dir_, hosts, options);
    Quor_SetCfgPath(dir_.c_str());
    EXPECT_EQ(SDF_OpenDevice(&device_), SDR_OK);
    EXPECT_EQ(SDF_OpenSession(device_, &session_), SDR_OK);
  }
  ~HostStatsTest() override {
    if (session_) SDF_CloseSession(session_);
    if (device_) SDF_CloseDevice(device_);
    Quor_SetCfgPath(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::vector<QuorHostStats> Stats() {
    std::vector<QuorHostStats> s(2);
    s[0].uiSize = sizeof(QuorHostStats);
    SGD_UINT32 count = 2;
    EXPECT_EQ(Quor_GetHostStats(device_, s.data(), &count), SDR_OK);
    EXPECT_EQ(count, 2u);
    return s;
  }
  void Random(int times) {
    unsigned char r[4];
    for (int i = 0; i < times; ++i) ASSERT_EQ(SDF_GenerateRandom(session_, sizeof r, r), SDR_OK);
  }

  std::string dir_;
  std::unique_ptr<Simulator> sims_[2];
  SGD_HANDLE device_ = nullptr;
  SGD_HANDLE session_ = nullptr;
};

TEST_F(HostStatsTest, ArgumentsAndElementSize) {
  SGD_UINT32 count = 0;
  QuorHostStats one{};
  one.uiSize = sizeof one;
  struct Case {
    const char* name;
    SGD_HANDLE device;
    QuorHostStats* stats;
    SGD_UINT32* count;
    SGD_UINT32 size;
    SGD_RV rv;
  };
  const Case cases[] = {
      {"null device", nullptr, &one, &count, sizeof one, SDR_INARGERR},
      {"null count", device_, &one, nullptr, sizeof one, SDR_INARGERR},
      {"size of an older, smaller element", device_, &one, &count, sizeof one - 8, SDR_INARGERR},
      {"size not a multiple of 8", device_, &one, &count, sizeof one + 4, SDR_INARGERR},
      {"count only", device_, nullptr, &count, 0, SDR_OK},
  };
  for (const Case& c : cases) {
    one.uiSize = c.size;
    count = 1;
    EXPECT_EQ(Quor_GetHostStats(c.device, c.stats, c.count), c.rv) << c.name;
  }
  EXPECT_EQ(count, 2u);  // from the count-only call

  // Room for one of two hosts: the first is filled, the count says two.
  one = QuorHostStats{};
  one.uiSize = sizeof one;
  count = 1;
  ASSERT_EQ(Quor_GetHostStats(device_, &one, &count), SDR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one.uiHostNumber, 1u);
  EXPECT_EQ(one.uiPort, sims_[0]->port());
  EXPECT_STREQ(one.szAddress, "127.0.0.1");
  EXPECT_EQ(one.uiProtocol, 1u);
  EXPECT_EQ(one.uiOnline, 1u);

  // A caller built with a larger element: elements are that far apart, the
  // part this library does not know is zeroed, uiSize tells what it wrote.
  constexpr size_t kStride = sizeof(QuorHostStats) + 16;
  std::vector<unsigned char> buf(2 * kStride, 0xEE);
  QuorHostStats first{};
  first.uiSize = kStride;
  std::memcpy(buf.data(), &first, sizeof first);
  count = 2;
  ASSERT_EQ(Quor_GetHostStats(device_, reinterpret_cast<QuorHostStats*>(buf.data()), &count), SDR_OK);
  for (size_t i = 0; i < 2; ++i) {
    QuorHostStats got;
    std::memcpy(&got, buf.data() + i * kStride, sizeof got);
    EXPECT_EQ(got.uiSize, sizeof(QuorHostStats));
    EXPECT_EQ(got.uiHostNumber, i + 1);
    EXPECT_EQ(got.uiPort, sims_[i]->port());
    for (size_t k = sizeof got; k < kStride; ++k) EXPECT_EQ(buf[i * kStride + k], 0) << i << " " << k;
  }
}

TEST_F(HostStatsTest, KilledHostFailsOverAndComesBackOnItsPort) {
  // After the monitors' first probes the next come a second later, so the
  // requests below are the first to meet the killed host.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<QuorHostStats> s = Stats();
        return s[0].ullMonitorPasses > 0 && s[1].ullMonitorPasses > 0;
      },
      2000));
  Random(10);
  std::vector<QuorHostStats> s = Stats();
  // Round robin: the hosts take turns.
  EXPECT_EQ(s[0].ullRequests, 5u);
  EXPECT_EQ(s[1].ullRequests, 5u);
  EXPECT_EQ(s[0].ullLatencyCount, 5u);
  EXPECT_GT(s[0].ullLatencyP50Micros, 0u);
  EXPECT_LE(s[0].ullLatencyP50Micros, s[0].ullLatencyP99Micros);
  EXPECT_LE(s[0].ullLatencyP99Micros, s[0].ullLatencyMaxMicros);
  uint64_t inBuckets = 0;
  for (SGD_UINT64 n : s[0].ullLatencyBuckets) inBuckets += n;
  EXPECT_EQ(inBuckets, 5u);
  EXPECT_EQ(s[1].ullFailures + s[1].ullFailovers + s[1].ullWentOffline, 0u);
  const uint64_t opened = s[1].ullConnectionsOpened;

  const uint16_t port = sims_[1]->port();
  const std::string store = sims_[0]->storePath();
  sims_[1]->Kill();
  // Every request still succeeds: the one that meets the dead host moves on.
  Random(10);
  s = Stats();
  EXPECT_EQ(s[1].uiOnline, 0u);
  EXPECT_EQ(s[1].ullWentOffline, 1u);
  EXPECT_GE(s[1].ullFailures, 1u);
  EXPECT_EQ(s[1].ullFailovers, s[1].ullFailures);
  ASSERT_GE(s[1].uiFailureCodeCount, 1u);
  EXPECT_NE(s[1].uiLastError, 0u);
  EXPECT_GT(std::strlen(s[1].szLastError), 0u);
  EXPECT_EQ(s[0].ullFailures, 0u);
  EXPECT_EQ(s[0].ullRequests + s[1].ullRequests - s[1].ullFailures, 20u);

  sims_[1] = std::make_unique<Simulator>(SimulatorOptions{.store = store, .port = port});
  ASSERT_TRUE(Eventually([&] { return Stats()[1].uiOnline == 1; }, 4000));
  s = Stats();
  EXPECT_EQ(s[1].ullReconnects, 1u);
  EXPECT_GT(s[1].ullConnectionsOpened, opened);
  EXPECT_GE(s[1].ullConnectionsClosed, 1u);
  EXPECT_GE(s[1].ullMonitorPasses, 2u);
  const uint64_t before = s[1].ullRequests;
  Random(4);
  EXPECT_EQ(Stats()[1].ullRequests, before + 2);
}

}  // namespace
