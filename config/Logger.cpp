#include "config/Logger.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/CResource.h"

namespace Quor::Base {

namespace {

constexpr auto kTick = std::chrono::milliseconds(10);
constexpr size_t kWakeThreshold = 1048576;
constexpr const char* kTags[] = {"[DEBUG]<", "[INFO ]<", "[WARN ]<", "[ERROR]<"};

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

struct Logger::State {
  State(const LoggerSettings& s, size_t cap) : settings(s), threshold(s.level), bufferCap(cap) {}

  const LoggerSettings settings;
  std::atomic<int32_t> threshold;
  std::atomic<bool> writerDone{false};

  const size_t bufferCap;

  std::mutex lock;  // buffer, dropped, stop, and the cached second of the timestamp
  std::condition_variable wake;
  std::string buffer;
  uint64_t dropped = 0;  // lines refused since the last flush: the buffer was full
  bool stop = false;
  // Held for a whole flush, from taking the buffer to closing the file, so
  // that the flush at process exit and the writer's keep the lines in order.
  std::mutex flushLock;
  std::atomic<bool> tick{false};

  std::mutex tickerLock;
  std::condition_variable tickerWake;
  bool tickerStop = false;

  // localtime_r and strftime once a second, not once a line.
  time_t cachedSecond = -1;
  char cachedText[32] = {};
  size_t cachedLen = 0;

  std::thread writer;
  std::thread ticker;

  void AppendTimestamp(std::string& to) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != cachedSecond) {
      tm local{};
      localtime_r(&tv.tv_sec, &local);
      cachedLen = std::strftime(cachedText, sizeof cachedText, "%Y-%m-%d_%H:%M:%S", &local);
      cachedSecond = tv.tv_sec;
    }
    to.append(cachedText, cachedLen);
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    const char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10)};
    to.append(frac, 4);
  }

  void WriterLoop() {
    for (;;) {
      bool final;
      {
        std::unique_lock lk(lock);
        // stop is set under the lock, so it is seen here whether the writer
        // was waiting or busy flushing when it was requested.
        wake.wait_for(lk, 2 * kTick, [this] {
          return stop || tick.load(std::memory_order_relaxed) || buffer.size() >= kWakeThreshold;
        });
        tick.store(false, std::memory_order_relaxed);
        final = stop;
      }
      FlushNow();
      if (final) break;
    }
    writerDone.store(true);
  }

  // Moves everything buffered to the file. File work happens without the
  // buffer's lock, so callers of Write never wait for the disk.
  void FlushNow() {
    std::lock_guard f(flushLock);
    std::string out;
    {
      std::lock_guard lk(lock);
      out.swap(buffer);
      if (dropped != 0) {
        AppendLine(out, 3, "Logger: " + std::to_string(dropped) + " lines dropped, the log buffer was full");
        dropped = 0;
      }
    }
    if (!out.empty()) Flush(out);
  }

  // Under lock.
  void AppendLine(std::string& to, int32_t level, std::string_view message) {
    to.append(kTags[level - 1], 8);
    AppendTimestamp(to);
    to.append(">|", 2);
    to.append(message);
    to.push_back('\n');
  }

  // A file that cannot be opened or written costs this flush's text only.
  void Flush(const std::string& text) {
    UniqueFile f(std::fopen(settings.path.c_str(), "ab"));
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f.get());
    std::fflush(f.get());
    const long end = std::ftell(f.get());
    f.reset();
    if (end >= 0 && static_cast<int64_t>(end) >= static_cast<int64_t>(settings.maxSize) * 1048576) Rotate();
  }

  // Shifts only the backups that exist: path.bak1 ... up to the first
  // missing one (or the last kept), so a huge backupNum costs nothing.
  // Rename failures are ignored: a backup that cannot be moved is lost or
  // overwritten at worst, and logging must carry on regardless.
  void Rotate() {
    const std::string base = settings.path + ".bak";
    const int32_t keep = std::max<int32_t>(settings.backupNum, 1);
    int32_t top = 1;
    while (top < keep && Exists(base + std::to_string(top))) ++top;
    // path.bak(top) is free, or the oldest kept, which the rename replaces.
    for (int32_t n = top; n >= 2; --n)
      std::rename((base + std::to_string(n - 1)).c_str(), (base + std::to_string(n)).c_str());
    std::rename(settings.path.c_str(), (base + "1").c_str());
  }

  void TickerLoop() {
    std::unique_lock lk(tickerLock);
    while (!tickerWake.wait_for(lk, kTick, [this] { return tickerStop; })) {
      tick.store(true, std::memory_order_relaxed);
      wake.notify_one();
    }
  }
};

namespace {

// Every live logger, so that a process that exits without closing its
// devices (an error path, a leaked session) still writes the lines that say
// what went wrong. Never destroyed: exit handlers and static destructors run
// in an order we do not control.
struct LiveLoggers {
  std::mutex lock;
  std::vector<Logger::State*> states;
};
LiveLoggers& Live() {
  static LiveLoggers* live = new LiveLoggers;
  return *live;
}

void FlushAllAtExit() {
  LiveLoggers& live = Live();
  std::lock_guard lk(live.lock);
  for (Logger::State* s : live.states) s->FlushNow();
}

void RegisterProcessHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(FlushAllAtExit);
    // A child of fork has none of the parent's logger threads: it forgets
    // the loggers it inherited (their lines are the parent's to write), and
    // the registry's lock is consistent because fork holds it.
    pthread_atfork([] { Live().lock.lock(); }, [] { Live().lock.unlock(); },
                   [] {
                     Live().lock.unlock();
                     Live().states.clear();
                   });
  });
}

}  // namespace

Logger::Logger(const LoggerSettings& settings, size_t bufferCap)
    : state_(std::make_unique<State>(settings, bufferCap)) {
  // The threads see the state, never own it: both are joined before it goes.
  State* s = state_.get();
  s->writer = std::thread([s] { s->WriterLoop(); });
  try {
    s->ticker = std::thread([s] { s->TickerLoop(); });
  } catch (...) {
    {
      std::lock_guard lk(s->lock);
      s->stop = true;
    }
    s->wake.notify_all();
    s->writer.join();
    throw;
  }
  RegisterProcessHooks();
  std::lock_guard lk(Live().lock);
  Live().states.push_back(s);
}

Logger::~Logger() {
  {
    LiveLoggers& live = Live();
    std::lock_guard lk(live.lock);
    live.states.erase(std::remove(live.states.begin(), live.states.end(), state_.get()), live.states.end());
  }
  {
    std::lock_guard lk(state_->lock);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->writer.join();
  {
    std::lock_guard lk(state_->tickerLock);
    state_->tickerStop = true;
  }
  state_->tickerWake.notify_all();
  state_->ticker.join();
}

void Logger::Write(int32_t level, std::string_view message) {
  if (level < 1 || level > 4) return;
  State& s = *state_;
  std::lock_guard lk(s.lock);
  // Tag, timestamp, "|", message, line feed.
  if (s.buffer.size() + message.size() + 8 + 23 + 2 + 1 > s.bufferCap) {
    ++s.dropped;  // the writer is stuck; memory must not grow without limit
    s.wake.notify_one();
    return;
  }
  s.AppendLine(s.buffer, level, message);
  if (s.buffer.size() >= kWakeThreshold) s.wake.notify_one();
}

int32_t Logger::GetLevel() const { return state_->threshold.load(std::memory_order_relaxed); }

}  // namespace Quor::Base
