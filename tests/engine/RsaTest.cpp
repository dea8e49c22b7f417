// RSA through the engine, with a software key (sent to the device with each
// call) and with the same key held in the device, checked against OpenSSL's
// own RSA for every padding the engine supports.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "engine/EngineTest.h"

namespace ZpqTest {
namespace {

struct RsaFree {
  void operator()(RSA* p) const { RSA_free(p); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

enum class Op { PrivateEncrypt, PrivateDecrypt, PublicEncrypt, PublicDecrypt };
enum class Key { Software, Device };

struct Case {
  const char* name;
  Op op;
  int padding;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"PrivateEncryptPkcs1", Op::PrivateEncrypt, RSA_PKCS1_PADDING},
    {"PrivateEncryptNone", Op::PrivateEncrypt, RSA_NO_PADDING},
    {"PrivateEncryptX931", Op::PrivateEncrypt, RSA_X931_PADDING},
    {"PrivateDecryptPkcs1", Op::PrivateDecrypt, RSA_PKCS1_PADDING},
    {"PrivateDecryptNone", Op::PrivateDecrypt, RSA_NO_PADDING},
    {"PublicEncryptPkcs1", Op::PublicEncrypt, RSA_PKCS1_PADDING},
    {"PublicEncryptNone", Op::PublicEncrypt, RSA_NO_PADDING},
    {"PublicDecryptPkcs1", Op::PublicDecrypt, RSA_PKCS1_PADDING},
    {"PublicDecryptNone", Op::PublicDecrypt, RSA_NO_PADDING},
};

using OsslRsaOp = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

// One raw RSA operation; empty on failure.
Bytes Apply(OsslRsaOp op, RSA* rsa, const Bytes& in, int padding) {
  Bytes out(static_cast<size_t>(RSA_size(rsa)), '\0');
  const int n = op(static_cast<int>(in.size()), U(in), U(out), rsa, padding);
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

OsslRsaOp Function(Op op) {
  switch (op) {
    case Op::PrivateEncrypt:
      return RSA_private_encrypt;
    case Op::PrivateDecrypt:
      return RSA_private_decrypt;
    case Op::PublicEncrypt:
      return RSA_public_encrypt;
    default:
      return RSA_public_decrypt;
  }
}

class RsaEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Keys made before any engine default, so these stay in software.
    software_.reset(RSAPrivateKey_dup(EVP_PKEY_get0_RSA(RsaKey())));
    ASSERT_TRUE(software_);
    ASSERT_EQ(RSA_get_method(software_.get()), RSA_get_default_method());
  }
  // The test key with the engine's method: a software key for the engine.
  Rsa EngineSoftwareKey() {
    Rsa rsa(RSAPrivateKey_dup(software_.get()));
    EXPECT_EQ(RSA_set_method(rsa.get(), ENGINE_get_RSA(engine())), 1);
    return rsa;
  }
  // The same key in device slot 2.
  Pkey DeviceKey(const char* id = "rsa:2") { return Pkey(ENGINE_load_private_key(engine(), id, nullptr, nullptr)); }

  // A raw value below the modulus whose first byte is not zero.
  Bytes RawInput() {
    Bytes in = RandomBytes(256);
    in[0] = 0x12;
    return in;
  }

  Rsa software_;
};

class RsaPaddings : public RsaEngine, public ::testing::WithParamInterface<std::tuple<Case, Key>> {};

TEST_P(RsaPaddings, EqualOpenSslsOwnResult) {
  const auto& [c, kind] = GetParam();
  Rsa engineKey;
  Pkey device;
  RSA* key = nullptr;
  if (kind == Key::Device) {
    device = DeviceKey();
    ASSERT_TRUE(device);
    key = const_cast<RSA*>(EVP_PKEY_get0_RSA(device.get()));
  } else {
    engineKey = EngineSoftwareKey();
    key = engineKey.get();
  }
  ASSERT_EQ(RSA_get_method(key), ENGINE_get_RSA(engine()));
  const bool raw = c.padding == RSA_NO_PADDING;
  const Bytes message = raw ? RawInput() : RandomBytes(32);
  Bytes in = message;
  // Inputs that only the private key can make come from OpenSSL.
  if (c.op == Op::PrivateDecrypt && !raw) in = Apply(RSA_public_encrypt, software_.get(), message, c.padding);
  if (c.op == Op::PublicDecrypt && !raw) in = Apply(RSA_private_encrypt, software_.get(), message, c.padding);
  ASSERT_FALSE(in.empty());

  const Bytes got = Apply(Function(c.op), key, in, c.padding);
  ASSERT_FALSE(got.empty()) << TakeError().data;
  if (c.op == Op::PublicEncrypt && !raw) {
    // Random padding: OpenSSL must open it.
    EXPECT_EQ(Hex(Apply(RSA_private_decrypt, software_.get(), got, c.padding)), Hex(message));
  } else {
    EXPECT_EQ(Hex(got), Hex(Apply(Function(c.op), software_.get(), in, c.padding)));
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, RsaPaddings,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Key::Software, Key::Device)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Key::Device ? "DeviceKey" : "SoftwareKey");
                         });

TEST_F(RsaEngine, DeviceKeySignsThroughEvpLikeOpenSsl) {
  Pkey device = DeviceKey();
  ASSERT_TRUE(device);
  const Bytes digest = RandomBytes(32);
  auto sign = [&](EVP_PKEY* key, ENGINE* e) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key, e), EVP_PKEY_CTX_free);
    size_t n = 512;
    Bytes sig(n, '\0');
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), U(sig), &n, U(digest), digest.size()) != 1)
      return Bytes();
    sig.resize(n);
    return sig;
  };
  const Bytes expected = sign(RsaKey(), nullptr);
  ASSERT_EQ(expected.size(), 256u);
  // Twice: the private-key access right of the first is released again.
  EXPECT_EQ(Hex(sign(device.get(), nullptr)), Hex(expected)) << TakeError().data;
  EXPECT_EQ(Hex(sign(device.get(), nullptr)), Hex(expected)) << TakeError().data;
}

// OAEP and PSS are padded by OpenSSL's EVP layer around the engine's raw operations.
TEST_F(RsaEngine, DeviceKeyDecryptsOaepAndSignsPssThroughEvp) {
  Pkey device = DeviceKey();
  ASSERT_TRUE(device);
  using Ctx = std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)>;
  const Bytes message = RandomBytes(40);
  Ctx enc(EVP_PKEY_CTX_new_from_pkey(nullptr, RsaKey(), nullptr), EVP_PKEY_CTX_free);
  size_t n = 256;
  Bytes cipher(n, '\0');
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), U(cipher), &n, U(message), message.size()), 1);
  Ctx dec(EVP_PKEY_CTX_new(device.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes plain(256, '\0');
  n = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dec.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), U(plain), &n, U(cipher), cipher.size()), 1) << TakeError().data;
  plain.resize(n);
  EXPECT_EQ(Hex(plain), Hex(message));

  const Bytes digest = RandomBytes(32);
  Ctx sign(EVP_PKEY_CTX_new(device.get(), nullptr), EVP_PKEY_CTX_free);
  Bytes sig(256, '\0');
  n = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), U(sig), &n, U(digest), digest.size()), 1) << TakeError().data;
  Ctx verify(EVP_PKEY_CTX_new_from_pkey(nullptr, RsaKey(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PSS_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), U(sig), n, U(digest), digest.size()), 1);
}

TEST_F(RsaEngine, DeviceKeyCarriesTheDevicePublicKey) {
  Pkey device = DeviceKey();
  ASSERT_TRUE(device);
  EXPECT_EQ(EVP_PKEY_eq(device.get(), RsaKey()), 1);
  const VELD_KM_EX_DATA* data = VELD_EVP_PKEY_get_exdata(device.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(VELD_KM_EX_DATA_get_kid(data), 2);
  EXPECT_EQ(VELD_KM_EX_DATA_get_keytype(data), VELD_KEYTYPE_RSA);
  EXPECT_EQ(VELD_KM_EX_DATA_get_keyusage(data), VELD_KEYUSAGE_SIGN);
  EXPECT_STREQ(VELD_KM_EX_DATA_get_pin(data), "");
  EXPECT_FALSE(DeviceKey("rsa:9")) << "an empty slot gives no key";
  EXPECT_NE(TakeError().data.find("no device key rsa:9"), std::string::npos);
}

// The random bytes of PKCS #1 encryption padding are asked for inside the
// engine's operation: they come from OpenSSL's own generator, not from the
// engine again, even when the engine is OpenSSL's random source.
TEST_F(RsaEngine, RandomInsideAnOperationDoesNotReenterTheEngine) {
  ASSERT_EQ(RAND_set_rand_engine(engine()), 1);
  Rsa key = EngineSoftwareKey();
  const Bytes message = RandomBytes(32);
  EngineEnvironment::Sim().Forget();
  const Bytes cipher = Apply(RSA_public_encrypt, key.get(), message, RSA_PKCS1_PADDING);
  RAND_set_rand_engine(nullptr);
  ASSERT_EQ(cipher.size(), 256u) << TakeError().data;
  EXPECT_EQ(Hex(Apply(RSA_private_decrypt, software_.get(), cipher, RSA_PKCS1_PADDING)), Hex(message));
  const std::vector<std::string> commands = EngineEnvironment::Sim().Commands();
  ASSERT_EQ(commands.size(), 1u) << "only the RSA operation reaches the device";
  EXPECT_NE(commands[0].compare(0, 2, "\x01\x02", 2), 0);
}

// SSL v2/v3 padding: PKCS #1 type 2, refused when the padding ends in eight 0x03 bytes.
TEST_F(RsaEngine, Sslv23PaddingRefusesTheRollbackMark) {
  Rsa key = EngineSoftwareKey();
  const Bytes message = RandomBytes(20);
  for (const bool rollback : {false, true}) {
    Bytes block(256, '\x5A');
    block[0] = 0;
    block[1] = 2;
    const size_t separator = 256 - message.size() - 1;
    block[separator] = 0;
    if (rollback)
      std::fill(block.begin() + static_cast<long>(separator) - 8, block.begin() + static_cast<long>(separator), '\x03');
    std::copy(message.begin(), message.end(), block.begin() + static_cast<long>(separator) + 1);
    const Bytes cipher = Apply(RSA_public_encrypt, software_.get(), block, RSA_NO_PADDING);
    ASSERT_EQ(cipher.size(), 256u);
    const Bytes got = Apply(RSA_private_decrypt, key.get(), cipher, 2);
    EXPECT_EQ(Hex(got), rollback ? "" : Hex(message));
    if (rollback) {
      EXPECT_NE(TakeError().data.find("check padding failed. (padding=2"), std::string::npos);
    }
  }
}

struct Refusal {
  const char* name;
  Op op;
  int padding;
  size_t length;
  int line;
  const char* text;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RsaRefusals : public RsaEngine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RsaRefusals, AreReportedWithTheCallbacksLine) {
  const Refusal& r = GetParam();
  Rsa key = EngineSoftwareKey();
  Bytes in = RandomBytes(r.length);
  in[0] = 0;  // below the modulus
  EXPECT_TRUE(Apply(Function(r.op), key.get(), in, r.padding).empty());
  const QueuedError error = TakeError();
  EXPECT_EQ(error.library, "zpq2071 engine");
  EXPECT_EQ(error.function, "TENGINE");
  EXPECT_EQ(error.reason, "failed");
  EXPECT_EQ(error.line, r.line);
  EXPECT_NE(error.data.find(r.text), std::string::npos) << error.data;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RsaRefusals,
    ::testing::Values(Refusal{"TooMuchData", Op::PrivateDecrypt, RSA_PKCS1_PADDING, 300, 237,
                              "too much data. (256/300)"},
                      Refusal{"OaepEncryption", Op::PublicEncrypt, RSA_PKCS1_OAEP_PADDING, 32, 240, "invalid argument"},
                      Refusal{"X931Verification", Op::PublicDecrypt, RSA_X931_PADDING, 256, 239, "invalid argument"},
                      Refusal{"PaddingThatDoesNotFit", Op::PrivateEncrypt, RSA_PKCS1_PADDING, 250, 238,
                              "add padding failed. (padding=1 tlen=256 flen=250)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZpqTest
