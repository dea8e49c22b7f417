#include "client/ConnectionPool.h"

#include <utility>

#include "client/Errors.h"

namespace Quor::Base {

ConnectionPool::ConnectionPool(std::string address, uint16_t port, int32_t timeout, uint32_t minConn, int32_t maxConn,
                               TlsContext tls)
    : address_(std::move(address)),
      port_(port),
      timeout_(timeout),
      minConn_(minConn),
      maxConn_(maxConn),
      tls_(std::move(tls)) {}

ConnectionPool::~ConnectionPool() { Stop(); }

namespace {

// A connection with the counter it reports its closing to.
struct CountedConnection {
  CountedConnection(std::shared_ptr<HostStats> s, const Endpoint& endpoint, int32_t timeout,
                    const std::atomic<bool>* cancel)
      : stats(std::move(s)), connection(endpoint, timeout, cancel) {
    stats->ConnectionOpened();
  }
  ~CountedConnection() { stats->ConnectionClosed(); }
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

  std::shared_ptr<HostStats> stats;
  Connection connection;
};

}  // namespace

std::shared_ptr<Connection> ConnectionPool::Open(const Endpoint& endpoint, const std::atomic<bool>* cancel) {
  try {
    auto counted = std::make_shared<CountedConnection>(stats_, endpoint, timeout_, cancel);
    return std::shared_ptr<Connection>(counted, &counted->connection);
  } catch (const Exception& e) {
    stats_->ConnectFailed(e.Code());
    throw;
  }
}

void ConnectionPool::Start(const std::atomic<bool>* cancel, const std::function<void(Connection&)>& prepare) {
  std::lock_guard life(lifecycle_);
  if (IsAlive()) return;
  // Connect without the idle lock: requests never wait for a connect of ours.
  const Endpoint endpoint = [&] {
    try {
      return Resolve(address_, port_, timeout_, cancel);
    } catch (const Exception& e) {
      stats_->ConnectFailed(e.Code());
      throw;
    }
  }();
  std::deque<std::shared_ptr<Connection>> fresh;
  for (uint32_t i = 0; i < minConn_; ++i) {
    fresh.push_back(Open(endpoint, cancel));
    if (!prepare) continue;
    try {
      prepare(*fresh.back());
    } catch (const Exception& e) {
      // A connection whose TLS handshake fails was not made, as far as anyone using it can tell.
      stats_->ConnectFailed(e.Code());
      throw;
    }
  }
  {
    std::lock_guard lock(lock_);
    fresh.swap(idle_);
    endpoint_ = endpoint;
    ++life_;
    SetAlive(true);
  }
  // fresh now holds leftovers of an earlier life, closed here outside the lock.
}

bool ConnectionPool::Stop() {
  std::lock_guard life(lifecycle_);
  const bool wasAlive = SetAlive(false);
  std::deque<std::shared_ptr<Connection>> old;
  {
    std::unique_lock lock(lock_);
    returned_.wait(lock, [this] { return lent_.load(std::memory_order_relaxed) == 0; });
    old.swap(idle_);
  }
  // old's connections close here, outside the lock.
  return wasAlive;
}

std::shared_ptr<Connection> ConnectionPool::Take(const std::atomic<bool>* cancel, uint64_t* life) {
  if (!IsAlive()) throw MakeError(kErrPoolNotAlive);
  if (takeProbe_) takeProbe_();
  Endpoint endpoint;
  {
    std::lock_guard lock(lock_);
    // Again under the lock: a Stop may have emptied the pool since the look
    // above, and must not find a connection lent after it stopped waiting.
    if (!IsAlive()) throw MakeError(kErrPoolNotAlive);
    if (life != nullptr) *life = life_;
    if (!idle_.empty()) {
      std::shared_ptr<Connection> c = std::move(idle_.front());
      idle_.pop_front();
      lent_.fetch_add(1, std::memory_order_relaxed);
      return c;
    }
    if (maxConn_ > 0 && lent_.load(std::memory_order_relaxed) >= maxConn_) throw MakeError(kErrNoConnection);
    lent_.fetch_add(1, std::memory_order_relaxed);
    endpoint = endpoint_;
  }
  try {
    return Open(endpoint, cancel);
  } catch (...) {
    {
      std::lock_guard lock(lock_);
      lent_.fetch_sub(1, std::memory_order_relaxed);
    }
    returned_.notify_all();
    throw;
  }
}

void ConnectionPool::Give(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(lock_);
    const int32_t lent = lent_.load(std::memory_order_relaxed);
    if (connection && IsAlive() && connection->Reusable() && minConn_ >= idle_.size() + static_cast<uint32_t>(lent)) {
      idle_.push_back(std::move(connection));
    }
    lent_.store(lent - 1, std::memory_order_relaxed);
  }
  returned_.notify_all();
  // A connection not kept closes here, outside the lock.
}

bool ConnectionPool::MarkFailed(uint64_t life) {
  std::lock_guard lock(lock_);
  return life == life_ && SetAlive(false);
}

size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(lock_);
  return idle_.size();
}

}  // namespace Quor::Base
