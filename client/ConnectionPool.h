// The connections of one device host: opened at start, lent one request at a
// time, kept for reuse up to minConn, and the host's online flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/Connection.h"
#include "client/HostStats.h"
#include "tls/TLS.h"

namespace Quor::Base {

class ConnectionPool {
 public:
  using TlsContext = std::shared_ptr<TLS_TAKE::TLS>;

  // maxConn 0 or negative: no limit on lent connections. Starts offline, empty.
  ConnectionPool(std::string address, uint16_t port, int32_t timeout, uint32_t minConn, int32_t maxConn,
                 TlsContext tls = nullptr);
  ~ConnectionPool();  // Stop, then releases the TLS context
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Resolves the host's address (once per start: requests reuse it), opens
  // minConn connections, runs prepare on each (a TLS handshake), and goes
  // online; on failure stays offline and empty and rethrows. A set *cancel
  // abandons a lookup or connect in progress.
  void Start(const std::atomic<bool>* cancel = nullptr, const std::function<void(Connection&)>& prepare = nullptr);
  // Goes offline, waits until nothing is lent, closes every idle connection.
  // True when it was online until now.
  bool Stop();
  // An idle connection, or a new one within maxConn; throws 206 when
  // offline, 207 when maxConn are lent, or the connect error. *life, when
  // given, is set to the pool's current life before any connect, so a
  // failure can be reported against it (MarkFailed).
  std::shared_ptr<Connection> Take(const std::atomic<bool>* cancel = nullptr, uint64_t* life = nullptr);
  // Every taken connection must come back here, also after a failure.
  void Give(std::shared_ptr<Connection> connection);

  bool IsAlive() const { return online_.load(std::memory_order_acquire); }
  // Returns what it was, so that exactly one caller sees each change.
  bool SetAlive(bool online) {
    const bool was = online_.exchange(online, std::memory_order_acq_rel);
    if (was != online) stats_->StateChanged(online);
    return was;
  }
  // Takes the pool offline for a request that failed in the given life, unless
  // the pool has been stopped and started again since: a late failure must
  // not knock a freshly restarted host offline. True when this call took it
  // offline.
  bool MarkFailed(uint64_t life);

  // Tests only: runs inside Take between its first look at the online flag
  // and taking the lock, where a concurrent Stop may land.
  void SetTakeProbe(std::function<void()> probe) { takeProbe_ = std::move(probe); }

  TLS_TAKE::TLS* Tls() const { return tls_.get(); }
  int32_t Timeout() const { return timeout_; }
  int32_t Lent() const { return lent_.load(std::memory_order_relaxed); }
  size_t IdleCount() const;
  HostStats& Stats() const { return *stats_; }

 private:
  // A new connection, counted as opened, and as closed when its last owner lets go.
  std::shared_ptr<Connection> Open(const Endpoint& endpoint, const std::atomic<bool>* cancel);

  const std::string address_;
  const uint16_t port_;
  const int32_t timeout_;
  const uint32_t minConn_;
  const int32_t maxConn_;
  std::atomic<int32_t> lent_{0};
  std::deque<std::shared_ptr<Connection>> idle_;
  mutable std::mutex lock_;           // idle_ and the lent_ count changes Stop waits on
  std::condition_variable returned_;  // a lent connection came back
  std::mutex lifecycle_;              // serialises Start and Stop; never taken by requests
  std::atomic<bool> online_{false};
  uint64_t life_ = 0;  // under lock_: counts Starts
  Endpoint endpoint_;  // under lock_: the address resolved by the last Start
  TlsContext tls_;
  // Shared with the connections, which count their closing.
  const std::shared_ptr<HostStats> stats_ = std::make_shared<HostStats>();
  std::function<void()> takeProbe_;
};

}  // namespace Quor::Base
