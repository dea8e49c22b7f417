// The TLCP state machine of one connection, without any I/O: bytes from the
// peer go in through Receive, bytes for the peer come out of Output. Link
// drives it on a socket; tests and fuzz targets drive it directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/tlcp/Crypto.h"
#include "tls/tlcp/Record.h"
#include "tls/tlcp/Tlcp.h"

namespace Quor::Tlcp {

enum AlertLevel : uint8_t { kWarning = 1, kFatal = 2 };

enum AlertDescription : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kNoRenegotiation = 100,
};

class Engine {
 public:
  explicit Engine(std::shared_ptr<const Context> context);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A client queues its ClientHello; a server waits for one.
  void Start();
  // Handles every whole record in the bytes received so far; a partial one
  // waits for the rest.
  void Receive(std::string_view bytes);

  // Bytes to send; Sent(n) drops the first n of them.
  std::string_view Output() const { return std::string_view(out_).substr(outPos_); }
  void Sent(size_t n);

  // Seals application data into Output; false unless established and healthy.
  bool Write(std::string_view data);
  size_t Readable() const { return app_.size() - appPos_; }
  // Moves up to n received application bytes to dst.
  size_t Take(void* dst, size_t n);

  // Queues close_notify on an established, healthy link (once).
  void Close();

  bool Established() const { return state_ == State::Established && !failed_; }
  bool Failed() const { return failed_; }
  bool PeerClosed() const { return peerClosed_; }
  const std::string& Error() const { return error_; }
  X509* PeerCertificate() const { return peerSign_.get(); }

  // Seals a record of any type and content with the current write state.
  // Tests and fuzz targets use it to play a misbehaving peer.
  bool SendRecord(uint8_t type, std::string_view data);

 private:
  enum class State {
    Start,
    // Client.
    ServerHello,
    ServerCertificate,
    ServerKeyExchange,
    CertificateRequestOrDone,
    ServerHelloDone,
    ServerChangeCipherSpec,
    ServerFinished,
    // Server.
    ClientHello,
    ClientCertificate,
    ClientKeyExchange,
    CertificateVerify,
    ClientChangeCipherSpec,
    ClientFinished,
    Established,
  };

  void Fail(uint8_t alert, std::string why);
  void SendAlert(uint8_t level, uint8_t description);
  void SendHandshake(uint8_t type, std::string_view body);
  bool ProcessRecord(uint8_t type, std::string_view content);
  void ProcessHandshakeBytes(std::string_view content);
  void ProcessAlert(std::string_view content);
  void ProcessChangeCipherSpec(std::string_view content);
  void HandleMessage(uint8_t type, std::string_view body, std::string_view raw);

  void OnServerHello(std::string_view body);
  void OnServerCertificate(std::string_view body);
  void OnServerKeyExchange(std::string_view body);
  void OnCertificateRequest(std::string_view body);
  void OnServerHelloDone(std::string_view body);
  void OnServerFinished(std::string_view body);
  void OnClientHello(std::string_view body);
  void OnClientCertificate(std::string_view body);
  void OnClientKeyExchange(std::string_view body);
  void OnCertificateVerify(std::string_view body, std::string_view raw);
  void OnClientFinished(std::string_view body, std::string_view raw);

  bool DeriveKeys(Bytes preMaster);
  bool StartWriteProtection();
  bool StartReadProtection();
  // Parses DER certificates into X509 objects and, when the context verifies
  // peers, checks them; sends the alert and returns false on failure.
  bool TakeCertificates(const std::vector<Bytes>& ders, std::vector<X509Ptr>& certs, bool server);

  std::shared_ptr<const Context> ctx_;
  bool client_;
  State state_ = State::Start;
  bool failed_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  std::string error_;

  Bytes in_;
  size_t inPos_ = 0;
  Bytes out_;
  size_t outPos_ = 0;
  Bytes hs_;  // handshake bytes not yet forming a whole message
  Bytes app_;
  size_t appPos_ = 0;
  Bytes plain_;
  int idleRecords_ = 0;  // empty or ignored records in a row

  bool readProtected_ = false;
  bool writeProtected_ = false;
  RecordCipher reader_;
  RecordCipher writer_;

  Bytes transcript_;
  Bytes clientRandom_;
  Bytes serverRandom_;
  uint16_t suite_ = 0;
  Bytes master_;
  KeyBlock keys_;
  bool certRequested_ = false;
  X509Ptr peerSign_;
  X509Ptr peerEnc_;
  Bytes peerEncDer_;
};

}  // namespace Quor::Tlcp
