#include "support/TestPki.h"

#include <fstream>
#include <stdexcept>

namespace QuorTest {

std::string Pki(const std::string& name) { return std::string(QUOR_TEST_PKI) + "/" + name; }

std::string PkiPassword(const std::string& name) {
  std::ifstream in(Pki("passwords.env"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  throw std::runtime_error("no " + name + " in " + Pki("passwords.env"));
}

SimTls TlsServing(bool requireClientCert) {
  return SimTls{Pki("server.pem"), Pki("server.key"), requireClientCert ? Pki("ca.pem") : ""};
}

HostEntry AsTlsHost(HostEntry h, bool clientCert, bool verifyServer) {
  h.protocol = 2;
  h.rsaPfxPath = clientCert ? Pki("client.p12") : "";
  h.rsaPfxPwd = clientCert ? PkiPassword("CLIENT_P12_PASSWORD") : "";
  h.caCertPath = verifyServer ? Pki("ca.pem") : "";
  return h;
}

}  // namespace QuorTest
