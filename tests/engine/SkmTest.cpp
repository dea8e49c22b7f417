// The key-management method table: the device's key slots, device public
// keys, and sealing data into enveloped keys under device key pairs.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "engine/EngineTest.h"
#include "zpq_skm.h"

namespace ZpqTest {
namespace {

struct EnvelopeFree {
  void operator()(SKM_ENVELOPED_PKEY* p) const { SKM_ENVELOPED_PKEY_free(p); }
};
using Envelope = std::unique_ptr<SKM_ENVELOPED_PKEY, EnvelopeFree>;
struct DataFree {
  void operator()(VELD_KM_EX_DATA* p) const { VELD_KM_EX_DATA_free(p); }
};
using Data = std::unique_ptr<VELD_KM_EX_DATA, DataFree>;

Data KeyData(int kid, int type, int usage) {
  Data data(VELD_KM_EX_DATA_new());
  VELD_KM_EX_DATA_set_kid(data.get(), kid);
  VELD_KM_EX_DATA_set_keytype(data.get(), type);
  VELD_KM_EX_DATA_set_keyusage(data.get(), usage);
  return data;
}

Bytes EccBytes(const EC_KEY* key) {
  unsigned char* p = nullptr;
  const int n = i2c_PublicKey_ecc(key, &p);
  Bytes out(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

class Skm : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    method_ = SKM_get_method(engine());
    ASSERT_NE(method_, nullptr);
  }
  // The public key of a device pair that carries its key-management data.
  Pkey DeviceKey(int kid, int type) {
    Data data = KeyData(kid, type, VELD_KEYUSAGE_ENC);
    Pkey key(method_->get_pubkey(data.get()));
    EXPECT_TRUE(key) << TakeError().data;
    return key;
  }
  Bytes Open(const SKM_ENVELOPED_PKEY* envelope, EVP_PKEY* key) {
    size_t n = 0;
    unsigned char* out = method_->open(envelope, key, &n);
    if (out == nullptr) return "open failed: " + TakeError().data;
    Bytes plain(reinterpret_cast<char*>(out), n);
    OPENSSL_free(out);
    return plain;
  }
  const SKM_METHOD* method_ = nullptr;
};

TEST_F(Skm, IndexListsEverySlotWithItsPublicKeys) {
  std::unique_ptr<STACK_OF(VELD_KM_KEYINDEX), void (*)(STACK_OF(VELD_KM_KEYINDEX)*)> index(
      method_->get_index(nullptr),
      [](STACK_OF(VELD_KM_KEYINDEX) * s) { sk_VELD_KM_KEYINDEX_pop_free(s, VELD_KM_KEYINDEX_free); });
  ASSERT_TRUE(index) << TakeError().data;
  ASSERT_EQ(sk_VELD_KM_KEYINDEX_num(index.get()), 64);
  for (int i = 0; i < 64; ++i) {
    const VELD_KM_KEYINDEX* slot = sk_VELD_KM_KEYINDEX_value(index.get(), i);
    EXPECT_EQ(VELD_KM_KEYINDEX_get_kid(slot), i + 1);
    const int expected = i + 1 == 2 ? 0x221 : (i + 1 == 1 || i + 1 == 3) ? 0x111 : 0;
    EXPECT_EQ(VELD_KM_KEYINDEX_get_used(slot), expected) << "slot " << i + 1;
  }
  const VELD_KM_KEYINDEX* rsa = sk_VELD_KM_KEYINDEX_value(index.get(), 1);
  Pkey rsaEnc(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_set1_RSA(rsaEnc.get(), const_cast<RSA*>(VELD_KM_KEYINDEX_get0_RSAEncKey(rsa))), 1);
  EXPECT_EQ(EVP_PKEY_eq(rsaEnc.get(), RsaKey()), 1);
  EXPECT_NE(VELD_KM_KEYINDEX_get0_RSASignKey(rsa), nullptr);
  EXPECT_EQ(VELD_KM_KEYINDEX_get0_SM2SignKey(rsa), nullptr);
  const VELD_KM_KEYINDEX* sm2 = sk_VELD_KM_KEYINDEX_value(index.get(), 0);
  std::unique_ptr<EC_KEY, void (*)(EC_KEY*)> expected(GM_EVP_PKEY_get1_EC_KEY(Sm2Key()), EC_KEY_free);
  EXPECT_EQ(Hex(EccBytes(VELD_KM_KEYINDEX_get0_SM2SignKey(sm2))), Hex(EccBytes(expected.get())));
}

TEST_F(Skm, PublicKeysCarryTheirData) {
  Pkey rsa = DeviceKey(2, VELD_KEYTYPE_RSA);
  ASSERT_TRUE(rsa);
  EXPECT_EQ(EVP_PKEY_eq(rsa.get(), RsaKey()), 1);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(VELD_EVP_PKEY_get_exdata(rsa.get())), 2);
  Pkey sm2 = DeviceKey(1, VELD_KEYTYPE_SM2);
  EXPECT_TRUE(EVP_PKEY_is_sm2(sm2.get()));

  Data empty = KeyData(9, VELD_KEYTYPE_SM2, VELD_KEYUSAGE_SIGN);
  EXPECT_EQ(method_->get_pubkey(empty.get()), nullptr) << "an empty slot";
  Data unknown = KeyData(1, 77, VELD_KEYUSAGE_SIGN);
  EXPECT_EQ(method_->get_pubkey(unknown.get()), nullptr);
  const QueuedError error = TakeError();
  EXPECT_EQ(error.line, 352);
  EXPECT_NE(error.data.find("invalid argument"), std::string::npos);
}

struct SealCase {
  const char* name;
  Bytes data;
};
void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

Bytes EndingLikePadding() {
  Bytes b = RandomBytes(32);
  b[29] = b[30] = 0;
  b[31] = 3;
  return b;
}

class SealOpen : public Skm, public ::testing::WithParamInterface<std::tuple<SealCase, int>> {};

TEST_P(SealOpen, RoundTripsThroughItsDerForm) {
  const auto& [c, type] = GetParam();
  Pkey key = DeviceKey(type == VELD_KEYTYPE_RSA ? 2 : 1, type);
  ASSERT_TRUE(key);
  Envelope sealed(method_->seal(U(c.data), c.data.size(), key.get(), "SM4-ECB"));
  ASSERT_TRUE(sealed) << TakeError().data;
  // Sealing pads every plain text, a whole block when it has whole blocks.
  EXPECT_EQ(ASN1_STRING_length(sealed->encryptedData), static_cast<int>((c.data.size() / 16 + 1) * 16));
  EXPECT_EQ(skm_X509_ALGOR_to_nid(sealed->algorithm), NID_sm4_ecb);
  EXPECT_EQ(sealed->symKey->type, type == VELD_KEYTYPE_RSA ? 1 : 0);

  unsigned char* der = nullptr;
  const int n = i2d_SKM_ENVELOPED_PKEY(sealed.get(), &der);
  ASSERT_GT(n, 0);
  const unsigned char* p = der;
  Envelope decoded(d2i_SKM_ENVELOPED_PKEY(nullptr, &p, n));
  OPENSSL_free(der);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Hex(Open(decoded.get(), key.get())), Hex(c.data));
}

INSTANTIATE_TEST_SUITE_P(Engine, SealOpen,
                         ::testing::Combine(::testing::Values(SealCase{"Empty", ""},
                                                              SealCase{"OneByte", RandomBytes(1)},
                                                              SealCase{"FifteenBytes", RandomBytes(15)},
                                                              SealCase{"OneBlock", RandomBytes(16)},
                                                              SealCase{"EndingLikePadding", EndingLikePadding()},
                                                              SealCase{"SeveralPieces", RandomBytes(5000)}),
                                            ::testing::Values(VELD_KEYTYPE_RSA, VELD_KEYTYPE_SM2)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == VELD_KEYTYPE_RSA ? "UnderRsa" : "UnderSm2");
                         });

// An envelope of whole blocks sealed without padding, as earlier sealing did
// (ECB: dropping the padding block gives exactly that), still opens.
TEST_F(Skm, OpensEnvelopesSealedWithoutPadding) {
  Pkey key = DeviceKey(1, VELD_KEYTYPE_SM2);
  Bytes data = RandomBytes(32);
  data[31] = '\xFF';
  Envelope sealed(method_->seal(U(data), data.size(), key.get(), "SM4-ECB"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(SKM_BIT_STRING_set(sealed->encryptedData, ASN1_STRING_get0_data(sealed->encryptedData), 32), 1);
  EXPECT_EQ(Hex(Open(sealed.get(), key.get())), Hex(data));
}

TEST_F(Skm, RefusesWhatItCannotSealOrOpen) {
  Pkey key = DeviceKey(2, VELD_KEYTYPE_RSA);
  const Bytes data = RandomBytes(40);
  // The device gets no IV: CBC cannot be used.
  EXPECT_EQ(method_->seal(U(data), data.size(), key.get(), "SM4-CBC"), nullptr);
  QueuedError error = TakeError();
  EXPECT_EQ(error.line, 364);
  EXPECT_NE(error.data.find("encrypt failed. (48/48)"), std::string::npos) << error.data;

  // A key without key-management data names no device key.
  EXPECT_EQ(method_->seal(U(data), data.size(), RsaKey(), "SM4-ECB"), nullptr);
  EXPECT_NE(TakeError().data.find("invalid argument"), std::string::npos);
  EXPECT_EQ(method_->seal(U(data), data.size(), key.get(), "no-such-cipher"), nullptr);
  EXPECT_NE(TakeError().data.find("invalid argument"), std::string::npos);

  Envelope sealed(method_->seal(U(data), data.size(), key.get(), "SM4-ECB"));
  ASSERT_TRUE(sealed);
  SKM_SYMENCRYPTEDKEY_free(sealed->symKey);
  sealed->symKey = nullptr;
  size_t n = 0;
  EXPECT_EQ(method_->open(sealed.get(), key.get(), &n), nullptr);
  error = TakeError();
  EXPECT_EQ(error.line, 360);
  EXPECT_NE(error.data.find("invalid argument"), std::string::npos);
}

}  // namespace
}  // namespace ZpqTest
