// Progress lines: the tool run with standard error on a pseudo-terminal shows
// them for files above 16 MiB and for bench, redrawn in place and cleared at
// the end, and leaves standard output as it is off a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "support/QuorSimulator.h"
#include "tools/Subprocess.h"

namespace {

using namespace QuorTest;

// Runs argv with standard error on a new pseudo-terminal (standard output into
// dir/tty.out) and returns what the terminal received.
Outcome RunOnTerminal(const std::string& dir, std::vector<std::string> argv) {
  Outcome r;
  Quor::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY));
  if (!master.Valid() || grantpt(master.Get()) != 0 || unlockpt(master.Get()) != 0) return r;
  const std::string slave = ptsname(master.Get());
  const std::string out = dir + "/tty.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_WRONLY | O_NOCTTY, 0);
  std::vector<char*> av;
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  // Drained while the tool runs, so that it never blocks on a full terminal;
  // reading fails (EIO) once the tool has closed its side.
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master.Get(), buf, sizeof buf);
    if (n > 0)
      r.err.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = ReadWholeFile(out);
  return r;
}

TEST(ProgressTool, LongRunsOnATerminalShowALineRedrawnInPlace) {
  const std::string dir = MakeTempDir();
  Simulator sim({.keys = {{.slot = 1, .type = "sm4", .label = "p"}}});
  WriteClientConfig(dir, {sim.Host()});
  const std::string config = dir + "/quorConfig.ini";
  const std::string big = dir + "/big", small = dir + "/small";
  WriteWholeFile(big, std::string((16u << 20) + 5, 'b'));
  WriteWholeFile(small, std::string(1u << 20, 's'));
  const std::string iv = "000102030405060708090a0b0c0d0e0f";

  struct Case {
    std::vector<std::string> args;
    std::string line;  // "" for none
    size_t outSize;    // of standard output
  };
  const std::vector<Case> cases = {
      {{"hash", "--alg", "sm3", big}, "hash: 100%  16.0 of 16.0 MiB", 64 + 2 + big.size() + 1},
      {{"hash", "--alg", "sm3", small}, "", 64 + 2 + small.size() + 1},
      {{"encrypt", "--alg", "sm4-cbc", "--slot", "1", "--iv", iv, "--in", big}, "encrypt: 100%", (16u << 20) + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    std::vector<std::string> argv = {QUORSDF_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--config", config});
    const Outcome tty = RunOnTerminal(dir, argv);
    ASSERT_EQ(tty.status, 0) << tty.err;
    // Nothing of the progress line reaches standard output.
    EXPECT_EQ(tty.out.size(), c.outSize);
    if (c.line.empty()) {
      EXPECT_EQ(tty.err, "");
    } else {
      EXPECT_NE(tty.err.find("\r\x1b[K" + c.line), std::string::npos) << tty.err;
      EXPECT_EQ(tty.err.find('\n'), std::string::npos) << tty.err;  // one line, redrawn
      // Cleared at the end, so the shell's prompt starts on a clean line.
      ASSERT_GE(tty.err.size(), 4u);
      EXPECT_EQ(tty.err.substr(tty.err.size() - 4), "\r\x1b[K") << tty.err;
    }
  }
  // Off a terminal the same run writes nothing to standard error.
  std::vector<std::string> argv = {QUORSDF_TOOL, "hash", "--alg", "sm3", big, "--config", config};
  const Outcome plain = RunProgram(dir, argv);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");

  // bench redraws its once-a-second line and ends it with a newline.
  const Outcome b = RunOnTerminal(
      dir, {QUORSDF_TOOL, "bench", "random", "16", "--threads", "1", "--seconds", "2", "--config", config});
  ASSERT_EQ(b.status, 0) << b.err;
  const size_t first = b.err.find("\r\x1b[Kbench:   1s"), second = b.err.find("\r\x1b[Kbench:   2s");
  ASSERT_NE(first, std::string::npos) << b.err;
  ASSERT_NE(second, std::string::npos) << b.err;
  EXPECT_EQ(b.err.substr(first, second - first).find('\n'), std::string::npos) << b.err;
  EXPECT_NE(b.out.find("throughput"), std::string::npos) << b.out;
  std::filesystem::remove_all(dir);
}

}  // namespace
