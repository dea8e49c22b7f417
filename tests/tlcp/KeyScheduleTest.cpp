// Known answers for the key schedule and the record protection, computed here
// a second time straight from OpenSSL's HMAC, SM3 and SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "tls/tlcp/Crypto.h"
#include "tls/tlcp/Record.h"

namespace Quor::Tlcp {
namespace {

Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(start + i * 7);
  return b;
}

Bytes Hmac(const Bytes& key, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sm3(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return Bytes(reinterpret_cast<char*>(out), len);
}

// P_SM3 written out from its definition.
Bytes PHash(const Bytes& secret, const Bytes& seed, size_t n) {
  Bytes out;
  Bytes a = Hmac(secret, seed);
  while (out.size() < n) {
    out += Hmac(secret, a + seed);
    a = Hmac(secret, a);
  }
  return out.substr(0, n);
}

Bytes Sm4CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size(), '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(len);
  return out;
}

Bytes Be(uint64_t v, int bytes) {
  Bytes b;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
  return b;
}

TEST(KeyScheduleTest, PrfIsPSm3OfLabelAndSeed) {
  const Bytes secret = Pattern(48, 1);
  const Bytes seed = Pattern(64, 9);
  for (size_t n : {12u, 32u, 48u, 100u, 128u}) {
    EXPECT_EQ(Prf(secret, "key expansion", seed, n), PHash(secret, "key expansion" + seed, n)) << n;
  }
}

TEST(KeyScheduleTest, MasterSecretKeyBlockAndFinished) {
  Bytes preMaster = "\x01\x01" + Pattern(46, 3);
  const Bytes clientRandom = Pattern(32, 0x10);
  const Bytes serverRandom = Pattern(32, 0x80);

  const Bytes master = PHash(preMaster, "master secret" + clientRandom + serverRandom, 48);
  EXPECT_EQ(MasterSecret(preMaster, clientRandom, serverRandom), master);

  // The key block's seed has the server's random first; it is cut into MAC
  // keys, then encryption keys, then IVs, client before server.
  const Bytes block = PHash(master, "key expansion" + serverRandom + clientRandom, 128);
  const KeyBlock keys = DeriveKeyBlock(master, clientRandom, serverRandom);
  EXPECT_EQ(keys.clientMac, block.substr(0, 32));
  EXPECT_EQ(keys.serverMac, block.substr(32, 32));
  EXPECT_EQ(keys.clientKey, block.substr(64, 16));
  EXPECT_EQ(keys.serverKey, block.substr(80, 16));
  EXPECT_EQ(keys.clientIv, block.substr(96, 16));
  EXPECT_EQ(keys.serverIv, block.substr(112, 16));

  const Bytes hash = Sm3("handshake messages");
  EXPECT_EQ(FinishedData(master, true, hash), PHash(master, "client finished" + hash, 12));
  EXPECT_EQ(FinishedData(master, false, hash), PHash(master, "server finished" + hash, 12));
}

// The record the protocol defines: header, explicit IV, then SM4-CBC of
// content, HMAC-SM3(seq, type, version, length, content) and padding.
Bytes ExpectedRecord(const Bytes& macKey, const Bytes& encKey, uint64_t seq, uint8_t type, const Bytes& iv,
                     const Bytes& content) {
  const Bytes mac =
      Hmac(macKey, Be(seq, 8) + Bytes(1, static_cast<char>(type)) + "\x01\x01" + Be(content.size(), 2) + content);
  const size_t pad = 16 - (content.size() + 32) % 16;
  const Bytes body = Sm4CbcEncrypt(encKey, iv, content + mac + Bytes(pad, static_cast<char>(pad - 1)));
  return Bytes(1, static_cast<char>(type)) + "\x01\x01" + Be(16 + body.size(), 2) + iv + body;
}

TEST(RecordTest, SealMatchesTheDefinitionAndOpens) {
  const Bytes macKey = Pattern(32, 0x21);
  const Bytes encKey = Pattern(16, 0x42);
  RecordCipher writer, reader;
  ASSERT_TRUE(writer.Init(macKey, encKey, true));
  ASSERT_TRUE(reader.Init(macKey, encKey, false));
  uint64_t seq = 0;
  // Lengths around the block and MAC sizes: padding of 16, 1 and 15 bytes.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u, 16384u}) {
    const Bytes iv = Pattern(16, static_cast<uint8_t>(len));
    const Bytes content = Pattern(len, 0x33);
    Bytes record;
    ASSERT_TRUE(writer.Seal(kApplicationData, content, record, reinterpret_cast<const uint8_t*>(iv.data())));
    EXPECT_EQ(record, ExpectedRecord(macKey, encKey, seq, kApplicationData, iv, content)) << len;
    Bytes plain;
    ASSERT_TRUE(reader.Open(kApplicationData, std::string_view(record).substr(kHeaderSize), plain)) << len;
    EXPECT_EQ(plain, content);
    ++seq;
  }
  EXPECT_EQ(writer.Sequence(), seq);
  EXPECT_EQ(reader.Sequence(), seq);
}

// Records made here by hand, with correct MACs, to show what the reader
// accepts and refuses beyond its own writer's output.
Bytes HandMade(const Bytes& macKey, const Bytes& encKey, const Bytes& content, const Bytes& padding) {
  const Bytes iv = Pattern(16, 5);
  const Bytes mac = Hmac(macKey, Be(0, 8) + "\x17\x01\x01" + Be(content.size(), 2) + content);
  return iv + Sm4CbcEncrypt(encKey, iv, content + mac + padding);
}

TEST(RecordTest, OpenChecksPaddingAndMacTogether) {
  const Bytes macKey = Pattern(32, 0x21);
  const Bytes encKey = Pattern(16, 0x42);
  const Bytes content = Pattern(20, 1);  // 20 + 32 = 52: 12 bytes of padding make whole blocks
  struct Case {
    const char* name;
    Bytes fragment;
    bool opens;
  } cases[] = {
      {"shortest padding", HandMade(macKey, encKey, content, Bytes(12, 11)), true},
      {"longer padding is allowed", HandMade(macKey, encKey, content, Bytes(28, 27)), true},
      {"padding byte differs", HandMade(macKey, encKey, content, Bytes(11, 11) + "\x0a"), false},
      {"padding bytes not all equal", HandMade(macKey, encKey, content, "\x0b\x0b\x0c" + Bytes(9, 11)), false},
      {"padding longer than the record", HandMade(macKey, encKey, content, Bytes(11, 11) + "\xff"), false},
      {"padding eats into the MAC", HandMade(macKey, encKey, content, Bytes(12, 30)), false},
  };
  for (const Case& c : cases) {
    RecordCipher reader;
    ASSERT_TRUE(reader.Init(macKey, encKey, false));
    Bytes plain = "stale";
    EXPECT_EQ(reader.Open(kApplicationData, c.fragment, plain), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(plain, content) << c.name;
    } else {
      EXPECT_TRUE(plain.empty()) << c.name;
    }
  }
}

TEST(RecordTest, AnyFlippedBitOrWrongSequenceFails) {
  const Bytes macKey = Pattern(32, 0x21);
  const Bytes encKey = Pattern(16, 0x42);
  RecordCipher writer;
  ASSERT_TRUE(writer.Init(macKey, encKey, true));
  Bytes record;
  ASSERT_TRUE(writer.Seal(kApplicationData, Pattern(40, 9), record));
  const Bytes fragment = record.substr(kHeaderSize);
  // IV, content blocks, MAC blocks, padding block: every byte matters.
  for (size_t i = 0; i < fragment.size(); ++i) {
    Bytes bad = fragment;
    bad[i] ^= 0x01;
    RecordCipher reader;
    ASSERT_TRUE(reader.Init(macKey, encKey, false));
    Bytes plain;
    EXPECT_FALSE(reader.Open(kApplicationData, bad, plain)) << "byte " << i;
  }
  struct Case {
    const char* name;
    Bytes fragment;
    uint8_t type;
  } cases[] = {
      {"another content type", fragment, kHandshake},
      {"one block short", fragment.substr(0, fragment.size() - 16), kApplicationData},
      {"not whole blocks", fragment.substr(0, fragment.size() - 1), kApplicationData},
      {"only an IV and a block", fragment.substr(0, 32), kApplicationData},
      {"empty", Bytes(), kApplicationData},
  };
  for (const Case& c : cases) {
    RecordCipher reader;
    ASSERT_TRUE(reader.Init(macKey, encKey, false));
    Bytes plain;
    EXPECT_FALSE(reader.Open(c.type, c.fragment, plain)) << c.name;
  }
  // A replayed record: the reader's sequence number has moved on.
  RecordCipher reader;
  ASSERT_TRUE(reader.Init(macKey, encKey, false));
  Bytes plain;
  ASSERT_TRUE(reader.Open(kApplicationData, fragment, plain));
  EXPECT_FALSE(reader.Open(kApplicationData, fragment, plain));
}

TEST(RecordTest, HeaderChecks) {
  struct Case {
    const char* name;
    Bytes header;
    bool protectedRecord;
    HeaderCheck result;
  } cases[] = {
      {"application data", Bytes("\x17\x01\x01\x40\x00", 5), false, HeaderCheck::Ok},
      {"handshake", Bytes("\x16\x01\x01\x00\x10", 5), false, HeaderCheck::Ok},
      {"unknown type", Bytes("\x18\x01\x01\x00\x10", 5), false, HeaderCheck::BadType},
      {"TLS 1.2 version", Bytes("\x16\x03\x03\x00\x10", 5), false, HeaderCheck::BadVersion},
      {"plain record over 2^14", Bytes("\x17\x01\x01\x40\x01", 5), false, HeaderCheck::TooLong},
      {"protected record up to 2^14 + 2048", Bytes("\x17\x01\x01\x48\x00", 5), true, HeaderCheck::Ok},
      {"protected record over 2^14 + 2048", Bytes("\x17\x01\x01\x48\x01", 5), true, HeaderCheck::TooLong},
  };
  for (const Case& c : cases) {
    RecordHeader h;
    EXPECT_EQ(ParseHeader(reinterpret_cast<const uint8_t*>(c.header.data()), c.protectedRecord, h), c.result) << c.name;
  }
}

}  // namespace
}  // namespace Quor::Tlcp
