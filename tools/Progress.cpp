#include "tools/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace QuorTool {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::string what, uint64_t total, bool force)
    : what_(std::move(what)),
      total_(total),
      shown_(StderrIsTerminal() && (total > kProgressThreshold || (total == 0 && force))),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() {
  if (drawn_) std::fprintf(stderr, "\r\x1b[K");
}

void Progress::Update(uint64_t done) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(200) && done != total_) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mib = static_cast<double>(done) / (1 << 20);
  const double rate = seconds > 0 ? mib / seconds : 0;
  if (total_ != 0) {
    std::fprintf(stderr, "\r\x1b[K%s: %3.0f%%  %.1f of %.1f MiB  %.1f MiB/s", what_.c_str(),
                 100.0 * static_cast<double>(done) / static_cast<double>(total_), mib,
                 static_cast<double>(total_) / (1 << 20), rate);
  } else {
    std::fprintf(stderr, "\r\x1b[K%s: %.1f MiB  %.1f MiB/s", what_.c_str(), mib, rate);
  }
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace QuorTool
