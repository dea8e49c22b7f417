/*
 * Finds files of the test PKI under the build-time QUOR_TEST_PKI directory and uses them to fill
 * quorsim serving options and client host entries. Passwords come from lines of passwords.env. The
 * host helpers return a copy of the given entry with its protocol and certificate fields set, or
 * cleared when a flag is off.
 */
#include "support/TestPki.h"

#include <fstream>
#include <stdexcept>

namespace QuorTest {

std::string Pki(const std::string& name) { return std::string(QUOR_TEST_PKI) + "/" + name; }

// The first line that starts with name followed by '=' wins, so "CLIENT" does not match
// "CLIENT_P12_PASSWORD=". Throws when no line matches or the file cannot be read.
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

// Unset flags clear the fields instead of leaving them as they were, so re-using an entry cannot
// carry over old certificates.
HostEntry AsTlsHost(HostEntry h, bool clientCert, bool verifyServer) {
  h.protocol = 2;
  h.rsaPfxPath = clientCert ? Pki("client.p12") : "";
  h.rsaPfxPwd = clientCert ? PkiPassword("CLIENT_P12_PASSWORD") : "";
  h.caCertPath = verifyServer ? Pki("ca.pem") : "";
  return h;
}

SimTlcp TlcpServing(bool requireClientCert, bool otherCa) {
  const std::string p = otherCa ? "sm2-other-server-" : "sm2-server-";
  return SimTlcp{Pki(p + "sign.pem"), Pki(p + "sign.key"), Pki(p + "enc.pem"), Pki(p + "enc.key"),
                 requireClientCert ? Pki("sm2-ca.pem") : ""};
}

HostEntry AsTlcpHost(HostEntry h, bool clientCert, bool verifyServer) {
  h.protocol = 4;
  h.sm2SigPfxPath = clientCert ? Pki("sm2-client-sign.p12") : "";
  h.sm2SigPfxPwd = clientCert ? PkiPassword("SM2_SIGN_P12_PASSWORD") : "";
  h.sm2EncPfxPath = clientCert ? Pki("sm2-client-enc.p12") : "";
  h.sm2EncPfxPwd = clientCert ? PkiPassword("SM2_ENC_P12_PASSWORD") : "";
  h.caCertPath = verifyServer ? Pki("sm2-ca.pem") : "";
  return h;
}

}  // namespace QuorTest
