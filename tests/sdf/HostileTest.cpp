// A broken or hostile host never gets a wrong result reported as success: for
// every function of the table (one per answer layout, every family) and each
// mutation that applies to it, a real quorsim answer is spoiled on its way to
// the library. A spoiled answer must fail the call, in time; an answer that
// arrives whole (in pieces, or followed by bytes nobody asked for) must give
// the real result; and the next call must get its own answer.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/HostileCases.h"
#include "support/HostileHost.h"
#include "support/QuorSimulator.h"

namespace {

using namespace QuorTest;

constexpr int kTimeoutMs = 1000;
// A call ends at its answer's deadline; the margin covers the other commands
// of the call and a loaded machine.
constexpr long long kLimitMs = kTimeoutMs + 1000;

struct Device {
  SGD_HANDLE device = nullptr;
  SGD_HANDLE session = nullptr;
  explicit Device(const std::string& dir) {
    Quor_SetCfgPath(dir.c_str());
    EXPECT_EQ(SDF_OpenDevice(&device), SDR_OK);
    if (device) {
      EXPECT_EQ(SDF_OpenSession(device, &session), SDR_OK);
    }
  }
  ~Device() {
    if (session) SDF_CloseSession(session);
    if (device) SDF_CloseDevice(device);
    Quor_SetCfgPath(nullptr);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
};

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Simulator(
        {.keys = {SimKey{.slot = kHostileSymSlot, .type = "sm4", .hex = "0123456789ABCDEFFEDCBA9876543210"},
                  SimKey{.slot = kHostileRsaSlot, .type = "rsa1024", .password = "pw2"},
                  SimKey{.slot = kHostileSm2Slot, .type = "sm2", .password = "pw3"}}});
    host_ = new HostileHost(sim_->port(), kTimeoutMs);
    dir_ = new std::string(MakeTempDir());
    HostEntry entry = sim_->Host();
    entry.port = host_->Port();
    entry.timeout = kTimeoutMs / 1000;
    entry.minConn = 1;
    entry.maxConn = 4;
    ClientConfigOptions options;
    options.logLevel = 4;
    WriteClientConfig(*dir_, {entry}, options);
    Device d(*dir_);
    ASSERT_EQ(WriteHostileFile(d.session), SDR_OK);
  }
  static void TearDownTestSuite() {
    delete host_;
    delete sim_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  static inline Simulator* sim_ = nullptr;
  static inline HostileHost* host_ = nullptr;
  static inline std::string* dir_ = nullptr;
};

class HostileTable : public Hostile, public ::testing::WithParamInterface<size_t> {};

TEST_P(HostileTable, NoSpoiledAnswerIsASuccess) {
  const HostileFunction& f = HostileFunctions().at(GetParam());
  for (const Mutation m : f.mutations) {
    SCOPED_TRACE(std::string(f.name) + " / " + MutationName(m));
    // A fresh device each time: a late answer takes the host offline.
    Device d(*dir_);
    ASSERT_NE(d.session, nullptr);
    ASSERT_EQ(GrantHostileRights(d.session), SDR_OK);
    EXPECT_EQ(RunHostileCase(*host_, d.session, f, m, kLimitMs), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Functions, HostileTable, ::testing::Range(size_t{0}, HostileFunctions().size()),
                         [](const auto& info) { return std::string(HostileFunctions().at(info.param).name); });

// A duplicated answer to a command must not become the answer to the same
// command's next request: its random bytes would be handed out twice.
TEST_F(Hostile, DuplicatedRandomAnswerIsNotTheNextResult) {
  Device d(*dir_);
  ASSERT_NE(d.session, nullptr);
  unsigned char first[32], second[32];
  host_->Arm(0x0102, Mutation::Duplicate, {});
  ASSERT_EQ(SDF_GenerateRandom(d.session, 32, first), SDR_OK);
  ASSERT_TRUE(host_->Fired());
  host_->Relay();
  ASSERT_EQ(SDF_GenerateRandom(d.session, 32, second), SDR_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(first), 32), std::string(reinterpret_cast<char*>(second), 32));
}

}  // namespace
