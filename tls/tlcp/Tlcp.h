// GM/T 0024 (TLCP 1.1, protocol version 0x0101) client and server on OpenSSL
// 3.0's SM2, SM3 and SM4: the dual-certificate TLS variant that device hosts
// of protocol 4 speak. Only libcrypto is used; no cryptographic primitive is
// implemented here.
//
// What is spoken: the full handshake with the cipher suite ECC-SM4-SM3 (0xE013:
// the pre-master secret SM2-encrypted to the server's encryption certificate,
// SM4-CBC records with explicit IVs and HMAC-SM3, the PRF on HMAC-SM3), the
// server's signing and encryption certificates, optional client certificates
// (signing, and encryption when loaded). No session resumption, no
// renegotiation (a HelloRequest or a second ClientHello ends the link), no
// compression, no extensions sent.
//
// Use, as with a TLS library:
//   1. Make a Context for a role and configure it (certificates, CA file, peer
//      verification, cipher list). Configuration is not thread-safe.
//   2. Share it read-only (shared_ptr<const Context>) between any number of
//      threads and links.
//   3. Per connected socket make one Link; call Handshake, then Write/Read/
//      ReadSome, then Close. A link is used by one thread at a time. It never
//      closes or changes the socket, which may be blocking or not: every wait
//      is a poll() bounded by the operation's deadline, and every send uses
//      MSG_NOSIGNAL, so a closed peer never raises SIGPIPE.
//
// Every operation returns a Status whose value is the channel's error code.
// After any failure other than a read deadline the link is finished: later
// writes give Write (408), later reads Read (409).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quor::Tlcp {

enum class Status : int {
  Ok = 0,
  Context = 403,    // the context cannot be made, or no known cipher suite was named
  Pkcs12 = 405,     // a PKCS#12 or PEM file cannot be read or unlocked, a key is not SM2, or key and certificate differ
  CaFile = 406,     // the CA file cannot be loaded or holds no certificate
  Handshake = 407,  // the handshake failed, a peer certificate did not verify, or the peer closed during it
  Write = 408,      // sending failed (peer gone, socket error) or the link is finished
  Read = 409,       // receiving failed: bad record, alert, the peer closed, or the link is finished
  Timeout = 410,    // the deadline passed before the handshake, write or read was done
};

inline int Code(Status s) { return static_cast<int>(s); }

enum class Role { Client, Server };
// The two key pairs of a TLCP party.
enum class KeyUsage { Signing, Encryption };

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// No deadline: wait as long as it takes.
inline constexpr Deadline kNoDeadline = Deadline::max();
inline Deadline DeadlineAfter(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// The SM2 user identifier every SM2 signature here is made and checked with
// (the GM/T 0009 default; OpenSSL 3.0 would otherwise use none).
inline constexpr char kSm2Id[] = "1234567812345678";

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// Cipher suite numbers.
inline constexpr uint16_t kEccSm4Sm3 = 0xE013;
inline constexpr uint16_t kEcdheSm4Sm3 = 0xE011;  // named only; not offered (see docs/tls.md)

// One party's configuration. Configure it from one thread, then share it
// read-only: links only read it.
class Context {
 public:
  // Makes a context, or 403 when SM2, SM3, SM4-CBC or HMAC cannot be had from
  // the library (e.g. a restricted provider configuration).
  static Status Create(Role role, std::shared_ptr<Context>& out);

  Role GetRole() const { return role_; }

  // Reads a PKCS#12 file, unlocks it with password and installs its key and
  // certificate (further certificates in it are ignored) for usage, then
  // checks that they match. 405 when the file is missing or not PKCS#12, the
  // password is wrong, the key or certificate is missing or not SM2, or they
  // do not match; the pair is then not installed. The caller owns and clears
  // the password.
  Status LoadPkcs12(KeyUsage usage, const std::string& path, const std::string& password);
  // The same from a PEM certificate file and an unencrypted PEM key file.
  Status LoadPem(KeyUsage usage, const std::string& certPath, const std::string& keyPath);

  // The steps of the above one by one, shaped like the TLS library's calls:
  // install a certificate, install a private key (each up-referenced, the
  // caller keeps its own reference), check that they match. 405 on a null or
  // non-SM2 argument or a mismatch; CheckPrivateKey also fails when either is
  // missing. "UseEncryption..." and "CheckEncryptionPrivateKey" are
  // UseCertificate(KeyUsage::Encryption, ...) and so on.
  Status UseCertificate(KeyUsage usage, X509* cert);
  Status UsePrivateKey(KeyUsage usage, EVP_PKEY* key);
  Status CheckPrivateKey(KeyUsage usage) const;

  // Adds the certificates of a PEM file to the trusted set. 406 when it cannot
  // be read or holds no certificate. Does not by itself turn verification on.
  Status LoadVerifyFile(const std::string& path);
  // Adds one certificate (up-referenced) to the trusted set; 406 on failure.
  // An SM2-signed certificate is given the SM2 identifier it is checked with.
  Status AddTrustedCertificate(X509* cert);
  // Client: verify both server certificates (signing and encryption) against
  // the trusted set; a failure ends the handshake with 407. Server: request a
  // client certificate, require one, and verify it (and the client's
  // encryption certificate if sent). Off by default: then nothing is checked
  // but the signatures of the handshake itself.
  void SetVerifyPeer(bool verify) { verifyPeer_ = verify; }
  bool VerifyPeer() const { return verifyPeer_; }

  // Colon-separated suite names; only "ECC-SM4-SM3" is known. Unknown names are
  // skipped; 403 when none is left (the list is then unchanged). The default
  // list is "ECC-SM4-SM3".
  Status SetCipherList(const std::string& list);
  const std::vector<uint16_t>& Suites() const { return suites_; }

  // Installed pairs (null when not installed).
  X509* Certificate(KeyUsage usage) const { return pair(usage).cert.get(); }
  EVP_PKEY* PrivateKey(KeyUsage usage) const { return pair(usage).key.get(); }
  const std::string& CertificateDer(KeyUsage usage) const { return pair(usage).der; }
  X509_STORE* TrustedStore() const { return store_.get(); }
  // Subject names (DER) of the trusted certificates, for CertificateRequest.
  const std::vector<std::string>& CaNames() const { return caNames_; }

 private:
  struct Pair {
    X509Ptr cert;
    PkeyPtr key;
    std::string der;  // the certificate's encoding, made once
  };
  explicit Context(Role role);
  Pair& pair(KeyUsage u) { return u == KeyUsage::Signing ? sign_ : enc_; }
  const Pair& pair(KeyUsage u) const { return u == KeyUsage::Signing ? sign_ : enc_; }
  Status Install(KeyUsage usage, X509Ptr cert, PkeyPtr key);

  Role role_;
  Pair sign_;
  Pair enc_;
  X509StorePtr store_;
  std::vector<std::string> caNames_;
  bool verifyPeer_ = false;
  std::vector<uint16_t> suites_{kEccSm4Sm3};
};

class Engine;

// One TLCP connection on one connected socket. The socket stays the caller's.
class Link {
 public:
  Link(std::shared_ptr<const Context> context, int fd);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs the whole handshake in the context's role. 407 on any failure (an
  // alert is sent first where possible), 410 when the deadline passes first.
  Status Handshake(Deadline deadline);
  // Sends all len bytes (any length, split into records). 408 on failure, 410
  // when the deadline passes first; either finishes the link.
  Status Write(const void* data, size_t len, Deadline deadline);
  // Fills dst with exactly n bytes. 409 on any failure (bad record, alert,
  // renegotiation attempt, peer closed); nothing is copied then. 410 when the
  // deadline passes first; bytes already received stay buffered for the next
  // read and the link stays usable.
  Status Read(void* dst, size_t n, Deadline deadline);
  // Waits for at least one byte and copies up to cap bytes; *got is the count.
  Status ReadSome(void* dst, size_t cap, size_t* got, Deadline deadline);
  // Sends close_notify if the link is established and healthy, without waiting
  // for the socket. Idempotent; the socket is not closed.
  void Close();

  bool Established() const;
  // Decrypted bytes ready to read without touching the socket: poll() on the
  // socket does not see them.
  size_t Buffered() const;
  // The peer's signing certificate once the handshake has seen it (null
  // before, and on a server that did not ask for client certificates).
  X509* PeerCertificate() const;
  // Why the link failed, for logs ("" while healthy).
  const std::string& LastError() const;

 private:
  enum class Io { Done, Timeout, Failed };
  Io Flush(Deadline deadline);
  Io Fill(Deadline deadline);
  void FlushAlert();
  Status Await(size_t want, Deadline deadline);

  std::unique_ptr<Engine> engine_;
  int fd_;
  bool broken_ = false;  // finished by a failure
  std::string ioError_;
};

}  // namespace Quor::Tlcp
