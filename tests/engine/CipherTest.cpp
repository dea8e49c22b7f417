// SM4 and SM1 through the engine's EVP ciphers, checked against OpenSSL's own SM4.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <numeric>

#include "engine/EngineTest.h"

namespace ZpqTest {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Uneven pieces that add up to 10 000 bytes, and whole-block pieces.
const std::vector<size_t> kUneven = {1, 15, 16, 17, 4095, 4097, 33, 1000, 726};
const std::vector<size_t> kBlocks = {16, 4096, 32, 4880, 976};

// Runs data through a cipher in the given pieces (the rest in one more).
// In place, the output overwrites the input and padding is off: EVP can work
// in place only when it holds nothing back.
Bytes Crypt(const EVP_CIPHER* cipher, ENGINE* e, int enc, const Bytes& key, const Bytes& iv, const Bytes& data,
            const std::vector<size_t>& pieces, bool inPlace, Ctx* keep = nullptr) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (EVP_CipherInit_ex(ctx.get(), cipher, e, U(key), iv.empty() ? nullptr : U(iv), enc) != 1) return "init failed";
  if (inPlace) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out = inPlace ? data : Bytes(data.size() + 32, '\0');
  std::vector<size_t> all(pieces);
  const size_t given = std::accumulate(pieces.begin(), pieces.end(), size_t{0});
  if (given < data.size()) all.push_back(data.size() - given);
  size_t in = 0, done = 0;
  for (size_t piece : all) {
    piece = std::min(piece, data.size() - in);
    int n = 0;
    const unsigned char* src = inPlace ? U(out) + in : U(data) + in;
    if (EVP_CipherUpdate(ctx.get(), U(out) + done, &n, src, static_cast<int>(piece)) != 1) return "update failed";
    in += piece;
    done += static_cast<size_t>(n);
    if (inPlace && done != in) return "not in place";
  }
  int n = 0;
  if (EVP_CipherFinal_ex(ctx.get(), U(out) + done, &n) != 1) return "final failed";
  out.resize(done + static_cast<size_t>(n));
  if (keep) *keep = std::move(ctx);
  return out;
}

struct Case {
  const char* name;
  int nid;
  bool inPlace;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Sm4 : public EngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Sm4, EqualsSoftwareSm4) {
  const Case& c = GetParam();
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(c.nid);
  const Bytes key = RandomBytes(16), iv = c.nid == NID_sm4_cbc ? RandomBytes(16) : Bytes();
  const Bytes plain = RandomBytes(10000);
  const std::vector<size_t>& pieces = c.inPlace ? kBlocks : kUneven;
  ASSERT_EQ(std::accumulate(pieces.begin(), pieces.end(), size_t{0}), plain.size());

  const Bytes expected = Crypt(cipher, nullptr, 1, key, iv, plain, {plain.size()}, c.inPlace);
  ASSERT_EQ(expected.size(), c.inPlace ? 10000u : 10016u);
  Ctx ctx;
  EXPECT_TRUE(Crypt(cipher, engine(), 1, key, iv, plain, pieces, c.inPlace, &ctx) == expected);
  if (!iv.empty()) {
    // The context's IV is the chaining value: the last cipher block.
    EXPECT_EQ(Hex(Bytes(reinterpret_cast<const char*>(EVP_CIPHER_CTX_iv(ctx.get())), 16)),
              Hex(expected.substr(expected.size() - 16)));
  }
  EXPECT_TRUE(Crypt(cipher, engine(), 0, key, iv, expected, pieces, c.inPlace) == plain);
}

INSTANTIATE_TEST_SUITE_P(Engine, Sm4,
                         ::testing::Values(Case{"EcbOutOfPlace", NID_sm4_ecb, false},
                                           Case{"EcbInPlace", NID_sm4_ecb, true},
                                           Case{"CbcOutOfPlace", NID_sm4_cbc, false},
                                           Case{"CbcInPlace", NID_sm4_cbc, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class Cipher : public EngineTest {
 protected:
  // Bodies of the recorded requests of one command.
  std::vector<std::string> Recorded(const char code[2]) {
    std::vector<std::string> out;
    for (const std::string& r : EngineEnvironment::Sim().Commands())
      if (r.compare(0, 2, code, 2) == 0) out.push_back(r);
    return out;
  }
};

TEST_F(Cipher, LongDataGoesToTheDeviceIn4096BytePieces) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(10000);
  Ctx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), engine(), U(key), U(iv)), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EngineEnvironment::Sim().Forget();
  Bytes out(plain.size(), '\0');
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plain), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(n, 10000);
  EXPECT_EQ(Recorded("\x04\x01").size(), 3u) << "4096 + 4096 + 1808 bytes";
  EXPECT_TRUE(out == Crypt(EVP_sm4_cbc(), nullptr, 1, key, iv, plain, {plain.size()}, false).substr(0, 10000));
}

TEST_F(Cipher, InitWithoutKeyKeepsTheKeyAndTakesTheNewIv) {
  const Bytes key = RandomBytes(16), iv1 = RandomBytes(16), iv2 = RandomBytes(16), plain = RandomBytes(64);
  Ctx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), engine(), U(key), U(iv1)), 1);
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, U(iv2)), 1);
  Bytes out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plain), static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), U(out) + n, &m), 1);
  out.resize(static_cast<size_t>(n + m));
  EXPECT_EQ(Hex(out), Hex(Crypt(EVP_sm4_cbc(), nullptr, 1, key, iv2, plain, {plain.size()}, false)));
}

TEST_F(Cipher, Sm1ReachesTheDeviceAndItsRefusalIsReported) {
  const EVP_CIPHER* sm1 = EVP_get_cipherbyname("SM1-ECB");
  ASSERT_NE(sm1, nullptr);
  const Bytes key = RandomBytes(16), plain = RandomBytes(16);
  Ctx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), sm1, engine(), U(key), nullptr), 1);
  Bytes out(32, '\0');
  int n = 0;
  // The simulator has no SM1: it answers "algorithm not supported".
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), U(out), &n, U(plain), 16), 0);
  const QueuedError error = TakeError();
  EXPECT_EQ(error.function, "TENGINE");
  EXPECT_EQ(error.reason, "failed");
  EXPECT_EQ(error.file, "TEngine");
  EXPECT_EQ(error.line, 156);
  EXPECT_NE(error.data.find("[01000009] encrypt failed. (16/0)"), std::string::npos) << error.data;
}

}  // namespace
}  // namespace ZpqTest
