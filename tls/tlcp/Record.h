// The TLCP record layer: record headers and the ECC-SM4-SM3 record protection
// (HMAC-SM3 over sequence number, header and content, then SM4-CBC with an
// explicit IV per record, MAC-then-encrypt as in TLS 1.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tls/tlcp/Crypto.h"

namespace Quor::Tlcp {

inline constexpr uint16_t kVersion = 0x0101;

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;
// Explicit IV, 32-byte MAC, at least one padding byte, whole blocks.
inline constexpr size_t kMinCiphertext = kSm4BlockSize + 3 * kSm4BlockSize;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
};

enum class HeaderCheck { Ok, BadType, BadVersion, TooLong };

// Reads the 5 header bytes at p and checks type, version and the length that
// a plain (protectedRecord false) or protected record may have.
HeaderCheck ParseHeader(const uint8_t* p, bool protectedRecord, RecordHeader& header);

void AppendHeader(Bytes& out, uint8_t type, size_t length);

// One direction of record protection.
class RecordCipher {
 public:
  // False when the keys have the wrong size or the library refuses them.
  bool Init(std::string_view macKey, std::string_view encKey, bool encrypt);

  // Appends one whole record (header, explicit IV, cipher text) carrying
  // plain (at most kMaxPlaintext bytes). The IV is random unless given.
  bool Seal(uint8_t type, std::string_view plain, Bytes& out, const uint8_t* iv = nullptr);

  // Opens a record's fragment into plain. MAC and padding are checked
  // together, in time that does not depend on where the padding fails, and
  // either failure gives the same false with plain left empty.
  bool Open(uint8_t type, std::string_view fragment, Bytes& plain);

  uint64_t Sequence() const { return seq_; }

 private:
  bool Mac(uint8_t type, std::string_view content, uint8_t out[kSm3Size]);
  bool NextIv(uint8_t* iv);

  CipherCtxPtr cipher_;
  MacCtxPtr mac_;
  MdCtxPtr filler_;  // the digest that evens out the MAC work in Open
  // Explicit IVs are drawn from the random generator a batch at a time: one
  // call costs about as much as sealing a small record.
  uint8_t ivs_[32 * kSm4BlockSize] = {};
  size_t ivsUsed_ = sizeof ivs_;
  uint64_t seq_ = 0;
  bool encrypt_ = false;
  Bytes work_;
};

}  // namespace Quor::Tlcp
