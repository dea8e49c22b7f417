#include "tlcp/TlcpTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace Quor::Tlcp::Test {

std::shared_ptr<Context> ServerContext(const std::string& sign, const std::string& enc, const std::string& ca) {
  std::shared_ptr<Context> ctx;
  EXPECT_EQ(Context::Create(Role::Server, ctx), Status::Ok);
  EXPECT_EQ(ctx->LoadPem(KeyUsage::Signing, Pki(sign + ".pem"), Pki(sign + ".key")), Status::Ok);
  EXPECT_EQ(ctx->LoadPem(KeyUsage::Encryption, Pki(enc + ".pem"), Pki(enc + ".key")), Status::Ok);
  if (!ca.empty()) {
    EXPECT_EQ(ctx->LoadVerifyFile(Pki(ca)), Status::Ok);
    ctx->SetVerifyPeer(true);
  }
  return ctx;
}

std::shared_ptr<Context> ClientContext(ClientCerts certs, const std::string& ca) {
  std::shared_ptr<Context> ctx;
  EXPECT_EQ(Context::Create(Role::Client, ctx), Status::Ok);
  const std::string prefix = certs == ClientCerts::OtherCa ? "sm2-other-client" : "sm2-client";
  if (certs != ClientCerts::None) {
    EXPECT_EQ(ctx->LoadPkcs12(KeyUsage::Signing, Pki(prefix + "-sign.p12"), kSignPassword), Status::Ok);
  }
  if (certs == ClientCerts::Both || certs == ClientCerts::OtherCa) {
    EXPECT_EQ(ctx->LoadPkcs12(KeyUsage::Encryption, Pki(prefix + "-enc.p12"), kEncPassword), Status::Ok);
  }
  if (!ca.empty()) {
    EXPECT_EQ(ctx->LoadVerifyFile(Pki(ca)), Status::Ok);
    ctx->SetVerifyPeer(true);
  }
  return ctx;
}

SocketPair Loopback() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return {};
  }
  SocketPair pair;
  pair.client.Reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(pair.client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect on loopback";
    return {};
  }
  pair.server.Reset(::accept(listener.Get(), nullptr, nullptr));
  const int one = 1;
  ::setsockopt(pair.client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(pair.server.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return pair;
}

bool SendAll(Engine& engine, int fd) {
  while (!engine.Output().empty()) {
    const ssize_t n = ::send(fd, engine.Output().data(), engine.Output().size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    engine.Sent(static_cast<size_t>(n));
  }
  return true;
}

bool DriveHandshake(Engine& engine, int fd) {
  engine.Start();
  char buf[20000];
  while (!engine.Failed()) {
    if (!SendAll(engine, fd)) return false;
    if (engine.Established()) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    engine.Receive(std::string_view(buf, static_cast<size_t>(n)));
  }
  SendAll(engine, fd);
  return false;
}

std::string CommonName(X509* cert) {
  if (!cert) return "";
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

Deadline Soon() { return DeadlineAfter(std::chrono::seconds(20)); }

}  // namespace Quor::Tlcp::Test
