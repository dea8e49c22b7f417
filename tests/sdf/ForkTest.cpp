// A device opened before a fork, used by parent and child at once: each
// process works with connections, monitors and a logger of its own, and the
// child never touches the parent's sockets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <quorsdf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sdf/E2E.h"

namespace {

using namespace QuorTest;

// SM3 digests through the device, each checked against OpenSSL, so that an
// answer meant for the other process cannot pass. Returns the failures.
int HashRounds(SGD_HANDLE session, const std::string& tag, int rounds) {
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string data = tag + " " + std::to_string(i);
    unsigned char expected[32];
    unsigned int expectedLength = 0;
    EVP_Digest(data.data(), data.size(), expected, &expectedLength, EVP_sm3(), nullptr);
    unsigned char digest[64];
    SGD_UINT32 length = sizeof digest;
    auto* bytes = reinterpret_cast<SGD_UCHAR*>(const_cast<char*>(data.data()));
    if (SDF_HashInit(session, SGD_SM3, nullptr, nullptr, 0) != SDR_OK ||
        SDF_HashUpdate(session, bytes, static_cast<SGD_UINT32>(data.size())) != SDR_OK ||
        SDF_HashFinal(session, digest, &length) != SDR_OK || length != expectedLength ||
        std::memcmp(digest, expected, length) != 0) {
      ++failures;
    }
  }
  return failures;
}

// ThreadSanitizer keeps the parent's threads registered in the child, and
// glibc hands their stacks to the child's new threads, which it then refuses
// as duplicates ("dup thread with used id"): it cannot run these children.
#if defined(__SANITIZE_THREAD__)
#define QUOR_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer cannot follow a child that starts threads"
#else
#define QUOR_SKIP_UNDER_TSAN() (void)0
#endif

// This compiler's AddressSanitizer does not hold its allocator's locks across
// fork: a child forked while a busy thread allocates can inherit one locked
// and hang in its first allocation, whatever the library does.
#if defined(__SANITIZE_ADDRESS__)
#define QUOR_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while threads allocate"
#else
#define QUOR_SKIP_UNDER_ASAN() (void)0
#endif

constexpr int kRounds = 334;  // three calls each: about 1000 calls per process

TEST(ForkTest, ParentAndChildBothWorkAfterFork) {
  QUOR_SKIP_UNDER_TSAN();
  SimSetup setup;
  Quor_SetCfgPath(setup.dir.c_str());
  SGD_HANDLE device = nullptr, session = nullptr;
  ASSERT_EQ(SDF_OpenDevice(&device), SDR_OK);
  ASSERT_EQ(SDF_OpenSession(device, &session), SDR_OK);
  ASSERT_EQ(HashRounds(session, "before", 20), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int failures = HashRounds(session, "child", kRounds);
    const bool closed = SDF_CloseSession(session) == SDR_OK && SDF_CloseDevice(device) == SDR_OK;
    _exit(failures != 0 ? 1 : closed ? 0 : 2);
  }
  EXPECT_EQ(HashRounds(session, "parent", kRounds), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: calls failed in the child, 2: closing failed";

  // The child has closed its device and exited: the parent's connections
  // are still good.
  EXPECT_EQ(HashRounds(session, "after", 50), 0);
  EXPECT_EQ(SDF_CloseSession(session), SDR_OK);
  EXPECT_EQ(SDF_CloseDevice(device), SDR_OK);
  Quor_SetCfgPath(nullptr);
  EXPECT_TRUE(LogHasLine(setup.LogPath(), "[DEBUG]", "SDF_HashFinal  -----------end-----------"));
}

// A pre-forking server may fork while its other threads are in calls that
// hold the process-wide handle locks and a device's lock. The child must
// still get through its calls; one that hangs is ended by its alarm.
TEST(ForkTest, ChildOfABusyProcessDoesNotHang) {
  QUOR_SKIP_UNDER_TSAN();
  QUOR_SKIP_UNDER_ASAN();
  SimSetup setup;
  Quor_SetCfgPath(setup.dir.c_str());
  SGD_HANDLE device = nullptr;
  ASSERT_EQ(SDF_OpenDevice(&device), SDR_OK);

  // Opening and closing sessions takes those locks exclusively, all the time.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        SGD_HANDLE s = nullptr;
        if (SDF_OpenSession(device, &s) == SDR_OK) SDF_CloseSession(s);
      }
    });
  }
  int hung = 0, failed = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      SGD_HANDLE s = nullptr;
      SGD_UCHAR random[16];
      const bool ok = SDF_OpenSession(device, &s) == SDR_OK && SDF_GenerateRandom(s, sizeof random, random) == SDR_OK &&
                      SDF_CloseSession(s) == SDR_OK;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(SDF_CloseDevice(device), SDR_OK);
  Quor_SetCfgPath(nullptr);
}

}  // namespace
