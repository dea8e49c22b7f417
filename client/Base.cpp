#include "client/Base.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <utility>

#include "tls/TLS.h"

namespace Quor::Base {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBusyPoolWait = std::chrono::milliseconds(30);
constexpr auto kWrongAnswerPause = std::chrono::milliseconds(100);
// Answers longer than this are read in steps, so a bogus length prefix costs
// memory only as fast as bytes actually arrive.
constexpr size_t kReadStep = size_t{1} << 20;
// The first receive of a framed answer takes up to this much beyond the
// length prefix: every usual answer in one system call.
constexpr size_t kFirstRead = 16 * 1024;

constexpr int32_t kLevelWarning = 3;
constexpr int32_t kLevelError = 4;

bool IsTlsProtocol(uint32_t protocol) { return protocol == 2 || protocol == 4; }

// Requests and answers may carry passwords and keys: a buffer kept for reuse
// is wiped once an exchange is over, and given up when it grew large.
class WipeAfterUse {
 public:
  explicit WipeAfterUse(std::string& buffer) : buffer_(buffer) {}
  // Only the first n bytes held anything: the rest is left zeroed and sized,
  // so the next answer neither wipes nor zero-fills the whole buffer again.
  void Held(size_t n) { held_ = n; }
  ~WipeAfterUse() {
    if (buffer_.capacity() > kReadStep) {
      OPENSSL_cleanse(buffer_.data(), buffer_.capacity());
      std::string().swap(buffer_);
      return;
    }
    OPENSSL_cleanse(buffer_.data(), std::min(held_, buffer_.size()));
    if (held_ == kWhole) buffer_.clear();
  }
  WipeAfterUse(const WipeAfterUse&) = delete;
  WipeAfterUse& operator=(const WipeAfterUse&) = delete;

 private:
  static constexpr size_t kWhole = SIZE_MAX;
  std::string& buffer_;
  size_t held_ = kWhole;
};

std::string DescribeHost(const HostConfig& h) {
  return "[Host " + std::to_string(h.number) + "] " + h.ip + ":" + std::to_string(h.port);
}

std::string DescribeError(const Exception& e) {
  return std::string(e.what()) + " (error " + std::to_string(e.Code()) + ")";
}

bool IsCallbackCode(int32_t code) {
  return code == kErrFormatRequest || code == kErrParseResponse || code == kErrParseLength;
}

int32_t TimeoutOf(const HostConfig& host) { return static_cast<int32_t>(std::min<uint32_t>(host.timeout, INT32_MAX)); }

// Makes the TLS context of a TLS host; null for plain TCP. Reads no file.
std::shared_ptr<TLS_TAKE::TLS> MakeTls(const HostConfig& h) {
  if (!IsTlsProtocol(h.protocol)) return nullptr;
  TLS_TAKE::TLS* made = nullptr;
  const int rc = h.protocol == 2
                     ? TlsCreateRsa(h.rsaPfxPath.c_str(), h.rsaPfxPwd.c_str(), h.caCertPath.c_str(), &made)
                     : TlsCreateSm2(h.sm2SigPfxPath.c_str(), h.sm2SigPfxPwd.c_str(), h.sm2EncPfxPath.c_str(),
                                    h.sm2EncPfxPwd.c_str(), h.caCertPath.c_str(), &made);
  TLS_TAKE::TlsPtr tls(made);
  if (rc != 0) throw MakeError(rc);
  return tls;
}

void OpenTlsLink(TLS_TAKE::TLS* tls, Connection& c, const HostConfig& host) {
  TLS_TAKE::TlsLink* opened = nullptr;
  const int rc = TlsOpen(tls, c.Socket(), 1, host.timeout, &opened);
  TLS_TAKE::TlsLinkPtr link(opened);
  if (rc != 0) throw MakeError(rc);
  c.AttachTls(std::move(link));
}

// Brings a host's pool online. A TLS host's connections get their links
// before it goes online, and one without a TLS context never does: nothing
// may reach it in plain text, and requests should not find it online only
// to fail its handshake one after another.
void StartPool(ConnectionPool& pool, const HostConfig& host, const std::atomic<bool>* cancel) {
  if (!IsTlsProtocol(host.protocol)) return pool.Start(cancel);
  TLS_TAKE::TLS* tls = pool.Tls();
  if (tls == nullptr) throw MakeError(kErrTlsNotInitialized);
  pool.Start(cancel, [tls, &host](Connection& c) { OpenTlsLink(tls, c, host); });
}

// A taken connection always goes back to its pool. One given back by the
// destructor (an unexpected exception mid-exchange) may hold half an answer,
// so it is not kept.
class Lease {
 public:
  explicit Lease(ConnectionPool& pool) : pool_(pool) {}
  ~Lease() {
    if (conn_) {
      conn_->SetReusable(false);
      pool_.Give(std::move(conn_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  void Take(const std::atomic<bool>* cancel, uint64_t* life) { conn_ = pool_.Take(cancel, life); }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Give() { pool_.Give(std::move(conn_)); }

 private:
  ConnectionPool& pool_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

Base::Base(std::string configPath, FormatRequestFn formatRequest, ParseResponseFn parseResponse,
           uint32_t lengthPrefixSize, ParseLengthFn parseLength, HostStatusFn hostStatus,
           HeartbeatCheckFn heartbeatCheck, std::string heartbeatRequest, std::string heartbeatAnswer)
    : configPath_(std::move(configPath)),
      heartbeatRequest_(std::move(heartbeatRequest)),
      heartbeatAnswer_(std::move(heartbeatAnswer)),
      formatRequest_(formatRequest),
      parseResponse_(parseResponse),
      lengthPrefixSize_(lengthPrefixSize),
      parseLength_(parseLength),
      hostStatus_(hostStatus),
      heartbeatCheck_(heartbeatCheck) {}

Base::~Base() { Finalize(); }

std::shared_ptr<Base> Base::Rebuilt() const {
  return std::make_shared<Base>(configPath_, formatRequest_, parseResponse_, lengthPrefixSize_, parseLength_,
                                hostStatus_, heartbeatCheck_, heartbeatRequest_, heartbeatAnswer_);
}

void Base::Initialize() {
  if (IsInitialized()) return;
  std::lock_guard lk(lock_);
  if (IsInitialized()) return;
  try {
    try {
      config_ = std::make_shared<INICfgFile>(configPath_);
      logger_ = std::make_shared<Logger>(config_->logger);
      loggerRaw_.store(logger_.get(), std::memory_order_release);
      if (LogLevel() <= kLevelWarning)
        for (const std::string& w : config_->warnings) Log(kLevelWarning, DescribeSource(configPath_) + ": " + w);
      if (config_->hosts.empty()) throw MakeError(kErrNoHostOnline);
      for (const HostConfig& host : config_->hosts) {
        std::shared_ptr<TLS_TAKE::TLS> tls;
        std::optional<Exception> tlsFailure;
        try {
          tls = MakeTls(host);
        } catch (const Exception& e) {
          tlsFailure = e;
        }
        if (IsTlsProtocol(host.protocol) && host.caCertPath.empty()) {
          logger_->Write(3, "Host " + std::to_string(host.number) + ": protocol " + std::to_string(host.protocol) +
                                " without caCertPath, the host's certificate is not verified");
        }
        auto pool =
            std::make_shared<ConnectionPool>(host.ip, host.port, TimeoutOf(host), host.minConn, host.maxConn, tls);
        pools_.push_back(pool);
        try {
          if (tlsFailure) throw *tlsFailure;
          StartPool(*pool, host, nullptr);
        } catch (const Exception& e) {
          const std::string what = DescribeHost(host) + " could not be set up: " + DescribeError(e);
          if (config_->allHostAliveStart) throw e.WithDetail(what);
          // Kept in the list as it is; its monitor brings it up later.
          if (LogLevel() <= kLevelWarning) Log(kLevelWarning, what + "; it starts offline (allHostAliveStart = 0)");
        }
      }
      failoverBudget_ = std::chrono::seconds(0);
      for (const HostConfig& host : config_->hosts) failoverBudget_ += std::chrono::seconds(TimeoutOf(host));
      mechanism_ = config_->mechanism;
      http_ = config_->http;
      stopping_.store(false);
      initialized_.store(true, std::memory_order_release);
      StartMonitors();
    } catch (const Exception&) {
      throw;
    } catch (const std::exception&) {
      throw MakeError(kErrBaseUnknown);
    }
  } catch (const Exception& e) {
    StopMonitors();
    initialized_.store(false);
    pools_.clear();
    LogInitFailure(e);
    loggerRaw_.store(nullptr);
    logger_.reset();
    config_.reset();
    WriteInitFailure(configPath_, e.Code(), e.what());
    throw;
  }
}

void Base::LogInitFailure(const Exception& e) noexcept {
  try {
    const std::string line = DescribeSource(configPath_) + ": " + (e.Detail().empty() ? e.what() : e.Detail()) +
                             " (error " + std::to_string(e.Code()) + ": " + e.what() + ")";
    if (logger_) {
      if (LogLevel() <= kLevelError) Log(kLevelError, line);
      return;
    }
    // The configuration failed before the logger was made: a logger of its
    // own, when the [Logger] section can be read, takes this one line.
    const std::optional<LoggerSettings> settings = ReadLoggerSettings(configPath_);
    if (settings && settings->level <= kLevelError) Logger(*settings).Write(kLevelError, line);
  } catch (...) {
    // Logging a failure must not change the failure reported.
  }
}

std::shared_ptr<const INICfgFile> Base::Config() {
  std::lock_guard lk(lock_);
  return config_;
}

void Base::StartMonitors() {
  monitors_.reserve(pools_.size());
  for (size_t i = 0; i < pools_.size(); ++i) monitors_.emplace_back([this, i] { MonitorHost(i); });
}

void Base::StopMonitors() {
  {
    std::lock_guard lk(stopLock_);
    stopping_.store(true);
  }
  stopWake_.notify_all();
  for (std::thread& t : monitors_) {
    if (t.joinable()) t.join();
  }
  monitors_.clear();
}

void Base::Finalize() {
  std::lock_guard lk(lock_);
  if (!IsInitialized()) return;
  StopMonitors();
  initialized_.store(false);
  // Each pool waits for its lent connections, then closes everything.
  pools_.clear();
  loggerRaw_.store(nullptr);
  logger_.reset();
  config_.reset();
}

ConnectionPool* Base::ChoosePool(uint32_t hostNumber, size_t& index, const std::vector<bool>& tried) {
  const size_t n = pools_.size();
  if (hostNumber > n) throw MakeError(kErrHostOverflow);
  if (hostNumber != 0) {
    index = hostNumber - 1;
    if (!pools_[index]->IsAlive()) throw MakeError(kErrHostOffline);
    return pools_[index].get();
  }
  // A host this call has already tried counts as offline for it.
  const auto usable = [&](size_t i) { return pools_[i]->IsAlive() && (tried.empty() || !tried[i]); };
  if (n == 1) {
    // The cursor of a single host never moves: nothing to guard.
    if (!usable(0)) return nullptr;
    index = 0;
    return pools_[0].get();
  }
  std::lock_guard lk(selectLock_);
  const uint64_t start = cursor_;
  for (;;) {
    if (mechanism_ == 2) {
      for (uint64_t i = 0; i <= cursor_; ++i) {
        if (usable(i)) {
          index = i;
          return pools_[i].get();
        }
      }
      cursor_ = (cursor_ + 1) % n;
    } else {
      const uint64_t at = cursor_;
      cursor_ = (cursor_ + 1) % n;
      if (usable(at)) {
        index = at;
        return pools_[at].get();
      }
    }
    if (cursor_ == start) return nullptr;
  }
}

std::string Base::Communicate(std::string_view request, uint32_t hostNumber) {
  std::string answer;
  Communicate(request, hostNumber, answer);
  return answer;
}

void Base::Communicate(std::string_view request, uint32_t hostNumber, std::string& answer, size_t capacity) {
  Communicate(request, hostNumber, answer, capacity, nullptr, false);
}

// One call tries each host at most once and ends by the sum of the hosts'
// timeouts: a request that makes every host slow (a long key generation) must
// not be replayed on hosts that their monitors keep bringing back.
void Base::Communicate(std::string_view request, uint32_t hostNumber, std::string& answer, size_t capacity,
                       const std::atomic<bool>* cancel, bool heartbeat) {
  if (!IsInitialized()) throw MakeError(kErrNotInitialized);
  const auto start = Clock::now();
  std::vector<bool> tried;  // by pool index; allocated at the first failure
  std::optional<Exception> failure;
  ConnectionPool* failedOn = nullptr;  // the host a failure leaves, until another takes the request
  for (;;) {
    size_t index = 0;
    // The pools live until Finalize, which never overlaps a request.
    ConnectionPool* chosen = ChoosePool(hostNumber, index, tried);
    if (chosen == nullptr) {
      // Every online host has been tried: its error. No host online: 304.
      const bool anyOnline = std::any_of(pools_.begin(), pools_.end(), [](const auto& p) { return p->IsAlive(); });
      if (failure && anyOnline) throw *failure;
      throw MakeError(kErrNoHostOnline);
    }
    if (failedOn != nullptr) {
      failedOn->Stats().FailedOver();
      failedOn = nullptr;
    }
    ConnectionPool& pool = *chosen;
    const HostConfig& host = config_->hosts[index];
    failure.reset();
    uint64_t life = 0;
    {
      Lease conn(pool);
      try {
        conn.Take(&stopping_, &life);
        if (IsTlsProtocol(host.protocol) && conn->Tls() == nullptr) OpenTlsLink(pool.Tls(), *conn, host);
      } catch (const Exception& e) {
        // 206: already offline, and perhaps restarted by now; 207: busy, not broken.
        if (e.Code() != kErrNoConnection && e.Code() != kErrPoolNotAlive && pool.MarkFailed(life)) {
          NoteOffline(index, DescribeError(e));
        }
        if (conn) conn.Give();
        failure = e;
      }
      // Bytes waiting on a connection that has served an answer belong to
      // no request of ours (a duplicated answer, the rest of a frame that
      // claimed less than it held); read as this request's answer they would
      // give it a wrong result. The connection goes, the request takes another.
      if (!failure && conn->Used() && conn->HasPendingInput()) {
        conn->SetReusable(false);
        conn.Give();
        continue;
      }
      if (!failure) {
        try {
          const auto sent = Clock::now();
          Exchange(request, *conn, host, answer, capacity, cancel);
          const auto answered = Clock::now();
          conn.Give();
          if (!heartbeat) {
            pool.Stats().Answered(
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count()));
          }
          return;
        } catch (const Exception& e) {
          // Refused by the frame callbacks or too long for the caller: the
          // host itself answered, so it stays online and nothing fails over.
          const bool answered = IsCallbackCode(e.Code()) || e.Code() == kErrBufferTooSmall;
          if (!answered && pool.MarkFailed(life)) NoteOffline(index, DescribeError(e));
          // The rest of an answer whose length was refused is still unread.
          if (e.Code() == kErrParseLength) conn->SetReusable(false);
          conn.Give();
          failure = e;
        }
      }
    }
    const int32_t code = failure->Code();
    const bool alive = pool.IsAlive();
    // A wait for a free connection counts once, when it gives up.
    if (!heartbeat && !(alive && code == kErrNoConnection)) pool.Stats().Failed(code);
    if (IsCallbackCode(code) || code == kErrBufferTooSmall) throw *failure;
    if (code == kErrNoConnection && alive) {
      // Nothing was sent: wait for a free connection up to the host's timeout.
      std::this_thread::sleep_for(kBusyPoolWait);
      if (Clock::now() - start >= std::chrono::seconds(pool.Timeout())) {
        if (!heartbeat) pool.Stats().Failed(code);
        throw *failure;
      }
      continue;
    }
    if (hostNumber != 0) throw *failure;
    if (tried.empty()) tried.resize(pools_.size());
    tried[index] = true;
    if (Clock::now() - start >= failoverBudget_) throw *failure;
    // A failover only once another host takes the request.
    if (!heartbeat) failedOn = &pool;
  }
}

std::vector<HostStatsSnapshot> Base::HostStatistics() const {
  if (!IsInitialized()) throw MakeError(kErrNotInitialized);
  std::vector<HostStatsSnapshot> all;
  all.reserve(pools_.size());
  for (size_t i = 0; i < pools_.size(); ++i) {
    HostStatsSnapshot s = pools_[i]->Stats().Snapshot();
    const HostConfig& host = config_->hosts[i];
    s.hostNumber = host.number;
    s.address = host.ip;
    s.port = host.port;
    s.protocol = host.protocol;
    s.online = pools_[i]->IsAlive();
    all.push_back(std::move(s));
  }
  return all;
}

void Base::Transmit(Connection& c, uint32_t protocol, const char* data, size_t n) {
  if (!IsTlsProtocol(protocol)) return c.Send(data, n);
  while (n > 0) {
    const unsigned step = static_cast<unsigned>(std::min<size_t>(n, UINT_MAX));
    const int rc = TlsWrite(c.Tls(), data, step);
    if (rc != 0) {
      c.SetReusable(false);
      throw MakeError(rc);
    }
    data += step;
    n -= step;
  }
}

void Base::ReadTls(Connection& c, char* dst, size_t n, Connection::Deadline deadline) {
  while (n > 0) {
    c.CheckDeadline(deadline);
    const unsigned step = static_cast<unsigned>(std::min<size_t>(n, INT_MAX));
    unsigned got = 0;
    const int rc = TlsRead(c.Tls(), static_cast<int>(step), dst, &got);
    if (rc != 0) {
      c.SetReusable(false);
      throw MakeError(rc);
    }
    dst += step;
    n -= step;
  }
}

size_t Base::ReadFramed(Connection& c, const HostConfig& host, std::string& raw, size_t& received,
                        Connection::Deadline deadline, const std::atomic<bool>* cancel) {
  const size_t prefix = lengthPrefixSize_;
  const bool tls = IsTlsProtocol(host.protocol);
  // raw keeps its size between calls (growing it would clear the new
  // bytes on every request); the length returned says how much is the answer.
  if (raw.size() < prefix + kFirstRead) raw.resize(prefix + kFirstRead);
  size_t have = 0;
  if (prefix > 0) {
    if (tls) {
      ReadTls(c, raw.data(), prefix, deadline);
      have = prefix;
    } else {
      // One receive normally brings the whole answer.
      have = c.ReceiveSome(raw.data(), prefix, raw.size(), deadline, cancel, cancel == nullptr);
    }
  }
  long rest = 0;
  if (parseLength_ != nullptr) rest = parseLength_(raw.data(), prefix);
  if (rest < 0) throw MakeError(kErrParseLength);
  const size_t total = prefix + static_cast<size_t>(rest);
  // Bytes beyond the answer came with it: not ours, and the stream is out of step.
  if (have > total) c.SetReusable(false);
  // Grows in steps, so a bogus length costs memory only as fast as bytes arrive.
  while (have < total) {
    const size_t step = std::min(total - have, kReadStep);
    if (raw.size() < have + step) raw.resize(have + step);
    if (tls) {
      ReadTls(c, raw.data() + have, step, deadline);
      have += step;
    } else {
      have += c.ReceiveSome(raw.data() + have, step, step, deadline, cancel, false);
    }
  }
  received = have;
  return total;
}

void Base::Exchange(std::string_view request, Connection& c, const HostConfig& host, std::string& answer,
                    size_t capacity, const std::atomic<bool>* cancel) {
  static constexpr char kEmpty[] = "";
  const std::string& pubKey = config_->logger.sm2PubKey;
  MessageContext ctx{host.msgHead.data(),
                     host.msgHead.size(),
                     host.msgTail.data(),
                     host.msgTail.size(),
                     host.sysname.data(),
                     host.sysname.size(),
                     host.signkey.data(),
                     host.signkey.size(),
                     kEmpty,
                     0,
                     pubKey.data(),
                     pubKey.size(),
                     host.number,
                     this};
  // Per-thread buffers: after warm-up a request allocates nothing here.
  thread_local std::string frame;
  thread_local std::string raw;
  const WipeAfterUse wipeFrame(frame);
  WipeAfterUse wipeRaw(raw);

  size_t size = 0;
  if (formatRequest_(request.data(), request.size(), &ctx, nullptr, &size) < 0) throw MakeError(kErrFormatRequest);
  frame.resize(size);
  size_t framed = size;
  if (formatRequest_(request.data(), request.size(), &ctx, frame.data(), &framed) < 0) {
    throw MakeError(kErrFormatRequest);
  }
  framed = std::min(framed, size);
  ctx.request = frame.data();
  ctx.requestLen = framed;

  Transmit(c, host.protocol, frame.data(), framed);
  c.MarkUsed();

  // The whole answer must be in by the host's timeout, however its bytes trickle in.
  const Connection::Deadline deadline = c.DeadlineFromNow();
  size_t rawLength = 0;
  if (http_) {
    raw = ReadHttpAnswer(c, host.protocol, capacity, deadline, cancel);
    rawLength = raw.size();
  } else {
    size_t received = 0;
    rawLength = ReadFramed(c, host, raw, received, deadline, cancel);
    wipeRaw.Held(received);
  }

  // An answer well framed but to another request leaves the connection out of step.
  auto parse = [&](void* dst, size_t* dstLen) {
    const long rc = parseResponse_(raw.data(), rawLength, &ctx, dst, dstLen);
    if (rc == kParseForeignAnswer) c.SetReusable(false);
    if (rc < 0) throw MakeError(kErrParseResponse);
  };
  size_t need = 0;
  parse(nullptr, &need);
  answer.resize(need);
  size_t got = need;
  parse(answer.data(), &got);
  answer.resize(std::min(got, need));
}

void Base::Log(int32_t level, std::string_view message) {
  if (Logger* l = loggerRaw_.load(std::memory_order_acquire)) l->Write(level, message);
}

int32_t Base::LogLevel() const {
  const Logger* l = loggerRaw_.load(std::memory_order_acquire);
  return l ? l->GetLevel() : INT32_MAX;
}

void Base::NoteOffline(size_t i, const std::string& why) {
  if (LogLevel() > kLevelWarning) return;
  Log(kLevelWarning, DescribeHost(config_->hosts[i]) + " went offline: " + why);
}

void Base::NoteOnline(size_t i) {
  if (LogLevel() > kLevelWarning) return;
  Log(kLevelWarning, DescribeHost(config_->hosts[i]) + " is back online");
}

void Base::MonitorHost(size_t i) {
  if (!IsInitialized()) return;
  const uint32_t hostNumber = static_cast<uint32_t>(i + 1);
  std::string answer;
  while (!stopping_.load()) {
    int32_t result = 0;
    try {
      ConnectionPool& pool = *pools_[i];
      HostStats& stats = pool.Stats();
      answer.clear();
      if (pool.IsAlive()) {
        try {
          const auto sent = Clock::now();
          Communicate(heartbeatRequest_, hostNumber, answer, kDefaultAnswerLimit, &stopping_, true);
          const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
          const bool healthy = heartbeatCheck_ != nullptr
                                   ? heartbeatCheck_(hostNumber, answer.data(), answer.size()) == 1
                                   : answer.size() >= heartbeatAnswer_.size() &&
                                         answer.compare(0, heartbeatAnswer_.size(), heartbeatAnswer_) == 0;
          if (healthy) {
            stats.HeartbeatAnswered(static_cast<uint64_t>(micros));
          } else {
            result = 1;
            stats.HeartbeatFailed(result);
            if (pool.Stop()) NoteOffline(i, "its heartbeat answer was not the one expected");
          }
        } catch (const Exception& e) {
          // All connections lent: Communicate already waited the host's timeout.
          if (e.Code() == kErrNoConnection) continue;
          answer.clear();
          if (pool.Stop()) NoteOffline(i, DescribeError(e));
          result = e.Code();
          if (!stopping_.load()) stats.HeartbeatFailed(result);
        }
      } else {
        // Stop first: it drops idle connections left from the failure.
        pool.Stop();
        try {
          StartPool(pool, config_->hosts[i], &stopping_);
          stats.Reconnected();
          NoteOnline(i);
        } catch (const Exception&) {
          // Stays offline; the next pass tries again.
        }
      }
      stats.MonitorPass();
      // A heartbeat cut short by closing says nothing about the host.
      if (hostStatus_ != nullptr && !stopping_.load()) {
        hostStatus_(hostNumber, pool.IsAlive() ? 1 : 0, answer.data(), answer.size());
      }
    } catch (...) {
      // Anything else (exhausted memory, a throwing callback) costs this
      // pass only; the monitor is the host's only way back online.
    }
    std::unique_lock lk(stopLock_);
    const auto pause = result == 1 ? std::chrono::duration_cast<std::chrono::milliseconds>(kWrongAnswerPause)
                                   : std::chrono::milliseconds(std::chrono::seconds(heartbeatInterval_));
    stopWake_.wait_for(lk, pause, [this] { return stopping_.load(); });
  }
}

}  // namespace Quor::Base
