// Where SDF_OpenDevice finds its configuration: the directory set with
// Quor_SetCfgPath, QUOR_PRYMX_CFG_PATH, ./quorConfig.ini, /usr/etc/quorConfig.ini.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "sdf/E2E.h"

namespace {

using namespace QuorTest;
namespace fs = std::filesystem;

// Each test gets an empty directory, one holding an invalid quorConfig.ini, and a working
// directory of its own; the suite shares one SimSetup whose directory holds a usable file. The
// configuration directory is cleared at both ends of every test, so a directory set by one test
// cannot steer the next one's search.
class Lookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup_ = new SimSetup(); }
  static void TearDownTestSuite() {
    delete setup_;
    setup_ = nullptr;
  }
  void SetUp() override {
    empty_ = MakeTempDir();
    invalid_ = MakeTempDir();
    std::ofstream(invalid_ + "/quorConfig.ini") << "[Global]\nmechanism = 7\n";
    Quor_SetCfgPath(nullptr);
    // A failed open leaves quor_init_failed.log in the working directory:
    // every test runs in a directory of its own.
    run_ = MakeTempDir();
    runCwd_ = std::make_unique<ScopedCwd>(run_);
  }
  void TearDown() override {
    Quor_SetCfgPath(nullptr);
    // The old working directory comes back before run_ is removed, so the process is never left
    // inside a deleted directory.
    runCwd_.reset();
    fs::remove_all(run_);
    fs::remove_all(empty_);
    fs::remove_all(invalid_);
  }
  // Opens and closes a device; the code of the open.
  static SGD_RV OpenClose() {
    SGD_HANDLE device = nullptr;
    const SGD_RV rv = SDF_OpenDevice(&device);
    if (rv == SDR_OK) {
      EXPECT_EQ(SDF_CloseDevice(device), SDR_OK);
    } else {
      // A failed open must leave the handle null, so callers never close a half-opened device.
      EXPECT_EQ(device, nullptr);
    }
    return rv;
  }

  static SimSetup* setup_;
  std::string empty_, invalid_, run_;
  std::unique_ptr<ScopedCwd> runCwd_;
};

SimSetup* Lookup::setup_ = nullptr;

TEST_F(Lookup, DirectoryFirstAndReusable) {
  // The environment names the invalid file; both opens succeeding shows the directory rule won and
  // the environment was never read.
  ScopedEnv env("QUOR_PRYMX_CFG_PATH", invalid_.c_str());
  Quor_SetCfgPath(setup_->dir.c_str());
  EXPECT_EQ(OpenClose(), SDR_OK);
  EXPECT_EQ(OpenClose(), SDR_OK);  // the same file again
}

TEST_F(Lookup, DirectoryWithoutFileFallsThroughToEnvironment) {
  ScopedEnv env("QUOR_PRYMX_CFG_PATH", setup_->dir.c_str());
  // empty_ has no quorConfig.ini, so the search moves on to the environment's good file.
  Quor_SetCfgPath(empty_.c_str());
  EXPECT_EQ(OpenClose(), SDR_OK);
}

TEST_F(Lookup, InvalidFileInDirectoryStopsTheSearch) {
  ScopedEnv env("QUOR_PRYMX_CFG_PATH", setup_->dir.c_str());
  Quor_SetCfgPath(invalid_.c_str());
  // The invalid file ends the search even though the environment names a good one, and the failure
  // log lands in run_, this test's working directory.
  EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
  EXPECT_TRUE(fs::exists(run_ + "/quor_init_failed.log"));
}

TEST_F(Lookup, EnvironmentWithoutFileStopsTheSearch) {
  ScopedCwd cwd(setup_->dir);  // a usable ./quorConfig.ini that must not be tried
  ScopedEnv env("QUOR_PRYMX_CFG_PATH", empty_.c_str());
  // A set variable naming a directory without the file fails the open instead of falling through
  // to the working directory.
  EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
}

TEST_F(Lookup, WorkingDirectoryWithoutDirectoryOrEnvironment) {
  // An empty value counts as not set, as the "WorkingDirectory" report below states.
  ScopedEnv env("QUOR_PRYMX_CFG_PATH", "");
  {
    ScopedCwd cwd(setup_->dir);
    EXPECT_EQ(OpenClose(), SDR_OK);
  }
  // Only checked without a system-wide file, because /usr/etc/quorConfig.ini would otherwise be
  // found last and the open would succeed.
  if (!fs::exists("/usr/etc/quorConfig.ini")) {
    ScopedCwd cwd(empty_);
    EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
  }
}

TEST_F(Lookup, OverLongDirectoriesAreRefusedNotCut) {
  // A directory whose path would not fit: refused even though a cut one could exist.
  ScopedCwd cwd(setup_->dir);
  const std::string longDir = setup_->dir + "/" + std::string(300, 'd');
  {
    ScopedEnv env("QUOR_PRYMX_CFG_PATH", "");
    Quor_SetCfgPath(longDir.c_str());
    EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
  }
  {
    // The directory is cleared so that the environment rule is the one meeting the long path.
    Quor_SetCfgPath(nullptr);
    ScopedEnv env("QUOR_PRYMX_CFG_PATH", longDir.c_str());
    EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
  }
  {
    // Directory + "/quorConfig.ini" one byte too long for 256 bytes.
    ScopedEnv env("QUOR_PRYMX_CFG_PATH", "");
    // 1 + 240 + 15 characters of "/quorConfig.ini" make 256, leaving no byte for the terminating
    // null.
    const std::string dir = "/" + std::string(240, 'x');
    Quor_SetCfgPath(dir.c_str());
    EXPECT_EQ(OpenClose(), SDR_OPENDEVICE);
  }
}

// Quor_CheckConfig names the file each rule finds, and why that one, without
// opening any connection; its verdict agrees with SDF_OpenDevice.
std::string Report(const char* path, SGD_RV* rv) {
  char text[4096];
  SGD_UINT32 length = sizeof text;
  *rv = Quor_CheckConfig(path, text, &length);
  // The returned length is the whole report's length even when text is too small, so the copy is
  // capped at the buffer minus its terminator.
  return std::string(text, std::min<size_t>(length, sizeof text - 1));
}

TEST_F(Lookup, CheckConfigSaysWhichFileAndWhy) {
  struct Case {
    const char* name;
    std::string directory, environment, cwd;
    SGD_RV rv;
    std::string report;
  };
  const std::string dir = setup_->dir;
  // Each case sets all three places; calling OpenClose afterwards checks that SDF_OpenDevice
  // reaches the same verdict as the report.
  const Case cases[] = {
      {"Directory", dir, invalid_, empty_, SDR_OK,
       "file: " + dir + "/quorConfig.ini\nfound: the directory given to Quor_SetCfgPath\n"},
      {"EnvironmentStopsTheSearch", "", empty_, dir, SDR_OPENDEVICE,
       "file: " + empty_ +
           "/quorConfig.ini\nfound: QUOR_PRYMX_CFG_PATH is set, so no other place is tried\nerror: "
           "cannot read " +
           empty_ + "/quorConfig.ini: No such file or directory\n"},
      {"EnvironmentNamingTheFile", "", dir + "/quorConfig.ini", empty_, SDR_OPENDEVICE,
       "file: " + dir +
           "/quorConfig.ini/quorConfig.ini\nfound: QUOR_PRYMX_CFG_PATH is set, so no other place is "
           "tried\nerror: QUOR_PRYMX_CFG_PATH=" +
           dir + "/quorConfig.ini names a file; it must name the directory that holds quorConfig.ini\n"},
      {"InvalidFile", invalid_, "", dir, SDR_OPENDEVICE,
       "file: " + invalid_ +
           "/quorConfig.ini\nfound: the directory given to Quor_SetCfgPath\nerror: [Global] line 2: "
           "mechanism = 7: must be 1 (in turn) or 2 (first live host)\n"},
      {"WorkingDirectory", empty_, "", dir, SDR_OK,
       "file: ./quorConfig.ini\nfound: no " + empty_ +
           "/quorConfig.ini; QUOR_PRYMX_CFG_PATH is not set: the working directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quor_SetCfgPath(c.directory.c_str());
    ScopedEnv env("QUOR_PRYMX_CFG_PATH", c.environment.c_str());
    ScopedCwd cwd(c.cwd);
    SGD_RV rv = 0;
    EXPECT_EQ(Report(nullptr, &rv), c.report);
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(OpenClose(), c.rv);
  }
}

TEST_F(Lookup, CheckConfigReportLengthAndArguments) {
  SGD_RV rv = 0;
  // Passing a directory where a file is expected is reported as an error rather than looked
  // inside.
  const std::string whole = Report(invalid_.c_str(), &rv);  // a directory named as the file
  EXPECT_EQ(rv, SDR_OPENDEVICE);
  EXPECT_NE(whole.find("error: cannot read " + invalid_ + ": it is a directory, not a file\n"), std::string::npos)
      << whole;
  const std::string file = invalid_ + "/quorConfig.ini";
  const std::string full = Report(file.c_str(), &rv);
  SGD_UINT32 length = 0;
  // Without a buffer, only the length of the full report comes back.
  EXPECT_EQ(Quor_CheckConfig(file.c_str(), nullptr, &length), SDR_OPENDEVICE);
  EXPECT_EQ(length, full.size());
  char cut[8];
  length = sizeof cut;
  // An 8-byte buffer still gets the full length; it holds the report's first 7 characters and a
  // terminating null.
  EXPECT_EQ(Quor_CheckConfig(file.c_str(), cut, &length), SDR_OPENDEVICE);
  EXPECT_EQ(length, full.size());
  EXPECT_EQ(std::string(cut), full.substr(0, 7));
  // A null length pointer is refused outright.
  EXPECT_EQ(Quor_CheckConfig(file.c_str(), cut, nullptr), SDR_INARGERR);
}

}  // namespace
