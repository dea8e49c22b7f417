// SM2 keys, signatures, encryption and envelopes of the simulated device,
// checked against OpenSSL's own SM2 (its signatures in DER, its cipher texts
// in the ASN.1 C1 C3 C2 form), and the LMK sealing of private keys.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <thread>
#include <vector>

#include "simulator/crypto/Asymmetric.h"
#include "tests/simulator_crypto/TestSupport.h"

namespace {

using namespace QuorSim::Asym;
using namespace TestSupport;
namespace Ossl = QuorSim::Ossl;
using QuorSim::Secret;

const std::string kN = Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
const std::string kP = Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");

std::string Random(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(U(s), static_cast<int>(n));
  return s;
}

// A 32-byte big-endian value plus a small signed delta.
std::string Add(std::string v, int delta) {
  int carry = delta;
  for (size_t i = v.size(); i-- > 0 && carry != 0;) {
    int x = static_cast<unsigned char>(v[i]) + carry;
    carry = x < 0 ? -1 : x >> 8;
    v[i] = static_cast<char>(x & 0xFF);
  }
  return v;
}

std::string SigToDer(const std::string& rs) { return Tlv(0x30, DerInt(rs.substr(0, 32)) + DerInt(rs.substr(32))); }
std::string SigFromDer(const std::string& der) {
  auto items = DerItems(der);
  if (items.size() != 2) throw std::runtime_error("signature DER");
  return Fixed32(items[0].second) + Fixed32(items[1].second);
}
// x1 || y1 || M || C  <->  SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING M, OCTET STRING C }
std::string CipherToDer(const std::string& raw) {
  return Tlv(0x30, DerInt(raw.substr(0, 32)) + DerInt(raw.substr(32, 32)) + Tlv(0x04, raw.substr(64, 32)) +
                       Tlv(0x04, raw.substr(96)));
}
std::string CipherFromDer(const std::string& der) {
  auto items = DerItems(der);
  if (items.size() != 4 || items[2].first != 0x04 || items[3].first != 0x04) throw std::runtime_error("cipher DER");
  return Fixed32(items[0].second) + Fixed32(items[1].second) + items[2].second + items[3].second;
}

std::string Sm3(std::string_view m) {
  std::string out(32, '\0');
  EVP_Digest(m.data(), m.size(), U(out), nullptr, EVP_sm3(), nullptr);
  return out;
}

class Sm2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    theirs_ = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(theirs_);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(theirs_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Ossl::Bn owned(d);
    ASSERT_EQ(Sm2Key::FromPrivate(Ossl::ToBytes(d, 32), &key_), Rc::Ok);
  }
  static PkeyCtx Ctx() { return PkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, theirs_.get(), nullptr)); }

  static inline PkeyPtr theirs_;  // made by OpenSSL
  static inline Sm2Key key_;      // the same key, loaded from its scalar
};

// ---- keys

TEST_F(Sm2Test, PublicKeyFromPrivateMatchesOpenSsl) {
  std::string pub(65, '\0');
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(theirs_.get(), OSSL_PKEY_PARAM_PUB_KEY, U(pub), pub.size(), &len), 1);
  ASSERT_EQ(len, 65u);
  EXPECT_EQ(key_.x(), pub.substr(1, 32));
  EXPECT_EQ(key_.y(), pub.substr(33, 32));
  EXPECT_EQ(key_.d().size(), 32u);
}

TEST(Sm2Keys, ScalarRange) {
  struct Case {
    std::string d;
    Rc rc;
  } cases[] = {
      {Hex("01"), Rc::Ok},
      {Add(kN, -2), Rc::Ok},
      {std::string(32, '\0') + Add(kN, -2), Rc::Ok},  // a right-aligned 64-byte field
      {std::string(32, '\0'), Rc::KeyDataInvalid},
      {Add(kN, -1), Rc::KeyDataInvalid},
      {kN, Rc::KeyDataInvalid},
      {std::string(32, '\xFF'), Rc::KeyDataInvalid},
      {"", Rc::InvalidInput},
      {std::string(65, '\1'), Rc::InvalidInput},
  };
  for (const auto& c : cases) {
    Sm2Key k;
    EXPECT_EQ(Sm2Key::FromPrivate(c.d, &k), c.rc) << ToHex(c.d);
    EXPECT_EQ(k.valid(), c.rc == Rc::Ok);
  }
}

TEST_F(Sm2Test, PublicKeyMustLieOnTheCurve) {
  Sm2Key k;
  EXPECT_EQ(Sm2Key::FromPublic(key_.x(), key_.y(), &k), Rc::Ok);
  EXPECT_FALSE(k.isPrivate());
  EXPECT_EQ(Sm2Key::FromPublic(std::string(32, '\0') + key_.x(), key_.y(), &k), Rc::Ok);
  struct Case {
    std::string x, y;
    Rc rc;
  } cases[] = {
      {key_.x(), Add(key_.y(), 1), Rc::KeyDataInvalid},
      {Add(key_.x(), 1), key_.y(), Rc::KeyDataInvalid},
      {kP, key_.y(), Rc::KeyDataInvalid},
      {std::string(32, '\0'), std::string(32, '\0'), Rc::KeyDataInvalid},
      {"", key_.y(), Rc::InvalidInput},
      {key_.x(), std::string(65, '\0'), Rc::InvalidInput},
  };
  for (const auto& c : cases) {
    Sm2Key bad;
    EXPECT_EQ(Sm2Key::FromPublic(c.x, c.y, &bad), c.rc) << ToHex(c.x) << " " << ToHex(c.y);
    EXPECT_FALSE(bad.valid());
  }
}

TEST_F(Sm2Test, PairMustMatch) {
  Sm2Key k;
  EXPECT_EQ(Sm2Key::FromPair(key_.d(), key_.x(), key_.y(), &k), Rc::Ok);
  EXPECT_TRUE(k.isPrivate());
  Sm2Key other;
  ASSERT_EQ(Sm2Key::Generate(&other), Rc::Ok);
  EXPECT_EQ(Sm2Key::FromPair(key_.d(), other.x(), other.y(), &k), Rc::KeyDataInvalid);
}

TEST_F(Sm2Test, PemImportAndPublicExport) {
  for (bool traditional : {true, false}) {
    Sm2Key k;
    ASSERT_EQ(Sm2Key::FromPem(Pem(theirs_.get(), traditional), &k), Rc::Ok) << traditional;
    EXPECT_EQ(k.d(), key_.d());
  }
  PkeyPtr pub = ReadPublicPem(key_.PublicPem());
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(pub.get(), theirs_.get()), 1);

  PkeyPtr p256 = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyPtr rsa = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(p256 && rsa);
  Sm2Key k;
  EXPECT_EQ(Sm2Key::FromPem(Pem(p256.get(), false), &k), Rc::CurveFlag);
  EXPECT_EQ(Sm2Key::FromPem(Pem(rsa.get(), false), &k), Rc::KeyDataInvalid);
  EXPECT_EQ(Sm2Key::FromPem(key_.PublicPem(), &k), Rc::KeyDataInvalid);
  EXPECT_EQ(Sm2Key::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &k), Rc::KeyDataInvalid);
  EXPECT_FALSE(k.valid());
}

// ---- signatures

TEST_F(Sm2Test, SignatureVerifiesWithOpenSslOverTheSameDigest) {
  const std::string digest = Random(32);
  std::string sig;
  ASSERT_EQ(Sm2Sign(key_, digest, &sig), Rc::Ok);
  ASSERT_EQ(sig.size(), 64u);
  const std::string der = SigToDer(sig);
  PkeyCtx c = Ctx();
  ASSERT_EQ(EVP_PKEY_verify_init(c.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(c.get(), U(der), der.size(), U(digest), digest.size()), 1);
  EXPECT_EQ(Sm2Verify(key_, digest, sig), Rc::Ok);
}

TEST_F(Sm2Test, OpenSslSignatureVerifies) {
  const std::string digest = Random(32);
  PkeyCtx c = Ctx();
  std::string der(80, '\0');
  size_t len = der.size();
  ASSERT_EQ(EVP_PKEY_sign_init(c.get()), 1);
  ASSERT_EQ(EVP_PKEY_sign(c.get(), U(der), &len, U(digest), digest.size()), 1);
  const std::string sig = SigFromDer(der.substr(0, len));
  Sm2Key pub;
  ASSERT_EQ(Sm2Key::FromPublic(key_.x(), key_.y(), &pub), Rc::Ok);
  EXPECT_EQ(Sm2Verify(pub, digest, sig), Rc::Ok);
  EXPECT_EQ(Sm2Verify(pub, Flip(digest, 31), sig), Rc::VerifyFailed);
}

// The client hashes SM3(Z || message) itself; with our Z that must be the
// standard SM2 signature of the message, for the default and a custom ID.
TEST_F(Sm2Test, DigestWithZIsTheStandardSignatureOfTheMessage) {
  const std::string msg = "message digest";
  for (const std::string id : {"", "alice@example.com"}) {
    std::string z, sig;
    ASSERT_EQ(Sm2Z(key_, id, &z), Rc::Ok);
    ASSERT_EQ(Sm2Sign(key_, Sm3(z + msg), &sig), Rc::Ok);
    const std::string der = SigToDer(sig);
    const std::string effective = id.empty() ? std::string(kSm2DefaultId) : id;
    PkeyCtx pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, theirs_.get(), nullptr));
    Ossl::MdCtx md(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), effective.data(), static_cast<int>(effective.size())), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, theirs_.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), U(der), der.size(), U(msg), msg.size()), 1) << id;
  }
}

TEST_F(Sm2Test, BadSignaturesAndInputs) {
  const std::string digest = Random(32);
  std::string sig;
  ASSERT_EQ(Sm2Sign(key_, digest, &sig), Rc::Ok);
  struct Case {
    const char* name;
    std::string digest, sig;
    Rc rc;
  } cases[] = {
      {"r changed", digest, Flip(sig, 5), Rc::VerifyFailed},
      {"s changed", digest, Flip(sig, 40), Rc::VerifyFailed},
      {"halves swapped", digest, sig.substr(32) + sig.substr(0, 32), Rc::VerifyFailed},
      {"r zero", digest, std::string(32, '\0') + sig.substr(32), Rc::VerifyFailed},
      {"s is n", digest, sig.substr(0, 32) + kN, Rc::VerifyFailed},
      {"r above n", digest, std::string(32, '\xFF') + sig.substr(32), Rc::VerifyFailed},
      {"wide halves", digest, std::string(32, '\0') + sig.substr(0, 32) + std::string(32, '\0') + sig.substr(32),
       Rc::Ok},
      {"odd length", digest, sig.substr(1), Rc::InvalidInput},
      {"empty", digest, "", Rc::InvalidInput},
      {"too long", digest, std::string(130, '\1'), Rc::InvalidInput},
      {"short digest", digest.substr(1), sig, Rc::InvalidInput},
      {"long digest", digest + "x", sig, Rc::InvalidInput},
  };
  for (const auto& c : cases) EXPECT_EQ(Sm2Verify(key_, c.digest, c.sig), c.rc) << c.name;

  Sm2Key pub;
  ASSERT_EQ(Sm2Key::FromPublic(key_.x(), key_.y(), &pub), Rc::Ok);
  EXPECT_EQ(Sm2Sign(pub, digest, &sig), Rc::InvalidInput);
  EXPECT_EQ(Sm2Sign(key_, digest.substr(0, 20), &sig), Rc::InvalidInput);
}

// The server runs commands on many threads; they share the curve.
TEST_F(Sm2Test, ConcurrentOperationsShareTheCurve) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string digest = Random(32);
        std::string sig, ct;
        Secret pt;
        if (Sm2Sign(key_, digest, &sig) != Rc::Ok || Sm2Verify(key_, digest, sig) != Rc::Ok ||
            Sm2Encrypt(key_, digest, &ct) != Rc::Ok || Sm2Decrypt(key_, ct, &pt) != Rc::Ok || pt != digest)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// ---- encryption

TEST_F(Sm2Test, CipherDecryptsWithOpenSslAfterConversion) {
  for (size_t len : {1u, 31u, 32u, 33u, 100u, 1000u}) {
    SCOPED_TRACE(len);
    const std::string msg = Random(len);
    std::string raw;
    ASSERT_EQ(Sm2Encrypt(key_, msg, &raw), Rc::Ok);
    ASSERT_EQ(raw.size(), 96 + len);
    const std::string der = CipherToDer(raw);
    PkeyCtx c = Ctx();
    std::string out(len + 16, '\0');
    size_t outLen = out.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(c.get(), U(out), &outLen, U(der), der.size()), 1);
    EXPECT_EQ(out.substr(0, outLen), msg);
  }
}

TEST_F(Sm2Test, OpenSslCipherDecryptsAfterConversion) {
  for (size_t len : {1u, 32u, 1000u}) {
    SCOPED_TRACE(len);
    const std::string msg = Random(len);
    PkeyCtx c = Ctx();
    std::string der(len + 200, '\0');
    size_t derLen = der.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_encrypt(c.get(), U(der), &derLen, U(msg), msg.size()), 1);
    Secret plain;
    ASSERT_EQ(Sm2Decrypt(key_, CipherFromDer(der.substr(0, derLen)), &plain), Rc::Ok);
    EXPECT_EQ(plain, msg);
  }
}

TEST_F(Sm2Test, GarbageCiphersAreRefused) {
  std::string raw;
  ASSERT_EQ(Sm2Encrypt(key_, "sixteen byte key", &raw), Rc::Ok);
  struct Case {
    const char* name;
    std::string cipher;
    Rc rc;
  } cases[] = {
      {"C3 changed", Flip(raw, 70), Rc::CryptoFailed},
      {"C2 changed", Flip(raw, raw.size() - 1), Rc::CryptoFailed},
      {"C1 off the curve", Flip(raw, 63), Rc::InvalidInput},
      {"C1 x at p", kP + raw.substr(32), Rc::InvalidInput},
      {"no C2", raw.substr(0, 96), Rc::InvalidInput},
      {"truncated", raw.substr(0, 50), Rc::InvalidInput},
      {"empty", "", Rc::InvalidInput},
      {"oversized", raw + std::string(kSm2MaxPlain, 'x'), Rc::InvalidInput},
  };
  for (const auto& c : cases) {
    Secret plain("untouched");
    EXPECT_EQ(Sm2Decrypt(key_, c.cipher, &plain), c.rc) << c.name;
    EXPECT_EQ(plain, "untouched") << c.name;
  }
  Sm2Key pub;
  ASSERT_EQ(Sm2Key::FromPublic(key_.x(), key_.y(), &pub), Rc::Ok);
  Secret plain;
  EXPECT_EQ(Sm2Decrypt(pub, raw, &plain), Rc::InvalidInput);
  EXPECT_EQ(Sm2Encrypt(pub, "", &raw), Rc::InvalidInput);
  EXPECT_EQ(Sm2Encrypt(pub, std::string(kSm2MaxPlain + 1, 'x'), &raw), Rc::InvalidInput);
}

// ---- envelope

TEST_F(Sm2Test, EnvelopeIsRewrappedUnderTheExternalKey) {
  Sm2Key external;
  ASSERT_EQ(Sm2Key::Generate(&external), Rc::Ok);
  const std::string content = Random(16);
  std::string envelope, rewrapped;
  Secret opened;
  ASSERT_EQ(Sm2Encrypt(key_, content, &envelope), Rc::Ok);
  ASSERT_EQ(Sm2EnvelopeExchange(key_, external.x(), external.y(), envelope, &rewrapped), Rc::Ok);
  ASSERT_EQ(Sm2Decrypt(external, rewrapped, &opened), Rc::Ok);
  EXPECT_EQ(opened, content);
  EXPECT_EQ(Sm2Decrypt(key_, rewrapped, &opened), Rc::CryptoFailed);

  EXPECT_EQ(Sm2EnvelopeExchange(key_, external.x(), Add(external.y(), 1), envelope, &rewrapped), Rc::KeyDataInvalid);
  EXPECT_EQ(Sm2EnvelopeExchange(key_, external.x(), external.y(), Flip(envelope, 80), &rewrapped), Rc::CryptoFailed);
  EXPECT_EQ(Sm2EnvelopeExchange(key_, "", external.y(), envelope, &rewrapped), Rc::InvalidInput);
}

// ---- LMK sealing

TEST(LmkSeal, RoundTripAndTampering) {
  const std::string lmk = Random(16);
  Sm2Key k;
  ASSERT_EQ(Sm2Key::Generate(&k), Rc::Ok);
  std::string sealed;
  Secret blob;
  ASSERT_EQ(LmkSeal(lmk, SealKind::Sm2, k.ToBlob(), &sealed), Rc::Ok);
  EXPECT_EQ(sealed.size(), 32 + kSealOverhead);
  EXPECT_EQ(sealed.find(k.d()), std::string::npos);
  ASSERT_EQ(LmkOpen(lmk, SealKind::Sm2, sealed, &blob), Rc::Ok);
  EXPECT_EQ(blob, k.d());

  struct Case {
    const char* name;
    std::string lmk, sealed;
    SealKind kind;
    Rc rc;
  } cases[] = {
      {"other kind", lmk, sealed, SealKind::Rsa, Rc::KeyDataInvalid},
      {"kind byte changed", lmk, std::string(1, '\1') + sealed.substr(1), SealKind::Rsa, Rc::KeyDataInvalid},
      {"nonce changed", lmk, Flip(sealed, 3), SealKind::Sm2, Rc::KeyDataInvalid},
      {"body changed", lmk, Flip(sealed, 20), SealKind::Sm2, Rc::KeyDataInvalid},
      {"tag changed", lmk, Flip(sealed, sealed.size() - 1), SealKind::Sm2, Rc::KeyDataInvalid},
      {"other LMK", Flip(lmk, 0), sealed, SealKind::Sm2, Rc::KeyDataInvalid},
      {"truncated", lmk, sealed.substr(0, kSealOverhead), SealKind::Sm2, Rc::KeyDataInvalid},
      {"empty", lmk, "", SealKind::Sm2, Rc::KeyDataInvalid},
      {"short LMK", lmk.substr(0, 15), sealed, SealKind::Sm2, Rc::InvalidInput},
  };
  for (const auto& c : cases) {
    Secret out("untouched");
    EXPECT_EQ(LmkOpen(c.lmk, c.kind, c.sealed, &out), c.rc) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
  }
  EXPECT_EQ(LmkSeal(lmk, SealKind::Sm2, "", &sealed), Rc::InvalidInput);
}

}  // namespace
