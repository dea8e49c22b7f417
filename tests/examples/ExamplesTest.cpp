// examples/first.c as a user builds and runs it: with the project, and with
// the compile line written in it against the installed header and library.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/Hex.h"
#include "sdf/E2E.h"

namespace {

using namespace QuorTest;

const std::string kSm4Key = "00112233445566778899AABBCCDDEEFF";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line in dir, with stdout and stderr into files of dir;
// a failed open leaves its record in dir, not where the tests were started.
Outcome Shell(const std::string& dir, const std::string& command) {
  const int ws = std::system(("cd " + dir + " && " + command + " >" + dir + "/out 2>" + dir + "/err").c_str());
  Outcome r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  std::ifstream out(dir + "/out"), err(dir + "/err");
  r.out.assign(std::istreambuf_iterator<char>(out), {});
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  return r;
}

std::string Sm4CbcOfTheBlock() {
  const std::string key = *Quor::HexDecodeStrict(kSm4Key);
  const unsigned char iv[16] = {};
  const unsigned char block[16] = "one block of 16";
  unsigned char out[32];
  int n = 0;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> sm4(EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr),
                                                              EVP_CIPHER_free);
  EVP_EncryptInit_ex2(ctx.get(), sm4.get(), reinterpret_cast<const unsigned char*>(key.data()), iv, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out, &n, block, sizeof block);
  return Quor::HexEncode(out, static_cast<size_t>(n));
}

class FirstExample : public ::testing::Test {
 protected:
  FirstExample()
      : setup_({.keys = {{.slot = 1, .type = "sm4", .hex = kSm4Key}, {.slot = 2, .type = "aes128", .hex = kSm4Key}}}) {}

  // The program with the configuration of dir.
  Outcome First(const std::string& exe, const std::string& configDir, const std::string& args,
                const std::string& env = {}) {
    return Shell(setup_.dir, env + " QUOR_PRYMX_CFG_PATH=" + configDir + " " + exe + " " + args);
  }

  SimSetup setup_;
};

TEST_F(FirstExample, PrintsTheDeviceRandomBytesDigestAndSlotEncryption) {
  const Outcome r = First(QUOR_EXAMPLE_FIRST, setup_.dir, "1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("device: quorsim\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("random: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SM3(abc): 66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SM4-CBC: " + Sm4CbcOfTheBlock() + "\n"), std::string::npos) << r.out;
}

TEST_F(FirstExample, EveryFailureNamesTheCallAndTheCode) {
  struct Case {
    std::string configDir, args, err;
  };
  const std::string empty = setup_.dir + "/empty";
  std::filesystem::create_directory(empty);
  const Case cases[] = {
      // No configuration: the open fails and the configuration check says why.
      {empty, "", "SDF_OpenDevice failed: 0x01000005 SDR_OPENDEVICE"},
      {empty, "", "error: cannot read " + empty + "/quorConfig.ini: No such file or directory"},
      {setup_.dir, "2", "slot 2 does not hold an SM4 key (algorithm code 3, 16 bytes)"},
      {setup_.dir, "9", "Quor_GetSymmKeyInfo failed: 0x01000008 SDR_KEYNOTEXIST"},
  };
  for (const Case& c : cases) {
    const Outcome r = First(QUOR_EXAMPLE_FIRST, c.configDir, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << "expected \"" << c.err << "\" in: " << r.err;
  }
  // The library's record of the failed open is in the program's working directory.
  std::ifstream record(setup_.dir + "/quor_init_failed.log");
  const std::string text{std::istreambuf_iterator<char>(record), {}};
  EXPECT_NE(text.find("Error code: 102\n"), std::string::npos) << text;
}

TEST_F(FirstExample, BuildsWithTheCompileLineItGives) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  const std::string prefix = setup_.dir + "/prefix";
  ASSERT_EQ(Shell(setup_.dir, "cmake --install " QUOR_BUILD_DIR " --component runtime --prefix " + prefix +
                                  " && cmake --install " QUOR_BUILD_DIR " --component dev --prefix " + prefix)
                .status,
            0);
  const std::string lib = prefix + "/" QUOR_LIBDIR;
  const std::string exe = setup_.dir + "/first";
  // The line in first.c, with -Werror and the sanitizers of this build.
  const Outcome cc = Shell(setup_.dir, "cc " QUOR_C_FLAGS " -std=c11 -Wall -Wextra -Werror -I " + prefix +
                                           "/include " QUOR_EXAMPLE_SOURCE " -L " + lib + " -lquorsdf -o " + exe);
  ASSERT_EQ(cc.status, 0) << cc.err;
  const Outcome r = First(exe, setup_.dir, "1", "LD_LIBRARY_PATH=" + lib);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SM4-CBC: " + Sm4CbcOfTheBlock() + "\n"), std::string::npos) << r.out;
}

}  // namespace
