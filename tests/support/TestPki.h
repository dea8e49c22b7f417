// The test PKI that scripts/make-test-pki.sh makes once per build tree
// (target quor_test_pki, in build/<preset>/test-pki), and the TLS set-ups
// that tests build from it.
#pragma once

#include <string>

#include "support/QuorSimulator.h"

namespace QuorTest {

// The path of a file of the test PKI ("ca.pem", "client.p12", ...).
std::string Pki(const std::string& name);
// A password from its passwords.env ("CLIENT_P12_PASSWORD").
std::string PkiPassword(const std::string& name);

// quorsim serving TLS with the PKI's server certificate (signed by ca.pem);
// with requireClientCert, clients must present a certificate signed by ca.pem.
SimTls TlsServing(bool requireClientCert = true);

// The entry as a protocol 2 host: with clientCert, client.p12 and its
// password; with verifyServer, ca.pem as caCertPath.
HostEntry AsTlsHost(HostEntry h, bool clientCert = true, bool verifyServer = true);

// quorsim serving GM/T 0024 with the PKI's SM2 server pairs (signed by
// sm2-ca.pem, or by sm2-other-ca.pem with otherCa); with requireClientCert,
// clients must present a signing certificate signed by sm2-ca.pem.
SimTlcp TlcpServing(bool requireClientCert = true, bool otherCa = false);

// The entry as a protocol 4 host: with clientCert, sm2-client-sign.p12 and
// sm2-client-enc.p12 with their passwords; with verifyServer, sm2-ca.pem as
// caCertPath.
HostEntry AsTlcpHost(HostEntry h, bool clientCert = true, bool verifyServer = true);

}  // namespace QuorTest
