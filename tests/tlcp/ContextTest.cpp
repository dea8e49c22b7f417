// Loading and checking the pairs, the CA file and the cipher list.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include "tlcp/TlcpTestSupport.h"

namespace Quor::Tlcp::Test {
namespace {

std::shared_ptr<Context> NewContext(Role role = Role::Client) {
  std::shared_ptr<Context> ctx;
  EXPECT_EQ(Context::Create(role, ctx), Status::Ok);
  return ctx;
}

TEST(ContextTest, LoadPkcs12) {
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    Status result;
  } cases[] = {
      {"signing pair", Pki("sm2-client-sign.p12"), kSignPassword, Status::Ok},
      {"wrong password", Pki("sm2-client-sign.p12"), kEncPassword, Status::Pkcs12},
      {"empty password", Pki("sm2-client-sign.p12"), "", Status::Pkcs12},
      {"missing file", Pki("no-such.p12"), kSignPassword, Status::Pkcs12},
      {"not PKCS#12", Pki("sm2-ca.pem"), kSignPassword, Status::Pkcs12},
      {"RSA pair", Pki("client.p12"), "client-pass", Status::Pkcs12},
  };
  for (const Case& c : cases) {
    auto ctx = NewContext();
    EXPECT_EQ(ctx->LoadPkcs12(KeyUsage::Signing, c.path, c.password), c.result) << c.name;
    EXPECT_EQ(ctx->Certificate(KeyUsage::Signing) != nullptr, c.result == Status::Ok) << c.name;
    EXPECT_EQ(ctx->CheckPrivateKey(KeyUsage::Signing), c.result) << c.name;
    EXPECT_EQ(ctx->Certificate(KeyUsage::Encryption), nullptr) << c.name;
  }
}

TEST(ContextTest, LoadPemRefusesMismatchedAndNonSm2Pairs) {
  struct Case {
    const char* name;
    std::string cert, key;
    Status result;
  } cases[] = {
      {"encryption pair", "sm2-server-enc.pem", "sm2-server-enc.key", Status::Ok},
      {"key of the other pair", "sm2-server-enc.pem", "sm2-server-sign.key", Status::Pkcs12},
      {"RSA pair", "server.pem", "server.key", Status::Pkcs12},
      {"missing key", "sm2-server-enc.pem", "none.key", Status::Pkcs12},
      {"certificate as key", "sm2-server-enc.pem", "sm2-server-enc.pem", Status::Pkcs12},
  };
  for (const Case& c : cases) {
    auto ctx = NewContext(Role::Server);
    EXPECT_EQ(ctx->LoadPem(KeyUsage::Encryption, Pki(c.cert), Pki(c.key)), c.result) << c.name;
  }
}

X509Ptr ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509Ptr cert(f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr);
  if (f) std::fclose(f);
  return cert;
}

PkeyPtr ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  PkeyPtr key(f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr);
  if (f) std::fclose(f);
  return key;
}

// The step-by-step calls: install, install, check, as a TLS library has them.
TEST(ContextTest, EncryptionKeyCheck) {
  auto ctx = NewContext();
  X509Ptr enc = ReadCert(Pki("sm2-client-enc.pem"));
  PkeyPtr encKey = ReadKey(Pki("sm2-client-enc.key"));
  PkeyPtr signKey = ReadKey(Pki("sm2-client-sign.key"));
  PkeyPtr rsaKey = ReadKey(Pki("client.key"));
  ASSERT_TRUE(enc && encKey && signKey && rsaKey);

  EXPECT_EQ(ctx->CheckPrivateKey(KeyUsage::Encryption), Status::Pkcs12);  // nothing installed
  EXPECT_EQ(ctx->UseCertificate(KeyUsage::Encryption, enc.get()), Status::Ok);
  EXPECT_EQ(ctx->UsePrivateKey(KeyUsage::Encryption, signKey.get()), Status::Ok);
  EXPECT_EQ(ctx->CheckPrivateKey(KeyUsage::Encryption), Status::Pkcs12);
  EXPECT_EQ(ctx->UsePrivateKey(KeyUsage::Encryption, rsaKey.get()), Status::Pkcs12);
  EXPECT_EQ(ctx->UsePrivateKey(KeyUsage::Encryption, encKey.get()), Status::Ok);
  EXPECT_EQ(ctx->CheckPrivateKey(KeyUsage::Encryption), Status::Ok);
  EXPECT_EQ(ctx->CheckPrivateKey(KeyUsage::Signing), Status::Pkcs12);
  EXPECT_EQ(ctx->UseCertificate(KeyUsage::Signing, nullptr), Status::Pkcs12);
}

TEST(ContextTest, LoadVerifyFile) {
  const std::string garbage = ::testing::TempDir() + "/tlcp-garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string bundle = ::testing::TempDir() + "/tlcp-bundle.pem";
  {
    std::ifstream a(Pki("sm2-ca.pem")), b(Pki("sm2-other-ca.pem"));
    std::ofstream(bundle) << a.rdbuf() << b.rdbuf();
  }
  struct Case {
    const char* name;
    std::string path;
    Status result;
  } cases[] = {
      {"SM2 CA", Pki("sm2-ca.pem"), Status::Ok},
      {"two CAs in one file", bundle, Status::Ok},
      {"missing file", Pki("no-such-ca.pem"), Status::CaFile},
      {"a key, no certificate", Pki("sm2-ca.key"), Status::CaFile},
      {"broken PEM", garbage, Status::CaFile},
  };
  for (const Case& c : cases) {
    auto ctx = NewContext();
    EXPECT_EQ(ctx->LoadVerifyFile(c.path), c.result) << c.name;
    EXPECT_EQ(ctx->TrustedStore() != nullptr, c.result == Status::Ok) << c.name;
  }
  std::remove(garbage.c_str());
  std::remove(bundle.c_str());
}

TEST(ContextTest, CipherList) {
  struct Case {
    const char* list;
    Status result;
  } cases[] = {
      {"ECC-SM4-SM3", Status::Ok},
      {"ECDHE-SM4-SM3:ECC-SM4-SM3", Status::Ok},
      {"ECDHE-SM4-SM3", Status::Context},
      {"AES128-SHA", Status::Context},
      {"", Status::Context},
  };
  for (const Case& c : cases) {
    auto ctx = NewContext();
    EXPECT_EQ(ctx->SetCipherList(c.list), c.result) << c.list;
    EXPECT_EQ(ctx->Suites(), std::vector<uint16_t>{kEccSm4Sm3}) << c.list;
  }
}

}  // namespace
}  // namespace Quor::Tlcp::Test
