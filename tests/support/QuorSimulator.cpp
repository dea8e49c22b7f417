// Starting, driving and stopping quorsim from tests.
#include "support/QuorSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/TestPki.h"

// Declared for the posix_spawn calls below, which give each child this test process's environment.
extern char** environ;

namespace QuorTest {
namespace {

using Clock = std::chrono::steady_clock;

using Quor::UniqueFd;

// Returns an empty UniqueFd when socket or connect fails, and callers test for that. SOCK_CLOEXEC
// keeps the socket out of any quorsim child spawned later.
UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  // Turns off Nagle's algorithm so each small frame or control line is sent at once. A failure
  // here is ignored.
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Both ends are close-on-exec, so a spawned child keeps only the copy that dup2 puts on its stdout
// or stderr.
bool MakePipe(UniqueFd* read, UniqueFd* write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read->Reset(fds[0]);
  write->Reset(fds[1]);
  return true;
}

// Returns true when fd is readable or has hung up or failed, since poll then reports an event.
// Returns false on a time-out or a poll error. After EINTR the full timeoutMs starts again.
bool WaitIn(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Reads one '\n'-terminated line from fd (one byte at a time: the rest belongs to others).
bool ReadLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  // One deadline covers the whole line, not each byte. For example, 5000 ms is the limit for every
  // byte up to the newline together.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitIn(fd, static_cast<int>(left))) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error before the newline fails, and the partial text stays in line.
    if (n <= 0) return false;
    // The newline itself is not stored.
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Decodes each pair of hex digits into one byte, so "0a1" becomes the single byte 0x0a because a
// trailing odd digit is dropped. A pair with no leading hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

uint16_t PortOf(const std::string& line, const std::string& prefix) {
  if (line.rfind(prefix + " ", 0) != 0) throw std::runtime_error("quorsim printed '" + line + "'");
  return static_cast<uint16_t>(std::stoul(line.substr(line.rfind(':') + 1)));
}

}  // namespace

// Uses TMPDIR when it is set and not empty, otherwise /tmp. mkdtemp replaces the XXXXXX in the
// string in place and creates the directory.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorsim-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// ---- FramedClient ----

FramedClient::FramedClient(uint16_t port, std::string head, std::string tail)
    : fd_(ConnectLoopback(port)), head_(std::move(head)), tail_(std::move(tail)) {}

FramedClient::~FramedClient() { Close(); }

FramedClient::FramedClient(FramedClient&& o) noexcept = default;

void FramedClient::Close() { fd_.Reset(); }

// Loops over partial sends until every byte is written. MSG_NOSIGNAL makes a peer that has closed
// give false instead of raising SIGPIPE. Returns false when there is no connection.
bool FramedClient::SendRaw(std::string_view bytes) {
  if (!fd_) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The 2-byte big-endian length counts head, body and tail. For example, a 2-byte head, a 10-byte
// body and no tail give 12, sent as 0x00 0x0C. Anything over 65535 is refused without sending.
bool FramedClient::Send(std::string_view body) {
  const size_t len = head_.size() + body.size() + tail_.size();
  if (len > 65535) return false;
  std::string frame;
  frame.push_back(static_cast<char>(len >> 8));
  frame.push_back(static_cast<char>(len));
  frame += head_;
  frame += body;
  frame += tail_;
  return SendRaw(frame);
}

// One deadline covers all n bytes. On a time-out, close or error it returns false, and p may hold
// part of the data.
bool FramedClient::ReadExact(char* p, size_t n, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitIn(fd_.Get(), static_cast<int>(left))) return false;
    const ssize_t got = ::recv(fd_.Get(), p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The length is big-endian. A zero length gives an empty frame, because ReadExact returns at once
// for n = 0. The length and the rest are each given timeoutMs, so the wait can reach twice that.
std::optional<std::string> FramedClient::ReceiveFrame(int timeoutMs) {
  if (!fd_) return std::nullopt;
  unsigned char len[2];
  if (!ReadExact(reinterpret_cast<char*>(len), 2, timeoutMs)) return std::nullopt;
  std::string frame(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
  if (!ReadExact(frame.data(), frame.size(), timeoutMs)) return std::nullopt;
  return frame;
}

std::optional<std::string> FramedClient::Receive(int timeoutMs) {
  auto frame = ReceiveFrame(timeoutMs);
  // A frame shorter than head plus tail is rejected first, so the tail offset below cannot wrap
  // around.
  if (!frame || frame->size() < head_.size() + tail_.size()) return std::nullopt;
  if (frame->compare(0, head_.size(), head_) != 0 ||
      frame->compare(frame->size() - tail_.size(), tail_.size(), tail_) != 0)
    return std::nullopt;
  return frame->substr(head_.size(), frame->size() - head_.size() - tail_.size());
}

std::optional<std::string> FramedClient::Exchange(std::string_view body, int timeoutMs) {
  // When the send fails, no answer is awaited.
  if (!Send(body)) return std::nullopt;
  return Receive(timeoutMs);
}

// Throws away any data that arrives while waiting. Returns true on end of file, a receive error or
// a connection that is already closed. Returns false when the peer is still open at the deadline.
bool FramedClient::PeerClosed(int timeoutMs) {
  if (!fd_) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitIn(fd_.Get(), static_cast<int>(left))) return false;
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// ---- Simulator ----

std::string Simulator::Binary() {
  // A non-empty QUORSIM environment variable takes the place of the build-time QUORSIM_PATH.
  if (const char* p = std::getenv("QUORSIM"); p && *p) return p;
  return QUORSIM_PATH;
}

// Runs quorsim to completion and captures its stdout and stderr. Both pipes are drained together
// with poll, so the child cannot block on one full pipe while the other is being read.
int Simulator::Run(const std::vector<std::string>& args, std::string* out, std::string* err) {
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(&outRead, &outWrite) || !MakePipe(&errRead, &errWrite)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite.Get(), 2);
  std::vector<std::string> all{Binary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends. Otherwise reads would never see end of file after the child
  // exits.
  outWrite.Reset();
  errWrite.Reset();
  std::string o, e;
  if (rc == 0) {
    // Drain both pipes until the child closes them.
    pollfd p[2] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      // A poll error other than EINTR stops the draining, and the function then goes on to wait
      // for the child.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        // Entries set to -1 are skipped here and ignored by poll.
        if (p[i].fd < 0 || !p[i].revents) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
        } else {
          p[i].fd = -1;
          --open;
        }
      }
    }
  }
  outRead.Reset();
  errRead.Reset();
  // The pipes are already closed when this throws. A failed spawn leaves no child to wait for.
  if (rc != 0) throw std::runtime_error("cannot start " + Binary());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = o;
  if (err) *err = e;
  // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs init, then one key add per key, and stops at the first failure with that command's stderr
// in the message. Empty optional fields are left off the command line so quorsim's defaults apply.
void Simulator::Provision(const std::string& store, const std::vector<SimKey>& keys) {
  std::string err;
  if (Run({"init", "--store", store}, nullptr, &err) != 0) throw std::runtime_error("quorsim init: " + err);
  for (const auto& k : keys) {
    std::vector<std::string> args{"key", "add", "--store", store, "--slot", std::to_string(k.slot)};
    if (!k.type.empty()) args.insert(args.end(), {"--type", k.type});
    if (!k.hex.empty()) args.insert(args.end(), {"--hex", k.hex});
    if (!k.label.empty()) args.insert(args.end(), {"--label", k.label});
    if (!k.password.empty()) args.insert(args.end(), {"--password", k.password});
    if (Run(args, nullptr, &err) != 0) throw std::runtime_error("quorsim key add: " + err);
  }
}

// With no store given, a temporary directory is made and its store provisioned. A given store is
// used as it is, with no keys added.
Simulator::Simulator(SimulatorOptions options) : opt_(std::move(options)) {
  if (opt_.store.empty()) {
    tempDir_ = MakeTempDir();
    store_ = tempDir_ + "/store";
    Provision(store_, opt_.keys);
  } else {
    store_ = opt_.store;
  }
  // With port 0 the listen address ends in :0, and quorsim reports the port it picked on stdout.
  std::vector<std::string> args{
      Binary(), "serve", "--store", store_, "--listen", "127.0.0.1:" + std::to_string(opt_.port), "--exit-with-parent",
      "yes"};
  if (!opt_.msgHead.empty()) args.insert(args.end(), {"--msg-head", opt_.msgHead});
  if (!opt_.msgTail.empty()) args.insert(args.end(), {"--msg-tail", opt_.msgTail});
  if (!opt_.tls.cert.empty()) args.insert(args.end(), {"--tls-cert", opt_.tls.cert, "--tls-key", opt_.tls.key});
  if (!opt_.tls.ca.empty()) args.insert(args.end(), {"--tls-ca", opt_.tls.ca});
  if (!opt_.tlcp.signCert.empty()) {
    args.insert(args.end(), {"--tlcp-sign-cert", opt_.tlcp.signCert, "--tlcp-sign-key", opt_.tlcp.signKey,
                             "--tlcp-enc-cert", opt_.tlcp.encCert, "--tlcp-enc-key", opt_.tlcp.encKey});
  }
  if (!opt_.tlcp.ca.empty()) args.insert(args.end(), {"--tlcp-ca", opt_.tlcp.ca});
  UniqueFd outWrite;
  if (!MakePipe(&stdoutFd_, &outWrite)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout is redirected, so quorsim's stderr goes to the test's own stderr.
  posix_spawn_file_actions_adddup2(&fa, outWrite.Get(), 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets ReadLine see end of file if the child exits before it
  // reports its ports.
  outWrite.Reset();
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  std::string l1, l2;
  try {
    // The first line may take up to 20 s, to allow for start-up. The control line then has 5 s.
    if (!ReadLine(stdoutFd_.Get(), &l1, 20000) || !ReadLine(stdoutFd_.Get(), &l2, 5000))
      throw std::runtime_error("quorsim did not report its ports");
    port_ = PortOf(l1, "listening");
    controlPort_ = PortOf(l2, "control");
  } catch (...) {
    Stop();
    if (!tempDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir_, ec);
    }
    throw;
  }
}

Simulator::~Simulator() {
  Stop();
  if (!tempDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
  }
}

// Closes the control connection first. Then it sends SIGTERM and checks every 5 ms with WNOHANG,
// and sends SIGKILL after 10 s. It returns the raw waitpid status, or 0 when there is no child.
// pid_ becomes -1, so a second call only resets the descriptors.
int Simulator::Stop() {
  controlFd_.Reset();
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  stdoutFd_.Reset();
  return status;
}

// Kills and reaps the child, then calls Stop only to close the control and stdout descriptors,
// since pid_ is already -1.
void Simulator::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  Stop();
}

// Connects on first use and keeps that connection for later lines. A send that writes less than
// the whole line throws. Reply lines are gathered until one is exactly "ok" or starts with
// "error", and each line has its own 10 s limit.
std::string Simulator::Control(const std::string& line) {
  if (!controlFd_) {
    controlFd_ = ConnectLoopback(controlPort_);
    if (!controlFd_) throw std::runtime_error("cannot reach the control channel");
  }
  const std::string out = line + "\n";
  if (::send(controlFd_.Get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    throw std::runtime_error("control channel send failed");
  std::string reply, l;
  for (;;) {
    if (!ReadLine(controlFd_.Get(), &l, 10000)) throw std::runtime_error("control channel gave no reply to " + line);
    reply += l + "\n";
    if (l == "ok" || l.rfind("error", 0) == 0) return reply;
  }
}

bool Simulator::ControlOk(const std::string& line) {
  const std::string r = Control(line);
  // True only when the last reply line is exactly "ok".
  return r.size() >= 3 && r.compare(r.size() - 3, 3, "ok\n") == 0;
}

// Each reply line that holds a space gives one entry: the hex after the first space, decoded to
// bytes. For example, "1 0a0b" gives the bytes 0x0a 0x0b. The final "ok" line has no space and is
// skipped.
std::vector<std::string> Simulator::Requests() {
  std::vector<std::string> out;
  const std::string r = Control("requests");
  size_t pos = 0;
  for (size_t nl; (nl = r.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string l = r.substr(pos, nl - pos);
    const auto space = l.find(' ');
    if (space != std::string::npos) out.push_back(FromHex(l.substr(space + 1)));
  }
  return out;
}

// The options keep head and tail as hex for quorsim's flags, so they are decoded to the raw bytes
// FramedClient expects.
FramedClient Simulator::Connect() const { return FramedClient(port_, FromHex(opt_.msgHead), FromHex(opt_.msgTail)); }

Simulator::HostEntry Simulator::Host() const {
  HostEntry h;
  h.port = port_;
  h.msgHead = opt_.msgHead;
  h.msgTail = opt_.msgTail;
  // When both sets of certificates are given, GM/T 0024 wins over TLS. Both helpers use their
  // defaults: a client certificate and server verification.
  if (!opt_.tlcp.signCert.empty()) return AsTlcpHost(h);
  return opt_.tls.cert.empty() ? h : AsTlsHost(h);
}

// Overwrites any existing file. Host sections are numbered from 1 in the order given. The protocol
// is written only when it is not 1, and certificate keys only for the protocol they belong to.
std::string WriteClientConfig(const std::string& dir, const std::vector<HostEntry>& hosts,
                              const ClientConfigOptions& o) {
  const std::string path = dir + "/quorConfig.ini";
  std::ofstream f(path, std::ios::trunc);
  f << "[Logger]\n"
    << "path=" << (o.logPath.empty() ? dir + "/quor.log" : o.logPath) << "\n"
    << "level=" << o.logLevel << "\n\n"
    << "[Global]\n"
    << "mechanism=" << o.mechanism << "\n"
    << "allHostAliveStart=" << o.allHostAliveStart << "\n";
  if (o.standardOutputs) f << "standardOutputs=1\n";
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostEntry& h = hosts[i];
    f << "\n[Host " << i + 1 << "]\n"
      << "model=" << h.model << "\n"
      << "ip=" << h.ip << "\n"
      << "port=" << h.port << "\n"
      << "timeout=" << h.timeout << "\n"
      << "minConn=" << h.minConn << "\n"
      << "maxConn=" << h.maxConn << "\n";
    if (!h.msgHead.empty()) f << "msgHead=" << h.msgHead << "\n";
    if (!h.msgTail.empty()) f << "msgTail=" << h.msgTail << "\n";
    if (h.protocol != 1) f << "protocol=" << h.protocol << "\n";
    if (h.protocol == 2 && !h.rsaPfxPath.empty())
      f << "rsaPfxPath=" << h.rsaPfxPath << "\nrsaPfxPwd=" << h.rsaPfxPwd << "\n";
    if (h.protocol == 4 && !h.sm2SigPfxPath.empty())
      f << "sm2SigPfxPath=" << h.sm2SigPfxPath << "\nsm2SigPfxPwd=" << h.sm2SigPfxPwd << "\n";
    if (h.protocol == 4 && !h.sm2EncPfxPath.empty())
      f << "sm2EncPfxPath=" << h.sm2EncPfxPath << "\nsm2EncPfxPwd=" << h.sm2EncPfxPwd << "\n";
    if (h.protocol != 1 && !h.caCertPath.empty()) f << "caCertPath=" << h.caCertPath << "\n";
  }
  f.close();
  // Checked after close, so failures to open, write or flush all throw here.
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace QuorTest
