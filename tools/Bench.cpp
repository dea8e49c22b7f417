// bench: one operation in a loop on T threads (one session each, one device)
// for S seconds; a progress line a second on stderr, then throughput and
// latency percentiles of the operations that succeeded. Ctrl-C ends the run
// early with the summary so far; so does a whole second in which every
// operation failed and none has ever succeeded.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/Commands.h"
#include "tools/Device.h"
#include "tools/HostTable.h"
#include "tools/Progress.h"

namespace QuorTool {

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { Random, Sm4Cbc, Sm3 };

struct alignas(64) Worker {
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> errors{0};
  SGD_RV firstError = SDR_OK;
  std::vector<uint32_t> latencyNs;  // of successful operations; capped at 4.29 s each
  std::string setupFailure;
  std::atomic<bool> done{false};  // the thread has ended
};

double Percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1] / 1e6;
}

// slot 0: an imported random key.
void RunWorker(Worker& w, const Device& device, Op op, size_t n, uint32_t slot, const std::atomic<bool>& stop) {
  try {
    Session session(device);
    SGD_HANDLE s = session.handle();
    std::string data(n, '\0'), out(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    std::unique_ptr<KeyHandle> key;
    if (op == Op::Sm4Cbc) {
      if (slot != 0) {
        key = std::make_unique<KeyHandle>(KeyHandle::Slot(session, slot));
      } else {
        std::string k(16, '\0');
        CheckSdr(SDF_GenerateRandom(s, 16, reinterpret_cast<SGD_UCHAR*>(k.data())), "SDF_GenerateRandom");
        key = std::make_unique<KeyHandle>(KeyHandle::Import(session, k));
      }
    }
    auto* in = reinterpret_cast<SGD_UCHAR*>(data.data());
    auto* o = reinterpret_cast<SGD_UCHAR*>(out.data());
    unsigned char iv[16] = {};
    unsigned char digest[64];
    w.latencyNs.reserve(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      SGD_RV rv = SDR_OK;
      SGD_UINT32 len = 0;
      switch (op) {
        case Op::Random:
          rv = SDF_GenerateRandom(s, static_cast<SGD_UINT32>(n), o);
          break;
        case Op::Sm4Cbc:
          rv = SDF_Encrypt(s, key->handle(), SGD_SM4_CBC, iv, in, static_cast<SGD_UINT32>(n), o, &len);
          break;
        case Op::Sm3:
          rv = SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0);
          if (rv == SDR_OK) rv = SDF_HashUpdate(s, in, static_cast<SGD_UINT32>(n));
          len = sizeof digest;
          if (rv == SDR_OK) rv = SDF_HashFinal(s, digest, &len);
          break;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (rv == SDR_OK) {
        w.latencyNs.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
        w.ops.fetch_add(1, std::memory_order_relaxed);
      } else {
        if (w.errors.load(std::memory_order_relaxed) == 0) w.firstError = rv;
        w.errors.fetch_add(1, std::memory_order_relaxed);
        // A failing device answers at once; do not spin on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (const ToolError& e) {
    w.setupFailure = e.what();
  }
  w.done = true;
}

// SIGINT and SIGTERM are taken by sigtimedwait in the main thread: blocked
// here before any thread (the library's included) starts, so that all inherit
// the mask. The destructor unblocks them, so a second Ctrl-C while the
// threads finish their last call ends the program as usual.
class InterruptWait {
 public:
  InterruptWait() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~InterruptWait() { Release(); }
  InterruptWait(const InterruptWait&) = delete;
  InterruptWait& operator=(const InterruptWait&) = delete;

  // Sleeps until the deadline; true when a signal came first.
  bool SleepUntil(Clock::time_point deadline) {
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (sigtimedwait(&set_, nullptr, &ts) >= 0) return true;
    }
  }
  void Release() {
    if (released_) return;
    released_ = true;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  bool released_ = false;
};

}  // namespace

int RunBench(const Args& args) {
  const auto& pos = args.Positional();
  if (pos.size() != 2) UsageError("bench takes an operation (random, sm4-cbc, sm3) and a size in bytes");
  Op op;
  if (pos[0] == "random")
    op = Op::Random;
  else if (pos[0] == "sm4-cbc")
    op = Op::Sm4Cbc;
  else if (pos[0] == "sm3")
    op = Op::Sm3;
  else
    UsageError("unknown operation " + pos[0] + " (random, sm4-cbc or sm3)");
  const size_t n = Args::Number(pos[1], "the size", 1, 1 << 20);
  if (op == Op::Sm4Cbc && n % 16 != 0) UsageError("sm4-cbc needs a size that is a multiple of 16");
  const unsigned threads = static_cast<unsigned>(Args::Number(args.Get("threads", "1"), "--threads", 1, 256));
  const unsigned seconds = static_cast<unsigned>(Args::Number(args.Get("seconds", "5"), "--seconds", 1, 3600));
  if (args.Has("slot") && op != Op::Sm4Cbc) UsageError("--slot is only used by sm4-cbc");
  const auto slot =
      args.Has("slot") ? static_cast<uint32_t>(Args::Number(args.Get("slot"), "--slot", 1, 0x7FFFFFFF)) : 0u;

  InterruptWait interrupts;
  ConfigSelection config(args.Get("config"));
  Device device(config);
  if (slot != 0) {
    Session session(device);
    CheckSlotKey(session, slot, kSm4, "sm4-cbc");
  }
  std::vector<Worker> workers(threads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (Worker& w : workers) pool.emplace_back(RunWorker, std::ref(w), std::cref(device), op, n, slot, std::cref(stop));

  const bool inPlace = StderrIsTerminal();
  std::string endedEarly;
  uint64_t lastOps = 0, lastErrors = 0;
  for (unsigned sec = 1; sec <= seconds; ++sec) {
    if (interrupts.SleepUntil(start + std::chrono::seconds(sec))) {
      endedEarly = "interrupted";
      break;
    }
    uint64_t ops = 0, errors = 0;
    bool allDone = true;
    for (const Worker& w : workers) {
      ops += w.ops.load(std::memory_order_relaxed);
      errors += w.errors.load(std::memory_order_relaxed);
      allDone = allDone && w.done.load();
    }
    // On a terminal one line, redrawn; elsewhere a line a second, for the record.
    std::fprintf(stderr, "%sbench: %3us  %8llu ops/s  %10llu ops  %6llu errors (+%llu)%s", inPlace ? "\r\x1b[K" : "",
                 sec, static_cast<unsigned long long>(ops - lastOps), static_cast<unsigned long long>(ops),
                 static_cast<unsigned long long>(errors), static_cast<unsigned long long>(errors - lastErrors),
                 inPlace ? "" : "\n");
    lastOps = ops;
    lastErrors = errors;
    if (allDone) break;
    if (ops == 0 && errors > 0 && sec < seconds) {
      endedEarly = "stopped early: every operation failed";
      break;
    }
  }
  if (inPlace) std::fprintf(stderr, "\n");
  stop = true;
  for (std::thread& t : pool) t.join();
  interrupts.Release();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  SGD_RV firstError = SDR_OK;
  for (const Worker& w : workers) {
    if (!w.setupFailure.empty()) Fail("a bench thread could not start: " + w.setupFailure);
    all.insert(all.end(), w.latencyNs.begin(), w.latencyNs.end());
    errors += w.errors;
    if (firstError == SDR_OK) firstError = w.firstError;
  }
  std::sort(all.begin(), all.end());
  const double opsPerSec = static_cast<double>(all.size()) / elapsed;
  std::printf("operation   %s of %zu bytes, %u thread%s, %.2f s%s\n", pos[0].c_str(), n, threads,
              threads == 1 ? "" : "s", elapsed, endedEarly.empty() ? "" : (" (" + endedEarly + ")").c_str());
  std::printf("operations  %zu succeeded, %llu failed\n", all.size(), static_cast<unsigned long long>(errors));
  if (all.empty()) {
    std::printf("throughput  none (no operation succeeded)\n");
  } else {
    std::printf("throughput  %.1f ops/s  %.3f MB/s\n", opsPerSec, opsPerSec * static_cast<double>(n) / 1e6);
    std::printf("latency     p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", Percentile(all, 50),
                Percentile(all, 90), Percentile(all, 99), all.back() / 1e6);
  }
  if (errors) std::printf("first error %s\n", DescribeSdr(firstError).c_str());
  if (args.Has("stats"))
    std::printf("\nper host (Quor_GetHostStats of the bench's device):\n%s",
                HostTable(ReadHostStats(device.handle()), WallMillis()).c_str());
  return errors ? kExitFailure : 0;
}

}  // namespace QuorTool
