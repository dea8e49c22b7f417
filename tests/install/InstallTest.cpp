// The installed tree as its users meet it: `cmake --install` into a fresh
// prefix, then a program built against it through pkg-config and through
// find_package(quorsdf) reads random bytes from the simulator, and the
// installed tool and engine find the installed libraries by themselves (no
// LD_LIBRARY_PATH anywhere).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "support/QuorSimulator.h"

namespace {

using QuorTest::Simulator;

// Runs a shell command without LD_LIBRARY_PATH; its exit status and output.
int Shell(const std::string& command, std::string* out = nullptr) {
  const std::string line = "unset LD_LIBRARY_PATH; " + command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 16 random bytes as hexadecimal (the consumer's upper case, the tool's lower).
const std::regex kRandomLine("[0-9A-Fa-f]{32}\n");

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::string(QuorTest::MakeTempDir());
    installLog_ = new std::string;
    installed_ = Shell(std::string("'" QUOR_CMAKE "' --install '" QUOR_BUILD_DIR "' --prefix '") + Prefix() + "'",
                       installLog_) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*root_, ec);
    delete root_;
    delete installLog_;
  }
  void SetUp() override {
    ASSERT_TRUE(installed_) << *installLog_;
    QuorTest::ClientConfigOptions config;
    config.logPath = *root_ + "/quor.log";
    QuorTest::WriteClientConfig(*root_, {sim_.Host()}, config);
  }
  void TearDown() override { sim_.Stop(); }

  static std::string Prefix() { return *root_ + "/prefix"; }
  static std::string Root() { return *root_; }
  // The directory holding quorConfig.ini for the simulator of this test.
  static std::string ConfigDir() { return *root_; }

  static inline std::string* root_ = nullptr;
  static inline std::string* installLog_ = nullptr;
  static inline bool installed_ = false;
  Simulator sim_;
};

TEST_F(Installed, ConsumerBuiltThroughPkgConfig) {
  if (std::string(QUOR_PKG_CONFIG).empty()) GTEST_SKIP() << "no pkg-config";
  // Only the installed tree's pkg-config directory is searched.
  const std::string pc = "PKG_CONFIG_LIBDIR='" + Prefix() + "/" QUOR_LIBDIR "/pkgconfig' '" QUOR_PKG_CONFIG "'";
  std::string version;
  ASSERT_EQ(Shell(pc + " --modversion quorsdf", &version), 0) << version;
  EXPECT_EQ(version, QUOR_VERSION "\n");
  const std::string exe = Root() + "/pc-consumer";
  std::string log;
  ASSERT_EQ(
      Shell("'" QUOR_C_COMPILER "' " QUOR_C_FLAGS " -std=c11 -Wall -Wextra -Werror '" QUOR_CONSUMER_DIR
            "/consumer.c' -o '" +
                exe + "' $(" + pc + " --cflags --libs quorsdf) -Wl,-rpath,$(" + pc + " --variable=libdir quorsdf)",
            &log),
      0)
      << log;
  std::string out;
  ASSERT_EQ(Shell("'" + exe + "' '" + ConfigDir() + "'", &out), 0) << out;
  EXPECT_TRUE(std::regex_match(out, kRandomLine)) << out;
}

TEST_F(Installed, ConsumerBuiltThroughFindPackage) {
  const std::string build = Root() + "/cmake-consumer";
  std::string log;
  ASSERT_EQ(
      Shell("'" QUOR_CMAKE "' -S '" QUOR_CONSUMER_DIR "' -B '" + build +
                "' -G '" QUOR_GENERATOR "' -DCMAKE_MAKE_PROGRAM='" QUOR_MAKE_PROGRAM
                "' -DCMAKE_C_COMPILER='" QUOR_C_COMPILER "' -DCMAKE_C_FLAGS='" QUOR_C_FLAGS "' -DCMAKE_PREFIX_PATH='" +
                Prefix() + "' && '" QUOR_CMAKE "' --build '" + build + "'",
            &log),
      0)
      << log;
  std::string out;
  ASSERT_EQ(Shell("'" + build + "/consumer' '" + ConfigDir() + "'", &out), 0) << out;
  EXPECT_TRUE(std::regex_match(out, kRandomLine)) << out;
}

TEST_F(Installed, ToolRunsFromThePrefix) {
  std::string out;
  ASSERT_EQ(
      Shell("'" + Prefix() + "/" QUOR_BINDIR "/quorsdf-tool' random 16 --config '" + ConfigDir() + "/quorConfig.ini'",
            &out),
      0)
      << out;
  EXPECT_TRUE(std::regex_match(out, kRandomLine)) << out;
  // Its manual page and the example configuration come with it.
  EXPECT_TRUE(std::filesystem::exists(Prefix() + "/" QUOR_MANDIR "/man1/quorsdf-tool.1"));
  EXPECT_TRUE(std::filesystem::exists(Prefix() + "/" QUOR_DOCDIR "/examples/quorConfig.ini"));
  EXPECT_TRUE(std::filesystem::exists(Prefix() + "/" QUOR_DOCDIR "/examples/first.c"));
  EXPECT_TRUE(std::filesystem::exists(Prefix() + "/" QUOR_DOCDIR "/c-api/README.md"));
}

TEST_F(Installed, EngineFindsTheInstalledLibraries) {
  std::string out;
  ASSERT_EQ(Shell("ldd '" + Prefix() + "/" QUOR_LIBDIR "/engines-3/zpq2071.so'", &out), 0) << out;
  EXPECT_EQ(out.find("not found"), std::string::npos) << out;
  for (const char* library : {"libquorsdf.so.1", "libzpq2071compat.so"}) {
    EXPECT_NE(out.find(std::string(library) + " => " + Prefix() + "/"), std::string::npos)
        << library << " not from the prefix:\n"
        << out;
  }
}

}  // namespace
