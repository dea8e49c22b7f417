// The GM/T 0024 link waits on the socket itself, within the deadline it is
// given, and never blocks in a send or receive whatever the socket's mode.
#include "tls/TlcpLink.h"

#include "tls/TlsErrors.h"
#include "tls/Wait.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::TLS_TAKE {
namespace {

using namespace Quor::Base;  // the TLS codes

class TlcpLink final : public TlsLink {
 public:
  TlcpLink(TLS* owner, std::shared_ptr<const Tlcp::Context> context, int socket, bool nonBlocking, uint32_t timeout)
      : TlsLink(owner, nonBlocking, timeout), link_(std::move(context), socket) {
    // Waiting for the peer's handshake messages is the handshake itself:
    // running out of time there is 410 whatever nonBlocking says.
    const Tlcp::Status s = link_.Handshake(DeadlineAfter(Timeout()));
    if (s != Tlcp::Status::Ok) Fail(s, kErrTlsConnect);
  }

  // close_notify if the link is sound, without waiting for the socket.
  ~TlcpLink() override { link_.Close(); }

  void Write(const char* data, size_t n) override {
    const Tlcp::Status s = link_.Write(data, n, DeadlineAfter(Timeout()));
    if (s != Tlcp::Status::Ok) Fail(s, kErrTlsWrite);
  }

  void Read(char* dst, size_t n) override {
    const Tlcp::Status s = link_.Read(dst, n, DeadlineAfter(Timeout()));
    if (s != Tlcp::Status::Ok) Fail(s, kErrTlsRead);
  }

 private:
  // Without nonBlocking a wait that runs out is the operation's own failure,
  // as a blocking socket's time-out would be (the handshake excepted).
  [[noreturn]] void Fail(Tlcp::Status s, int32_t failCode) {
    int32_t code = failCode;
    if (s == Tlcp::Status::Timeout && (NonBlocking() || failCode == kErrTlsConnect)) code = kErrTlsTimeout;
    throw Exception(TlsError(code));
  }

  Tlcp::Link link_;
};

}  // namespace

std::unique_ptr<TlsLink> OpenTlcpLink(TLS* owner, std::shared_ptr<const Tlcp::Context> context, int socket,
                                      bool nonBlocking, uint32_t timeout) {
  return std::make_unique<TlcpLink>(owner, std::move(context), socket, nonBlocking, timeout);
}

}  // namespace Quor::TLS_TAKE
