// TLS channel to device hosts: one context per TLS host, one link per pooled
// connection. The client core reaches it only through the C-style facade below
// and owns what it makes through TlsPtr and TlsLinkPtr.
//
// Protocol 2 is TLS on the system's libssl (tls/SslLink.*); protocol 4 is
// GM/T 0024 and gets its context and links from TLS::ConfigureSm2 and
// TLS::ConnectSm2. Both hand out a TlsLink, so the facade and the client core
// do not know which one they hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tls/Ossl.h"

namespace Quor::Tlcp {
class Context;
}

namespace Quor::TLS_TAKE {

class TLS;

// One secured connection on one connected socket, used by one thread at a
// time. Every operation is bounded by the link's timeout (seconds, counted
// from the start of that operation) and waits on the socket, never spinning.
// The socket stays its connection's: a link never closes it and never
// changes its mode. Nothing it sends can raise SIGPIPE.
class TlsLink {
 public:
  virtual ~TlsLink() = default;  // ends the session without waiting for the peer
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Sends all n bytes, or throws 408 (failed, peer gone) or 410 (timeout).
  virtual void Write(const char* data, size_t n) = 0;
  // Fills dst with exactly n bytes, or throws 409 (failed, peer closed) or 410.
  virtual void Read(char* dst, size_t n) = 0;

  TLS* Owner() const { return owner_; }
  bool NonBlocking() const { return nonBlocking_; }
  uint32_t Timeout() const { return timeout_; }

 protected:
  TlsLink(TLS* owner, bool nonBlocking, uint32_t timeout)
      : owner_(owner), nonBlocking_(nonBlocking), timeout_(timeout) {}

 private:
  TLS* owner_;
  // Retry the library's want-read/want-write on the socket until the
  // deadline; without it a wait that runs out fails the operation with its
  // own code (407/408/409) rather than 410. The client core always sets it.
  bool nonBlocking_;
  uint32_t timeout_;
};

// One host's TLS context, configured from its certificate files by the first
// Connect. Making one reads no file and touches no network.
class TLS {
 public:
  TLS(bool sm2, std::string certPath, std::string certPassword, std::string encCertPath, std::string encCertPassword,
      std::string caCertPath);
  ~TLS();
  TLS(const TLS&) = delete;
  TLS& operator=(const TLS&) = delete;

  // Configures the context if that has not yet succeeded (one thread at a
  // time; the others wait and then use the result), then handshakes on the
  // connected socket within timeout seconds. Throws 403 (no context), 405
  // (PKCS#12), 406 (CA file), 407 (handshake failed) or 410 (timeout).
  std::unique_ptr<TlsLink> Connect(int socket, bool nonBlocking, long timeout);

  bool IsSm2() const { return sm2_; }
  bool IsConfigured() const { return configured_.load(std::memory_order_acquire); }

 private:
  void Configure();
  // Protocol 2: the context from the system's TLS client method.
  void ConfigureRsa();
  std::unique_ptr<TlsLink> ConnectRsa(int socket, bool nonBlocking, uint32_t timeout);
  // Protocol 4 (GM/T 0024): the dual-certificate context and its links.
  void ConfigureSm2();
  std::unique_ptr<TlsLink> ConnectSm2(int socket, bool nonBlocking, uint32_t timeout);

  std::mutex configLock_;  // the first configuration; links never take it
  std::atomic<bool> configured_{false};
  const bool sm2_;
  const std::string certPath_;
  std::string certPassword_;  // emptied (and wiped) once PKCS12_parse has used it
  const std::string encCertPath_;
  std::string encCertPassword_;
  const std::string caCertPath_;
  Ossl::SslCtx ctx_;                     // protocol 2; made by the first Connect, then only read
  std::shared_ptr<Tlcp::Context> tlcp_;  // protocol 4, likewise
};

}  // namespace Quor::TLS_TAKE

// All return 0 or a TLS code (4xx) and never throw.
int TlsCreateRsa(const char* certPath, const char* certPassword, const char* caCertPath,
                 Quor::TLS_TAKE::TLS** out) noexcept;
int TlsCreateSm2(const char* sigCertPath, const char* sigPassword, const char* encCertPath, const char* encPassword,
                 const char* caCertPath, Quor::TLS_TAKE::TLS** out) noexcept;
void TlsDestroy(Quor::TLS_TAKE::TLS* tls) noexcept;
// Handshakes on a connected socket; timeout in seconds bounds the handshake
// and every later write and read on the link.
int TlsOpen(Quor::TLS_TAKE::TLS* tls, int socket, int nonBlocking, unsigned timeout,
            Quor::TLS_TAKE::TlsLink** out) noexcept;
// Ends the session (close_notify, no wait) and frees the link; the socket stays open.
void TlsClose(Quor::TLS_TAKE::TlsLink* link) noexcept;
// Writes all len bytes.
int TlsWrite(Quor::TLS_TAKE::TlsLink* link, const char* data, unsigned len) noexcept;
// Reads exactly n bytes into dst and stores n in *outLen.
int TlsRead(Quor::TLS_TAKE::TlsLink* link, int n, char* dst, unsigned* outLen) noexcept;

namespace Quor::TLS_TAKE {

// Owners of what the facade hands out.
struct TlsDestroyer {
  void operator()(TLS* tls) const noexcept { TlsDestroy(tls); }
};
struct TlsLinkCloser {
  void operator()(TlsLink* link) const noexcept { TlsClose(link); }
};
using TlsPtr = std::unique_ptr<TLS, TlsDestroyer>;
using TlsLinkPtr = std::unique_ptr<TlsLink, TlsLinkCloser>;

}  // namespace Quor::TLS_TAKE
