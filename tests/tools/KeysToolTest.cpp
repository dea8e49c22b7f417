// keys, keygen, delete, export, sign and verify against quorsim, with openssl
// on the other side: device signatures verified by openssl and the reverse.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/Hex.h"
#include "support/QuorSimulator.h"
#include "tools/Subprocess.h"

namespace {

using namespace QuorTest;
using nlohmann::json;

const std::string kSm3DigestInfoPrefix = "3030300c06082a811ccf5501831105000420";

// The tool's key-pair check value, computed here from openssl's own encoding.
std::string Fingerprint(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return "no file";
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return "no key";
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return Quor::HexEncode(md, 8, false);
}

// One simulator for the suite. Slots: 1 and 2 SM4 keys; 4 an RSA-2048 pair
// and 8 an SM2 pair whose private keys openssl holds too; 10 to 13 only a
// private-key password (for keys made by keygen).
class KeysTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir());
    const std::string& d = *dir_;
    RunProgram(d, {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d + "/rsa.key"});
    RunProgram(d, {"openssl", "genpkey", "-algorithm", "SM2", "-out", d + "/sm2.key"});
    for (const char* k : {"rsa", "sm2"})
      RunProgram(d, {"openssl", "pkey", "-in", d + "/" + k + ".key", "-pubout", "-out", d + "/" + k + ".pub"});
    const std::string store = d + "/store";
    Simulator::Provision(store, {{.slot = 1, .type = "sm4", .hex = "00112233445566778899AABBCCDDEEFF", .label = "s1"},
                                 {.slot = 2, .type = "sm4", .label = "s2"},
                                 {.slot = 10, .password = "pw10"},
                                 {.slot = 11, .password = "pw11"},
                                 {.slot = 12, .password = "pw12"},
                                 {.slot = 13, .password = "pw13"}});
    for (const auto& [slot, type, file, pw, label] :
         {std::tuple{"4", "rsa2048", "rsa.key", "pw4", "ossl-rsa"}, {"8", "sm2", "sm2.key", "pw8", "ossl-sm2"}}) {
      std::string err;
      ASSERT_EQ(Simulator::Run({"key", "add", "--store", store, "--slot", slot, "--type", type, "--pem", d + "/" + file,
                                "--password", pw, "--label", label},
                               nullptr, &err),
                0)
          << err;
    }
    sim_ = new Simulator({.store = store});
    ClientConfigOptions options;
    options.logLevel = 5;
    WriteClientConfig(d, {sim_->Host()}, options);
  }
  static void TearDownTestSuite() {
    delete sim_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  static Outcome Tool(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), QUORSDF_TOOL);
    args.insert(args.end(), {"--config", *dir_ + "/quorConfig.ini"});
    return RunProgram(*dir_, args, input);
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static Outcome Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(*dir_, argv);
  }
  // The key rows of `keys --json` for one slot.
  static std::vector<json> KeysOf(uint32_t slot) {
    const Outcome r = Tool({"keys", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> rows;
    const json doc = json::parse(r.out);
    for (const json& k : doc.at("keys"))
      if (k.at("slot") == slot) rows.push_back(k);
    return rows;
  }

  static inline std::string* dir_ = nullptr;
  static inline Simulator* sim_ = nullptr;
};

TEST_F(KeysTool, KeysListsEveryKeyWithKindUsageCheckAndLabel) {
  std::string list;
  ASSERT_EQ(Simulator::Run({"key", "list", "--store", sim_->storePath()}, &list), 0);
  // quorsim's own check value of slot 1 (columns: slot type usage label check
  // password), in the tool's lower-case hexadecimal.
  std::string simCheck;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> columns;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) columns.push_back(f);
    if (columns.size() == 6 && columns[0] == "1") simCheck = columns[4];
  }
  ASSERT_EQ(simCheck.size(), 16u) << list;
  for (char& c : simCheck) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const Outcome r = Tool({"keys"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1     sm4      -     " + simCheck + "  s1\n"), std::string::npos) << r.out << simCheck;
  const std::string rsa = Fingerprint(Path("rsa.pub")), sm2 = Fingerprint(Path("sm2.pub"));
  EXPECT_NE(r.out.find("4     rsa2048  sign  " + rsa + "  ossl-rsa\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("4     rsa2048  enc   " + rsa + "  ossl-rsa\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8     sm2      sign  " + sm2 + "  ossl-sm2\n"), std::string::npos) << r.out;
  // A slot with only a password holds no key.
  EXPECT_EQ(r.out.find("\n10 "), std::string::npos) << r.out;

  const std::vector<json> four = KeysOf(4);
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0].at("kind"), "rsa2048");
  EXPECT_EQ(four[0].at("usage"), "sign");
  EXPECT_EQ(four[0].at("bits"), 2048);
  EXPECT_EQ(four[0].at("check"), rsa);
  EXPECT_EQ(four[0].at("password"), true);
  const std::vector<json> one = KeysOf(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].at("usage").is_null());
  EXPECT_EQ(one[0].at("check"), simCheck);
  EXPECT_EQ(one[0].at("label"), "s1");
}

struct SignCase {
  const char* name;
  const char* type;
  uint32_t slot;
  std::vector<std::string> signOptions;
  // openssl's check of the signature in sig, over msg with the public key pub.
  std::vector<std::string> opensslVerify;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class KeygenSign : public KeysTool, public ::testing::WithParamInterface<SignCase> {};

TEST_P(KeygenSign, DeviceSignatureVerifiesWithOpensslAndTheTool) {
  const SignCase& c = GetParam();
  const std::string slot = std::to_string(c.slot), pw = "pw" + slot;
  const std::string pub = Path(std::string(c.name) + ".pem"), sig = Path(std::string(c.name) + ".sig");
  const std::string msg = Path("msg"), other = Path("other");
  WriteWholeFile(msg, "The quick brown fox jumps over the lazy dog\n");
  WriteWholeFile(other, "The quick brown fox jumps over the lazy cat\n");

  Outcome r = Tool({"keygen", "--type", c.type, "--slot", slot, "--usage", "sign", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Tool({"export", "--slot", slot, "--out", pub});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Openssl({"pkey", "-pubin", "-in", pub, "-noout"}).status, 0);
  EXPECT_EQ(KeysOf(c.slot).at(0).at("check"), Fingerprint(pub));

  std::vector<std::string> sign = {"sign", "--slot", slot, "--password", pw, "--in", msg, "--out", sig};
  sign.insert(sign.end(), c.signOptions.begin(), c.signOptions.end());
  r = Tool(sign);
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> check = c.opensslVerify;
  for (std::string& a : check) {
    if (a == "PUB") a = pub;
    if (a == "SIG") a = sig;
    if (a == "MSG") a = msg;
  }
  r = Openssl(check);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (check[0] == "pkeyutl") {
    // openssl 3.0 has no RSA with SM3: the recovered DigestInfo must be SM3's of the message.
    const Outcome digest = Openssl({"dgst", "-sm3", "-binary", msg});
    EXPECT_EQ(r.out, *Quor::HexDecodeStrict(kSm3DigestInfoPrefix) + digest.out);
  } else {
    EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
  }

  std::vector<std::string> options = c.signOptions;
  for (const auto& key : {std::vector<std::string>{"--slot", slot}, {"--pubkey", pub}}) {
    std::vector<std::string> verify = {"verify", "--sig", sig, "--in", msg};
    verify.insert(verify.end(), key.begin(), key.end());
    verify.insert(verify.end(), options.begin(), options.end());
    r = Tool(verify);
    EXPECT_EQ(r.status, 0) << key[0] << ": " << r.err;
    EXPECT_EQ(r.out, "Signature OK\n");
    verify[4] = other;
    r = Tool(verify);
    EXPECT_EQ(r.status, 1) << key[0];
    EXPECT_NE(r.err.find("the signature does not verify"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeygenSign,
    ::testing::Values(
        SignCase{"Sm2",
                 "sm2",
                 10,
                 {},
                 {"dgst", "-sm3", "-verify", "PUB", "-signature", "SIG", "-sigopt", "distid:1234567812345678", "MSG"}},
        SignCase{"Sm2WithId",
                 "sm2",
                 10,
                 {"--id", "alice@example.org"},
                 {"dgst", "-sm3", "-verify", "PUB", "-signature", "SIG", "-sigopt", "distid:alice@example.org", "MSG"}},
        SignCase{"RsaSha256", "rsa2048", 11, {}, {"dgst", "-sha256", "-verify", "PUB", "-signature", "SIG", "MSG"}},
        SignCase{"RsaPss",
                 "rsa2048",
                 11,
                 {"--pss"},
                 {"dgst", "-sha256", "-verify", "PUB", "-signature", "SIG", "-sigopt", "rsa_padding_mode:pss",
                  "-sigopt", "rsa_pss_saltlen:auto", "MSG"}},
        SignCase{"RsaSm3",
                 "rsa2048",
                 12,
                 {"--hash", "sm3"},
                 {"pkeyutl", "-verifyrecover", "-pubin", "-inkey", "PUB", "-in", "SIG"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeysTool, OpensslSignaturesVerifyOnTheDevice) {
  const std::string msg = Path("ossl-msg");
  WriteWholeFile(msg, std::string(100000, 'x'));
  // SM3 DigestInfo signed by openssl with PKCS#1 v1.5 (its dgst refuses RSA with SM3).
  const Outcome sm3 = Openssl({"dgst", "-sm3", "-binary", msg});
  WriteWholeFile(Path("sm3.info"), *Quor::HexDecodeStrict(kSm3DigestInfoPrefix) + sm3.out);
  struct Case {
    const char* name;
    std::vector<std::string> opensslSign;  // writes SIG
    std::vector<std::string> verifyOptions;
    std::string slot, pub;
  };
  const std::vector<Case> cases = {
      {"rsa sha256", {"dgst", "-sha256", "-sign", Path("rsa.key"), "-out", "SIG", msg}, {}, "4", "rsa.pub"},
      {"rsa pss, openssl's default salt",
       {"dgst", "-sha256", "-sign", Path("rsa.key"), "-sigopt", "rsa_padding_mode:pss", "-out", "SIG", msg},
       {"--pss"},
       "4",
       "rsa.pub"},
      {"rsa pss, salt of the digest's length",
       {"dgst", "-sha256", "-sign", Path("rsa.key"), "-sigopt", "rsa_padding_mode:pss", "-sigopt",
        "rsa_pss_saltlen:digest", "-out", "SIG", msg},
       {"--pss", "--salt-len", "32"},
       "4",
       "rsa.pub"},
      {"rsa sm3",
       {"pkeyutl", "-sign", "-inkey", Path("rsa.key"), "-in", Path("sm3.info"), "-out", "SIG"},
       {"--hash", "sm3"},
       "4",
       "rsa.pub"},
      {"sm2",
       {"dgst", "-sm3", "-sign", Path("sm2.key"), "-sigopt", "distid:1234567812345678", "-out", "SIG", msg},
       {},
       "8",
       "sm2.pub"},
      {"sm2 with an id",
       {"dgst", "-sm3", "-sign", Path("sm2.key"), "-sigopt", "distid:bob", "-out", "SIG", msg},
       {"--id", "bob"},
       "8",
       "sm2.pub"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sign = c.opensslSign;
    for (std::string& a : sign)
      if (a == "SIG") a = Path("ossl.sig");
    ASSERT_EQ(Openssl(sign).status, 0) << c.name;
    for (const auto& key : {std::vector<std::string>{"--slot", c.slot}, {"--pubkey", Path(c.pub)}}) {
      std::vector<std::string> verify = {"verify", "--sig", Path("ossl.sig"), "--in", msg};
      verify.insert(verify.end(), key.begin(), key.end());
      verify.insert(verify.end(), c.verifyOptions.begin(), c.verifyOptions.end());
      const Outcome r = Tool(verify);
      EXPECT_EQ(r.status, 0) << c.name << " " << key[0] << ": " << r.err;
    }
  }
  // The signer's ID is part of what an SM2 signature signs.
  const Outcome r = Tool({"verify", "--slot", "8", "--sig", Path("ossl.sig"), "--in", msg, "--id", "eve"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(KeysTool, OccupiedSlotsAreRefusedWithoutForceAndSayWhatTheyHold) {
  const std::string check = KeysOf(2).at(0).at("check");
  const std::string held = "sm4 key (label \"s2\", check " + check + ")";
  for (const auto& args : {std::vector<std::string>{"keygen", "--type", "sm2", "--slot", "2"},
                           {"keygen", "--type", "aes256", "--slot", "2", "--label", "new"}}) {
    const Outcome r = Tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("slot 2 is in use: it holds " + held), std::string::npos) << r.err;
  }
  Outcome r = Tool({"delete", "--slot", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("slot 2 holds " + held), std::string::npos) << r.err;
  EXPECT_EQ(KeysOf(2).at(0).at("check"), check);  // untouched

  // A generation the device refuses leaves the slot as it was, even with --force.
  ASSERT_TRUE(sim_->ControlOk("answer 0816 12"));
  r = Tool({"keygen", "--type", "aes128", "--slot", "2", "--force"});
  ASSERT_TRUE(sim_->ControlOk("answer 0816 off"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Quor_GenerateSymmKeyWithLMK failed"), std::string::npos) << r.err;
  EXPECT_EQ(KeysOf(2).at(0).at("check"), check);

  r = Tool({"keygen", "--type", "aes128", "--slot", "2", "--label", "fresh", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("slot 2: replaced " + held), std::string::npos) << r.out;
  const std::vector<json> now = KeysOf(2);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].at("kind"), "aes128");
  EXPECT_EQ(now[0].at("label"), "fresh");
  EXPECT_NE(now[0].at("check"), check);

  r = Tool({"delete", "--slot", "2", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("slot 2: deleted aes128 key (label \"fresh\""), std::string::npos) << r.out;
  EXPECT_TRUE(KeysOf(2).empty());
  r = Tool({"delete", "--slot", "2", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("slot 2 holds no key"), std::string::npos) << r.err;
}

TEST_F(KeysTool, KeygenMakesOnePairPerUsage) {
  const Outcome r = Tool({"keygen", "--type", "sm2", "--slot", "13", "--label", "both", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<json> keys = KeysOf(13);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].at("usage"), "sign");
  EXPECT_EQ(keys[1].at("usage"), "enc");
  EXPECT_NE(keys[0].at("check"), keys[1].at("check"));
  const Outcome enc = Tool({"export", "--slot", "13", "--enc"});
  EXPECT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
}

TEST_F(KeysTool, RefusalsThatNeedTheDevice) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"sign", "--slot", "4", "--password", "wrong", "--in", Path("rsa.pub"), "--out", Path("x")},
       "the password of slot 4 is wrong"},
      {{"keygen", "--type", "rsa2048", "--slot", "30", "--label", "ossl-rsa"},
       "the label \"ossl-rsa\" is already used by slot 4"},
      {{"export", "--slot", "1"}, "slot 1 has no signing key pair (it holds sm4 key"},
      {{"sign", "--slot", "1", "--password", "x", "--in", Path("rsa.pub")}, "slot 1 has no signing key pair"},
      {{"verify", "--slot", "8", "--sig", Path("rsa.pub"), "--in", Path("rsa.pub")}, "not a DER SM2 signature"},
      {{"verify", "--slot", "4", "--sig", Path("rsa.pub"), "--in", Path("rsa.pub")}, "this key's have 256"},
      {{"verify", "--pubkey", Path("msg"), "--sig", Path("rsa.pub"), "--in", Path("rsa.pub")},
       "holds no PEM public key"},
  };
  WriteWholeFile(Path("msg"), "not a key");
  for (const Case& c : cases) {
    const Outcome r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << r.err;
  }
  // Nothing was generated into slot 30 for the refused label.
  EXPECT_TRUE(KeysOf(30).empty());
}

TEST(KeysToolUsage, BadArgumentsExitWithTwoBeforeAnyDevice) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"keygen", "--type", "dsa", "--slot", "1"}, "--type must be one of sm2, rsa2048"},
      {{"keygen", "--type", "sm2"}, "--slot N is required"},
      {{"keygen", "--type", "sm4", "--slot", "1", "--usage", "sign"}, "--usage is for key pairs only"},
      {{"keygen", "--type", "sm2", "--slot", "1", "--label", std::string(129, 'l')}, "--label must be 1 to 128 bytes"},
      {{"export", "--slot", "1", "--sign", "--enc"}, "give one of --sign and --enc"},
      {{"sign", "--slot", "1"}, "signing needs the slot's private-key password"},
      {{"sign", "--slot", "1", "--password", "p", "--hash", "md5"}, "--hash must be sha256 or sm3"},
      {{"sign", "--slot", "1", "--password", "p", "--salt-len", "8"}, "--salt-len is for --pss only"},
      {{"sign", "--slot", "1", "--password", "p", "--id", ""}, "--id cannot be empty"},
      {{"verify", "--slot", "1", "--pubkey", "k.pem", "--sig", "s"}, "give exactly one of --slot N and --pubkey FILE"},
      {{"verify", "--slot", "1"}, "--sig FILE is required"},
      {{"keys", "--slots", "9-3"}, "--slots: the range runs backwards"},
      {{"stats", "--count", "3"}, "--count needs --watch"},
  };
  const std::string dir = MakeTempDir();
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QUORSDF_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = RunProgram(dir, argv);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << r.err;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
