// The control channel: one line-based text connection per client on the
// loopback control port, switching faults and reading the request record.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "common/Bytes.h"
#include "common/Hex.h"
#include "common/Text.h"
#include "simulator/Server.h"
#include "simulator/ServerInternal.h"

namespace QuorSim {

using Quor::UniqueFd;

namespace {

// Waits for fd to become readable or for the stop pipe; false on stop.
bool WaitReadable(int fd, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace

void Server::ControlAcceptLoop() {
  for (;;) {
    if (!WaitReadable(controlFd_.Get(), stopRead_.Get())) return;
    UniqueFd fd(::accept4(controlFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    auto c = std::make_unique<Conn>();
    c->stream = std::make_unique<SocketStream>(std::move(fd));
    Conn* raw = c.get();
    std::lock_guard<std::mutex> lock(connMu_);
    controlConns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { ServeControl(*raw->stream); });
  }
}

void Server::ServeControl(Stream& s) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = s.Read(buf, sizeof buf);
    if (n <= 0 || stopping_) break;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.size() > 65536) break;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = Quor::Trim(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      if (!s.Write(ControlCommand(line))) return;
    }
  }
  s.Shutdown();
}

// Replies are zero or more data lines and then "ok" or "error <reason>".
std::string Server::ControlCommand(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  auto number = [](const std::string& s, int64_t* v) {
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoll(s);
    return true;
  };
  auto onOff = [](const std::string& s, bool* v) {
    if (s == "on") return *v = true, true;
    if (s == "off") return *v = false, true;
    return false;
  };
  auto hexOrNone = [](const std::string& s) -> std::optional<std::string> {
    if (s == "none") return std::string();
    return Quor::HexDecodeStrict(s);
  };
  std::string reply;
  {
    std::unique_lock<std::mutex> lock(faultMu_);
    Faults& f = faults_;
    int64_t v = 0;
    bool flag = false;
    if (cmd == "ping") {
    } else if (cmd == "close-after") {
      if (a == "off") {
        f.closeAfter = -1;
      } else if (number(a, &v)) {
        f.closeAfter = v;
        f.closeEpoch++;
      } else {
        return "error usage: close-after N|off\n";
      }
    } else if (cmd == "stall") {
      if (!onOff(a, &flag)) return "error usage: stall on|off\n";
      f.stall = flag;
    } else if (cmd == "delay") {
      if (!number(a, &v)) return "error usage: delay MS\n";
      f.delayMs = v;
    } else if (cmd == "answer") {
      const auto code = Quor::HexDecodeStrict(a);
      if (!code || code->size() != 2) return "error usage: answer CMDHEX CODE|off\n";
      const uint16_t c = Quor::GetU16(code->data());
      if (b == "off") {
        f.forced.erase(c);
      } else if (number(b, &v) && v <= 65535) {
        f.forced[c] = static_cast<uint16_t>(v);
      } else {
        return "error usage: answer CMDHEX CODE|off\n";
      }
    } else if (cmd == "answer-head" || cmd == "answer-tail") {
      auto bytes = hexOrNone(a);
      if (!bytes || bytes->size() > 1024) return "error usage: " + cmd + " HEX|none\n";
      (cmd == "answer-head" ? f.answerHead : f.answerTail) = std::move(*bytes);
    } else if (cmd == "frame") {
      if (a == "normal") {
        f.frame = Faults::Frame::Normal;
      } else if (a == "truncate") {
        f.frame = Faults::Frame::Truncate;
      } else if (a == "overlong") {
        f.frame = Faults::Frame::Overlong;
      } else {
        return "error usage: frame normal|truncate|overlong\n";
      }
    } else if (cmd == "refuse") {
      if (!onOff(a, &flag)) return "error usage: refuse on|off\n";
      refuse_ = flag;
    } else if (cmd == "clear") {
      const uint64_t epoch = f.closeEpoch;
      f = Faults{};
      f.closeEpoch = epoch;
      refuse_ = false;
    } else if (cmd == "record") {
      if (!number(a, &v) || v > 1000) return "error usage: record N (0 to 1000)\n";
      std::lock_guard<std::mutex> rl(recordMu_);
      recordMax_ = static_cast<size_t>(v);
      while (record_.size() > recordMax_) record_.pop_front();
    } else if (cmd == "requests") {
      std::lock_guard<std::mutex> rl(recordMu_);
      for (const auto& r : record_)
        reply += Quor::HexEncode(std::string_view(r).substr(0, 2)) + " " + Quor::HexEncode(r) + "\n";
    } else if (cmd == "forget") {
      std::lock_guard<std::mutex> rl(recordMu_);
      record_.clear();
    } else if (cmd == "stats") {
      std::lock_guard<std::mutex> cl(connMu_);
      size_t open = 0;
      for (const auto& [id, c] : conns_) open += c->done ? 0 : 1;
      reply += "connections " + std::to_string(open) + "\nanswers " + std::to_string(answers_.load()) + "\n";
    } else {
      return "error unknown command\n";
    }
    faultsOn_.store(f.active(), std::memory_order_release);
  }
  faultCv_.notify_all();
  if (cmd == "refuse" || cmd == "clear") {
    // Reply only once the listening socket is in the state asked for.
    const char k = 'k';
    [[maybe_unused]] auto n = ::write(kickWrite_.Get(), &k, 1);
    std::unique_lock<std::mutex> lock(listenMu_);
    const bool want = !refuse_.load();
    if (!listenCv_.wait_for(lock, std::chrono::seconds(5), [&] { return listening_ == want || stopping_; }))
      return "error listening socket did not follow\n";
  }
  return reply + "ok\n";
}

}  // namespace QuorSim
