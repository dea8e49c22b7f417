// The handshake state machine in memory: two engines pass bytes to each other,
// and the test rewrites the plain-text flights in between to play a peer that
// breaks the protocol.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <functional>

#include "tlcp/TlcpTestSupport.h"
#include "tls/tlcp/Messages.h"

namespace Quor::Tlcp::Test {
namespace {

struct Message {
  uint8_t type;
  Bytes body;
};

// Splits a flight of plain records into its handshake messages; other
// records (ChangeCipherSpec and what follows it) are returned in tail.
std::vector<Message> Messages(std::string_view flight, Bytes* tail = nullptr) {
  Bytes stream;
  while (flight.size() >= kHeaderSize) {
    const auto type = static_cast<uint8_t>(flight[0]);
    const size_t len = static_cast<uint8_t>(flight[3]) << 8 | static_cast<uint8_t>(flight[4]);
    if (type != kHandshake) {
      if (tail) *tail = Bytes(flight);
      break;
    }
    stream.append(flight.substr(kHeaderSize, len));
    flight.remove_prefix(kHeaderSize + len);
  }
  std::vector<Message> out;
  Reader r(stream);
  uint8_t type;
  std::string_view body;
  while (r.U8(type) && r.Vector24(body)) out.push_back({type, Bytes(body)});
  return out;
}

// Lays messages out again in records of at most recordSize bytes.
Bytes Flight(const std::vector<Message>& messages, size_t recordSize = kMaxPlaintext) {
  Bytes stream;
  for (const Message& m : messages) stream += HandshakeMessage(m.type, m.body);
  Bytes out;
  for (size_t at = 0; at < stream.size(); at += recordSize) {
    const std::string_view chunk = std::string_view(stream).substr(at, recordSize);
    AppendHeader(out, kHandshake, chunk.size());
    out.append(chunk);
  }
  return out;
}

Message* Find(std::vector<Message>& messages, uint8_t type) {
  for (Message& m : messages)
    if (m.type == type) return &m;
  return nullptr;
}

// Moves bytes both ways until both engines are quiet.
void Pump(Engine& a, Engine& b) {
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      if (from->Output().empty()) continue;
      const Bytes bytes(from->Output());
      from->Sent(bytes.size());
      to->Receive(bytes);
      moved = true;
    }
  }
}

Bytes TakeOutput(Engine& e) {
  Bytes out(e.Output());
  e.Sent(out.size());
  return out;
}

TEST(MessagesTest, CertificateVerifyForms) {
  const Bytes der = Bytes("\x30\x06\x02\x01\x01\x02\x01\x02", 8);
  const struct {
    const char* name;
    Bytes body;
    bool ok;
  } cases[] = {
      {"length-prefixed", Bytes("\x00\x08", 2) + der, true},
      {"bare DER", der, true},
      {"bare DER with a trailing byte", der + "x", false},
      {"bare DER cut short", der.substr(0, 7), false},
      {"length past the end", Bytes("\x00\x09", 2) + der, false},
      {"not DER", Bytes("\x31\x06\x02\x01\x01\x02\x01\x02", 8), false},
      {"empty", Bytes(), false},
  };
  for (const auto& c : cases) {
    Bytes signature;
    EXPECT_EQ(ParseCertificateVerify(c.body, signature), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(signature, der) << c.name;
    }
  }
}

TEST(EngineTest, HandshakeAndDataInMemory) {
  Engine client(ClientContext(ClientCerts::Both, "sm2-ca.pem"));
  Engine server(ServerContext("sm2-server-sign", "sm2-server-enc", "sm2-ca.pem"));
  server.Start();
  client.Start();
  Pump(client, server);
  ASSERT_TRUE(client.Established()) << client.Error();
  ASSERT_TRUE(server.Established()) << server.Error();
  EXPECT_EQ(CommonName(client.PeerCertificate()), "127.0.0.1 sign");
  EXPECT_EQ(CommonName(server.PeerCertificate()), "quorsdf test client sign");

  ASSERT_TRUE(client.Write("ping"));
  ASSERT_TRUE(server.Write("pong!"));
  Pump(client, server);
  char buf[8] = {};
  EXPECT_EQ(server.Take(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(client.Take(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "pong!");
}

// The server's first flight as the client gets it, rewritten.
struct ServerFlightCase {
  const char* name;
  std::function<void(std::vector<Message>&)> rewrite;
  size_t recordSize;
  const char* error;  // nullptr: the handshake completes
};

TEST(EngineTest, ClientChecksTheServerFlight) {
  const Bytes rsaCert = [] {
    // A certificate without an SM2 key in the encryption slot.
    FILE* f = std::fopen(Pki("server.pem").c_str(), "r");
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert.get(), &der);
    Bytes out(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    return out;
  }();
  const ServerFlightCase cases[] = {
      {"as sent", nullptr, kMaxPlaintext, nullptr},
      {"one message split over many records", nullptr, 7, nullptr},
      {"ServerHello with an extension",
       [](auto& m) { Find(m, kServerHello)->body += Bytes("\x00\x04\xff\x01\x00\x00", 6); }, kMaxPlaintext, nullptr},
      {"version 1.2", [](auto& m) { Find(m, kServerHello)->body.replace(0, 2, "\x03\x03"); }, kMaxPlaintext,
       "server chose version"},
      {"suite not offered", [](auto& m) { Find(m, kServerHello)->body.replace(35, 2, "\xe0\x11"); }, kMaxPlaintext,
       "cipher suite not offered"},
      {"compression", [](auto& m) { Find(m, kServerHello)->body[37] = 1; }, kMaxPlaintext, "compression"},
      {"ServerHello cut short", [](auto& m) { Find(m, kServerHello)->body.resize(30); }, kMaxPlaintext,
       "malformed ServerHello"},
      {"only the signing certificate",
       [](auto& m) {
         std::vector<Bytes> certs;
         ParseCertificates(Find(m, kCertificate)->body, certs);
         Find(m, kCertificate)->body = EncodeCertificates({certs[0]});
       },
       kMaxPlaintext, "fewer than two certificates"},
      {"RSA encryption certificate",
       [&](auto& m) {
         std::vector<Bytes> certs;
         ParseCertificates(Find(m, kCertificate)->body, certs);
         Find(m, kCertificate)->body = EncodeCertificates({certs[0], rsaCert});
       },
       kMaxPlaintext, "does not hold an SM2 key"},
      {"certificate length past the list", [](auto& m) { Find(m, kCertificate)->body[3] = 0x7f; }, kMaxPlaintext,
       "malformed Certificate"},
      {"certificate that does not parse", [](auto& m) { Find(m, kCertificate)->body[7] ^= 0x55; }, kMaxPlaintext,
       "cannot be parsed"},
      {"signature altered", [](auto& m) { Find(m, kServerKeyExchange)->body.back() ^= 1; }, kMaxPlaintext,
       "signature does not verify"},
      {"signature over another encryption certificate",
       [](auto& m) {
         std::vector<Bytes> certs;
         ParseCertificates(Find(m, kCertificate)->body, certs);
         Find(m, kCertificate)->body = EncodeCertificates({certs[0], certs[0]});
       },
       kMaxPlaintext, "signature does not verify"},
      {"ServerHelloDone with a body", [](auto& m) { Find(m, kServerHelloDone)->body = "x"; }, kMaxPlaintext,
       "malformed ServerHelloDone"},
      {"key exchange before certificate", [](auto& m) { std::swap(m[1], m[2]); }, kMaxPlaintext,
       "unexpected handshake message 12"},
      {"HelloRequest first",
       [](auto& m) {
         m.insert(m.begin(), Message{kHelloRequest, ""});
       },
       kMaxPlaintext, "unexpected handshake message 0"},
  };
  for (const ServerFlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Engine client(ClientContext());
    Engine server(ServerContext());
    server.Start();
    client.Start();
    server.Receive(TakeOutput(client));
    std::vector<Message> messages = Messages(TakeOutput(server));
    ASSERT_EQ(messages.size(), 4u);
    if (c.rewrite) c.rewrite(messages);
    client.Receive(Flight(messages, c.recordSize));
    if (c.error) {
      EXPECT_TRUE(client.Failed());
      EXPECT_NE(client.Error().find(c.error), std::string::npos) << client.Error();
      // The client answers with a fatal alert.
      const Bytes alert = TakeOutput(client);
      ASSERT_EQ(alert.size(), 7u);
      EXPECT_EQ(alert[0], kAlert);
      EXPECT_EQ(alert[5], kFatal);
    } else {
      // The client takes the flight and sends its own; only an unaltered
      // flight can end in matching Finished messages.
      EXPECT_FALSE(client.Failed()) << client.Error();
      EXPECT_FALSE(client.Output().empty());
      Pump(client, server);
      if (c.rewrite == nullptr) {
        EXPECT_TRUE(client.Established()) << client.Error();
        EXPECT_TRUE(server.Established()) << server.Error();
      } else {
        // The Finished messages cover every handshake byte as each side saw it.
        EXPECT_EQ(server.Error(), "client Finished does not verify");
      }
    }
  }
}

TEST(EngineTest, ServerChecksTheClientHello) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> rewrite;  // the ClientHello body
    const char* error;
  } cases[] = {
      {"with an extension", [](Bytes& b) { b += Bytes("\x00\x04\x00\x17\x00\x00", 6); }, nullptr},
      {"version 1.2", [](Bytes& b) { b.replace(0, 2, "\x03\x03"); }, "client offers version"},
      {"no suite in common", [](Bytes& b) { b.replace(37, 2, "\xc0\x2f"); }, "no cipher suite in common"},
      {"no null compression", [](Bytes& b) { b.back() = 1; }, "null compression"},
      {"odd suite list", [](Bytes& b) { b.replace(35, 2, Bytes("\x00\x03", 2)); }, "malformed ClientHello"},
      {"extension block overruns", [](Bytes& b) { b += Bytes("\x00\x09\x00\x17\x00\x00", 6); },
       "malformed ClientHello"},
      {"session id over 32 bytes", [](Bytes& b) { b.replace(34, 1, Bytes(1, 33) + Bytes(33, 'x')); },
       "malformed ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine client(ClientContext());
    Engine server(ServerContext());
    server.Start();
    client.Start();
    std::vector<Message> hello = Messages(TakeOutput(client));
    ASSERT_EQ(hello.size(), 1u);
    c.rewrite(hello[0].body);
    server.Receive(Flight(hello));
    if (c.error) {
      EXPECT_TRUE(server.Failed());
      EXPECT_NE(server.Error().find(c.error), std::string::npos) << server.Error();
    } else {
      EXPECT_FALSE(server.Failed()) << server.Error();
      EXPECT_EQ(Messages(TakeOutput(server)).size(), 4u);
    }
  }
}

TEST(EngineTest, ServerChecksTheClientFlight) {
  const struct {
    const char* name;
    ClientCerts certs;
    bool serverVerifies;
    std::function<void(std::vector<Message>&)> rewrite;
    const char* error;
  } cases[] = {
      {"signing and encryption certificates", ClientCerts::Both, true, [](auto&) {}, nullptr},
      {"signing certificate only", ClientCerts::SignOnly, true, [](auto&) {}, nullptr},
      {"no certificate asked for", ClientCerts::Both, false, [](auto&) {}, nullptr},
      {"no certificate", ClientCerts::None, true, [](auto&) {}, "client sent no certificate"},
      {"certificates of another CA", ClientCerts::OtherCa, true, [](auto&) {}, "does not verify"},
      {"CertificateVerify altered", ClientCerts::Both, true,
       [](auto& m) { Find(m, kCertificateVerify)->body.back() ^= 1; }, "CertificateVerify does not verify"},
      {"pre-master cipher text altered", ClientCerts::Both, true,
       [](auto& m) { Find(m, kClientKeyExchange)->body[40] ^= 1; }, "CertificateVerify does not verify"},
      // Without a client signature the server finds out only when the
      // Finished record, sealed with other keys, does not open.
      {"pre-master cipher text altered, no client certificate", ClientCerts::None, false,
       [](auto& m) { Find(m, kClientKeyExchange)->body[40] ^= 1; }, "bad record MAC"},
      {"pre-master not 48 bytes", ClientCerts::None, false,
       [](auto& m) {
         // A valid SM2 cipher text of 47 bytes under the server's key.
         FILE* f = std::fopen(Pki("sm2-server-enc.pem").c_str(), "r");
         X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
         std::fclose(f);
         Bytes encrypted;
         ASSERT_TRUE(Sm2Encrypt(X509_get0_pubkey(cert.get()), Bytes("\x01\x01", 2) + Bytes(45, 'k'), encrypted));
         Find(m, kClientKeyExchange)->body = EncodeOpaque16(encrypted);
       },
       "bad record MAC"},
      {"key exchange cut short", ClientCerts::Both, true, [](auto& m) { Find(m, kClientKeyExchange)->body.pop_back(); },
       "malformed ClientKeyExchange"},
      {"CertificateVerify left out", ClientCerts::Both, true, [](auto& m) { m.erase(m.begin() + 2); },
       "unexpected ChangeCipherSpec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine client(ClientContext(c.certs));
    Engine server(c.serverVerifies ? ServerContext("sm2-server-sign", "sm2-server-enc", "sm2-ca.pem")
                                   : ServerContext());
    server.Start();
    client.Start();
    server.Receive(TakeOutput(client));
    client.Receive(TakeOutput(server));
    ASSERT_FALSE(client.Failed()) << client.Error();
    Bytes tail;  // ChangeCipherSpec and the encrypted Finished
    std::vector<Message> messages = Messages(TakeOutput(client), &tail);
    c.rewrite(messages);
    server.Receive(Flight(messages) + tail);
    if (c.error) {
      EXPECT_TRUE(server.Failed());
      EXPECT_NE(server.Error().find(c.error), std::string::npos) << server.Error();
    } else {
      Pump(client, server);
      EXPECT_TRUE(server.Established()) << server.Error();
    }
  }
}

TEST(EngineTest, RecordsOutOfTurn) {
  const struct {
    const char* name;
    Bytes record;
    const char* error;
  } cases[] = {
      {"application data during the handshake", Bytes("\x17\x01\x01\x00\x02hi", 7), "application data before"},
      {"ChangeCipherSpec before the key exchange", Bytes("\x14\x01\x01\x00\x01\x01", 6), "unexpected ChangeCipherSpec"},
      {"empty handshake record", Bytes("\x16\x01\x01\x00\x00", 5), "empty record"},
      {"alert of three bytes", Bytes("\x15\x01\x01\x00\x03\x02\x28\x00", 8), "malformed alert"},
      {"fatal alert", Bytes("\x15\x01\x01\x00\x02\x02\x28", 7), "peer sent alert 40"},
      {"close_notify", Bytes("\x15\x01\x01\x00\x02\x01\x00", 7), "peer closed during the handshake"},
      {"handshake message over 64 KiB", Bytes("\x16\x01\x01\x00\x04\x02\x01\x00\x01", 9), "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine client(ClientContext());
    client.Start();
    TakeOutput(client);
    client.Receive(c.record);
    EXPECT_TRUE(client.Failed());
    EXPECT_NE(client.Error().find(c.error), std::string::npos) << client.Error();
  }
}

TEST(EngineTest, NoRenegotiation) {
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "ClientHello to the server" : "HelloRequest to the client");
    Engine client(ClientContext());
    Engine server(ServerContext());
    server.Start();
    client.Start();
    Pump(client, server);
    ASSERT_TRUE(client.Established() && server.Established());
    Engine& peer = fromClient ? client : server;
    Engine& victim = fromClient ? server : client;
    const Bytes message =
        fromClient ? HandshakeMessage(kClientHello, Bytes(40, 'x')) : HandshakeMessage(kHelloRequest, "");
    ASSERT_TRUE(peer.SendRecord(kHandshake, message));
    victim.Receive(TakeOutput(peer));
    EXPECT_TRUE(victim.Failed());
    EXPECT_EQ(victim.Error(), "renegotiation refused");
  }
}

}  // namespace
}  // namespace Quor::Tlcp::Test
