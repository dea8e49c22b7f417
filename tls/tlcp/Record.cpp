#include "tls/tlcp/Record.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace Quor::Tlcp {

namespace {

// Constant-time masks: all ones when true, zero when false.
inline uint32_t MsbMask(uint32_t a) { return 0u - (a >> 31); }
inline uint32_t LessMask(uint32_t a, uint32_t b) { return MsbMask(a ^ ((a ^ b) | ((a - b) ^ b))); }
inline uint32_t ZeroMask(uint32_t a) { return MsbMask(~a & (a - 1)); }
inline uint32_t EqualMask(uint32_t a, uint32_t b) { return ZeroMask(a ^ b); }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

HeaderCheck ParseHeader(const uint8_t* p, bool protectedRecord, RecordHeader& header) {
  header.type = p[0];
  header.version = static_cast<uint16_t>(p[1] << 8 | p[2]);
  header.length = static_cast<uint16_t>(p[3] << 8 | p[4]);
  if (header.type < kChangeCipherSpec || header.type > kApplicationData) return HeaderCheck::BadType;
  if (header.version != kVersion) return HeaderCheck::BadVersion;
  if (header.length > (protectedRecord ? kMaxCiphertext : kMaxPlaintext)) return HeaderCheck::TooLong;
  return HeaderCheck::Ok;
}

void AppendHeader(Bytes& out, uint8_t type, size_t length) {
  const char h[kHeaderSize] = {static_cast<char>(type), static_cast<char>(kVersion >> 8),
                               static_cast<char>(kVersion & 0xFF), static_cast<char>(length >> 8),
                               static_cast<char>(length & 0xFF)};
  out.append(h, sizeof h);
}

bool RecordCipher::Init(std::string_view macKey, std::string_view encKey, bool encrypt) {
  if (macKey.size() != kSm3Size || encKey.size() != kSm4KeySize || !AlgorithmsAvailable()) return false;
  encrypt_ = encrypt;
  seq_ = 0;
  cipher_.reset(EVP_CIPHER_CTX_new());
  mac_.reset(EVP_MAC_CTX_new(HmacMac()));
  filler_.reset(EVP_MD_CTX_new());
  char digest[] = "SM3";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  const unsigned char zeroIv[kSm4BlockSize] = {};
  // Padding is ours: set once, it holds through the per-record IV changes.
  if (!cipher_ || !mac_ || !filler_ ||
      EVP_CipherInit_ex2(cipher_.get(), Sm4Cbc(), U(encKey), zeroIv, encrypt, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1 ||
      EVP_MAC_init(mac_.get(), U(macKey), macKey.size(), params) != 1) {
    ERR_clear_error();
    cipher_.reset();
    mac_.reset();
    return false;
  }
  return true;
}

bool RecordCipher::Mac(uint8_t type, std::string_view content, uint8_t out[kSm3Size]) {
  unsigned char pseudo[13];
  for (int i = 0; i < 8; ++i) pseudo[i] = static_cast<unsigned char>(seq_ >> (56 - 8 * i));
  pseudo[8] = type;
  pseudo[9] = kVersion >> 8;
  pseudo[10] = kVersion & 0xFF;
  pseudo[11] = static_cast<unsigned char>(content.size() >> 8);
  pseudo[12] = static_cast<unsigned char>(content.size());
  size_t len = 0;
  // A null key restarts HMAC with the key given to Init.
  return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_.get(), pseudo, sizeof pseudo) == 1 &&
         EVP_MAC_update(mac_.get(), U(content), content.size()) == 1 &&
         EVP_MAC_final(mac_.get(), out, &len, kSm3Size) == 1 && len == kSm3Size;
}

bool RecordCipher::NextIv(uint8_t* iv) {
  if (ivsUsed_ == sizeof ivs_) {
    if (!RandomBytes(ivs_, sizeof ivs_)) return false;
    ivsUsed_ = 0;
  }
  std::memcpy(iv, ivs_ + ivsUsed_, kSm4BlockSize);
  ivsUsed_ += kSm4BlockSize;
  return true;
}

bool RecordCipher::Seal(uint8_t type, std::string_view plain, Bytes& out, const uint8_t* iv) {
  if (!cipher_ || !encrypt_ || plain.size() > kMaxPlaintext || seq_ == UINT64_MAX) return false;
  const size_t padTotal = kSm4BlockSize - (plain.size() + kSm3Size) % kSm4BlockSize;  // 1..16
  const size_t bodySize = plain.size() + kSm3Size + padTotal;
  const size_t start = out.size();
  AppendHeader(out, type, kSm4BlockSize + bodySize);
  const size_t ivAt = out.size();
  out.resize(ivAt + kSm4BlockSize + bodySize);
  auto* ivp = reinterpret_cast<unsigned char*>(out.data() + ivAt);
  if (iv) {
    std::memcpy(ivp, iv, kSm4BlockSize);
  } else if (!NextIv(ivp)) {
    out.resize(start);
    return false;
  }
  auto* body = ivp + kSm4BlockSize;
  if (!plain.empty()) std::memcpy(body, plain.data(), plain.size());
  uint8_t mac[kSm3Size];
  if (!Mac(type, plain, mac)) {
    out.resize(start);
    return false;
  }
  std::memcpy(body + plain.size(), mac, kSm3Size);
  std::memset(body + plain.size() + kSm3Size, static_cast<int>(padTotal - 1), padTotal);
  int len = 0;
  if (EVP_EncryptInit_ex2(cipher_.get(), nullptr, nullptr, ivp, nullptr) != 1 ||
      EVP_EncryptUpdate(cipher_.get(), body, &len, body, static_cast<int>(bodySize)) != 1 ||
      static_cast<size_t>(len) != bodySize) {
    ERR_clear_error();
    out.resize(start);
    return false;
  }
  ++seq_;
  return true;
}

bool RecordCipher::Open(uint8_t type, std::string_view fragment, Bytes& plain) {
  plain.clear();
  const size_t n = fragment.size();
  if (!cipher_ || encrypt_ || n < kMinCiphertext || n > kMaxCiphertext || (n - kSm4BlockSize) % kSm4BlockSize != 0 ||
      seq_ == UINT64_MAX)
    return false;
  const size_t m = n - kSm4BlockSize;
  work_.resize(m);
  auto* buf = reinterpret_cast<unsigned char*>(work_.data());
  int len = 0;
  if (EVP_DecryptInit_ex2(cipher_.get(), nullptr, nullptr, U(fragment), nullptr) != 1 ||
      EVP_DecryptUpdate(cipher_.get(), buf, &len, U(fragment) + kSm4BlockSize, static_cast<int>(m)) != 1 ||
      static_cast<size_t>(len) != m) {
    ERR_clear_error();
    return false;
  }

  // Padding: the last byte p and the p bytes before it must all equal p, and
  // leave room for the MAC. Every one of the last 256 bytes is looked at.
  const uint32_t pad = buf[m - 1];
  uint32_t good = ~LessMask(static_cast<uint32_t>(m), pad + 1 + kSm3Size);
  const size_t scan = std::min<size_t>(256, m);
  for (size_t i = 0; i < scan; ++i) {
    const uint32_t inPad = ~LessMask(pad, static_cast<uint32_t>(i));  // i <= pad
    good &= ~(inPad & ~ZeroMask(buf[m - 1 - i] ^ pad));
  }
  // With bad padding the MAC is still computed, over the longest content, so
  // both failures take the same path.
  const uint32_t padTotal = (pad + 1) & good;
  const size_t contentLen = m - kSm3Size - padTotal;

  uint8_t expected[kSm3Size];
  if (!Mac(type, std::string_view(reinterpret_cast<char*>(buf), contentLen), expected)) return false;
  // Hash as many bytes again as the padding took from the content, so the
  // MAC work does not show the padding length.
  {
    uint8_t sink[EVP_MAX_MD_SIZE];
    unsigned int sinkLen = 0;
    if (EVP_DigestInit_ex2(filler_.get(), Sm3Md(), nullptr) == 1 && EVP_DigestUpdate(filler_.get(), buf, padTotal) == 1)
      EVP_DigestFinal_ex(filler_.get(), sink, &sinkLen);
  }
  // Copy the received MAC out of its secret position without branching on it.
  uint8_t received[kSm3Size] = {};
  const size_t lastStart = m - kSm3Size;
  const size_t firstStart = lastStart > 256 ? lastStart - 256 : 0;
  for (size_t j = firstStart; j <= lastStart; ++j) {
    const uint32_t here = EqualMask(static_cast<uint32_t>(j), static_cast<uint32_t>(contentLen));
    for (size_t k = 0; k < kSm3Size; ++k) received[k] |= static_cast<uint8_t>(buf[j + k] & here);
  }
  good &= ZeroMask(static_cast<uint32_t>(CRYPTO_memcmp(received, expected, kSm3Size)));
  if (!good) return false;
  plain.assign(reinterpret_cast<char*>(buf), contentLen);
  ++seq_;
  return true;
}

}  // namespace Quor::Tlcp
