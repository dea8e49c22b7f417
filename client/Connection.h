// One TCP connection to a device host, and the HTTP answer reader.
#pragma once

#include <sys/socket.h>

#include <atomic>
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

  // Sends all bytes or throws 202/204.
  void Send(const char* data, size_t n);
  // Fills dst with exactly n bytes or throws 202/205. With cancel, waits in
  // short steps (bounded by the timeout) and gives up with 205 once *cancel
  // is set; without, relies on the socket's own receive time-out.
  void Receive(char* dst, size_t n, const std::atomic<bool>* cancel = nullptr);
  std::string Receive(size_t n);

  int Socket() const { return fd_.Get(); }
  bool Reusable() const { return reusable_; }
  void SetReusable(bool reusable) { reusable_ = reusable; }

  TLS_TAKE::TlsLink* Tls() const { return tls_.get(); }
  // The link is closed before the socket.
  void AttachTls(TLS_TAKE::TlsLinkPtr link) { tls_ = std::move(link); }

 private:
  void ReceiveCancellable(char* dst, size_t n, const std::atomic<bool>& cancel);

  UniqueFd fd_;
  int32_t timeout_;
  TLS_TAKE::TlsLinkPtr tls_;  // after fd_, so destroyed before it
  bool reusable_ = false;
};

// The most an HTTP answer may hold, and the longest header line. Every answer
// a command reads fits its answer buffer of a few KiB; a host that sends more
// fails the exchange with 205 and the connection is not reused.
inline constexpr size_t kMaxHttpAnswer = 1 << 20;
inline constexpr size_t kMaxHttpLine = 8 * 1024;

// Reads one HTTP response (status line, headers, body) from the connection,
// through its TLS link for protocols 2 and 4. Clears the connection's
// reusable flag when the answer asks for closing or leaves bytes unread.
std::string ReadHttpAnswer(Connection& connection, uint32_t protocol);

}  // namespace Quor::Base
