// The SDF RSA, ECC and key-agreement functions against a scripted device:
// structure conversions, the requests they lead to, and the bounds that keep
// device answers inside the caller's structures.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/FakeDevice.h"

namespace {

using namespace QuorTest;

// Gives the SDF calls a writable unsigned-char view of the string's own buffer, so test inputs
// need no copy; the pointer stays valid only while the string is unchanged.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
// Copies exactly n bytes, embedded zeros included, so a whole fixed-size field can be compared
// with an Aligned result.
std::string S(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// Adds the access right straight on the session object behind the handle. No device request is
// made, so tests that need a right consume no scripted answer.
void Grant(const FakeSession& s, int32_t index) {
  static_cast<Quor::Sdf::SdfSession*>(s.handle())->AddRight(index, "pw");
}
// A value right-aligned in a zeroed array of the given size.
std::string Aligned(const std::string& v, size_t size) { return std::string(size - v.size(), '\0') + v; }

// An ECCCipher with room for n bytes of C.
struct CipherBuf {
  // The extra byte after n bytes of C, and the 0xEE fill, let a test see any write past the room
  // given: in CipherBuf(16), C[16] keeps 0xEE only if at most 16 bytes of C were written.
  explicit CipherBuf(size_t n) : bytes(offsetof(ECCCipher, C) + n + 1, '\xEE') {}
  // The ECCCipher view shares the string's storage, so comparing bytes afterwards compares the
  // whole structure.
  ECCCipher* get() { return reinterpret_cast<ECCCipher*>(bytes.data()); }
  std::string bytes;
};

// x || y || M || C as the device sends it.
std::string DeviceCipher(const std::string& c, size_t coord = 32) {
  // Coordinates default to 32 bytes and M is always 32, so DeviceCipher("CCCC") is 32 + 32 + 32 +
  // 4 = 100 bytes.
  return std::string(coord, 'X') + std::string(coord, 'Y') + std::string(32, 'M') + c;
}

RSArefPublicKey RsaKey(uint32_t bits) {
  RSArefPublicKey k{};
  k.bits = bits;
  // Only the last bits/8 bytes of m are set, right-aligned; for 1024 bits that is 128 bytes, with
  // 384 zeros before them.
  std::memset(k.m + sizeof k.m - bits / 8, 'm', bits / 8);
  // Together with the next line, e ends in the bytes 1, 0, 1, the same value the requests expect
  // as Bin({1, 0, 1}).
  k.e[sizeof k.e - 3] = 1;
  k.e[sizeof k.e - 1] = 1;
  return k;
}

// x and y sit in the low 32 bytes of their 64-byte fields, and y gets fill + 1, so the default
// gives x all 'p' and y all 'q', as the expected requests show.
ECCrefPublicKey EccKey(char fill = 'p') {
  ECCrefPublicKey k{};
  k.bits = 256;
  std::memset(k.x + 32, fill, 32);
  std::memset(k.y + 32, fill + 1, 32);
  return k;
}

// ---- RSA ----

TEST(SdfRsaExport, FillsStructureAndRefusesOversizedModulus) {
  FakeSession s;
  const std::string m(256, '\xC1'), e = Bin({1, 0, 1});
  s.Reply(Answer(0, Lp(m) + Lp(e) + Lp("")));
  RSArefPublicKey k;
  // The 0xAA fill makes any byte the call leaves unwritten show up; the Aligned comparisons below
  // prove the leading padding is zeroed.
  std::memset(&k, 0xAA, sizeof k);
  ASSERT_EQ(SDF_ExportEncPublicKey_RSA(s.handle(), 4, &k), SDR_OK);
  // Index 4 is followed by U32(1) for the encryption key; the sign export below sends U32(0) in
  // that place.
  EXPECT_EQ(s.fake().requests.at(0), Bin({2, 1}) + U32(4) + U32(1));
  // 256 bytes of modulus give 256 * 8 = 2048 bits.
  EXPECT_EQ(k.bits, 2048u);
  // 256 bytes right-aligned in 512 give 256 zero bytes, then m.
  EXPECT_EQ(S(k.m, sizeof k.m), Aligned(m, 512));
  EXPECT_EQ(S(k.e, sizeof k.e), Aligned(e, 512));

  // 513 bytes is one more than the 512-byte m field holds.
  s.Reply(Answer(0, Lp(std::string(513, 'm')) + Lp(e) + Lp("")));
  // The snapshot proves the refused answer leaves every byte of k as it was.
  const RSArefPublicKey before = k;
  EXPECT_EQ(SDF_ExportSignPublicKey_RSA(s.handle(), 4, &k), SDR_COMMFAIL);
  EXPECT_EQ(s.fake().requests.at(1), Bin({2, 1}) + U32(4) + U32(0));
  EXPECT_EQ(std::memcmp(&k, &before, sizeof k), 0);
  // Index 0 and a null key are refused before any request, which is why the request count stays at
  // two.
  EXPECT_EQ(SDF_ExportSignPublicKey_RSA(s.handle(), 0, &k), SDR_INARGERR);
  EXPECT_EQ(SDF_ExportSignPublicKey_RSA(s.handle(), 4, nullptr), SDR_INARGERR);
  EXPECT_EQ(s.fake().requests.size(), 2u);
}

TEST(SdfRsaGenerate, PlainPairAlwaysUsesF4) {
  FakeSession s;
  // The eight parts fill m, e, d, prime[0], prime[1], pexp[0], pexp[1] and coef in that order; the
  // 63-byte part checks that a short CRT value is padded with a leading zero.
  const std::vector<std::string> parts = {std::string(128, 'n'), Bin({1, 0, 1}),       std::string(128, 'd'),
                                          std::string(64, 'p'),  std::string(64, 'q'), std::string(64, 'a'),
                                          std::string(63, 'b'),  std::string(64, 'c')};
  std::string answer;
  for (const auto& p : parts) answer += Lp(p);
  auto pub = std::make_unique<RSArefPublicKey>();
  auto priv = std::make_unique<RSArefPrivateKey>();
  // Several calls, so that both parities of the clock's second would be seen
  // by a generator that chose its exponent by the time.
  for (int i = 0; i < 3; ++i) {
    s.Reply(Answer(0, answer));
    *pub = {};
    *priv = {};
    ASSERT_EQ(SDF_GenerateKeyPair_RSA(s.handle(), 1024, pub.get(), priv.get()), SDR_OK);
    // Each pass sends the same exponent 65537, whatever the time.
    EXPECT_EQ(s.fake().requests.back(), Bin({2, 2}) + U32(1024) + U32(65537));
  }
  EXPECT_EQ(pub->bits, 1024u);
  EXPECT_EQ(priv->bits, 1024u);
  EXPECT_EQ(S(pub->m, 512), Aligned(parts[0], 512));
  EXPECT_EQ(S(priv->d, 512), Aligned(parts[2], 512));
  EXPECT_EQ(S(priv->prime[1], 256), Aligned(parts[4], 256));
  // The 63-byte part lands after a single zero byte in its 256-byte field.
  EXPECT_EQ(S(priv->pexp[1], 256), Aligned(parts[6], 256));
  EXPECT_EQ(S(priv->coef, 256), Aligned(parts[7], 256));

  // A CRT part longer than its 256-byte field is refused; nothing is written.
  std::string tooLong;
  // The part at index 3 is the first prime, here 257 bytes, one more than its 256-byte field.
  for (int i = 0; i < 8; ++i) tooLong += Lp(i == 3 ? std::string(257, 'p') : parts[i]);
  s.Reply(Answer(0, tooLong));
  priv->bits = 0;
  pub->bits = 0;
  // The 0x77 marker shows that no partial write reaches prime[0] before the refusal.
  std::memset(priv->prime[0], 0x77, 256);
  EXPECT_EQ(SDF_GenerateKeyPair_RSA(s.handle(), 1024, pub.get(), priv.get()), SDR_COMMFAIL);
  EXPECT_EQ(priv->prime[0][0], 0x77);
  // A null private key is refused with no request made.
  EXPECT_EQ(SDF_GenerateKeyPair_RSA(s.handle(), 1024, pub.get(), nullptr), SDR_INARGERR);
}

TEST(SdfRsaGenerate, IntoSlotsByTheBitsFields) {
  FakeSession s;
  s.Reply(Answer(0, Lp(std::string(256, 'n')) + Lp(Bin({1, 0, 1})) + Lp("PRIVATE-UNDER-LMK")));
  // Only one answer is queued; the two later requests of the three counted below succeed through
  // this setting.
  s.fake().answerOkWhenEmpty = true;
  RSArefPublicKey pub{};
  auto priv = std::make_unique<RSArefPrivateKey>();
  *priv = {};
  // Nonzero bits fields act as slot numbers: 3 and 4 turn up as the targets of the two store
  // requests.
  pub.bits = 3;
  priv->bits = 4;
  ASSERT_EQ(SDF_GenerateKeyPair_RSA(s.handle(), 2048, &pub, priv.get()), SDR_OK);
  ASSERT_EQ(s.fake().requests.size(), 3u);
  // The generation request carries the size 2048 and the exponent 65537.
  EXPECT_EQ(s.fake().requests[0], Bin({8, 0x18}) + U32(1) + U32(2048) + U32(65537));
  const std::string parts = Lp(std::string(256, 'n')) + Lp(Bin({1, 0, 1})) + Lp("PRIVATE-UNDER-LMK");
  // Both store requests carry the same three parts from the answer. The public one goes to slot 3
  // with U32(1), the private one to slot 4 with U32(0).
  EXPECT_EQ(s.fake().requests[1], Bin({8, 0x33}) + U32(1) + U32(3) + U32(1) + parts + U32(1));
  EXPECT_EQ(s.fake().requests[2], Bin({8, 0x33}) + U32(1) + U32(4) + U32(0) + parts + U32(1));
  // After the call the public bits field holds the key size, while the private one keeps its slot
  // number 4.
  EXPECT_EQ(pub.bits, 2048u);
  EXPECT_EQ(priv->bits, 4u);
}

// With standardOutputs the bits fields are outputs only: slot numbers left
// there (or garbage) never send a key pair into a slot.
TEST(SdfKeyPairs, StandardOutputsAlwaysGenerateInPlain) {
  // With standardOutputs set, the same nonzero bits fields as the previous test must not pick
  // slots.
  FakeSession s({.standardOutputs = true});
  std::string rsaParts;
  // The first three parts (m, e and d) take 128 bytes, the other five 64, each filled with its own
  // letter.
  for (int i = 0; i < 8; ++i) rsaParts += Lp(std::string(i < 3 ? 128 : 64, static_cast<char>('a' + i)));
  s.Reply(Answer(0, rsaParts));
  RSArefPublicKey pub{};
  auto priv = std::make_unique<RSArefPrivateKey>();
  *priv = {};
  pub.bits = 3;
  priv->bits = 4;
  ASSERT_EQ(SDF_GenerateKeyPair_RSA(s.handle(), 1024, &pub, priv.get()), SDR_OK);
  ASSERT_EQ(s.fake().requests.size(), 1u);
  // Only one plain generation request is made, even though 3 and 4 were left in the bits fields.
  EXPECT_EQ(s.fake().requests[0], Bin({2, 2}) + U32(1024) + U32(65537));
  EXPECT_EQ(priv->bits, 1024u);

  s.Reply(Answer(0, Lp(std::string(32, 'x')) + Lp(std::string(32, 'y')) + Lp(std::string(32, 'k'))));
  ECCrefPublicKey eccPub{};
  ECCrefPrivateKey eccPriv{};
  eccPub.bits = 3;
  // A garbage value in the private bits field must not lead to a slot request either.
  eccPriv.bits = 0x5A5A5A5A;
  ASSERT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), SGD_SM2_1, 256, &eccPub, &eccPriv), SDR_OK);
  ASSERT_EQ(s.fake().requests.size(), 2u);
  EXPECT_EQ(s.fake().requests[1], Bin({2, 8}) + U32(7));
  EXPECT_EQ(eccPriv.bits, 256u);
}

TEST(SdfRsaOperations, ExternalKeysAreSentAsTheirSignificantTail) {
  FakeSession s;
  RSArefPublicKey pub = RsaKey(1024);
  // 128 bytes of input match the 1024-bit modulus.
  std::string in(128, 'i');
  // A zeroed 600-byte buffer shows any byte written beyond the first 128.
  std::vector<unsigned char> out(600, 0);
  SGD_UINT32 outLen = 0;
  s.Reply(Answer(0, Lp(std::string(128, 'o'))));
  ASSERT_EQ(SDF_ExternalPublicKeyOperation_RSA(s.handle(), &pub, U(in), 128, out.data(), &outLen), SDR_OK);
  // Only the last 128 bytes of m and e are sent: e becomes 125 zeros followed by 1, 0, 1.
  const std::string m(128, 'm'), e = Aligned(Bin({1, 0, 1}), 128);
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x78}) + U32(0) + Lp(m) + Lp(e) + U32(0) + Lp(in));
  EXPECT_EQ(outLen, 128u);
  // A result longer than the modulus does not reach the caller's buffer.
  s.Reply(Answer(0, Lp(std::string(129, 'o'))));
  outLen = 0;
  // 129 bytes is one more than the 128-byte modulus, so the answer is refused.
  EXPECT_EQ(SDF_ExternalPublicKeyOperation_RSA(s.handle(), &pub, U(in), 128, out.data(), &outLen), SDR_COMMFAIL);
  EXPECT_EQ(outLen, 0u);
  // out[0] still holds 'o' from the successful call, and out[128] is still zero, so the refused
  // result wrote nothing.
  EXPECT_EQ(out[0], 'o');
  EXPECT_EQ(out[128], 0);
  // 4104 / 8 = 513 bytes, one more than the 512-byte m field, so the key is refused before any
  // request.
  pub.bits = 4104;
  EXPECT_EQ(SDF_ExternalPublicKeyOperation_RSA(s.handle(), &pub, U(in), 128, out.data(), &outLen), SDR_INARGERR);
  EXPECT_EQ(SDF_ExternalPublicKeyOperation_RSA(s.handle(), nullptr, U(in), 128, out.data(), &outLen), SDR_INARGERR);
}

TEST(SdfRsaOperations, ExternalPrivateKeyLayoutAndNullArguments) {
  FakeSession s;
  auto k = std::make_unique<RSArefPrivateKey>();
  *k = {};
  k->bits = 1024;
  // m is set in its last 128 bytes, starting at offset 384.
  std::memset(k->m + 512 - 128, 'm', 128);
  k->e[511] = 3;
  std::memset(k->d + 512 - 128, 'd', 128);
  const char fills[5] = {'p', 'q', 'a', 'b', 'c'};
  // Each CRT value gets its last 64 bytes set, in the order the request must send them.
  unsigned char* halves[5] = {k->prime[0], k->prime[1], k->pexp[0], k->pexp[1], k->coef};
  for (int i = 0; i < 5; ++i) std::memset(halves[i] + 256 - 64, fills[i], 64);
  std::string in(128, 'i');
  unsigned char out[128];
  SGD_UINT32 outLen = 0;
  s.Reply(Answer(0, Lp(std::string(128, 'o'))));
  ASSERT_EQ(SDF_ExternalPrivateKeyOperation_RSA(s.handle(), k.get(), U(in), 128, out, &outLen), SDR_OK);
  // The request sends m, e and d, then the five CRT values in the order of fills, then the input.
  std::string expected = Bin({8, 0x11}) + U32(0) + U32(0) + Lp(std::string(128, 'm')) + Lp(Aligned("\x03", 512)) +
                         Lp(std::string(128, 'd'));
  for (char f : fills) expected += Lp(std::string(64, f));
  EXPECT_EQ(s.fake().requests.at(0), expected + Lp(in));

  struct Row {
    const char* what;
    bool key, input, output, length;
  };
  // Each row makes one pointer null; every case must be refused.
  for (const Row& r : {Row{"no key", false, true, true, true}, Row{"no input", true, false, true, true},
                       Row{"no output", true, true, false, true}, Row{"no length", true, true, true, false}}) {
    EXPECT_EQ(SDF_ExternalPrivateKeyOperation_RSA(s.handle(), r.key ? k.get() : nullptr, r.input ? U(in) : nullptr, 128,
                                                  r.output ? out : nullptr, r.length ? &outLen : nullptr),
              SDR_INARGERR)
        << r.what;
  }
  // None of the four null cases reached the device.
  EXPECT_EQ(s.fake().requests.size(), 1u);
}

TEST(SdfRsaOperations, InternalKeys) {
  FakeSession s;
  std::string in(256, 'i');
  SGD_UINT32 outLen = 0;
  // A null output asks the device for the length alone.
  s.Reply(Answer(0, Lp(std::string(256, 'o'))));
  // With no output buffer the call still asks the device and reports the result length, 256.
  ASSERT_EQ(SDF_InternalPublicKeyOperation_RSA(s.handle(), 2, U(in), 256, nullptr, &outLen), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({3, 1}) + U32(2) + Lp(in));
  EXPECT_EQ(outLen, 256u);

  unsigned char out[512];
  // Index 2 has no right yet, so the call is denied before any answer is consumed.
  EXPECT_EQ(SDF_InternalPrivateKeyOperation_RSA(s.handle(), 2, U(in), 256, out, &outLen), SDR_PARDENY);
  Grant(s, 2);
  s.Reply(Answer(0, Lp(std::string(256, 'o'))));
  ASSERT_EQ(SDF_InternalPrivateKeyOperation_RSA(s.handle(), 2, U(in), 256, out, &outLen), SDR_OK);
  // The input goes with its length U32(256) and no other prefix, followed by the index.
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x19}) + U32(0) + U32(4) + U32(256) + in + U32(2));
  // 513 bytes exceeds the 512-byte out buffer, and the answer is refused.
  s.Reply(Answer(0, Lp(std::string(513, 'o'))));
  EXPECT_EQ(SDF_InternalPrivateKeyOperation_RSA(s.handle(), 2, U(in), 256, out, &outLen), SDR_COMMFAIL);
  EXPECT_EQ(SDF_InternalPublicKeyOperation_RSA(s.handle(), 0, U(in), 256, out, &outLen), SDR_INARGERR);
  // A null length pointer is refused.
  EXPECT_EQ(SDF_InternalPrivateKeyOperation_RSA(s.handle(), 2, U(in), 256, out, nullptr), SDR_INARGERR);
}

TEST(SdfRsaOperations, EnvelopeIsOneBlockOfTheExternalKey) {
  FakeSession s;
  Grant(s, 5);
  RSArefPublicKey pub = RsaKey(1024);
  std::string env(256, 'v');
  unsigned char out[256];
  SGD_UINT32 outLen = 0;
  s.Reply(Answer(0, Lp(std::string(128, 'w'))));
  // A 256-byte envelope is re-wrapped under the 1024-bit external key, whose block is 128 bytes.
  ASSERT_EQ(SDF_ExchangeDigitEnvelopeBaseOnRSA(s.handle(), 5, &pub, U(env), 256, out, &outLen), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(),
            Bin({2, 6}) + U32(5) + Lp(std::string(128, 'm')) + Lp(Aligned(Bin({1, 0, 1}), 128)) + Lp(env));
  // 129 bytes is longer than the 128-byte block of the key.
  s.Reply(Answer(0, Lp(std::string(129, 'w'))));
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnRSA(s.handle(), 5, &pub, U(env), 256, out, &outLen), SDR_COMMFAIL);
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnRSA(s.handle(), 0, &pub, U(env), 256, out, &outLen), SDR_INARGERR);
  // Index 6 has no right granted.
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnRSA(s.handle(), 6, &pub, U(env), 256, out, &outLen), SDR_PARDENY);
}

// ---- ECC ----

TEST(SdfEccKeys, ExportTakesExactly32ByteCoordinates) {
  FakeSession s;
  // The answer is U32(7) followed by the two coordinates.
  s.Reply(Answer(0, U32(7) + Lp(std::string(32, 'x')) + Lp(std::string(32, 'y'))));
  ECCrefPublicKey k;
  std::memset(&k, 0xAA, sizeof k);
  ASSERT_EQ(SDF_ExportSignPublicKey_ECC(s.handle(), 2, &k), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 0x16}) + U32(2) + U32(0));
  // Two 32-byte coordinates give bits 256.
  EXPECT_EQ(k.bits, 256u);
  EXPECT_EQ(S(k.x, 64), Aligned(std::string(32, 'x'), 64));
  EXPECT_EQ(S(k.y, 64), Aligned(std::string(32, 'y'), 64));
  // A coordinate of another length is no SM2 coordinate: not padded from
  // stale memory, not cut to fit.
  for (const auto& [x, y] : {std::pair{std::string("short"), std::string(32, 'y')},
                             std::pair{std::string(32, 'x') + "tail", std::string(32, 'y')},
                             std::pair{std::string(32, 'x'), std::string(31, 'y')}}) {
    s.Reply(Answer(0, U32(7) + Lp(x) + Lp(y)));
    EXPECT_EQ(SDF_ExportEncPublicKey_ECC(s.handle(), 2, &k), SDR_COMMFAIL);
    // x[63] still holds 'x' from the first export, so no refused answer wrote even part of a
    // coordinate.
    EXPECT_EQ(k.x[63], 'x');
  }
}

TEST(SdfEccKeys, GenerationChecksAndModes) {
  FakeSession s;
  ECCrefPublicKey pub{};
  ECCrefPrivateKey priv{};
  // The unsupported algorithm is reported before the null key pointers are looked at.
  EXPECT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), 0x00000401, 256, nullptr, nullptr), SDR_ALGNOTSUPPORT);
  EXPECT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), SGD_SM2_1, 384, &pub, &priv), SDR_INARGERR);
  // Neither refusal sent a request.
  EXPECT_TRUE(s.fake().requests.empty());
  s.Reply(Answer(0, Lp(std::string(32, 'x')) + Lp(std::string(32, 'y')) + Lp(std::string(32, 'k'))));
  ASSERT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), SGD_SM2_1, 256, &pub, &priv), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 8}) + U32(7));
  EXPECT_EQ(priv.bits, 256u);
  // K is written right-aligned: 32 zero bytes, then the 32 key bytes.
  EXPECT_EQ(S(priv.K, 64), Aligned(std::string(32, 'k'), 64));
  EXPECT_EQ(S(pub.y, 64), Aligned(std::string(32, 'y'), 64));
  // A private key longer than its field is refused.
  s.Reply(Answer(0, Lp(std::string(32, 'x')) + Lp(std::string(32, 'y')) + Lp(std::string(65, 'k'))));
  pub.bits = priv.bits = 0;
  EXPECT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), SGD_SM2_1, 256, &pub, &priv), SDR_COMMFAIL);

  s.Reply(Answer(0, Lp(std::string(32, 'x')) + Lp(std::string(32, 'y')) + Lp("ECC-UNDER-LMK")));
  s.fake().answerOkWhenEmpty = true;
  pub.bits = 0;
  // With SGD_SM2, a nonzero private bits field names slot 6.
  priv.bits = 6;
  ASSERT_EQ(SDF_GenerateKeyPair_ECC(s.handle(), SGD_SM2, 256, &pub, &priv), SDR_OK);
  // The request before last is the generation request; the last one stores the pair into slot 6.
  EXPECT_EQ(s.fake().requests.at(s.fake().requests.size() - 2), Bin({8, 0x18}) + U32(2) + U32(256) + U32(7));
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x33}) + U32(2) + U32(6) + U32(7) + U32(0) + Lp(std::string(32, 'x')) +
                                          Lp(std::string(32, 'y')) + Lp("ECC-UNDER-LMK") + U32(1));
  // The private bits field keeps its slot number, while the public one gets the key size.
  EXPECT_EQ(priv.bits, 6u);
  EXPECT_EQ(pub.bits, 256u);
}

TEST(SdfEccSignatures, HalvesAndBounds) {
  FakeSession s;
  Grant(s, 1);
  std::string hash(32, 'h');
  ECCSignature sig;
  // One 64-byte part is split into r and s halves.
  s.Reply(Answer(0, Lp(std::string(32, 'r') + std::string(32, 's'))));
  ASSERT_EQ(SDF_InternalSign_ECC(s.handle(), 1, U(hash), 32, &sig), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({3, 3}) + U16(7) + U32(1) + Lp(hash));
  EXPECT_EQ(S(sig.r, 64), Aligned(std::string(32, 'r'), 64));
  EXPECT_EQ(S(sig.s, 64), Aligned(std::string(32, 's'), 64));
  // A 63-byte, a 130-byte and an empty signature are each refused.
  for (const std::string& bad : {std::string(63, 'z'), std::string(130, 'z'), std::string()}) {
    s.Reply(Answer(0, Lp(bad)));
    EXPECT_EQ(SDF_InternalSign_ECC(s.handle(), 1, U(hash), 32, &sig), SDR_COMMFAIL) << bad.size();
  }
  // r[63] still holds 'r' from the first success, so no refused answer wrote into sig.
  EXPECT_EQ(sig.r[63], 'r');
  EXPECT_EQ(SDF_InternalSign_ECC(s.handle(), 2, U(hash), 32, &sig), SDR_PARDENY);

  ECCrefPrivateKey priv{};
  priv.bits = 256;
  std::memset(priv.K + 32, 'k', 32);
  s.Reply(Answer(0, Lp(std::string(32, 'R') + std::string(32, 'S'))));
  ASSERT_EQ(SDF_ExternalSign_ECC(s.handle(), SGD_SM2_1, &priv, U(hash), 32, &sig), SDR_OK);
  // Only the last 32 bytes of K are sent.
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x12}) + U32(7) + Lp(std::string(32, 'k')) + Lp(hash));
  EXPECT_EQ(SDF_ExternalSign_ECC(s.handle(), SGD_SM4_ECB, &priv, U(hash), 32, &sig), SDR_ALGNOTSUPPORT);
  // A null key is reported before the unsupported algorithm.
  EXPECT_EQ(SDF_ExternalSign_ECC(s.handle(), SGD_SM4_ECB, nullptr, U(hash), 32, &sig), SDR_INARGERR);
}

TEST(SdfEccSignatures, VerificationFailureIsQuiet) {
  FakeSession s;
  std::string hash(32, 'h');
  ECCSignature sig{};
  std::memset(sig.r + 32, 'r', 32);
  std::memset(sig.s + 32, 's', 32);
  ECCrefPublicKey pub = EccKey();
  // A nonzero status from the device on verification becomes SDR_VERIFYERR.
  s.Reply(Answer(1));
  EXPECT_EQ(SDF_ExternalVerify_ECC(s.handle(), SGD_SM2_1, &pub, U(hash), 32, &sig), SDR_VERIFYERR);
  s.Reply(Answer(1));
  EXPECT_EQ(SDF_InternalVerify_ECC(s.handle(), 3, U(hash), 32, &sig), 0x0100000Eu);
  // A failed verification writes no line at level 4.
  EXPECT_TRUE(s.fake().LinesAt(4).empty());
  const std::string rs = std::string(32, 'r') + std::string(32, 's');
  // External verification sends U32(0) where an index would go, then the x and y tails; r and s
  // travel as one 64-byte part.
  EXPECT_EQ(s.fake().requests.at(0),
            Bin({3, 4}) + U16(7) + U32(0) + Lp(std::string(32, 'p')) + Lp(std::string(32, 'q')) + Lp(hash) + Lp(rs));
  EXPECT_EQ(s.fake().requests.at(1), Bin({3, 4}) + U16(7) + U32(3) + Lp(hash) + Lp(rs));
  // Any other nonzero status becomes SDR_COMMFAIL and is logged as the same code in decimal and in
  // hex.
  s.Reply(Answer(5));
  EXPECT_EQ(SDF_InternalVerify_ECC(s.handle(), 3, U(hash), 32, &sig), SDR_COMMFAIL);
  EXPECT_EQ(s.fake().LinesAt(4).back(), "SDF_InternalVerify_ECC error [16777219]|[0X1000003]");
}

TEST(SdfEccCipher, EncryptionConvertsAndBoundsC) {
  FakeSession s;
  ECCrefPublicKey pub = EccKey();
  std::string data = "sixteen byte msg";
  CipherBuf buf(16);
  s.Reply(Answer(0, Lp(DeviceCipher("CCCCCCCCCCCCCCCC"))));
  ASSERT_EQ(SDF_ExternalEncrypt_ECC(s.handle(), SGD_SM2_3, &pub, U(data), 16, buf.get()), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(),
            Bin({3, 5}) + U16(7) + U32(0) + Lp(std::string(32, 'p')) + Lp(std::string(32, 'q')) + Lp(data));
  ECCCipher* c = buf.get();
  EXPECT_EQ(S(c->x, 64), Aligned(std::string(32, 'X'), 64));
  EXPECT_EQ(S(c->y, 64), Aligned(std::string(32, 'Y'), 64));
  EXPECT_EQ(S(c->M, 32), std::string(32, 'M'));
  // L is taken from the length of C in the answer, here 16.
  EXPECT_EQ(c->L, 16u);
  EXPECT_EQ(S(c->C, 16), "CCCCCCCCCCCCCCCC");
  // The byte after C keeps the 0xEE fill.
  EXPECT_EQ(static_cast<unsigned char>(c->C[16]), 0xEE);

  // C longer than the data it encrypts would run past the caller's room.
  CipherBuf small(16);
  // The 17-byte C is one more than the 16 bytes of data.
  s.Reply(Answer(0, Lp(DeviceCipher(std::string(17, 'C')))));
  EXPECT_EQ(SDF_ExternalEncrypt_ECC(s.handle(), SGD_SM2_3, &pub, U(data), 16, small.get()), SDR_COMMFAIL);
  // The whole buffer is byte-for-byte a fresh one, so nothing was written.
  EXPECT_EQ(small.bytes, CipherBuf(16).bytes);
  // An answer shorter than x, y and M is refused.
  s.Reply(Answer(0, Lp(std::string(95, 'z'))));
  EXPECT_EQ(SDF_ExternalEncrypt_ECC(s.handle(), SGD_SM2_3, &pub, U(data), 16, small.get()), SDR_COMMFAIL);
  EXPECT_EQ(SDF_ExternalEncrypt_ECC(s.handle(), SGD_SM4_ECB, &pub, U(data), 16, small.get()), SDR_ALGNOTSUPPORT);
}

TEST(SdfEccCipher, InternalIndexSignChoosesThePair) {
  FakeSession s;
  std::string data = "data";
  CipherBuf buf(4);
  // Two answers are queued: one for fetching the public key of index 2, one for the encryption.
  s.Reply(Answer(0, U32(7) + Lp(std::string(32, 'x')) + Lp(std::string(32, 'y'))));
  s.Reply(Answer(0, Lp(DeviceCipher("CCCC"))));
  // Index -2 fetches the public key of index 2 and encrypts under it as an external key (U32(0)),
  // as the two requests show.
  ASSERT_EQ(SDF_InternalEncrypt_ECC(s.handle(), static_cast<SGD_UINT32>(-2), U(data), 4, buf.get()), SDR_OK);
  ASSERT_EQ(s.fake().requests.size(), 2u);
  EXPECT_EQ(s.fake().requests[0], Bin({2, 0x16}) + U32(2) + U32(0));
  EXPECT_EQ(s.fake().requests[1],
            Bin({3, 5}) + U16(7) + U32(0) + Lp(std::string(32, 'x')) + Lp(std::string(32, 'y')) + Lp(data));
  s.Reply(Answer(0, Lp(DeviceCipher("CCCC"))));
  // Positive index 2 goes to the device as that index, with no key fetch.
  ASSERT_EQ(SDF_InternalEncrypt_ECC(s.handle(), 2, U(data), 4, buf.get()), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({3, 5}) + U16(7) + U32(2) + Lp(data));

  unsigned char out[8] = {};
  SGD_UINT32 outLen = 0;
  s.Reply(Answer(0, Lp("data")));
  ASSERT_EQ(SDF_InternalDecrypt_ECC(s.handle(), static_cast<SGD_UINT32>(-2), buf.get(), out, &outLen), SDR_OK);
  const std::string device = DeviceCipher("CCCC");
  // The cipher is rebuilt into the device layout from buf. With -2 the request carries U32(0)
  // before the index 2; with 2 it carries U32(1).
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x13}) + U32(7) + U32(0) + U32(2) + Lp(device));
  EXPECT_EQ(outLen, 4u);
  s.Reply(Answer(0, Lp("data")));
  ASSERT_EQ(SDF_InternalDecrypt_ECC(s.handle(), 2, buf.get(), out, &outLen), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 0x13}) + U32(7) + U32(1) + U32(2) + Lp(device));
  // Plain text longer than C does not fit the room the caller gave.
  s.Reply(Answer(0, Lp("toolong")));
  EXPECT_EQ(SDF_InternalDecrypt_ECC(s.handle(), 2, buf.get(), out, &outLen), SDR_COMMFAIL);
  EXPECT_EQ(SDF_InternalDecrypt_ECC(s.handle(), 0, buf.get(), out, &outLen), SDR_INARGERR);
}

TEST(SdfEccCipher, ExternalDecryptUsageFromAlgorithm) {
  FakeSession s;
  s.fake().answerOkWhenEmpty = true;
  // Every request is answered with okAnswer, so the loop needs no queued answers.
  s.fake().okAnswer = Answer(0, Lp("PPPP"));
  ECCrefPrivateKey priv{};
  priv.bits = 256;
  std::memset(priv.K + 32, 'k', 32);
  CipherBuf buf(4);
  ECCCipher* c = buf.get();
  // The header before C is zeroed, so only the coordinate tails, M, L and C carry data.
  std::memset(c, 0, offsetof(ECCCipher, C));
  std::memset(c->x + 32, 'X', 32);
  std::memset(c->y + 32, 'Y', 32);
  std::memset(c->M, 'M', 32);
  c->L = 4;
  std::memcpy(c->C, "CCCC", 4);
  unsigned char out[8];
  SGD_UINT32 outLen = 0;
  // SGD_SM2_1 sends usage 0 and SGD_SM2_3 sends usage 1.
  for (const auto& [alg, usage] : {std::pair{SGD_SM2_1, 0u}, std::pair{SGD_SM2_3, 1u}}) {
    ASSERT_EQ(SDF_ExternalDecrypt_ECC(s.handle(), alg, &priv, c, out, &outLen), SDR_OK);
    EXPECT_EQ(s.fake().requests.back(),
              Bin({8, 0x13}) + U32(7) + U32(usage) + U32(0) + Lp(std::string(32, 'k')) + Lp(DeviceCipher("CCCC")));
  }
  // The hex of the 'k' fill, the private key bytes, appears in no log line at any level.
  for (const auto& [level, line] : s.fake().lines) EXPECT_EQ(line.find("6B6B6B6B"), std::string::npos) << line;
}

TEST(SdfEccCipher, EnvelopeKeepsTheLengthOfC) {
  FakeSession s;
  Grant(s, 3);
  ECCrefPublicKey pub = EccKey();
  CipherBuf in(8), out(8);
  std::string plain = "abcdefgh";
  // The first answer serves the encryption, the second the envelope.
  s.Reply(Answer(0, Lp(DeviceCipher("12345678"))));
  s.Reply(Answer(0, Lp(DeviceCipher("12345678"))));
  ASSERT_EQ(SDF_InternalEncrypt_ECC(s.handle(), 3, U(plain), 8, in.get()), SDR_OK);
  ASSERT_EQ(SDF_ExchangeDigitEnvelopeBaseOnECC(s.handle(), 3, SGD_SM2_3, &pub, in.get(), out.get()), SDR_OK);
  // The envelope request carries index 3, the external key's x and y tails, then the input cipher
  // in device layout.
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 0x12}) + U32(3) + Lp(std::string(32, 'p')) + Lp(std::string(32, 'q')) +
                                          Lp(DeviceCipher("12345678")));
  // The new cipher's L stays 8, the length of C.
  EXPECT_EQ(out.get()->L, 8u);
  // A 9-byte C exceeds the 8 bytes of room in out.
  s.Reply(Answer(0, Lp(DeviceCipher("123456789"))));
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnECC(s.handle(), 3, SGD_SM2_3, &pub, in.get(), out.get()), SDR_COMMFAIL);
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnECC(s.handle(), 4, SGD_SM2_3, &pub, in.get(), out.get()), SDR_PARDENY);
  // Index 0 is refused before the algorithm is checked.
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnECC(s.handle(), 0, 0x401, nullptr, nullptr, nullptr), SDR_INARGERR);
  // A valid index with algorithm 0x401 is reported before the null pointers.
  EXPECT_EQ(SDF_ExchangeDigitEnvelopeBaseOnECC(s.handle(), 3, 0x401, nullptr, nullptr, nullptr), SDR_ALGNOTSUPPORT);
}

// ---- SM2 key agreement ----

struct AgreementFixture : ::testing::Test {
  FakeSession s;
  std::string sponsorId = "ALICE", responderId = "BOB";
  ECCrefPublicKey sponsorPub{}, sponsorTmp{};
  // Sponsor fills this handle, and a later GenerateKeyWithECC consumes it.
  SGD_HANDLE agreement = nullptr;

  // Two answers are queued: the own key's export (x, x + 1) and the temporary pair (x + 2, x + 3,
  // with x + 4 as its private part). With 'a', the own key is a/b, the temporary key c/d and its
  // private part e.
  void QueueOwnKeys(char x) {
    s.Reply(Answer(0, U32(7) + Lp(std::string(32, x)) + Lp(std::string(32, x + 1))));
    s.Reply(Answer(0, Lp(std::string(32, x + 2)) + Lp(std::string(32, x + 3)) + Lp(std::string(32, x + 4))));
  }
  SGD_RV Sponsor() {
    // Index 1, 128 bits of key, and the 5-byte ID.
    return SDF_GenerateAgreementDataWithECC(s.handle(), 1, 128, U(sponsorId), 5, &sponsorPub, &sponsorTmp, &agreement);
  }
};

TEST_F(AgreementFixture, SponsorAndResponderRequests) {
  // Without a right for index 1 the call fails before any request.
  EXPECT_EQ(Sponsor(), SDR_PRKRERR);
  EXPECT_TRUE(s.fake().requests.empty());
  Grant(s, 1);
  QueueOwnKeys('a');
  ASSERT_EQ(Sponsor(), SDR_OK);
  // The own key of index 1 is exported with U32(1).
  EXPECT_EQ(s.fake().requests.at(0), Bin({2, 0x16}) + U32(1) + U32(1));
  EXPECT_EQ(s.fake().requests.at(1), Bin({2, 8}) + U32(7));
  EXPECT_EQ(sponsorPub.bits, 256u);
  EXPECT_EQ(S(sponsorTmp.x, 64), Aligned(std::string(32, 'c'), 64));

  // The responder, in its own session.
  FakeSession r;
  Grant(r, 2);
  // The three answers are the responder's own key (A, B), its temporary pair (C, D, E) and a
  // 16-byte agreed key.
  r.Reply(Answer(0, U32(7) + Lp(std::string(32, 'A')) + Lp(std::string(32, 'B'))));
  r.Reply(Answer(0, Lp(std::string(32, 'C')) + Lp(std::string(32, 'D')) + Lp(std::string(32, 'E'))));
  r.Reply(Answer(0, Lp(std::string(16, 'K'))));
  ECCrefPublicKey responderPub{}, responderTmp{};
  SGD_HANDLE responderKey = nullptr;
  ASSERT_EQ(SDF_GenerateAgreementDataAndKeyWithECC(r.handle(), 2, 128, U(responderId), 3, U(sponsorId), 5, &sponsorPub,
                                                   &sponsorTmp, &responderPub, &responderTmp, &responderKey),
            SDR_OK);
  const std::string a32(32, 'a'), b32(32, 'b'), c32(32, 'c'), d32(32, 'd'), e32(32, 'e');
  // The 128-bit key asks for U32(16) bytes. The sponsor's ID and its two public keys (a/b, c/d)
  // come first, each key as U32(64) followed by its raw coordinates. Then come the responder's
  // index 2, the key length, its ID, its temporary coordinates C/D and its private part E.
  EXPECT_EQ(r.fake().requests.at(2), Bin({2, 0x13}) + U32(1) + Lp(sponsorId) + U32(64) + a32 + b32 + U32(64) + c32 +
                                         d32 + U32(2) + U32(16) + Lp(responderId) + U32(64) + std::string(32, 'C') +
                                         std::string(32, 'D') + Lp(std::string(32, 'E')));
  ASSERT_NE(responderKey, nullptr);
  EXPECT_EQ(*static_cast<uint32_t*>(responderKey), 0u);

  // Back to the sponsor: its stored temporary key and ID go into the exchange.
  s.Reply(Answer(0, Lp(std::string(16, 'K'))));
  SGD_HANDLE sponsorKey = nullptr;
  ASSERT_EQ(SDF_GenerateKeyWithECC(s.handle(), U(responderId), 3, &responderPub, &responderTmp, agreement, &sponsorKey),
            SDR_OK);
  // The sponsor sends U32(0), the responder's ID and keys, then its own index 1, the key length
  // U32(16), and the sponsor ID and temporary key c/d/e kept from the Sponsor call.
  EXPECT_EQ(s.fake().requests.at(2), Bin({2, 0x13}) + U32(0) + Lp(responderId) + U32(64) + std::string(32, 'A') +
                                         std::string(32, 'B') + U32(64) + std::string(32, 'C') + std::string(32, 'D') +
                                         U32(1) + U32(16) + Lp(sponsorId) + U32(64) + c32 + d32 + Lp(e32));
  ASSERT_NE(sponsorKey, nullptr);
  // The handle is consumed; its record is gone.
  EXPECT_EQ(SDF_GenerateKeyWithECC(s.handle(), U(responderId), 3, &responderPub, &responderTmp, agreement, &sponsorKey),
            SDR_STEPERR);
  EXPECT_EQ(s.fake().requests.size(), 3u);
}

TEST_F(AgreementFixture, FailedExchangeKeepsTheAgreement) {
  Grant(s, 1);
  QueueOwnKeys('a');
  ASSERT_EQ(Sponsor(), SDR_OK);
  ECCrefPublicKey peer = EccKey('r'), peerTmp = EccKey('t');
  SGD_HANDLE key = nullptr;
  // Status 42 becomes SDR_ALGNOTSUPPORT, logged in decimal and hex.
  s.Reply(Answer(42));
  // A null responder ID is accepted when its length is 0.
  EXPECT_EQ(SDF_GenerateKeyWithECC(s.handle(), nullptr, 0, &peer, &peerTmp, agreement, &key), SDR_ALGNOTSUPPORT);
  EXPECT_EQ(s.fake().LinesAt(4).back(), "SDF_GenerateKeyWithECC error [16777225]|[0X1000009]");
  // Too long an agreed key is refused, and the agreement survives that too.
  s.Reply(Answer(0, Lp(std::string(129, 'K'))));
  // A 129-byte agreed key is refused.
  EXPECT_EQ(SDF_GenerateKeyWithECC(s.handle(), nullptr, 0, &peer, &peerTmp, agreement, &key), SDR_COMMFAIL);
  s.Reply(Answer(0, Lp(std::string(16, 'K'))));
  // After two failures the same handle still completes the exchange.
  ASSERT_EQ(SDF_GenerateKeyWithECC(s.handle(), nullptr, 0, &peer, &peerTmp, agreement, &key), SDR_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(key), 0u);
  // A handle from another session is not this session's step.
  FakeSession other;
  Grant(other, 1);
  // The other session has the right for index 1 but not this agreement.
  EXPECT_EQ(SDF_GenerateKeyWithECC(other.handle(), nullptr, 0, &peer, &peerTmp, agreement, &key), SDR_STEPERR);
  // A null ID with length 3 is refused.
  EXPECT_EQ(SDF_GenerateKeyWithECC(s.handle(), nullptr, 3, &peer, &peerTmp, agreement, &key), SDR_INARGERR);
}

TEST_F(AgreementFixture, RightRemovedBetweenTheCalls) {
  Grant(s, 1);
  QueueOwnKeys('a');
  ASSERT_EQ(Sponsor(), SDR_OK);
  ASSERT_EQ(SDF_ReleasePrivateKeyAccessRight(s.handle(), 1), SDR_OK);
  ECCrefPublicKey peer = EccKey('r'), peerTmp = EccKey('t');
  SGD_HANDLE key = nullptr;
  // The right released after Sponsor is checked again at exchange time, before any request.
  EXPECT_EQ(SDF_GenerateKeyWithECC(s.handle(), nullptr, 0, &peer, &peerTmp, agreement, &key), SDR_PRKRERR);
  // Only the two requests from Sponsor were made.
  EXPECT_EQ(s.fake().requests.size(), 2u);
  // An empty sponsor ID with a null pointer is accepted.
  Grant(s, 1);
  QueueOwnKeys('a');
  EXPECT_EQ(SDF_GenerateAgreementDataWithECC(s.handle(), 1, 128, nullptr, 0, &sponsorPub, &sponsorTmp, &agreement),
            SDR_OK);
  // A null ID with nonzero length is refused.
  EXPECT_EQ(SDF_GenerateAgreementDataWithECC(s.handle(), 1, 128, nullptr, 4, &sponsorPub, &sponsorTmp, &agreement),
            SDR_INARGERR);
}

}  // namespace

// ---- Session keys under RSA and SM2 keys ----

namespace {

TEST(SdfAsymSessionKeys, RsaWrappedKeyAndHandle) {
  FakeSession s;
  const std::string wrapped(256, 'w'), lmk(16, 'L');
  unsigned char key[512];
  SGD_UINT32 keyLen = 0;
  SGD_HANDLE h = nullptr;
  s.Reply(Answer(0, Lp(wrapped) + Lp(lmk)));
  // 128 bits of session key become the request value U32(16) bytes.
  ASSERT_EQ(SDF_GenerateKeyWithIPK_RSA(s.handle(), 3, 128, key, &keyLen, &h), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 3}) + U32(3) + U32(16));
  // keyLen is the length of the wrapped key, 256.
  EXPECT_EQ(keyLen, 256u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*static_cast<uint32_t*>(h), 0u);

  // Under an external key: its modulus and exponent tails, and nothing longer than its block back.
  RSArefPublicKey pub = RsaKey(1024);
  h = nullptr;
  s.Reply(Answer(0, Lp(std::string(128, 'w')) + Lp(lmk)));
  ASSERT_EQ(SDF_GenerateKeyWithEPK_RSA(s.handle(), 128, &pub, key, &keyLen, &h), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(),
            Bin({2, 3}) + U32(0) + Lp(std::string(128, 'm')) + Lp(Aligned(Bin({1, 0, 1}), 128)) + U32(16));
  h = nullptr;
  // 129 bytes exceeds the 128-byte block of the external key.
  s.Reply(Answer(0, Lp(std::string(129, 'w')) + Lp(lmk)));
  EXPECT_EQ(SDF_GenerateKeyWithEPK_RSA(s.handle(), 128, &pub, key, &keyLen, &h), SDR_COMMFAIL);
  // An LMK cipher longer than any session key's makes no handle.
  s.Reply(Answer(0, Lp(wrapped) + Lp(std::string(129, 'L'))));
  EXPECT_EQ(SDF_GenerateKeyWithIPK_RSA(s.handle(), 3, 128, key, &keyLen, &h), SDR_COMMFAIL);
  EXPECT_EQ(h, nullptr);
  // A null handle pointer is refused.
  EXPECT_EQ(SDF_GenerateKeyWithIPK_RSA(s.handle(), 3, 128, key, &keyLen, nullptr), SDR_INARGERR);

  // Import needs the access right of the private key.
  std::string in(256, 'w');
  // Without a right for index 3 the import is denied.
  EXPECT_EQ(SDF_ImportKeyWithISK_RSA(s.handle(), 3, U(in), 256, &h), SDR_PARDENY);
  Grant(s, 3);
  s.Reply(Answer(0, Lp(lmk)));
  ASSERT_EQ(SDF_ImportKeyWithISK_RSA(s.handle(), 3, U(in), 256, &h), SDR_OK);
  // The import request carries the index and the wrapped key.
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 4}) + U32(3) + Lp(in));
}

TEST(SdfAsymSessionKeys, KeyIntoDeviceSlot) {
  FakeSession s;
  s.Reply(Answer(0, Lp(std::string(256, 'w')) + Lp(std::string(16, 'L'))));
  s.Reply(Answer(0, Lp(std::string(16, 'K')) + U32(0)));  // the check value's encryption
  // Later requests, including the store into the slot, are answered ok.
  s.fake().answerOkWhenEmpty = true;
  unsigned char key[512];
  SGD_UINT32 keyLen = 0;
  uint32_t slot = 5;
  // A non-null handle pointing at 5 names device slot 5.
  SGD_HANDLE h = &slot;
  ASSERT_EQ(SDF_GenerateKeyWithIPK_RSA(s.handle(), 3, 128, key, &keyLen, &h), SDR_OK);
  // The caller's handle is left as given.
  EXPECT_EQ(h, &slot);
  // The first 10 bytes are the 2-byte header, U32(0) and the slot number 5.
  EXPECT_EQ(s.fake().requests.back().substr(0, 10), Bin({8, 0x33}) + U32(0) + U32(5));
}

TEST(SdfAsymSessionKeys, Sm2CipherConversionBothWays) {
  FakeSession s;
  CipherBuf buf(16);
  SGD_HANDLE h = nullptr;
  s.Reply(Answer(0, Lp(DeviceCipher(std::string(16, 'C'))) + Lp(std::string(16, 'L'))));
  ASSERT_EQ(SDF_GenerateKeyWithIPK_ECC(s.handle(), 2, 128, buf.get(), &h), SDR_OK);
  // The request carries index 2 and the key length, 16 bytes.
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 9}) + U32(2) + U32(16));
  EXPECT_EQ(buf.get()->L, 16u);
  EXPECT_EQ(S(buf.get()->x, 64), Aligned(std::string(32, 'X'), 64));
  // The byte after the 16-byte C keeps its fill.
  EXPECT_EQ(static_cast<unsigned char>(buf.get()->C[16]), 0xEE);

  // The key's C is as long as the key: more would run past the caller's room.
  CipherBuf small(16);
  h = nullptr;
  s.Reply(Answer(0, Lp(DeviceCipher(std::string(17, 'C'))) + Lp(std::string(16, 'L'))));
  EXPECT_EQ(SDF_GenerateKeyWithIPK_ECC(s.handle(), 2, 128, small.get(), &h), SDR_COMMFAIL);
  EXPECT_EQ(small.bytes, CipherBuf(16).bytes);
  // A refused answer creates no handle.
  EXPECT_EQ(h, nullptr);

  ECCrefPublicKey pub = EccKey();
  // The algorithm is reported before the null pointers.
  EXPECT_EQ(SDF_GenerateKeyWithEPK_ECC(s.handle(), 128, SGD_SM4_ECB, nullptr, nullptr, nullptr), SDR_ALGNOTSUPPORT);
  s.Reply(Answer(0, Lp(DeviceCipher(std::string(16, 'C'))) + Lp(std::string(16, 'L'))));
  ASSERT_EQ(SDF_GenerateKeyWithEPK_ECC(s.handle(), 128, SGD_SM2_3, &pub, small.get(), &h), SDR_OK);
  // The external key goes as its x and y tails, followed by the key length.
  EXPECT_EQ(s.fake().requests.back(),
            Bin({2, 9}) + U32(0) + Lp(std::string(32, 'p')) + Lp(std::string(32, 'q')) + U32(16));

  // Back to the device layout: last 32 bytes of x and y, M, then L bytes of C.
  Grant(s, 2);
  h = nullptr;
  s.Reply(Answer(0, Lp(std::string(16, 'L'))));
  ASSERT_EQ(SDF_ImportKeyWithISK_ECC(s.handle(), 2, buf.get(), &h), SDR_OK);
  // buf goes back as the same 112-byte device cipher: 32-byte x and y tails, M, then 16 bytes of
  // C.
  EXPECT_EQ(s.fake().requests.back(), Bin({2, 0x11}) + U32(2) + Lp(DeviceCipher(std::string(16, 'C'))));
  // An L beyond the device buffer is refused before C is read.
  buf.get()->L = 1953;
  EXPECT_EQ(SDF_ImportKeyWithISK_ECC(s.handle(), 2, buf.get(), &h), SDR_INARGERR);
  // A null cipher is refused.
  EXPECT_EQ(SDF_ImportKeyWithISK_ECC(s.handle(), 2, nullptr, &h), SDR_INARGERR);
}

}  // namespace
