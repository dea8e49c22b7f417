// The buffered, rotating logger and the LogMessage front.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Client.h"
#include "client/FakeHost.h"
#include "config/Logger.h"
#include "session/Frame.h"

namespace {

namespace fs = std::filesystem;
using Quor::Base::Logger;
using Quor::Base::LoggerSettings;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and test name, so tests and concurrent runs do not
    // share files. Removing it first clears anything left over from an earlier run.
    dir_ = fs::temp_directory_path() /
           ("quor_logger_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "quor.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // maxSize counts MiB, as the rotation test's maxSize of 1 against a 1 MiB line shows. The
  // default of 1024 is never reached here, so other tests do not rotate.
  LoggerSettings Settings(int32_t level = 1, int32_t maxSize = 1024, int32_t backupNum = 10) const {
    LoggerSettings s;
    s.level = level;
    s.path = path_;
    s.maxSize = maxSize;
    s.backupNum = backupNum;
    return s;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Waits until pred holds (up to 3 s).
  template <typename P>
  static bool Eventually(P pred) {
    // Tries 300 times, 10 ms apart, then checks once more, so a condition that turns true at the
    // deadline still passes.
    for (int i = 0; i < 300; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  fs::path dir_;
  std::string path_;
};

// Levels 1 to 4 print as DEBUG, INFO, WARN and ERROR, while 0 and 5 are dropped. The inner scope
// destroys the logger, which flushes it, before the file is read.
TEST_F(LoggerTest, LineFormatAndLevels) {
  {
    Logger log(Settings());
    log.Write(1, "debug line");
    log.Write(2, "info line");
    log.Write(3, "warn line");
    log.Write(4, "error line");
    log.Write(0, "never");
    log.Write(5, "never");
    log.Write(2, "two\nlines");
  }
  const std::string text = Read(path_);
  const std::string ts = R"(<\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.\d{3}>\|)";
  const std::regex expected("\\[DEBUG\\]" + ts + "debug line\n" + "\\[INFO \\]" + ts + "info line\n" + "\\[WARN \\]" +
                            ts + "warn line\n" + "\\[ERROR\\]" + ts + "error line\n" + "\\[INFO \\]" + ts +
                            "two\nlines\n");
  // regex_match must cover the whole file. That proves nothing else was written, the lines kept
  // their order, and an embedded newline is written as it is.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LoggerTest, FlushesWithoutDestructionAndKeepsOrder) {
  Logger log(Settings());
  for (int i = 0; i < 100; ++i) log.Write(2, "line " + std::to_string(i));
  // The logger is still alive, so the lines can only reach the file through the writer flushing on
  // its own.
  EXPECT_TRUE(Eventually([&] { return Read(path_).find("line 99\n") != std::string::npos; }));
  const std::string text = Read(path_);
  size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    // Each search starts where the previous line was found, so a line out of order is not found
    // and the check fails at that line.
    const size_t next = text.find("|line " + std::to_string(i) + "\n", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
}

TEST_F(LoggerTest, LinesWrittenJustBeforeDestructionReachTheFile) {
  // Repeated, so the stop request also meets a writer that is busy flushing.
  for (int round = 0; round < 20; ++round) {
    {
      Logger log(Settings());
      // The logger is destroyed right after 50 writes, so its destructor must flush everything
      // still buffered, in every one of the 20 rounds.
      for (int i = 0; i < 50; ++i) log.Write(1, "round " + std::to_string(round) + " line " + std::to_string(i));
    }
    EXPECT_NE(Read(path_).find("round " + std::to_string(round) + " line 49\n"), std::string::npos) << round;
  }
}

TEST_F(LoggerTest, MissingDirectoryCostsTheTextOnly) {
  LoggerSettings s = Settings();
  s.path = (dir_ / "absent" / "quor.log").string();
  {
    Logger log(s);
    log.Write(4, "lost");
  }
  // Neither the constructor nor Write throws when the directory is absent; the directory is not
  // created and the lines are lost.
  EXPECT_FALSE(fs::exists(s.path));
}

struct RotationCase {
  int32_t backupNum;
  int kept;  // backups expected after four rotations
};
void PrintTo(const RotationCase& k, std::ostream* os) { *os << "backupNum " << k.backupNum; }

class LoggerRotationTest : public LoggerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LoggerRotationTest, KeepsNewestBackups) {
  const RotationCase k = GetParam();
  // One such line reaches the 1 MiB limit set by maxSize=1.
  const std::string big(1048576, 'x');
  {
    Logger log(Settings(1, 1, k.backupNum));
    for (int round = 1; round <= 4; ++round) {
      log.Write(1, "round " + std::to_string(round));
      log.Write(1, big);  // reaches 1 MiB: wakes the writer, which rotates
      // After a rotation the main file stays absent until the next write. So its absence, together
      // with this round's marker in .bak1, shows the rotation is complete before the next round
      // starts.
      ASSERT_TRUE(Eventually([&] {
        return !fs::exists(path_) && Read(path_ + ".bak1").find("round " + std::to_string(round)) != std::string::npos;
      })) << round;
    }
  }
  // After four rotations .bakN holds round 5-N: .bak1 holds round 4 and .bak2 holds round 3. The
  // newline after the number makes the search match only the marker line.
  for (int n = 1; n <= k.kept; ++n) {
    EXPECT_NE(Read(path_ + ".bak" + std::to_string(n)).find("round " + std::to_string(5 - n) + "\n"),
              std::string::npos)
        << n;
  }
  EXPECT_FALSE(fs::exists(path_ + ".bak" + std::to_string(k.kept + 1)));
}

// backupNum 0 still keeps one backup. The cases are named Keep0, Keep1, Keep3 and Keep2147483647.
INSTANTIATE_TEST_SUITE_P(Backups, LoggerRotationTest,
                         ::testing::Values(RotationCase{0, 1}, RotationCase{1, 1}, RotationCase{3, 3},
                                           // Only backups that exist are shifted, or this would take hours.
                                           RotationCase{INT32_MAX, 4}),
                         [](const auto& info) { return "Keep" + std::to_string(info.param.backupNum); });

// A writer that cannot write (here: a FIFO nobody reads yet) must not let
// the buffer grow without limit: lines beyond the cap are dropped, and the
// next flush says how many.
TEST_F(LoggerTest, FullBufferDropsAndCountsLines) {
  // Opening a FIFO for writing blocks until a reader opens it, so the writer stalls and cannot
  // drain its buffer.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto log = std::make_unique<Logger>(Settings());
  // The writer takes this at its next tick and then waits for a reader.
  log->Write(1, "first");
  // Gives the writer time to take "first" and block, so every later line piles up in the buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string line(64 * 1024, 'x');
  // 128 lines of 64 KiB more than the cap holds, so some lines are certain to be dropped.
  const int total = static_cast<int>(Logger::kBufferCap / line.size()) + 128;
  for (int i = 0; i < total; ++i) log->Write(1, line);
  log->Write(1, "last");

  // Opening the FIFO as the reader, without blocking, releases the writer's blocked open.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<char> chunk(1 << 20);
  // Until the notice or the last line has come (or the time is up).
  while (std::chrono::steady_clock::now() < end &&
         text.find("lines dropped", text.size() < 4096 ? 0 : text.size() - 4096) == std::string::npos &&
         !text.ends_with("|last\n")) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) text.append(chunk.data(), static_cast<size_t>(n));
  }
  log.reset();
  ::close(fd);
  const std::string tail = text.substr(text.size() < 4096 ? 0 : text.size() - 4096);
  const std::regex notice(R"(\[WARN \]<[^>]*>\|Logger: (\d+) lines dropped, the log buffer was full\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tail, m, notice)) << text.size() << " bytes read";
  // The buffer is capped, so no more than the cap, plus the last line and the notice, can come
  // out.
  EXPECT_LE(text.size(), Logger::kBufferCap + 4096);
  size_t lines = 0;
  for (size_t at = text.find("[DEBUG]<"); at != std::string::npos; at = text.find("[DEBUG]<", at + 1)) ++lines;
  // Every line written, "first" and "last" included, is either in the output or counted in the
  // notice.
  EXPECT_EQ(lines + std::stoul(m[1]), static_cast<size_t>(total) + 2);
  EXPECT_TRUE(text.ends_with("|last\n" + m.str()));  // a short line still fits
}

// A process that exits without closing its logger still writes every line
// buffered before the exit, while another thread goes on logging.
TEST_F(LoggerTest, LinesBufferedAtProcessExitReachTheFile) {
  // Runs five rounds, since the exit races with the helper's noise thread, and each round starts
  // with no log file. LOGGER_EXIT_HELPER is a macro holding the helper program's path.
  for (int round = 0; round < 5; ++round) {
    fs::remove(path_);
    const std::string lines = "200";
    const char* argv[] = {LOGGER_EXIT_HELPER, path_.c_str(), lines.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, LOGGER_EXIT_HELPER, nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    int status = 0;
    // Allows up to 3 s for the helper to exit; a logger that holds up the process exit fails the
    // test here.
    ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "helper hangs at exit";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = Read(path_);
    // Only the main thread's 200 lines are required; the noise thread may be cut off mid-line at
    // exit.
    for (int i = 0; i < 200; ++i) ASSERT_NE(text.find("|main " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// ---- the LogMessage front on a client ----

class LogMessageTest : public LoggerTest {
 protected:
  // Opens a client on the fake host whose logger section sets this level and this test's log path.
  // ClientOpen returns 0 on success and fills in h.
  ClientHandle* Open(int level) {
    const std::string cfg =
        QuorTest::ConfigText({{host_.Port(), "minConn=1\ntimeout=2\n"}}, "", "level=" + std::to_string(level) +
                                                                                 "\npath=" + path_ + "\n");
    ClientHandle* h = nullptr;
    EXPECT_EQ(ClientOpen(cfg.c_str(), Quor::Base::FormatFrame, Quor::Base::ParseFrame, 2, Quor::Base::ReadFrameLength,
                         nullptr, Quor::Base::kHeartbeatRequest, sizeof Quor::Base::kHeartbeatRequest, nullptr,
                         Quor::Base::kHeartbeatAnswer, sizeof Quor::Base::kHeartbeatAnswer, &h),
              0);
    return h;
  }
  QuorTest::FakeHost host_;
};

TEST_F(LogMessageTest, ThresholdDropsLowerLevels) {
  ClientHandle* h = Open(3);
  ASSERT_NE(h, nullptr);
  // LogEnabled reports whether a level passes the threshold, without writing anything.
  EXPECT_FALSE(LogEnabled(h, 2));
  EXPECT_TRUE(LogEnabled(h, 3));
  for (int level = 0; level <= 5; ++level) LogMessage(h, level, "level %d", level);
  ClientClose(h);
  const std::string text = Read(path_);
  EXPECT_EQ(text.find("level 0"), std::string::npos);
  EXPECT_EQ(text.find("level 1"), std::string::npos);
  EXPECT_EQ(text.find("level 2"), std::string::npos);
  EXPECT_NE(text.find("[WARN ]<"), std::string::npos);
  EXPECT_NE(text.find("|level 3\n"), std::string::npos);
  EXPECT_NE(text.find("|level 4\n"), std::string::npos);
  EXPECT_EQ(text.find("level 5"), std::string::npos);  // passes the threshold, but no such level
}

TEST_F(LogMessageTest, LevelFiveWritesNothing) {
  ClientHandle* h = Open(5);
  ASSERT_NE(h, nullptr);
  LogMessage(h, 4, "error");
  ClientClose(h);
  // At level 5 no message passes the threshold, and the log file is not even created.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogMessageTest, LongMessageIsOneWholeLine) {
  ClientHandle* h = Open(1);
  ASSERT_NE(h, nullptr);
  const std::string longText(50000, 'm');
  // The 50000-character text must come out whole on one line. The ">|<" is the timestamp's closing
  // bracket, the bar, then the message's own "<".
  LogMessage(h, 1, "<%s>", longText.c_str());
  // A null client and a null format must not stop anything: the client still closes afterwards and
  // the long line is in the file.
  LogMessage(nullptr, 4, "no client");
  LogMessage(h, 4, nullptr);
  ClientClose(h);
  EXPECT_NE(Read(path_).find(">|<" + longText + ">\n"), std::string::npos);
}

}  // namespace
