// Shared pieces of the TLCP tests: the test PKI, contexts made from it, and
// connected loopback sockets.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/UniqueFd.h"
#include "tls/tlcp/Engine.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp::Test {

inline std::string Pki(const std::string& name) { return std::string(QUOR_TEST_PKI) + "/" + name; }
inline constexpr char kSignPassword[] = "sign-pass";
inline constexpr char kEncPassword[] = "enc-pass";

// A server context from PEM pairs named by prefix (e.g. "sm2-server-sign"),
// verifying clients against ca when it is not empty.
std::shared_ptr<Context> ServerContext(const std::string& sign = "sm2-server-sign",
                                       const std::string& enc = "sm2-server-enc", const std::string& ca = "");

enum class ClientCerts { None, SignOnly, Both, OtherCa };
// A client context with its pairs from the PKCS#12 files, verifying the
// server against ca when it is not empty.
std::shared_ptr<Context> ClientContext(ClientCerts certs = ClientCerts::None, const std::string& ca = "");

// Two ends of one TCP connection on 127.0.0.1.
struct SocketPair {
  UniqueFd client;
  UniqueFd server;
};
SocketPair Loopback();

// Runs an engine's handshake over fd (the test plays that peer by hand).
bool DriveHandshake(Engine& engine, int fd);
// Sends everything the engine has queued.
bool SendAll(Engine& engine, int fd);

// The common name of a certificate's subject.
std::string CommonName(X509* cert);

Deadline Soon();  // a deadline far enough for any loopback operation

}  // namespace Quor::Tlcp::Test
