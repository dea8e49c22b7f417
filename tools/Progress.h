// A progress line on standard error, redrawn in place, for long runs on a
// terminal. Off a terminal, or for small inputs, it stays silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace QuorTool {

// Files above this size get a progress line.
inline constexpr uint64_t kProgressThreshold = uint64_t{16} << 20;

class Progress {
 public:
  // total 0: unknown. Shown only when standard error is a terminal and the
  // total is above kProgressThreshold (or unknown and force is set).
  Progress(std::string what, uint64_t total, bool force = false);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // done bytes so far; redraws at most a few times a second.
  void Update(uint64_t done);
  bool Shown() const { return shown_; }

 private:
  std::string what_;
  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

// Whether standard error is a terminal.
bool StderrIsTerminal();

}  // namespace QuorTool
