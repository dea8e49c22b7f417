// Key and signature encodings that openssl reads and writes: public keys as
// PEM SubjectPublicKeyInfo, SM2 signatures as DER. Encoding only; every
// cryptographic operation of the tool is done by the device.
#pragma once

#include <string>

namespace QuorTool {

// A public key; numbers are big-endian without leading zero bytes.
struct PublicKey {
  enum class Kind { Rsa, Sm2 } kind = Kind::Rsa;
  std::string n, e;  // RSA
  std::string x, y;  // SM2, 32 bytes each
  size_t Bits() const;
};

std::string PublicKeyPem(const PublicKey& key);
// The DER SubjectPublicKeyInfo, as `openssl pkey -pubin -outform DER` writes it.
std::string PublicKeyDer(const PublicKey& key);
// An RSA key or an SM2 key (an EC key on the SM2 curve) from PEM text; a
// failure naming what is wrong otherwise.
PublicKey ReadPublicKeyPem(const std::string& pem, const std::string& what);

// The first 8 bytes of the SHA-256 of the key's DER SubjectPublicKeyInfo, in hexadecimal.
std::string KeyFingerprint(const PublicKey& key);

// SM2 signature r || s (32 bytes each) as DER SEQUENCE { r INTEGER, s INTEGER },
// and back; ParseSm2SignatureDer refuses anything but exact DER.
std::string Sm2SignatureDer(const std::string& r, const std::string& s);
bool ParseSm2SignatureDer(const std::string& der, std::string* r, std::string* s);

}  // namespace QuorTool
