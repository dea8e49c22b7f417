// One TCP connection to a device host, and the HTTP answer reader.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/UniqueFd.h"
#include "tls/TLS.h"

namespace Quor::Base {

// A host's address and port, resolved once and connected to many times.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
  uint16_t port = 0;
};

// The family is IPv4 when the address contains a '.', IPv6 otherwise. A
// numeric address is converted without any lookup; a name is looked up in
// the background and waited for at most timeout seconds, and no longer once
// *cancel is set, so that no caller waits on a slow resolver beyond the
// host's timeout. Throws 208 when the name cannot be resolved in time.
Endpoint Resolve(const std::string& address, uint16_t port, int32_t timeout, const std::atomic<bool>* cancel = nullptr);

class Connection {
 public:
  // Connects within timeout seconds or throws 201, 202 or 203. A set
  // *cancel ends a connect still in progress with 202, so a closing client
  // need not wait for an unreachable host's deadline.
  Connection(const Endpoint& endpoint, int32_t timeout, const std::atomic<bool>* cancel = nullptr);
  // Resolves, then connects (208 when the address cannot be resolved).
  Connection(const std::string& address, uint16_t port, int32_t timeout, const std::atomic<bool>* cancel = nullptr);
  // Takes a socket that is connected already (one end of a socket pair in
  // tests and fuzz targets).
  Connection(UniqueFd connected, int32_t timeout);
  ~Connection();  // closes the TLS link, then resets the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // Sends all bytes or throws 202/204.
  void Send(const char* data, size_t n);
  // Fills dst with exactly n bytes within the timeout, or throws 202/205.
  // With cancel, gives up with 205 once *cancel is set.
  void Receive(char* dst, size_t n, const std::atomic<bool>* cancel = nullptr);
  std::string Receive(size_t n);
  // Reads at least `least` and at most `most` bytes (what has arrived) and
  // returns how many. An answer that is not complete by the deadline throws
  // 202, so a peer trickling bytes cannot hold a call. With waitFirst (and
  // no cancel) the first read blocks on the socket's own receive time-out,
  // which must then end no later than the deadline; its expiry throws 205.
  // A set *cancel throws 205 within a short step.
  size_t ReceiveSome(char* dst, size_t least, size_t most, Deadline deadline, const std::atomic<bool>* cancel,
                     bool waitFirst);
  Deadline DeadlineFromNow() const;
  // Throws 202 (and the connection is not used again) once the deadline has
  // passed. For reads that cannot wait against it themselves (through a TLS
  // link, bounded by the link's own timeout per read).
  void CheckDeadline(Deadline deadline);

  // Bytes have arrived that no request asked for: the rest of an earlier
  // answer, or one that was not ours. Plain TCP only; false for TLS.
  bool HasPendingInput() const;
  // Set once an exchange has run on the connection.
  bool Used() const { return used_; }
  void MarkUsed() { used_ = true; }

  int Socket() const { return fd_.Get(); }
  bool Reusable() const { return reusable_; }
  void SetReusable(bool reusable) { reusable_ = reusable; }

  TLS_TAKE::TlsLink* Tls() const { return tls_.get(); }
  // The link is closed before the socket.
  void AttachTls(TLS_TAKE::TlsLinkPtr link) { tls_ = std::move(link); }

 private:
  void WaitReadable(Deadline deadline, const std::atomic<bool>* cancel);

  UniqueFd fd_;
  int32_t timeout_;
  TLS_TAKE::TlsLinkPtr tls_;  // after fd_, so destroyed before it
  bool reusable_ = false;
  bool used_ = false;
};

// HTTP answers read for a caller whose buffer size is not known are bounded by this.
inline constexpr size_t kDefaultAnswerLimit = size_t{1} << 20;
// Room for the status line and headers of an HTTP answer, beyond its body.
inline constexpr size_t kHttpHeaderLimit = 16 * 1024;

// Reads one HTTP response (status line, headers, body) from the connection,
// through its TLS link for protocols 2 and 4. Clears the connection's
// reusable flag when the answer asks for closing or leaves bytes unread.
// A body (Content-Length or the chunks together) longer than capacity, or
// headers beyond kHttpHeaderLimit, throw 309 before they are read; an answer
// not complete by the deadline throws 202.
std::string ReadHttpAnswer(Connection& connection, uint32_t protocol, size_t capacity, Connection::Deadline deadline,
                           const std::atomic<bool>* cancel = nullptr);
// With the connection's own timeout and kDefaultAnswerLimit.
std::string ReadHttpAnswer(Connection& connection, uint32_t protocol);

}  // namespace Quor::Base
