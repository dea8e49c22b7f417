#include "tls/tlcp/Messages.h"

namespace Quor::Tlcp {

bool Reader::U8(uint8_t& v) {
  if (data_.empty()) return false;
  v = static_cast<uint8_t>(data_[0]);
  data_.remove_prefix(1);
  return true;
}

bool Reader::U16(uint16_t& v) {
  if (data_.size() < 2) return false;
  v = static_cast<uint16_t>(static_cast<uint8_t>(data_[0]) << 8 | static_cast<uint8_t>(data_[1]));
  data_.remove_prefix(2);
  return true;
}

bool Reader::U24(uint32_t& v) {
  if (data_.size() < 3) return false;
  v = uint32_t{static_cast<uint8_t>(data_[0])} << 16 | uint32_t{static_cast<uint8_t>(data_[1])} << 8 |
      uint32_t{static_cast<uint8_t>(data_[2])};
  data_.remove_prefix(3);
  return true;
}

bool Reader::Fixed(size_t n, std::string_view& v) {
  if (data_.size() < n) return false;
  v = data_.substr(0, n);
  data_.remove_prefix(n);
  return true;
}

bool Reader::Vector8(std::string_view& v) {
  uint8_t n = 0;
  return U8(n) && Fixed(n, v);
}

bool Reader::Vector16(std::string_view& v) {
  uint16_t n = 0;
  return U16(n) && Fixed(n, v);
}

bool Reader::Vector24(std::string_view& v) {
  uint32_t n = 0;
  return U24(n) && Fixed(n, v);
}

void PutU8(Bytes& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutU24(Bytes& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

Bytes HandshakeMessage(uint8_t type, std::string_view body) {
  Bytes out;
  out.reserve(kHandshakeHeaderSize + body.size());
  PutU8(out, type);
  PutU24(out, static_cast<uint32_t>(body.size()));
  out.append(body);
  return out;
}

Bytes EncodeClientHello(const ClientHello& m) {
  Bytes out;
  PutU16(out, m.version);
  out.append(m.random);
  PutU8(out, static_cast<uint8_t>(m.sessionId.size()));
  out.append(m.sessionId);
  PutU16(out, static_cast<uint16_t>(2 * m.suites.size()));
  for (uint16_t s : m.suites) PutU16(out, s);
  PutU8(out, static_cast<uint8_t>(m.compressions.size()));
  out.append(m.compressions);
  return out;
}

namespace {

// An extensions block: a 2-byte total, then type, 2-byte length, data.
bool SkipExtensions(Reader& r) {
  if (r.Done()) return true;
  std::string_view block;
  if (!r.Vector16(block) || !r.Done()) return false;
  Reader e(block);
  while (!e.Done()) {
    uint16_t type = 0;
    std::string_view data;
    if (!e.U16(type) || !e.Vector16(data)) return false;
  }
  return true;
}

}  // namespace

bool ParseClientHello(std::string_view body, ClientHello& m) {
  Reader r(body);
  std::string_view random, session, suites, compressions;
  if (!r.U16(m.version) || !r.Fixed(kRandomSize, random) || !r.Vector8(session) || session.size() > 32 ||
      !r.Vector16(suites) || suites.empty() || suites.size() % 2 != 0 || !r.Vector8(compressions) ||
      compressions.empty() || !SkipExtensions(r))
    return false;
  m.random = Bytes(random);
  m.sessionId = Bytes(session);
  m.suites.clear();
  Reader s(suites);
  uint16_t suite = 0;
  while (s.U16(suite)) m.suites.push_back(suite);
  m.compressions = Bytes(compressions);
  return true;
}

Bytes EncodeServerHello(const ServerHello& m) {
  Bytes out;
  PutU16(out, m.version);
  out.append(m.random);
  PutU8(out, static_cast<uint8_t>(m.sessionId.size()));
  out.append(m.sessionId);
  PutU16(out, m.suite);
  PutU8(out, m.compression);
  return out;
}

bool ParseServerHello(std::string_view body, ServerHello& m) {
  Reader r(body);
  std::string_view random, session;
  if (!r.U16(m.version) || !r.Fixed(kRandomSize, random) || !r.Vector8(session) || session.size() > 32 ||
      !r.U16(m.suite) || !r.U8(m.compression) || !SkipExtensions(r))
    return false;
  m.random = Bytes(random);
  m.sessionId = Bytes(session);
  return true;
}

Bytes EncodeCertificates(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const Bytes& c : certs) {
    PutU24(list, static_cast<uint32_t>(c.size()));
    list.append(c);
  }
  Bytes out;
  PutU24(out, static_cast<uint32_t>(list.size()));
  out.append(list);
  return out;
}

bool ParseCertificates(std::string_view body, std::vector<Bytes>& certs) {
  Reader r(body);
  std::string_view list;
  if (!r.Vector24(list) || !r.Done()) return false;
  certs.clear();
  Reader l(list);
  while (!l.Done()) {
    std::string_view cert;
    if (!l.Vector24(cert) || cert.empty() || certs.size() == kMaxCertificates) return false;
    certs.emplace_back(cert);
  }
  return true;
}

Bytes EncodeCertificateRequest(const CertificateRequest& m) {
  Bytes out;
  PutU8(out, static_cast<uint8_t>(m.types.size()));
  out.append(m.types);
  Bytes names;
  for (const Bytes& n : m.authorities) {
    // Names that would overflow the 2-byte list length are left out.
    if (n.empty() || names.size() + 2 + n.size() > 0xFFFF) continue;
    PutU16(names, static_cast<uint16_t>(n.size()));
    names.append(n);
  }
  PutU16(out, static_cast<uint16_t>(names.size()));
  out.append(names);
  return out;
}

bool ParseCertificateRequest(std::string_view body, CertificateRequest& m) {
  Reader r(body);
  std::string_view types, names;
  if (!r.Vector8(types) || types.empty() || !r.Vector16(names) || !r.Done()) return false;
  m.types = Bytes(types);
  m.authorities.clear();
  Reader n(names);
  while (!n.Done()) {
    std::string_view name;
    if (!n.Vector16(name) || name.empty()) return false;
    m.authorities.emplace_back(name);
  }
  return true;
}

Bytes EncodeOpaque16(std::string_view value) {
  Bytes out;
  PutU16(out, static_cast<uint16_t>(value.size()));
  out.append(value);
  return out;
}

bool ParseOpaque16(std::string_view body, Bytes& value) {
  Reader r(body);
  std::string_view v;
  if (!r.Vector16(v) || v.empty() || !r.Done()) return false;
  value = Bytes(v);
  return true;
}

bool ParseCertificateVerify(std::string_view body, Bytes& signature) {
  if (ParseOpaque16(body, signature)) return true;
  // A DER SEQUENCE whose length covers exactly the rest.
  Reader r(body);
  uint8_t tag = 0, len = 0;
  if (!r.U8(tag) || tag != 0x30 || !r.U8(len)) return false;
  size_t contentLen = len;
  if (len == 0x81) {
    uint8_t l = 0;
    if (!r.U8(l)) return false;
    contentLen = l;
  } else if (len > 0x80) {
    return false;
  }
  if (contentLen == 0 || r.Left() != contentLen) return false;
  signature = Bytes(body);
  return true;
}

Bytes ServerKeyExchangeInput(std::string_view clientRandom, std::string_view serverRandom,
                             std::string_view encryptionCertificate) {
  Bytes out(clientRandom);
  out.append(serverRandom);
  PutU24(out, static_cast<uint32_t>(encryptionCertificate.size()));
  out.append(encryptionCertificate);
  return out;
}

}  // namespace Quor::Tlcp
