// A C program written to the GM/T 0018 standard, whose output arguments hold
// garbage on every call, against the simulator: with standardOutputs = 1 it
// works; with the default its unreadable handle places cost a code and an
// error line, not the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sdf/E2E.h"

namespace {

using namespace QuorTest;

class StandardCaller : public ::testing::Test {
 protected:
  static SimulatorOptions Keys() {
    SimulatorOptions options;
    options.keys = {SimKey{.slot = 1, .type = "sm2", .password = "pw1"},
                    SimKey{.slot = 2, .type = "rsa1024", .password = "pw2"},
                    SimKey{.slot = 5, .type = "sm2", .password = "pw5"}, SimKey{.slot = 10, .type = "sm4"}};
    return options;
  }

  // Runs the program in a mode against a configuration with that setting.
  int Run(const char* mode, bool standardOutputs) {
    ClientConfigOptions config;
    config.logPath = setup.LogPath();
    config.standardOutputs = standardOutputs;
    WriteClientConfig(setup.dir, {setup.sim.Host()}, config);
    const int status = std::system((std::string(QUOR_STANDARD_CALLER) + " " + setup.dir + " " + mode).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
  }

  SimSetup setup{Keys()};
};

TEST_F(StandardCaller, WorksWithStandardOutputs) {
  EXPECT_EQ(Run("standard", true), 0) << "the step of that number failed; see its line above";
}

TEST_F(StandardCaller, DefaultReadingRefusesUnreadablePlaces) {
  EXPECT_EQ(Run("default", false), 0) << "the step of that number failed; see its line above";
  EXPECT_TRUE(LogHasLine(setup.LogPath(), "[ERROR]",
                         "SDF_ImportKey error [16777245]|[0X100001D]: *phKeyHandle holds no readable key index; set "
                         "standardOutputs = 1 in [Global] for programs that leave the key-handle place uninitialised"));
}

}  // namespace
