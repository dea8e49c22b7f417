// TLCP handshake messages: their layouts, a bounds-checked reader, and the
// encoders and parsers of every message this implementation sends or reads.
// Parsers take a message body (after the 4-byte handshake header) and accept
// it only if every length fits and no byte is left over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tls/tlcp/Crypto.h"

namespace Quor::Tlcp {

enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
};

inline constexpr size_t kHandshakeHeaderSize = 4;
// Larger messages are refused before they are collected; a certificate
// message with a short chain is a few kilobytes.
inline constexpr size_t kMaxHandshakeMessage = 64 * 1024;
inline constexpr size_t kMaxCertificates = 8;
inline constexpr uint8_t kCertTypeEcdsaSign = 64;  // the SM2 certificate type of a CertificateRequest

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(uint8_t& v);
  bool U16(uint16_t& v);
  bool U24(uint32_t& v);
  bool Fixed(size_t n, std::string_view& v);
  // Length-prefixed vectors with a 1-, 2- or 3-byte length.
  bool Vector8(std::string_view& v);
  bool Vector16(std::string_view& v);
  bool Vector24(std::string_view& v);
  bool Done() const { return data_.empty(); }
  size_t Left() const { return data_.size(); }

 private:
  std::string_view data_;
};

void PutU8(Bytes& out, uint8_t v);
void PutU16(Bytes& out, uint16_t v);
void PutU24(Bytes& out, uint32_t v);

// Type, 3-byte length, body.
Bytes HandshakeMessage(uint8_t type, std::string_view body);

struct ClientHello {
  uint16_t version = 0;
  Bytes random;  // 32 bytes
  Bytes sessionId;
  std::vector<uint16_t> suites;
  Bytes compressions;
};
Bytes EncodeClientHello(const ClientHello& m);
// Extensions, if present, must be well formed and are ignored.
bool ParseClientHello(std::string_view body, ClientHello& m);

struct ServerHello {
  uint16_t version = 0;
  Bytes random;
  Bytes sessionId;
  uint16_t suite = 0;
  uint8_t compression = 0;
};
Bytes EncodeServerHello(const ServerHello& m);
bool ParseServerHello(std::string_view body, ServerHello& m);

// DER certificates, sender's signing certificate first.
Bytes EncodeCertificates(const std::vector<Bytes>& certs);
bool ParseCertificates(std::string_view body, std::vector<Bytes>& certs);

struct CertificateRequest {
  Bytes types;
  std::vector<Bytes> authorities;  // DER distinguished names
};
Bytes EncodeCertificateRequest(const CertificateRequest& m);
bool ParseCertificateRequest(std::string_view body, CertificateRequest& m);

// ServerKeyExchange (ECC), CertificateVerify and ClientKeyExchange (ECC) all
// carry one opaque<1..2^16-1>: a DER SM2 signature or SM2 cipher text.
Bytes EncodeOpaque16(std::string_view value);
bool ParseOpaque16(std::string_view body, Bytes& value);

// A CertificateVerify body: the signature as an opaque<2^16-1>, or the bare
// DER signature that some peers send.
bool ParseCertificateVerify(std::string_view body, Bytes& signature);

// The bytes the server signs in its ECC ServerKeyExchange.
Bytes ServerKeyExchangeInput(std::string_view clientRandom, std::string_view serverRandom,
                             std::string_view encryptionCertificate);

}  // namespace Quor::Tlcp
