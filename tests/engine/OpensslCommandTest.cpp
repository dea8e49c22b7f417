// The engine in the openssl command, loaded by path, by id through
// OPENSSL_ENGINES and from an openssl.cnf section, against quorsim.
#include <openssl/evp.h>

#include <fstream>

#include "engine/EngineTest.h"

namespace ZpqTest {
namespace {

class OpensslCommand : public EngineTest {
 protected:
  std::string File(const std::string& name, const Bytes& contents) {
    const std::string path = EngineEnvironment::Sim().dir + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  Bytes Read(const std::string& name) {
    std::ifstream in(EngineEnvironment::Sim().dir + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Random requests the simulator answered since the last Forget.
  size_t RandomRequests() {
    size_t n = 0;
    for (const std::string& r : EngineEnvironment::Sim().Commands()) n += r.compare(0, 2, "\x01\x02", 2) == 0;
    return n;
  }
};

TEST_F(OpensslCommand, RandByPathAndById) {
  for (const std::string& engineArg : {EnginePath(), std::string("zpq2071")}) {
    EngineEnvironment::Sim().Forget();
    const ProgramResult r = RunProgram({"openssl", "rand", "-engine", engineArg, "-hex", "32"}, OpensslEnvironment());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 65u) << r.out;
    EXPECT_NE(r.err.find("Engine \"zpq2071\" set."), std::string::npos) << r.err;
    EXPECT_GE(RandomRequests(), 1u) << "the bytes come from the device";
  }
}

TEST_F(OpensslCommand, ConfigurationSectionLoadsTheEngine) {
  const std::string conf = File("openssl.cnf",
                                "openssl_conf = init\n"
                                "[init]\nengines = engines\n"
                                "[engines]\nzpq2071 = zpq2071_section\n"
                                "[zpq2071_section]\ndynamic_path = " +
                                    EnginePath() + "\ndefault_algorithms = RAND\ninit = 1\n");
  auto env = OpensslEnvironment();
  env["OPENSSL_CONF"] = conf;
  EngineEnvironment::Sim().Forget();
  const ProgramResult r = RunProgram({"openssl", "rand", "-hex", "16"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 33u);
  EXPECT_GE(RandomRequests(), 1u);
}

struct SignCase {
  const char* name;
  const char* keyId;
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class OpensslSign : public OpensslCommand, public ::testing::WithParamInterface<SignCase> {};

// openssl pkeyutl -sign -engine zpq2071 -keyform engine -inkey ID signs in the device.
TEST_P(OpensslSign, DeviceKeySignsAndOpenSslVerifies) {
  const Bytes digest = RandomBytes(32);
  const std::string in = File("digest", digest), out = EngineEnvironment::Sim().dir + "/signature";
  const ProgramResult r = RunProgram({"openssl", "pkeyutl", "-sign", "-engine", "zpq2071", "-keyform", "engine",
                                      "-inkey", GetParam().keyId, "-in", in, "-out", out},
                                     OpensslEnvironment());
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes sig = Read("signature");
  EVP_PKEY* key = std::string(GetParam().keyId).rfind("sm2", 0) == 0 ? Sm2Key() : RsaKey();
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                             EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), U(sig), sig.size(), U(digest), digest.size()), 1);
}

INSTANTIATE_TEST_SUITE_P(Engine, OpensslSign, ::testing::Values(SignCase{"Sm2", "sm2:1"}, SignCase{"Rsa", "rsa:2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpensslCommand, PinFromPassinOpensTheSlot) {
  const Bytes digest = RandomBytes(32);
  const std::string in = File("digest", digest), out = EngineEnvironment::Sim().dir + "/signature";
  std::vector<std::string> args{"openssl",   "pkeyutl", "-sign", "-engine", "zpq2071", "-keyform", "engine", "-inkey",
                                "sm2:3:pin", "-passin", "",      "-in",     in,        "-out",     out};
  args[10] = "pass:wrong";
  EXPECT_NE(RunProgram(args, OpensslEnvironment()).status, 0);
  args[10] = std::string("pass:") + kSlot3Pin;
  const ProgramResult r = RunProgram(args, OpensslEnvironment());
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes sig = Read("signature");
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, Sm2OtherKey(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), U(sig), sig.size(), U(digest), digest.size()), 1);
}

TEST_F(OpensslCommand, Sm4CbcEncryptionEqualsSoftware) {
  const Bytes key = RandomBytes(16), iv = RandomBytes(16), plain = RandomBytes(5000);
  const std::string in = File("plain", plain), out = EngineEnvironment::Sim().dir + "/cipher";
  EngineEnvironment::Sim().Forget();
  const ProgramResult r = RunProgram(
      {"openssl", "enc", "-sm4-cbc", "-engine", "zpq2071", "-K", Hex(key), "-iv", Hex(iv), "-in", in, "-out", out},
      OpensslEnvironment());
  ASSERT_EQ(r.status, 0) << r.err;
  size_t requests = 0;
  for (const std::string& c : EngineEnvironment::Sim().Commands()) requests += c.compare(0, 2, "\x04\x01", 2) == 0;
  EXPECT_GE(requests, 2u) << "encrypted by the device";

  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes expected(plain.size() + 16, '\0');
  int n = 0, m = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, U(key), U(iv)), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), U(expected), &n, U(plain), static_cast<int>(plain.size())), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), U(expected) + n, &m), 1);
  expected.resize(static_cast<size_t>(n + m));
  EXPECT_TRUE(Read("cipher") == expected);
}

}  // namespace
}  // namespace ZpqTest
