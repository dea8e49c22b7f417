// Our layer for the GM additions and the key-management libraries, and the
// engine's helpers that need no device: converters to and from the GM/T 0018
// structures (whose input may come from a device), key ids, padding.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <quorsdf.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/KeyLoader.h"
#include "engine/OpenSslPtr.h"
#include "engine/SDFEngine.h"
#include "zpq_skm.h"

namespace {

using namespace Zpq;
using Bytes = std::vector<unsigned char>;

UniqueEcKey Sm2() {
  UniqueEcKey key(EC_KEY_new_by_curve_name(NID_sm2));
  EXPECT_EQ(EC_KEY_generate_key(key.get()), 1);
  return key;
}

template <class F>
Bytes Encode(F i2c) {
  unsigned char* p = nullptr;
  const int n = i2c(&p);
  Bytes out(p, p + (n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

TEST(Converters, EccPublicKeyRoundTripsRightAligned) {
  UniqueEcKey key = Sm2();
  const Bytes c = Encode([&](unsigned char** p) { return i2c_PublicKey_ecc(key.get(), p); });
  ASSERT_EQ(c.size(), sizeof(ECCrefPublicKey));
  ECCrefPublicKey pub;
  std::memcpy(&pub, c.data(), sizeof pub);
  EXPECT_EQ(pub.bits, 256u);
  EXPECT_EQ(Bytes(pub.x, pub.x + 32), Bytes(32, 0));
  const unsigned char* in = c.data();
  UniqueEcKey back(c2i_PublicKey_ecc(nullptr, &in, static_cast<long>(c.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(in, c.data() + c.size());
  EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                         EC_KEY_get0_public_key(back.get()), nullptr),
            0);
  const Bytes priv = Encode([&](unsigned char** p) { return i2c_PrivateKey_ecc(key.get(), p); });
  ASSERT_EQ(priv.size(), sizeof(ECCrefPrivateKey));
  UniqueBignum k(BN_bin2bn(priv.data() + 4, 64, nullptr));
  EXPECT_EQ(BN_cmp(k.get(), EC_KEY_get0_private_key(key.get())), 0);
}

// Structures that come from a device are refused when they do not hold up.
struct Refusal {
  const char* name;
  std::function<bool()> accepted;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

Bytes EccPublicBytes() {
  UniqueEcKey key = Sm2();
  return Encode([&](unsigned char** p) { return i2c_PublicKey_ecc(key.get(), p); });
}

Bytes RsaPublicBytes() {
  UniqueRsa rsa(RSA_new());
  UniqueBignum e(BN_new());
  BN_set_word(e.get(), 65537);
  RSA_generate_key_ex(rsa.get(), 1024, e.get(), nullptr);
  return Encode([&](unsigned char** p) { return i2c_PublicKey_rsa2(rsa.get(), p); });
}

Bytes EciesBytes(size_t l) {
  Bytes c(offsetof(ECCCipher, C) + l, 0x11);
  const SGD_UINT32 length = static_cast<SGD_UINT32>(l);
  std::memcpy(c.data() + offsetof(ECCCipher, L), &length, sizeof length);
  return c;
}

template <class T, class F>
bool Accepts(const Bytes& c, long length, F c2i, void (*release)(T*)) {
  const unsigned char* p = c.data();
  T* made = c2i(nullptr, &p, length);
  release(made);
  return made != nullptr;
}

bool EccAccepts(Bytes c, long length) { return Accepts<EC_KEY>(c, length, c2i_PublicKey_ecc, EC_KEY_free); }
bool RsaAccepts(Bytes c) { return Accepts<RSA>(c, static_cast<long>(c.size()), c2i_PublicKey_rsa2, RSA_free); }
bool EciesAccepts(Bytes c, long length) { return Accepts<ECIES_CIPHER>(c, length, c2i_ECIES, ECIES_CIPHER_free); }
void SetBits(Bytes& c, SGD_UINT32 bits) { std::memcpy(c.data(), &bits, sizeof bits); }

const Refusal kRefusals[] = {
    {"EccShort", [] { return EccAccepts(EccPublicBytes(), 131); }},
    {"EccNot256Bits",
     [] {
       Bytes c = EccPublicBytes();
       SetBits(c, 255);
       return EccAccepts(c, 132);
     }},
    {"EccPointOffTheCurve",
     [] {
       Bytes c = EccPublicBytes();
       c[131] ^= 1;
       return EccAccepts(c, 132);
     }},
    {"RsaNoBits",
     [] {
       Bytes c = RsaPublicBytes();
       SetBits(c, 0);
       return RsaAccepts(c);
     }},
    {"RsaTooManyBits",
     [] {
       Bytes c = RsaPublicBytes();
       SetBits(c, 4097);
       return RsaAccepts(c);
     }},
    {"RsaZeroModulus",
     [] {
       Bytes c(sizeof(RSArefPublicKey), 0);
       SetBits(c, 1024);
       c.back() = 3;
       return RsaAccepts(c);
     }},
    {"EciesLengthLongerThanGiven", [] { return EciesAccepts(EciesBytes(40), offsetof(ECCCipher, C) + 39); }},
    {"EciesLengthShorterThanGiven",
     [] {
       Bytes c = EciesBytes(40);
       c.push_back(0);
       return EciesAccepts(c, static_cast<long>(c.size()));
     }},
    {"EciesEmpty", [] { return EciesAccepts(EciesBytes(0), offsetof(ECCCipher, C)); }},
};

class ConverterRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConverterRefusals, GiveNoObject) { EXPECT_FALSE(GetParam().accepted()); }

INSTANTIATE_TEST_SUITE_P(Compat, ConverterRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Converters, EciesCipherIsOpenSslsSm2CipherText) {
  UniqueEcKey key = Sm2();
  Bytes message(100);
  RAND_bytes(message.data(), 100);
  // ECIES_do_encrypt of a key without engine uses the software method.
  UniqueEcies cipher(ECIES_do_encrypt(message.data(), message.size(), key.get()));
  ASSERT_TRUE(cipher);
  const Bytes c = Encode([&](unsigned char** p) { return i2c_ECIES(cipher.get(), p); });
  ASSERT_EQ(c.size(), offsetof(ECCCipher, C) + 100);
  const unsigned char* in = c.data();
  UniqueEcies back(c2i_ECIES(nullptr, &in, static_cast<long>(c.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode([&](unsigned char** p) { return i2d_ECIES_CIPHER(back.get(), p); }),
            Encode([&](unsigned char** p) { return i2d_ECIES_CIPHER(cipher.get(), p); }));
  size_t n = 0;
  UniqueBytes plain(ECIES_do_decrypt(back.get(), key.get(), &n));
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain.get(), plain.get() + n), message);
}

TEST(Converters, RsaPrivateKeyPartsAreRightAlignedInTheirFields) {
  UniqueRsa rsa(RSA_new());
  UniqueBignum e(BN_new());
  BN_set_word(e.get(), 65537);
  ASSERT_EQ(RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr), 1);
  const Bytes c = Encode([&](unsigned char** p) { return i2c_PrivateKey_rsa2(rsa.get(), p); });
  ASSERT_EQ(c.size(), sizeof(RSArefPrivateKey));
  auto k = std::make_unique<RSArefPrivateKey>();
  std::memcpy(k.get(), c.data(), sizeof *k);
  EXPECT_EQ(k->bits, 2048u);
  UniqueBignum p(BN_bin2bn(k->prime[0], RSAref_MAX_PLEN, nullptr)), n(BN_bin2bn(k->m, RSAref_MAX_LEN, nullptr));
  EXPECT_EQ(BN_cmp(p.get(), RSA_get0_p(rsa.get())), 0);
  EXPECT_EQ(BN_cmp(n.get(), RSA_get0_n(rsa.get())), 0);
  EXPECT_EQ(Bytes(k->prime[0], k->prime[0] + 128), Bytes(128, 0));
  // A key without its CRT parts cannot be sent to the device.
  UniqueRsa pub(RSA_new());
  RSA_set0_key(pub.get(), BN_dup(RSA_get0_n(rsa.get())), BN_dup(RSA_get0_e(rsa.get())), nullptr);
  EXPECT_EQ(i2c_PrivateKey_rsa2(pub.get(), nullptr), -1);
}

TEST(KeyManagementData, TravelsWithItsKeyAsACopy) {
  std::unique_ptr<VELD_KM_EX_DATA, void (*)(VELD_KM_EX_DATA*)> data(VELD_KM_EX_DATA_new(), VELD_KM_EX_DATA_free);
  VELD_KM_EX_DATA_set_kid(data.get(), 7);
  ASSERT_EQ(VELD_KM_EX_DATA_set_pin(data.get(), "1234"), 1);
  EXPECT_EQ(VELD_KM_EX_DATA_set_pin(data.get(), std::string(65, 'x').c_str()), 0);
  UniqueEcKey key = Sm2();
  ASSERT_EQ(VELD_EC_KEY_set_exdata(key.get(), data.get()), 1);
  VELD_KM_EX_DATA_set_kid(data.get(), 8);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(VELD_EC_KEY_get_exdata(key.get())), 7) << "the key holds its own copy";

  UniquePkey pkey(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_set1_EC_KEY(pkey.get(), key.get()), 1);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(VELD_EVP_PKEY_get_exdata(pkey.get())), 7) << "through the EC key";
  ASSERT_EQ(VELD_EVP_PKEY_set_exdata(pkey.get(), data.get()), 1);
  UniquePkey dup(EVP_PKEY_dup(pkey.get()));
  ASSERT_TRUE(dup);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(VELD_EVP_PKEY_get_exdata(dup.get())), 8);
  EXPECT_STREQ(VELD_KM_EX_DATA_get_pin(VELD_EVP_PKEY_get_exdata(dup.get())), "1234");
  ASSERT_EQ(VELD_EVP_PKEY_set_exdata(pkey.get(), nullptr), 1);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(VELD_EVP_PKEY_get_exdata(pkey.get())), 7);
}

TEST(Envelope, BitStringsKeepTrailingZeroBytes) {
  const unsigned char data[] = {1, 2, 0, 0};
  for (const bool ours : {true, false}) {
    std::unique_ptr<ASN1_BIT_STRING, void (*)(ASN1_BIT_STRING*)> bits(ASN1_BIT_STRING_new(), ASN1_BIT_STRING_free);
    if (ours) {
      ASSERT_EQ(SKM_BIT_STRING_set(bits.get(), data, sizeof data), 1);
    } else {
      ASSERT_EQ(ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(data), sizeof data), 1);
    }
    const Bytes der = Encode([&](unsigned char** p) { return i2d_ASN1_BIT_STRING(bits.get(), p); });
    const unsigned char* p = der.data();
    std::unique_ptr<ASN1_BIT_STRING, void (*)(ASN1_BIT_STRING*)> back(
        d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(der.size())), ASN1_BIT_STRING_free);
    ASSERT_TRUE(back);
    EXPECT_EQ(ASN1_STRING_length(back.get()) == 4, ours);
  }
}

struct KeyIdCase {
  const char* text;
  bool valid;
  int type, index, usage;
  bool pin;
};
void PrintTo(const KeyIdCase& c, std::ostream* os) { *os << c.text; }

class KeyIds : public ::testing::TestWithParam<KeyIdCase> {};

TEST_P(KeyIds, Parse) {
  const KeyIdCase& c = GetParam();
  const auto id = ParseDeviceKeyId(c.text);
  ASSERT_EQ(id.has_value(), c.valid) << c.text;
  if (!id) return;
  EXPECT_EQ(id->keyType, c.type);
  EXPECT_EQ(id->index, c.index);
  EXPECT_EQ(id->usage, c.usage);
  EXPECT_EQ(id->askPin, c.pin);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, KeyIds,
    ::testing::Values(KeyIdCase{"sm2:3", true, VELD_KEYTYPE_SM2, 3, VELD_KEYUSAGE_SIGN, false},
                      KeyIdCase{"rsa:64:enc", true, VELD_KEYTYPE_RSA, 64, VELD_KEYUSAGE_ENC, false},
                      KeyIdCase{"sm2:1:sign:pin", true, VELD_KEYTYPE_SM2, 1, VELD_KEYUSAGE_SIGN, true},
                      KeyIdCase{"sm2:1:pin:enc", true, VELD_KEYTYPE_SM2, 1, VELD_KEYUSAGE_ENC, true},
                      KeyIdCase{"sm2", false}, KeyIdCase{"sm2:", false}, KeyIdCase{"sm2:0", false},
                      KeyIdCase{"sm2:-1", false}, KeyIdCase{"sm2:3x", false}, KeyIdCase{"dsa:3", false},
                      KeyIdCase{"sm2:3:enc:sign", false}, KeyIdCase{"sm2:3:pin:pin", false}, KeyIdCase{"sm2:3:", false},
                      KeyIdCase{"sm2:99999999999", false}));

struct PaddingCase {
  const char* name;
  Bytes data;
  bool strict;
  size_t kept;
};
void PrintTo(const PaddingCase& c, std::ostream* os) { *os << c.name; }

class Padding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, RemovesOnlyWhatLooksLikePadding) {
  const PaddingCase& c = GetParam();
  EXPECT_EQ(SDFEngine::rmvPadding(c.data.data(), c.data.size(), 16, c.strict), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Engine, Padding,
                         ::testing::Values(PaddingCase{"ZerosAndCount", {9, 0, 0, 3}, false, 1},
                                           PaddingCase{"StrictCounts", {9, 3, 3, 3}, true, 1},
                                           PaddingCase{"StrictRefusesZeros", {9, 0, 0, 3}, true, 4},
                                           PaddingCase{"NotZeros", {9, 1, 0, 3}, false, 4},
                                           PaddingCase{"CountZero", {9, 9, 0}, false, 3},
                                           PaddingCase{"CountBeyondTheData", {0, 0, 5}, false, 3},
                                           PaddingCase{"CountBeyondTheBlock",
                                                       [] {
                                                         Bytes b(40, 0);
                                                         b.back() = 20;
                                                         return b;
                                                       }(),
                                                       false, 40},
                                           PaddingCase{"Empty", {}, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Padding, SealingPadsEveryLengthAndOpeningRemovesIt) {
  for (size_t length = 0; length <= 48; ++length) {
    Bytes buffer(length + 16, 0xAB);
    const size_t padded = SDFEngine::addPadding(buffer.data(), length, 16);
    EXPECT_EQ(padded, (length / 16 + 1) * 16);
    EXPECT_EQ(SDFEngine::rmvPadding(buffer.data(), padded, 16, false), length);
  }
}

}  // namespace
