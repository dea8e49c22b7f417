#include "tls/tlcp/Engine.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "tls/tlcp/Messages.h"
#include "tls/tlcp/X509Util.h"

namespace Quor::Tlcp {

namespace {

// More empty or ignored records than this in a row end the link: a peer could
// otherwise keep a reader busy without ever sending data.
constexpr int kMaxIdleRecords = 32;
constexpr size_t kPreMasterSize = 48;

Bytes MakeRandom() {
  Bytes r(kRandomSize, '\0');
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  r[0] = static_cast<char>(now >> 24);
  r[1] = static_cast<char>(now >> 16);
  r[2] = static_cast<char>(now >> 8);
  r[3] = static_cast<char>(now);
  if (!RandomBytes(r.data() + 4, kRandomSize - 4)) return {};
  return r;
}

}  // namespace

Engine::Engine(std::shared_ptr<const Context> context)
    : ctx_(std::move(context)), client_(ctx_->GetRole() == Role::Client) {}

Engine::~Engine() {
  Wipe(master_);
  Wipe(keys_.clientMac);
  Wipe(keys_.serverMac);
  Wipe(keys_.clientKey);
  Wipe(keys_.serverKey);
}

void Engine::Fail(uint8_t alert, std::string why) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(why);
  app_.clear();
  appPos_ = 0;
  hs_.clear();
  if (alert != kCloseNotify) SendAlert(kFatal, alert);
}

void Engine::SendAlert(uint8_t level, uint8_t description) {
  const char alert[2] = {static_cast<char>(level), static_cast<char>(description)};
  SendRecord(kAlert, std::string_view(alert, 2));
}

bool Engine::SendRecord(uint8_t type, std::string_view data) {
  do {
    const std::string_view chunk = data.substr(0, kMaxPlaintext);
    data.remove_prefix(chunk.size());
    if (writeProtected_) {
      if (!writer_.Seal(type, chunk, out_)) return false;
    } else {
      AppendHeader(out_, type, chunk.size());
      out_.append(chunk);
    }
  } while (!data.empty());
  return true;
}

void Engine::SendHandshake(uint8_t type, std::string_view body) {
  if (failed_) return;  // nothing may follow the alert
  const Bytes message = HandshakeMessage(type, body);
  transcript_ += message;
  if (!SendRecord(kHandshake, message)) Fail(kInternalError, "cannot seal a handshake record");
}

void Engine::Sent(size_t n) {
  outPos_ += std::min(n, out_.size() - outPos_);
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
}

void Engine::Start() {
  if (state_ != State::Start) return;
  if (!client_) {
    state_ = State::ClientHello;
    return;
  }
  if (!AlgorithmsAvailable()) return Fail(kInternalError, "SM2, SM3 or SM4 is not available");
  clientRandom_ = MakeRandom();
  if (clientRandom_.empty()) return Fail(kInternalError, "no random bytes");
  ClientHello hello;
  hello.version = kVersion;
  hello.random = clientRandom_;
  hello.suites = ctx_->Suites();
  hello.compressions = Bytes(1, '\0');
  SendHandshake(kClientHello, EncodeClientHello(hello));
  state_ = State::ServerHello;
}

void Engine::Receive(std::string_view bytes) {
  if (failed_ || peerClosed_) return;
  in_.append(bytes);
  while (!failed_ && !peerClosed_ && in_.size() - inPos_ >= kHeaderSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);
    RecordHeader header;
    switch (ParseHeader(p, readProtected_, header)) {
      case HeaderCheck::Ok:
        break;
      case HeaderCheck::BadType:
        return Fail(kUnexpectedMessage, "unknown record type " + std::to_string(header.type));
      case HeaderCheck::BadVersion:
        return Fail(kProtocolVersion, "record version " + std::to_string(header.version) + " is not 0x0101");
      case HeaderCheck::TooLong:
        return Fail(kRecordOverflow, "record of " + std::to_string(header.length) + " bytes is too long");
    }
    if (in_.size() - inPos_ < kHeaderSize + header.length) break;
    const std::string_view fragment(in_.data() + inPos_ + kHeaderSize, header.length);
    inPos_ += kHeaderSize + header.length;
    if (readProtected_) {
      if (!reader_.Open(header.type, fragment, plain_)) return Fail(kBadRecordMac, "bad record MAC or padding");
      if (plain_.size() > kMaxPlaintext) return Fail(kRecordOverflow, "decrypted record is too long");
      if (!ProcessRecord(header.type, plain_)) return;
    } else if (!ProcessRecord(header.type, fragment)) {
      return;
    }
  }
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  } else if (inPos_ > kMaxCiphertext) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
}

bool Engine::ProcessRecord(uint8_t type, std::string_view content) {
  if (content.empty() && type != kApplicationData) {
    Fail(kUnexpectedMessage, "empty record of type " + std::to_string(type));
    return false;
  }
  switch (type) {
    case kHandshake:
      ProcessHandshakeBytes(content);
      break;
    case kChangeCipherSpec:
      ProcessChangeCipherSpec(content);
      break;
    case kAlert:
      ProcessAlert(content);
      break;
    case kApplicationData:
      if (state_ != State::Established) {
        Fail(kUnexpectedMessage, "application data before the handshake ended");
      } else if (content.empty()) {
        if (++idleRecords_ > kMaxIdleRecords) Fail(kUnexpectedMessage, "too many empty records");
      } else {
        idleRecords_ = 0;
        if (appPos_ == app_.size()) {
          app_.clear();
          appPos_ = 0;
        }
        app_.append(content);
      }
      break;
  }
  return !failed_ && !peerClosed_;
}

void Engine::ProcessAlert(std::string_view content) {
  if (content.size() != 2) return Fail(kDecodeError, "malformed alert");
  const auto level = static_cast<uint8_t>(content[0]);
  const auto description = static_cast<uint8_t>(content[1]);
  if (description == kCloseNotify) {
    peerClosed_ = true;
    if (state_ != State::Established) Fail(kCloseNotify, "peer closed during the handshake");
    return;
  }
  if (level == kWarning && state_ == State::Established && ++idleRecords_ <= kMaxIdleRecords) return;
  // A fatal alert is not answered with another.
  Fail(kCloseNotify, "peer sent alert " + std::to_string(description));
}

void Engine::ProcessChangeCipherSpec(std::string_view content) {
  const State expected = client_ ? State::ServerChangeCipherSpec : State::ClientChangeCipherSpec;
  if (state_ != expected || !hs_.empty()) return Fail(kUnexpectedMessage, "unexpected ChangeCipherSpec");
  if (content != std::string_view("\x01", 1)) return Fail(kDecodeError, "malformed ChangeCipherSpec");
  if (!StartReadProtection()) return Fail(kInternalError, "cannot set up record decryption");
  state_ = client_ ? State::ServerFinished : State::ClientFinished;
}

void Engine::ProcessHandshakeBytes(std::string_view content) {
  if (state_ == State::Established) {
    // Renegotiation is not offered, and a HelloRequest or ClientHello now
    // would only be an attempt at it.
    return Fail(kUnexpectedMessage, "renegotiation refused");
  }
  hs_.append(content);
  size_t at = 0;
  while (!failed_ && hs_.size() - at >= kHandshakeHeaderSize) {
    Reader r(std::string_view(hs_).substr(at));
    uint8_t type = 0;
    uint32_t length = 0;
    r.U8(type);
    r.U24(length);
    if (length > kMaxHandshakeMessage) return Fail(kDecodeError, "handshake message too long");
    if (hs_.size() - at - kHandshakeHeaderSize < length) break;
    const std::string_view raw = std::string_view(hs_).substr(at, kHandshakeHeaderSize + length);
    at += raw.size();
    HandleMessage(type, raw.substr(kHandshakeHeaderSize), raw);
  }
  if (!failed_) hs_.erase(0, at);
}

void Engine::HandleMessage(uint8_t type, std::string_view body, std::string_view raw) {
  // Every message joins the transcript as it is handled, except that
  // CertificateVerify and Finished are first checked against the messages
  // before them.
  if (type != kCertificateVerify && type != kFinished) transcript_ += raw;
  auto expect = [&](uint8_t wanted) {
    if (type == wanted) return true;
    Fail(kUnexpectedMessage,
         "unexpected handshake message " + std::to_string(type) + " (wanted " + std::to_string(wanted) + ")");
    return false;
  };
  switch (state_) {
    case State::ServerHello:
      if (expect(kServerHello)) OnServerHello(body);
      break;
    case State::ServerCertificate:
      if (expect(kCertificate)) OnServerCertificate(body);
      break;
    case State::ServerKeyExchange:
      if (expect(kServerKeyExchange)) OnServerKeyExchange(body);
      break;
    case State::CertificateRequestOrDone:
      if (type == kCertificateRequest) {
        OnCertificateRequest(body);
      } else if (expect(kServerHelloDone)) {
        OnServerHelloDone(body);
      }
      break;
    case State::ServerHelloDone:
      if (expect(kServerHelloDone)) OnServerHelloDone(body);
      break;
    case State::ServerFinished:
      if (expect(kFinished)) OnServerFinished(body);
      break;
    case State::ClientHello:
      if (expect(kClientHello)) OnClientHello(body);
      break;
    case State::ClientCertificate:
      if (expect(kCertificate)) OnClientCertificate(body);
      break;
    case State::ClientKeyExchange:
      if (expect(kClientKeyExchange)) OnClientKeyExchange(body);
      break;
    case State::CertificateVerify:
      if (expect(kCertificateVerify)) OnCertificateVerify(body, raw);
      break;
    case State::ClientFinished:
      if (expect(kFinished)) OnClientFinished(body, raw);
      break;
    default:
      Fail(kUnexpectedMessage, "handshake message " + std::to_string(type) + " out of turn");
      break;
  }
}

// ---- Client side ----

void Engine::OnServerHello(std::string_view body) {
  ServerHello hello;
  if (!ParseServerHello(body, hello)) return Fail(kDecodeError, "malformed ServerHello");
  if (hello.version != kVersion) return Fail(kProtocolVersion, "server chose version " + std::to_string(hello.version));
  const auto& offered = ctx_->Suites();
  if (std::find(offered.begin(), offered.end(), hello.suite) == offered.end())
    return Fail(kIllegalParameter, "server chose a cipher suite not offered");
  if (hello.compression != 0) return Fail(kIllegalParameter, "server chose compression");
  suite_ = hello.suite;
  serverRandom_ = hello.random;
  state_ = State::ServerCertificate;
}

void Engine::OnServerCertificate(std::string_view body) {
  std::vector<Bytes> ders;
  if (!ParseCertificates(body, ders)) return Fail(kDecodeError, "malformed Certificate");
  if (ders.size() < 2) return Fail(kBadCertificate, "server sent fewer than two certificates");
  std::vector<X509Ptr> certs;
  if (!TakeCertificates(ders, certs, true)) return;
  peerSign_ = std::move(certs[0]);
  peerEnc_ = std::move(certs[1]);
  peerEncDer_ = ders[1];
  state_ = State::ServerKeyExchange;
}

void Engine::OnServerKeyExchange(std::string_view body) {
  Bytes signature;
  if (!ParseOpaque16(body, signature)) return Fail(kDecodeError, "malformed ServerKeyExchange");
  if (!Sm2Verify(X509_get0_pubkey(peerSign_.get()), ServerKeyExchangeInput(clientRandom_, serverRandom_, peerEncDer_),
                 signature))
    return Fail(kDecryptError, "server key exchange signature does not verify");
  state_ = State::CertificateRequestOrDone;
}

void Engine::OnCertificateRequest(std::string_view body) {
  CertificateRequest request;
  if (!ParseCertificateRequest(body, request)) return Fail(kDecodeError, "malformed CertificateRequest");
  certRequested_ = true;
  state_ = State::ServerHelloDone;
}

void Engine::OnServerHelloDone(std::string_view body) {
  if (!body.empty()) return Fail(kDecodeError, "malformed ServerHelloDone");
  X509* ownSign = ctx_->Certificate(KeyUsage::Signing);
  EVP_PKEY* ownSignKey = ctx_->PrivateKey(KeyUsage::Signing);
  const bool sendCerts = certRequested_ && ownSign && ownSignKey;
  if (certRequested_) {
    std::vector<Bytes> ders;
    if (sendCerts) {
      ders.push_back(ctx_->CertificateDer(KeyUsage::Signing));
      if (ctx_->Certificate(KeyUsage::Encryption)) ders.push_back(ctx_->CertificateDer(KeyUsage::Encryption));
    }
    SendHandshake(kCertificate, EncodeCertificates(ders));
  }

  Bytes preMaster(kPreMasterSize, '\0');
  preMaster[0] = static_cast<char>(kVersion >> 8);
  preMaster[1] = static_cast<char>(kVersion & 0xFF);
  Bytes encrypted;
  if (!RandomBytes(preMaster.data() + 2, kPreMasterSize - 2) ||
      !Sm2Encrypt(X509_get0_pubkey(peerEnc_.get()), preMaster, encrypted))
    return Fail(kInternalError, "cannot encrypt the pre-master secret to the server's encryption certificate");
  SendHandshake(kClientKeyExchange, EncodeOpaque16(encrypted));

  if (sendCerts) {
    Bytes signature;
    if (!Sm2Sign(ownSignKey, Sm3(transcript_), signature)) return Fail(kInternalError, "cannot sign CertificateVerify");
    SendHandshake(kCertificateVerify, EncodeOpaque16(signature));
  }
  if (failed_) return;
  if (!DeriveKeys(std::move(preMaster))) return Fail(kInternalError, "key derivation failed");
  if (!SendRecord(kChangeCipherSpec, "\x01") || !StartWriteProtection())
    return Fail(kInternalError, "cannot set up record encryption");
  SendHandshake(kFinished, FinishedData(master_, true, Sm3(transcript_)));
  state_ = State::ServerChangeCipherSpec;
}

void Engine::OnServerFinished(std::string_view body) {
  const Bytes expected = FinishedData(master_, false, Sm3(transcript_));
  if (body.size() != kVerifyDataSize || expected.size() != kVerifyDataSize ||
      CRYPTO_memcmp(body.data(), expected.data(), kVerifyDataSize) != 0)
    return Fail(kDecryptError, "server Finished does not verify");
  state_ = State::Established;
}

// ---- Server side ----

void Engine::OnClientHello(std::string_view body) {
  ClientHello hello;
  if (!ParseClientHello(body, hello)) return Fail(kDecodeError, "malformed ClientHello");
  if (hello.version != kVersion)
    return Fail(kProtocolVersion, "client offers version " + std::to_string(hello.version));
  if (hello.compressions.find('\0') == Bytes::npos) return Fail(kIllegalParameter, "client lacks null compression");
  suite_ = 0;
  for (uint16_t ours : ctx_->Suites()) {
    if (std::find(hello.suites.begin(), hello.suites.end(), ours) != hello.suites.end()) {
      suite_ = ours;
      break;
    }
  }
  if (!suite_) return Fail(kHandshakeFailure, "no cipher suite in common");
  X509* sign = ctx_->Certificate(KeyUsage::Signing);
  X509* enc = ctx_->Certificate(KeyUsage::Encryption);
  EVP_PKEY* signKey = ctx_->PrivateKey(KeyUsage::Signing);
  if (!sign || !enc || !signKey || !ctx_->PrivateKey(KeyUsage::Encryption))
    return Fail(kInternalError, "server lacks its signing or encryption pair");
  clientRandom_ = hello.random;
  serverRandom_ = MakeRandom();
  if (serverRandom_.empty()) return Fail(kInternalError, "no random bytes");

  ServerHello reply;
  reply.version = kVersion;
  reply.random = serverRandom_;
  reply.suite = suite_;
  SendHandshake(kServerHello, EncodeServerHello(reply));
  const Bytes& encDer = ctx_->CertificateDer(KeyUsage::Encryption);
  SendHandshake(kCertificate, EncodeCertificates({ctx_->CertificateDer(KeyUsage::Signing), encDer}));
  Bytes signature;
  if (!Sm2Sign(signKey, ServerKeyExchangeInput(clientRandom_, serverRandom_, encDer), signature))
    return Fail(kInternalError, "cannot sign ServerKeyExchange");
  SendHandshake(kServerKeyExchange, EncodeOpaque16(signature));
  if (ctx_->VerifyPeer()) {
    CertificateRequest request;
    request.types = Bytes(1, static_cast<char>(kCertTypeEcdsaSign));
    request.authorities = ctx_->CaNames();
    SendHandshake(kCertificateRequest, EncodeCertificateRequest(request));
  }
  SendHandshake(kServerHelloDone, {});
  state_ = ctx_->VerifyPeer() ? State::ClientCertificate : State::ClientKeyExchange;
}

void Engine::OnClientCertificate(std::string_view body) {
  std::vector<Bytes> ders;
  if (!ParseCertificates(body, ders)) return Fail(kDecodeError, "malformed Certificate");
  if (ders.empty()) return Fail(kHandshakeFailure, "client sent no certificate");
  std::vector<X509Ptr> certs;
  if (!TakeCertificates(ders, certs, false)) return;
  peerSign_ = std::move(certs[0]);
  if (certs.size() > 1) peerEnc_ = std::move(certs[1]);
  state_ = State::ClientKeyExchange;
}

void Engine::OnClientKeyExchange(std::string_view body) {
  Bytes encrypted;
  if (!ParseOpaque16(body, encrypted)) return Fail(kDecodeError, "malformed ClientKeyExchange");
  Bytes preMaster;
  const bool good = Sm2Decrypt(ctx_->PrivateKey(KeyUsage::Encryption), encrypted, preMaster) &&
                    preMaster.size() == kPreMasterSize && static_cast<uint8_t>(preMaster[0]) == (kVersion >> 8) &&
                    static_cast<uint8_t>(preMaster[1]) == (kVersion & 0xFF);
  if (!good) {
    // Go on with a random secret: the Finished check fails later, and the
    // peer learns nothing about why.
    Wipe(preMaster);
    preMaster.assign(kPreMasterSize, '\0');
    if (!RandomBytes(preMaster.data(), preMaster.size())) return Fail(kInternalError, "no random bytes");
  }
  if (!DeriveKeys(std::move(preMaster))) return Fail(kInternalError, "key derivation failed");
  state_ = peerSign_ ? State::CertificateVerify : State::ClientChangeCipherSpec;
}

void Engine::OnCertificateVerify(std::string_view body, std::string_view raw) {
  Bytes signature;
  if (!ParseCertificateVerify(body, signature)) return Fail(kDecodeError, "malformed CertificateVerify");
  if (!Sm2Verify(X509_get0_pubkey(peerSign_.get()), Sm3(transcript_), signature))
    return Fail(kDecryptError, "client CertificateVerify does not verify");
  transcript_ += raw;
  state_ = State::ClientChangeCipherSpec;
}

void Engine::OnClientFinished(std::string_view body, std::string_view raw) {
  const Bytes expected = FinishedData(master_, true, Sm3(transcript_));
  if (body.size() != kVerifyDataSize || expected.size() != kVerifyDataSize ||
      CRYPTO_memcmp(body.data(), expected.data(), kVerifyDataSize) != 0)
    return Fail(kDecryptError, "client Finished does not verify");
  // The server's Finished covers the client's.
  transcript_ += raw;
  if (!SendRecord(kChangeCipherSpec, "\x01") || !StartWriteProtection())
    return Fail(kInternalError, "cannot set up record encryption");
  SendHandshake(kFinished, FinishedData(master_, false, Sm3(transcript_)));
  state_ = State::Established;
}

// ---- Keys and certificates ----

bool Engine::DeriveKeys(Bytes preMaster) {
  master_ = MasterSecret(preMaster, clientRandom_, serverRandom_);
  Wipe(preMaster);
  if (master_.size() != kMasterSecretSize) return false;
  keys_ = DeriveKeyBlock(master_, clientRandom_, serverRandom_);
  return keys_.clientKey.size() == kSm4KeySize;
}

bool Engine::StartWriteProtection() {
  const bool ok = client_ ? writer_.Init(keys_.clientMac, keys_.clientKey, true)
                          : writer_.Init(keys_.serverMac, keys_.serverKey, true);
  writeProtected_ = ok;
  return ok;
}

bool Engine::StartReadProtection() {
  const bool ok = client_ ? reader_.Init(keys_.serverMac, keys_.serverKey, false)
                          : reader_.Init(keys_.clientMac, keys_.clientKey, false);
  readProtected_ = ok;
  return ok;
}

bool Engine::TakeCertificates(const std::vector<Bytes>& ders, std::vector<X509Ptr>& certs, bool server) {
  const char* whose = server ? "server" : "client";
  for (const Bytes& der : ders) {
    X509Ptr cert = FromDer(der);
    if (!cert) {
      Fail(kBadCertificate, std::string(whose) + " certificate cannot be parsed");
      return false;
    }
    certs.push_back(std::move(cert));
  }
  for (size_t i = 0; i < std::min<size_t>(2, certs.size()); ++i) {
    EVP_PKEY* key = X509_get0_pubkey(certs[i].get());
    if (!key || !EVP_PKEY_is_a(key, "SM2")) {
      Fail(kUnsupportedCertificate,
           std::string(whose) + (i == 0 ? " signing" : " encryption") + " certificate does not hold an SM2 key");
      return false;
    }
  }
  if (!ctx_->VerifyPeer()) return true;
  std::vector<X509*> chain;
  for (size_t i = 2; i < certs.size(); ++i) chain.push_back(certs[i].get());
  for (size_t i = 0; i < std::min<size_t>(2, certs.size()); ++i) {
    const KeyUsage usage = i == 0 ? KeyUsage::Signing : KeyUsage::Encryption;
    std::string why;
    if (!VerifyCertificate(ctx_->TrustedStore(), certs[i].get(), chain, usage, why)) {
      Fail(why.rfind("unable to get", 0) == 0 ? kUnknownCa : kBadCertificate,
           std::string(whose) + (i == 0 ? " signing" : " encryption") + " certificate does not verify: " + why);
      return false;
    }
  }
  return true;
}

// ---- Application data ----

bool Engine::Write(std::string_view data) {
  if (!Established() || closeSent_) return false;
  if (!SendRecord(kApplicationData, data)) {
    Fail(kInternalError, "cannot seal a record");
    return false;
  }
  return true;
}

size_t Engine::Take(void* dst, size_t n) {
  n = std::min(n, Readable());
  if (n) std::memcpy(dst, app_.data() + appPos_, n);
  appPos_ += n;
  if (appPos_ == app_.size()) {
    app_.clear();
    appPos_ = 0;
  }
  return n;
}

void Engine::Close() {
  if (!Established() || closeSent_) return;
  closeSent_ = true;
  SendAlert(kWarning, kCloseNotify);
}

}  // namespace Quor::Tlcp
