// SM2 signatures and SM2 encryption through the engine, with software keys
// and with the same keys held in the device, checked against OpenSSL's SM2.
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ui.h>

#include <cstring>

#include "engine/EngineTest.h"

namespace ZpqTest {
namespace {

struct EcKeyFree {
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
};
using EcKey = std::unique_ptr<EC_KEY, EcKeyFree>;
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
struct EciesFree {
  void operator()(ECIES_CIPHER* p) const { ECIES_CIPHER_free(p); }
};
using Ecies = std::unique_ptr<ECIES_CIPHER, EciesFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

enum class Key { Software, Device };
std::string KeyName(Key k) { return k == Key::Device ? "DeviceKey" : "SoftwareKey"; }

// OpenSSL's own SM2 (the default provider) on the test key.
Bytes SoftwareSign(const Bytes& digest) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2Key(), nullptr));
  size_t n = 80;
  Bytes sig(n, '\0');
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), U(sig), &n, U(digest), digest.size()) != 1)
    return {};
  sig.resize(n);
  return sig;
}

bool SoftwareVerify(const Bytes& digest, const Bytes& der) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2Key(), nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), U(der), der.size(), U(digest), digest.size()) == 1;
}

// EVP_PKEY_encrypt or _decrypt with OpenSSL's SM2; empty on failure.
Bytes SoftwareCrypt(bool encrypt, const Bytes& in) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2Key(), nullptr));
  size_t n = 0;
  auto run = [&](unsigned char* out) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &n, U(in), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), out, &n, U(in), in.size());
  };
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 || run(nullptr) != 1)
    return {};
  Bytes out(n, '\0');
  if (run(U(out)) != 1) return {};
  out.resize(n);
  return out;
}

Bytes Der(const ECDSA_SIG* sig) {
  unsigned char* p = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &p);
  Bytes out(reinterpret_cast<char*>(p), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(p);
  return out;
}

class Sm2Engine : public EngineTest {
 protected:
  // The test key (with its private part) as an EC key of the engine: a software key.
  EcKey SoftwareKey(EVP_PKEY* pkey = Sm2Key()) {
    EcKey key(GM_EVP_PKEY_get1_EC_KEY(pkey));
    EXPECT_TRUE(key);
    EXPECT_EQ(EC_KEY_set_method(key.get(), ENGINE_get_EC(engine())), 1);
    return key;
  }
  Pkey DeviceKey(const char* id) {
    Pkey key(ENGINE_load_private_key(engine(), id, nullptr, nullptr));
    EXPECT_TRUE(key) << TakeError().data;
    return key;
  }
  // The EC key to use: a software key, or the device key of slot 1 (the same key).
  EC_KEY* Key(Key kind, const char* id = "sm2:1") {
    if (kind == Key::Device) {
      device_ = DeviceKey(id);
      return device_ ? const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(device_.get())) : nullptr;
    }
    software_ = SoftwareKey();
    return software_.get();
  }

  Pkey device_;
  EcKey software_;
};

class Sm2Keys : public Sm2Engine, public ::testing::WithParamInterface<Key> {};

TEST_P(Sm2Keys, EngineSignaturesVerifyInSoftware) {
  EC_KEY* key = Key(GetParam());
  ASSERT_NE(key, nullptr);
  const Bytes digest = RandomBytes(32);
  Sig sig(ECDSA_do_sign(U(digest), 32, key));
  ASSERT_TRUE(sig) << TakeError().data;
  EXPECT_TRUE(SoftwareVerify(digest, Der(sig.get())));
}

TEST_P(Sm2Keys, SoftwareSignaturesVerifyInTheEngine) {
  EC_KEY* key = Key(GetParam());
  ASSERT_NE(key, nullptr);
  const Bytes digest = RandomBytes(32), der = SoftwareSign(digest);
  const unsigned char* p = U(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(sig);
  EXPECT_EQ(ECDSA_do_verify(U(digest), 32, sig.get(), key), 1) << TakeError().data;

  // A wrong signature is a failure of the call, reported like any other.
  Bytes other = digest;
  other[0] ^= 1;
  EXPECT_EQ(ECDSA_do_verify(U(other), 32, sig.get(), key), 0);
  const QueuedError error = TakeError();
  EXPECT_EQ(error.line, 270);
  EXPECT_NE(error.data.find("0100000e"), std::string::npos) << error.data;
}

TEST_P(Sm2Keys, EngineEncryptionOpensInSoftware) {
  EC_KEY* key = Key(GetParam(), "sm2:1:enc");
  ASSERT_NE(key, nullptr);
  for (const size_t length : {1u, 100u, 5000u}) {
    const Bytes message = RandomBytes(length);
    Ecies cipher(ECIES_do_encrypt(U(message), message.size(), key));
    ASSERT_TRUE(cipher) << TakeError().data;
    unsigned char* der = nullptr;
    const int n = i2d_ECIES_CIPHER(cipher.get(), &der);
    ASSERT_GT(n, 0);
    const Bytes encoded(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    EXPECT_TRUE(SoftwareCrypt(false, encoded) == message) << length;
  }
}

TEST_P(Sm2Keys, SoftwareEncryptionOpensInTheEngine) {
  EC_KEY* key = Key(GetParam(), "sm2:1:enc");
  ASSERT_NE(key, nullptr);
  for (const size_t length : {1u, 100u, 5000u}) {
    const Bytes message = RandomBytes(length), encoded = SoftwareCrypt(true, message);
    const unsigned char* p = U(encoded);
    Ecies cipher(d2i_ECIES_CIPHER(nullptr, &p, static_cast<long>(encoded.size())));
    ASSERT_TRUE(cipher);
    size_t n = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> plain(ECIES_do_decrypt(cipher.get(), key, &n),
                                                          [](void* q) { OPENSSL_free(q); });
    ASSERT_TRUE(plain) << TakeError().data;
    EXPECT_TRUE(Bytes(reinterpret_cast<char*>(plain.get()), n) == message) << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, Sm2Keys, ::testing::Values(Key::Software, Key::Device),
                         [](const auto& info) { return KeyName(info.param); });

// EVP_DigestSign reaches the engine through its SM2 pkey method and hashes
// the signer's Z with the default ID in front of the message.
TEST_F(Sm2Engine, DigestSignWithDeviceAndSoftwareKeysVerifiesInSoftware) {
  Pkey device = DeviceKey("sm2:1");
  // A software key held by the legacy code, given to the engine's pkey methods.
  Pkey software(EVP_PKEY_new());
  EcKey plainKey(GM_EVP_PKEY_get1_EC_KEY(Sm2Key()));
  ASSERT_EQ(EVP_PKEY_assign_EC_KEY(software.get(), plainKey.release()), 1);
  ASSERT_EQ(EVP_PKEY_set1_engine(software.get(), engine()), 1);
  const Bytes message = RandomBytes(1000);
  for (EVP_PKEY* pkey : {device.get(), software.get()}) {
    EngineEnvironment::Sim().Forget();
    MdCtx sign(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sm3(), nullptr, pkey), 1) << TakeError().data;
    size_t n = 0;
    ASSERT_EQ(EVP_DigestSign(sign.get(), nullptr, &n, U(message), message.size()), 1);
    Bytes sig(n, '\0');
    ASSERT_EQ(EVP_DigestSign(sign.get(), U(sig), &n, U(message), message.size()), 1) << TakeError().data;
    sig.resize(n);
    EXPECT_FALSE(EngineEnvironment::Sim().Commands().empty()) << "signed by the device";

    MdCtx verify(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), &pctx, EVP_sm3(), nullptr, Sm2Key()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16), 1);
    EXPECT_EQ(EVP_DigestVerify(verify.get(), U(sig), sig.size(), U(message), message.size()), 1);
  }
}

TEST_F(Sm2Engine, DeviceKeyEncryptsAndDecryptsThroughEvp) {
  Pkey device = DeviceKey("sm2:1:enc");
  const Bytes message = RandomBytes(200);
  Ctx enc(EVP_PKEY_CTX_new(device.get(), nullptr));
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_encrypt_init(enc.get()), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), nullptr, &n, U(message), message.size()), 1);
  Bytes cipher(n, '\0');
  ASSERT_EQ(EVP_PKEY_encrypt(enc.get(), U(cipher), &n, U(message), message.size()), 1) << TakeError().data;
  cipher.resize(n);
  EXPECT_TRUE(SoftwareCrypt(false, cipher) == message);

  const Bytes fromSoftware = SoftwareCrypt(true, message);
  Ctx dec(EVP_PKEY_CTX_new(device.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decrypt_init(dec.get()), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), nullptr, &n, U(fromSoftware), fromSoftware.size()), 1);
  Bytes plain(n, '\0');
  ASSERT_EQ(EVP_PKEY_decrypt(dec.get(), U(plain), &n, U(fromSoftware), fromSoftware.size()), 1) << TakeError().data;
  plain.resize(n);
  EXPECT_TRUE(plain == message);
}

// The PIN of a device key: the engine's default one, or one given the way
// the openssl command passes it (its UI, from -passin).
TEST_F(Sm2Engine, APinFromTheCallersUiOpensASlotTheDefaultPinDoesNot) {
  const Bytes digest = RandomBytes(32);
  Pkey withDefault = DeviceKey("sm2:3");
  EXPECT_EQ(ECDSA_do_sign(U(digest), 32, const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(withDefault.get()))), nullptr);
  EXPECT_NE(TakeError().data.find("[01000018] get private key access right failed. (3)"), std::string::npos);

  UI_METHOD* ui = UI_UTIL_wrap_read_pem_callback(
      [](char* buf, int size, int, void* pin) {
        const int n = static_cast<int>(std::strlen(static_cast<const char*>(pin)));
        if (n >= size) return -1;
        std::memcpy(buf, pin, static_cast<size_t>(n));
        return n;
      },
      0);
  Pkey withPin(ENGINE_load_private_key(engine(), "sm2:3:pin", ui, const_cast<char*>(kSlot3Pin)));
  UI_destroy_method(ui);
  ASSERT_TRUE(withPin) << TakeError().data;
  EXPECT_STREQ(VELD_KM_EX_DATA_get_pin(VELD_EVP_PKEY_get_exdata(withPin.get())), kSlot3Pin);
  Sig sig(ECDSA_do_sign(U(digest), 32, const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(withPin.get()))));
  ASSERT_TRUE(sig) << TakeError().data;
  Ctx verify(EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2OtherKey(), nullptr));
  const Bytes der = Der(sig.get());
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), U(der), der.size(), U(digest), 32), 1);
}

// Keys on other curves get no silent software fallback.
TEST_F(Sm2Engine, OtherCurvesAreRefused) {
  EcKey p256(EC_KEY_new_method(engine()));
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  ASSERT_EQ(EC_KEY_set_group(p256.get(), group.get()), 1);
  ASSERT_EQ(EC_KEY_generate_key(p256.get()), 1);
  const Bytes digest = RandomBytes(32);
  EXPECT_EQ(ECDSA_do_sign(U(digest), 32, p256.get()), nullptr);
  QueuedError error = TakeError();
  EXPECT_EQ(error.line, 266);
  EXPECT_NE(error.data.find("unsupported"), std::string::npos) << error.data;
  EXPECT_EQ(ECIES_do_encrypt(U(digest), 32, p256.get()), nullptr);
  error = TakeError();
  EXPECT_EQ(error.line, 286);
  EXPECT_NE(error.data.find("unsupported"), std::string::npos) << error.data;
}

}  // namespace
}  // namespace ZpqTest
