// Every function that takes or returns a secret (password, PIN, plain key,
// private key, the temporary key of a key agreement), run with the log at
// debug level: no secret's bytes appear in the log, raw or in hexadecimal.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <quorsdf.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "sdf/E2E.h"
#include "support/Hex.h"

namespace {

using namespace QuorTest;
using Bytes = std::string;

SGD_UCHAR* U(Bytes& b) { return reinterpret_cast<SGD_UCHAR*>(b.data()); }

Bytes Random(size_t n) {
  Bytes b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return b;
}

Bytes Tail(const SGD_UCHAR* array, size_t size, size_t n) {
  return Bytes(reinterpret_cast<const char*>(array) + size - n, n);
}

constexpr SGD_UINT32 kSponsorSlot = 1;    // SM2 pairs, password "pw-secret-1"
constexpr SGD_UINT32 kResponderSlot = 2;  // SM2 pairs, password "pw-secret-2"
constexpr SGD_INT32 kPlainSlot = 7;       // filled by a plain import

class SecretsLog : public DeviceFixture {
 protected:
  static void SetUpTestSuite() {
    StartSimulator({.keys = {SimKey{.slot = kSponsorSlot, .type = "sm2", .password = "pw-secret-1"},
                             SimKey{.slot = kResponderSlot, .type = "sm2", .password = "pw-secret-2"}}});
  }
  SGD_RV Grant(SGD_HANDLE s, SGD_UINT32 slot) {
    Bytes pw = "pw-secret-" + std::to_string(slot);
    return SDF_GetPrivateKeyAccessRight(s, slot, U(pw), static_cast<SGD_UINT32>(pw.size()));
  }
};

// One family of functions: runs them and returns the secrets they handled.
struct SecretCase {
  const char* name;
  std::function<std::vector<Bytes>(SecretsLog&, SGD_HANDLE session, SGD_HANDLE other, SimSetup& setup)> run;
};
void PrintTo(const SecretCase& k, std::ostream* os) { *os << k.name; }

}  // namespace

// Friend access to the fixture's helpers from the table.
class SecretsLogCases : public SecretsLog, public ::testing::WithParamInterface<SecretCase> {
 public:
  using SecretsLog::Grant;
};

namespace {

std::vector<Bytes> AccessRights(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  Bytes right = "pw-secret-1", wrong = "wrong-secret-9";
  EXPECT_EQ(SDF_GetPrivateKeyAccessRight(s, kSponsorSlot, U(right), static_cast<SGD_UINT32>(right.size())), SDR_OK);
  EXPECT_NE(SDF_GetPrivateKeyAccessRight(s, kResponderSlot, U(wrong), static_cast<SGD_UINT32>(wrong.size())), SDR_OK);
  return {right, wrong};
}

std::vector<Bytes> Pins(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  Bytes right = "12345678", wrong = "pin-secret-7";
  EXPECT_EQ(Quor_AppPinAuth(s, U(right), static_cast<SGD_UINT32>(right.size())), SDR_OK);
  EXPECT_NE(Quor_AppPinAuth(s, U(wrong), static_cast<SGD_UINT32>(wrong.size())), SDR_OK);
  return {right, wrong};
}

std::vector<Bytes> SessionKeyImport(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  Bytes key = Random(16);
  SGD_HANDLE handle = nullptr;
  EXPECT_EQ(SDF_ImportKey(s, U(key), 16, &handle), SDR_OK);
  Bytes in(16, 'p'), out(16, '\0');
  SGD_UINT32 outLen = 0;
  EXPECT_EQ(SDF_Encrypt(s, handle, SGD_SM4_ECB, nullptr, U(in), 16, U(out), &outLen), SDR_OK);
  EXPECT_EQ(SDF_DestroyKey(s, handle), SDR_OK);
  return {key};
}

std::vector<Bytes> PlainSymmetricKeys(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  Bytes key = Random(16), label = "plain-label", data = "data to authenticate";
  EXPECT_EQ(Quor_ImportPlainSymmKey(s, kPlainSlot, 7, U(label), static_cast<SGD_UINT32>(label.size()), U(key), 16),
            SDR_OK);
  Bytes exported(64, '\0');
  SGD_INT32 algorithm = 0;
  SGD_UINT32 exportedLen = 0;
  EXPECT_EQ(Quor_ExportPlainSymmKey(s, kPlainSlot, &algorithm, U(exported), &exportedLen), SDR_OK);
  exported.resize(exportedLen);
  EXPECT_EQ(exported, key);
  Bytes hmacKey = Random(24), mac(64, '\0');
  SGD_UINT32 macLen = 0;
  EXPECT_EQ(Quor_PlainKeyCalculateHmac(s, 20, 0, U(hmacKey), 24, U(data), static_cast<SGD_UINT32>(data.size()), U(mac),
                                       &macLen),
            SDR_OK);
  return {key, hmacKey};
}

std::vector<Bytes> EccPrivateKeys(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  ECCrefPublicKey pub{};
  ECCrefPrivateKey priv{};
  EXPECT_EQ(SDF_GenerateKeyPair_ECC(s, SGD_SM2_1, 256, &pub, &priv), SDR_OK);
  Bytes digest = Random(32);
  ECCSignature sig{};
  EXPECT_EQ(SDF_ExternalSign_ECC(s, SGD_SM2_1, &priv, U(digest), 32, &sig), SDR_OK);
  Bytes plain = "a message to seal";
  std::vector<unsigned char> buf(sizeof(ECCCipher) + plain.size());
  auto* cipher = reinterpret_cast<ECCCipher*>(buf.data());
  EXPECT_EQ(SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &pub, U(plain), static_cast<SGD_UINT32>(plain.size()), cipher),
            SDR_OK);
  Bytes opened(plain.size(), '\0');
  SGD_UINT32 openedLen = 0;
  EXPECT_EQ(SDF_ExternalDecrypt_ECC(s, SGD_SM2_3, &priv, cipher, U(opened), &openedLen), SDR_OK);
  EXPECT_EQ(opened, plain);

  SGD_UCHAR x[64], y[64], d[64], p1[64], p2[64];
  SGD_UINT32 xLen = 0, yLen = 0, dLen = 0, p1Len = sizeof p1, p2Len = sizeof p2, curve = 0;
  EXPECT_EQ(Quor_GeneratePlainECCKeyPair(s, 7, x, &xLen, y, &yLen, d, &dLen), SDR_OK);
  EXPECT_EQ(Quor_GetPublicKeyByPrivateKey(s, 2, 7, 0, d, dLen, &curve, p1, &p1Len, p2, &p2Len), SDR_OK);
  return {Tail(priv.K, sizeof priv.K, 32), Bytes(reinterpret_cast<char*>(d), dLen)};
}

std::vector<Bytes> RsaPrivateKeys(SecretsLog&, SGD_HANDLE s, SGD_HANDLE, SimSetup&) {
  RSArefPublicKey pub{};
  RSArefPrivateKey priv{};
  EXPECT_EQ(SDF_GenerateKeyPair_RSA(s, 1024, &pub, &priv), SDR_OK);
  Bytes in = Random(128), out(128, '\0');
  in[0] = 0;  // below the modulus
  SGD_UINT32 outLen = 0;
  EXPECT_EQ(SDF_ExternalPrivateKeyOperation_RSA(s, &priv, U(in), 128, U(out), &outLen), SDR_OK);
  return {Tail(priv.d, sizeof priv.d, 128), Tail(priv.prime[0], sizeof priv.prime[0], 64),
          Tail(priv.prime[1], sizeof priv.prime[1], 64), Tail(priv.coef, sizeof priv.coef, 64)};
}

// The temporary private keys travel in the key exchange requests (02 13):
// their last field.
std::vector<Bytes> KeyAgreement(SecretsLog& t, SGD_HANDLE s, SGD_HANDLE other, SimSetup& setup) {
  EXPECT_EQ(static_cast<SecretsLogCases&>(t).Grant(s, kSponsorSlot), SDR_OK);
  EXPECT_EQ(static_cast<SecretsLogCases&>(t).Grant(other, kResponderSlot), SDR_OK);
  Bytes sponsorId = "sponsor@example", responderId = "responder@example";
  ECCrefPublicKey sponsorPub{}, sponsorTmp{}, responderPub{}, responderTmp{};
  SGD_HANDLE agreement = nullptr, sponsorKey = nullptr, responderKey = nullptr;
  EXPECT_EQ(
      SDF_GenerateAgreementDataWithECC(s, kSponsorSlot, 128, U(sponsorId), 15, &sponsorPub, &sponsorTmp, &agreement),
      SDR_OK);
  EXPECT_EQ(
      SDF_GenerateAgreementDataAndKeyWithECC(other, kResponderSlot, 128, U(responderId), 17, U(sponsorId), 15,
                                             &sponsorPub, &sponsorTmp, &responderPub, &responderTmp, &responderKey),
      SDR_OK);
  EXPECT_EQ(SDF_GenerateKeyWithECC(s, U(responderId), 17, &responderPub, &responderTmp, agreement, &sponsorKey),
            SDR_OK);
  std::vector<Bytes> secrets;
  for (const Bytes& r : setup.Commands()) {
    if (r.size() > 38 && r[0] == 0x02 && r[1] == 0x13 && r.substr(r.size() - 36, 4) == Bytes("\0\0\0\x20", 4)) {
      secrets.push_back(r.substr(r.size() - 32));
    }
  }
  EXPECT_EQ(secrets.size(), 2u);
  return secrets;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST_P(SecretsLogCases, NoSecretReachesTheLog) {
  const std::vector<Bytes> secrets = GetParam().run(*this, session_, Other(), *setup_);
  ASSERT_FALSE(secrets.empty());
  // Closing the device flushes its log.
  for (SGD_HANDLE* h : {&session_, &other_}) {
    EXPECT_EQ(SDF_CloseSession(*h), SDR_OK);
    *h = nullptr;
  }
  EXPECT_EQ(SDF_CloseDevice(device_), SDR_OK);
  device_ = nullptr;
  std::ifstream in(setup_->LogPath(), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(log.find("  ----------begin----------"), std::string::npos) << "the log is at debug level";
  for (const Bytes& secret : secrets) {
    ASSERT_GE(secret.size(), 8u);
    const std::string hex = ToHex(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << "raw " << hex;
    EXPECT_EQ(log.find(hex), std::string::npos) << hex;
    EXPECT_EQ(log.find(Lower(hex)), std::string::npos) << hex;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SecretsLogCases,
                         ::testing::Values(SecretCase{"AccessRights", AccessRights}, SecretCase{"Pins", Pins},
                                           SecretCase{"SessionKeyImport", SessionKeyImport},
                                           SecretCase{"PlainSymmetricKeys", PlainSymmetricKeys},
                                           SecretCase{"EccPrivateKeys", EccPrivateKeys},
                                           SecretCase{"RsaPrivateKeys", RsaPrivateKeys},
                                           SecretCase{"KeyAgreement", KeyAgreement}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
