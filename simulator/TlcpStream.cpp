#include "simulator/TlcpStream.h"

#include <sys/socket.h>

#include <chrono>

#include "tls/tlcp/Tlcp.h"

namespace QuorSim {
namespace {

namespace Tlcp = Quor::Tlcp;

// A client that connects and then says nothing holds only its own thread,
// and not for ever.
constexpr std::chrono::seconds kHandshakeTime{30};

class TlcpStream final : public Stream {
 public:
  TlcpStream(std::shared_ptr<const Tlcp::Context> ctx, Quor::UniqueFd fd)
      : fd_(std::move(fd)), link_(std::move(ctx), fd_.Get()) {}
  ~TlcpStream() override { link_.Close(); }

  bool Open() override { return link_.Handshake(Tlcp::DeadlineAfter(kHandshakeTime)) == Tlcp::Status::Ok; }

  ssize_t Read(char* buf, size_t len) override {
    size_t got = 0;
    if (link_.ReadSome(buf, len, &got, Tlcp::kNoDeadline) != Tlcp::Status::Ok) return -1;
    return static_cast<ssize_t>(got);
  }

  bool Write(std::string_view bytes) override {
    return bytes.empty() || link_.Write(bytes.data(), bytes.size(), Tlcp::kNoDeadline) == Tlcp::Status::Ok;
  }

  // Other threads may call this while the connection's thread waits in the
  // link: only the socket is touched, which wakes that wait.
  void Shutdown() override { ::shutdown(fd_.Get(), SHUT_RDWR); }

 private:
  Quor::UniqueFd fd_;  // outlives the link
  Tlcp::Link link_;
};

}  // namespace

std::shared_ptr<TlcpServer> TlcpServer::Create(const TlcpFiles& files, std::string* err) {
  std::shared_ptr<Tlcp::Context> ctx;
  if (Tlcp::Context::Create(Tlcp::Role::Server, ctx) != Tlcp::Status::Ok) {
    *err = "cannot make a GM/T 0024 context (SM2, SM3 or SM4 missing)";
    return nullptr;
  }
  if (ctx->LoadPem(Tlcp::KeyUsage::Signing, files.signCert, files.signKey) != Tlcp::Status::Ok) {
    *err = "cannot load the SM2 signing pair " + files.signCert + " " + files.signKey;
    return nullptr;
  }
  if (ctx->LoadPem(Tlcp::KeyUsage::Encryption, files.encCert, files.encKey) != Tlcp::Status::Ok) {
    *err = "cannot load the SM2 encryption pair " + files.encCert + " " + files.encKey;
    return nullptr;
  }
  if (!files.ca.empty()) {
    if (ctx->LoadVerifyFile(files.ca) != Tlcp::Status::Ok) {
      *err = "cannot load the CA certificates " + files.ca;
      return nullptr;
    }
    ctx->SetVerifyPeer(true);
  }
  auto server = std::shared_ptr<TlcpServer>(new TlcpServer());
  server->ctx_ = std::move(ctx);
  return server;
}

StreamFactory TlcpServer::Streams() const {
  std::shared_ptr<const Tlcp::Context> ctx = ctx_;
  return
      [ctx](Quor::UniqueFd fd) -> std::unique_ptr<Stream> { return std::make_unique<TlcpStream>(ctx, std::move(fd)); };
}

}  // namespace QuorSim
