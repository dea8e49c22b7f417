// quorsdf-tool as a user runs it: the binary as a subprocess against quorsim,
// its output and exit status checked, results compared with OpenSSL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "support/QuorSimulator.h"

// Read by ToolEnvironment to pass the test's environment on to each spawned tool.
extern char** environ;

namespace {

using QuorTest::Simulator;

// The symmetric SDF functions (SDF_ImportKey, SDF_Encrypt, SDF_Decrypt,
// SDF_CalculateMAC) come from another branch; set to true once they are merged.
constexpr bool kSymmetricFunctionsMerged = true;
// Expands to an if statement that skips the rest of the test from the point of use, so each
// symmetric test uses it as its first statement.
#define REQUIRE_SYMMETRIC() \
  if (!kSymmetricFunctionsMerged) GTEST_SKIP() << "symmetric SDF functions not merged yet"

// Keys and IV in hex: 32 digits give 16 bytes (the SM4 key, also used as the AES-128 key), 64
// digits give 32 bytes for AES-256, 48 digits give 24 bytes for AES-192, and the IV is 16 bytes.
// The slots of ToolTest's simulator hold these same keys, so OpenSSL can recompute what the device
// does.
const std::string kSm4Key = "0123456789ABCDEFFEDCBA9876543210";
const std::string kAes256Key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const std::string kAes192Key = "1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A0908";
const std::string kIv = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";

// Turns the hex constants into raw bytes for OpenSSL.
std::string Bytes(const std::string& hex) { return *Quor::HexDecodeStrict(hex); }

// Reads a whole file in binary; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents; trunc makes a shorter write drop the old tail.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Test data that changes from byte to byte: byte i is the low 8 bits of i * 7 + i / 251, so bytes
// 0, 1 and 2 are 0, 7 and 14, and byte 251 is (1757 + 1) mod 256 = 222.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Outcome of one tool run: the exit status as WaitStatus gives it (-1 if the tool could not be
// started or waited for), plus its stdout and stderr.
struct Result {
  int status = -1;
  std::string out, err;
};

// Copies this process's environment without QUOR_PRYMX_CFG_PATH, so a value set for the test run
// cannot change which configuration the tool finds, then appends extraEnv, which is how a test
// sets that variable itself.
std::vector<std::string> ToolEnvironment(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QUOR_PRYMX_CFG_PATH=", 0) != 0) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

// Starts the tool with stdin from a file and stdout and stderr into files
// (or stdout into the descriptor given); returns its pid.
pid_t SpawnTool(const std::string& dir, const std::vector<std::string>& args, const std::string& input = {},
                const std::vector<std::string>& extraEnv = {}, int stdoutFd = -1) {
  // Every run reuses the same three files in dir, so each run overwrites the previous run's
  // output; RunTool reads them only after waiting.
  const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
  WriteFile(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  // With a descriptor given, the child's stdout is a duplicate of it, as for the pipe in the
  // reader test; dup2 leaves the duplicate open in the child even when the original is
  // close-on-exec.
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The library's init-failure record goes to the working directory.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // argv[0] is the tool's path, followed by the subcommand and its options.
  std::vector<std::string> argStore = {QUORSDF_TOOL};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = ToolEnvironment(extraEnv);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn, unlike posix_spawnp, does not search PATH, so QUORSDF_TOOL must be a path; a
  // failed start is reported as pid -1.
  if (posix_spawn(&pid, QUORSDF_TOOL, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for the child and returns -1 when pid is negative or waitpid fails, the exit code when the
// child exited, and otherwise 128 plus the signal number, as a shell reports it; for SIGINT (2)
// that is 130.
int WaitStatus(pid_t pid) {
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Runs the tool with stdin from a file, stdout and stderr into files.
Result RunTool(const std::string& dir, const std::vector<std::string>& args, const std::string& input = {},
               const std::vector<std::string>& extraEnv = {}) {
  Result r;
  // Spawning and waiting come before the reads, so the files hold the whole output.
  r.status = WaitStatus(SpawnTool(dir, args, input, extraEnv));
  r.out = ReadFile(dir + "/stdout");
  r.err = ReadFile(dir + "/stderr");
  return r;
}

// OpenSSL's answer for the tool's algorithm names, padding already applied by the caller.
std::string OpenSslCipher(const std::string& alg, const std::string& key, const std::string& iv,
                          const std::string& data, bool encrypt) {
  // Fetches the cipher by name, such as "SM4-CBC" or "AES-256-ECB", and frees it on return;
  // EXPECT_NE records an unknown name as a failure but lets the function continue.
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, alg.c_str(), nullptr),
                                                                 EVP_CIPHER_free);
  EXPECT_NE(cipher, nullptr) << alg;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // An empty iv stands for ECB, which takes none, so null is passed.
  EVP_CipherInit_ex2(ctx.get(), cipher.get(), reinterpret_cast<const unsigned char*>(key.data()),
                     iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0,
                     nullptr);
  // Padding is off because callers pass data already padded with Pkcs7, or stream-mode data of any
  // length, so the output is as long as the input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // 32 bytes of slack beyond the input, more than a block, for what Update and Final may write;
  // the string is then cut to the n + m bytes they wrote.
  std::string out(data.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Digest of data under an OpenSSL name (SM3, SHA1, SHA256), returned as hex so it can be compared
// with the tool's text output.
std::string OpenSslDigest(const std::string& alg, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> type(EVP_MD_fetch(nullptr, alg.c_str(), nullptr), EVP_MD_free);
  EVP_Digest(data.data(), data.size(), md, &len, type.get(), nullptr);
  return Quor::HexEncode(md, len, false);
}

// PKCS#7 always adds 1 to 16 bytes, each holding the count: 28 bytes get 16 - 12 = 4 bytes of
// value 4, while 16 bytes or an empty input get a whole block of 16 bytes of value 16.
std::string Pkcs7(std::string data) {
  const size_t p = 16 - data.size() % 16;
  data.append(p, static_cast<char>(p));
  return data;
}

// One simulator with an SM4 key in slot 1 and an AES-256 key in slot 2, and
// a configuration for it under a name other than quorConfig.ini (so the tool
// makes its private copy).
class ToolTest : public ::testing::Test {
 protected:
  // Slot 3 holds the AES-192 key that the aes-192-ofb case uses. The configuration is written as
  // quorConfig.ini and then renamed to tool.ini, so every run goes through the tool's handling of
  // a file with another name.
  ToolTest()
      : sim_({.keys = {{.slot = 1, .type = "sm4", .hex = kSm4Key},
                       {.slot = 2, .type = "aes256", .hex = kAes256Key},
                       {.slot = 3, .type = "aes192", .hex = kAes192Key}}}),
        dir_(QuorTest::MakeTempDir()) {
    QuorTest::ClientConfigOptions options;
    options.logLevel = 5;
    config_ = dir_ + "/tool.ini";
    std::filesystem::rename(QuorTest::WriteClientConfig(dir_, {sim_.Host()}, options), config_);
  }
  ~ToolTest() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Appends --config tool.ini after the caller's arguments and runs the tool in the test
  // directory.
  Result Tool(std::vector<std::string> args, const std::string& input = {}) {
    args.push_back("--config");
    args.push_back(config_);
    return RunTool(dir_, args, input);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  Simulator sim_;
  std::string dir_, config_;
};

// No simulator and no configuration: each --help must succeed with stdout starting "usage:
// quorsdf-tool" followed by the subcommand; rfind from position 0 returning 0 is a starts-with
// test.
TEST(ToolUsage, EverySubcommandHasHelpThatNeedsNoDevice) {
  const std::string dir = QuorTest::MakeTempDir();
  for (const char* name : {"info", "random", "hash", "encrypt", "decrypt", "mac", "files", "check", "bench", "stats",
                           "keys", "keygen", "delete", "export", "sign", "verify"}) {
    const Result r = RunTool(dir, {name, "--help"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out.rfind(std::string("usage: quorsdf-tool ") + name, 0), 0u) << name << ": " << r.out;
  }
  std::filesystem::remove_all(dir);
}

TEST(ToolUsage, VersionIsPrinted) {
  const std::string dir = QuorTest::MakeTempDir();
  const Result r = RunTool(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("quorsdf-tool 1.", 0), 0u) << r.out;
  std::filesystem::remove_all(dir);
}

// Usage errors exit with 2, whereas run-time failures in the other tests exit with 1; each message
// only has to appear somewhere in stderr.
TEST(ToolUsage, BadArgumentsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"random"}, "random takes one number of bytes"},
      {{"random", "0"}, "the number of bytes must be a whole number from 1"},
      {{"random", "12x"}, "the number of bytes must be a whole number"},
      {{"random", "4", "--colour"}, "unknown option --colour"},
      {{"hash", "--alg", "md5", "-"}, "--alg must be sm3, sha1 or sha256"},
      {{"encrypt", "--alg", "des-cbc", "--slot", "1"}, "--alg must be one of"},
      {{"encrypt", "--alg", "sm4-cbc", "--slot", "1"}, "needs --iv"},
      {{"encrypt", "--alg", "sm4-ecb", "--slot", "1", "--iv", kIv}, "--iv is not used"},
      {{"encrypt", "--alg", "sm4-cbc", "--slot", "1", "--iv", "00FF"}, "--iv must be 16 bytes"},
      {{"encrypt", "--alg", "sm4-cbc", "--slot", "1", "--iv", "XYZ0"}, "--iv is not hexadecimal"},
      {{"files", "ls"}, "no command that lists files"},
      {{"files", "mv", "a", "b"}, "unknown files action mv"},
      {{"files", "get", std::string(129, 'n')}, "device file names are 1 to 128 bytes long"},
      {{"bench", "sm4-cbc", "15"}, "multiple of 16"},
      {{"bench", "random", "16", "--threads", "0"}, "--threads must be a whole number from 1"},
  };
  const std::string dir = QuorTest::MakeTempDir();
  for (const Case& c : cases) {
    const Result r = RunTool(dir, c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << r.err;
  }
  std::filesystem::remove_all(dir);
}

// Lines are matched whole, label padding and newline included, so a change in column widths fails
// the test.
TEST_F(ToolTest, InfoPrintsTheDeviceAsATable) {
  const Result r = Tool({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Issuer             Quorsim Simulated Devices\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Device name        quorsim\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Hash algs          0x00000005 (SM3, SHA-256)\n"), std::string::npos) << r.out;
  // What the simulator runs, as it reports it: SM4, AES and the DES family; no SM1 or SSF33.
  EXPECT_NE(r.out.find("Symmetric algs     0x0000041F (SM4; ECB, CBC, CFB, OFB, MAC)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Vendor algs        0x8000031F (DES, triple DES, AES; ECB, CBC, CFB, OFB, MAC)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Buffer size        8192 bytes\n"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ConfigIsFoundByItsNameOrThroughTheEnvironment) {
  // Two runs: one naming the copy with --config, and one with no option and QUOR_PRYMX_CFG_PATH
  // naming the directory that holds the copy.
  std::filesystem::copy_file(config_, Path("quorConfig.ini"));
  // A file named quorConfig.ini is used in place; the environment is how SDF_OpenDevice looks without the option.
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"info", "--config", Path("quorConfig.ini")}, {}},
        {{"info"}, {"QUOR_PRYMX_CFG_PATH=" + dir_}}}) {
    const Result r = RunTool(dir_, args, {}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("quorsim"), std::string::npos);
  }
}

TEST_F(ToolTest, RandomWritesHexOrRawBytes) {
  // 5000 bytes take several random commands (at most 2048 bytes each).
  Result r = Tool({"random", "5000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Hex doubles the length: 5000 bytes become 10000 digits, plus the newline.
  ASSERT_EQ(r.out.size(), 10001u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(Quor::HexDecodeStrict(r.out.substr(0, 10000)).has_value());

  // With --out, the raw bytes go to the file and nothing goes to stdout.
  r = Tool({"random", "100", "--out", Path("rnd.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(Path("rnd.bin")).size(), 100u);
}

TEST_F(ToolTest, HashMatchesOpenSslForEveryAlgorithm) {
  // 20000 bytes cross the 8192-byte pieces of SDF_HashUpdate.
  const std::string data = Pattern(20000);
  WriteFile(Path("data"), data);
  // Each line is the digest, two spaces and the path; the last run reads stdin through "-" without
  // --alg and must match SM3, the default.
  for (const auto& [alg, ossl] : {std::pair{"sm3", "SM3"}, {"sha1", "SHA1"}, {"sha256", "SHA256"}}) {
    const Result r = Tool({"hash", "--alg", alg, Path("data")});
    EXPECT_EQ(r.status, 0) << alg << ": " << r.err;
    EXPECT_EQ(r.out, OpenSslDigest(ossl, data) + "  " + Path("data") + "\n") << alg;
  }
  const Result r = Tool({"hash", "-"}, "abc");
  EXPECT_EQ(r.out, OpenSslDigest("SM3", "abc") + "  -\n");
}

TEST_F(ToolTest, EncryptMatchesOpenSslAndDecryptRestoresTheData) {
  REQUIRE_SYMMETRIC();
  WriteFile(Path("sm4.key"), kSm4Key + "\n");
  // aes128.key reuses the 16-byte SM4 key; sm4.key ends in a newline, which the key-file reader
  // must accept.
  WriteFile(Path("aes128.key"), kSm4Key);
  WriteFile(Path("aes256.key"), kAes256Key);
  struct Case {
    std::string alg, ossl;
    std::vector<std::string> key;  // options naming the key
    std::string keyBytes;
    size_t length;
  };
  constexpr size_t kMiB = 1 << 20;  // the tool's piece: data beyond it is chained through the IV
  // Lengths 0 and 16 encrypt to padding blocks, 28, 33, 17 and 1 stay unpadded in the stream
  // modes, and kMiB + 5 and 2 * kMiB cross the tool's 1 MiB piece.
  const std::vector<Case> cases = {
      {"sm4-ecb", "SM4-ECB", {"--slot", "1"}, kSm4Key, 0},
      {"sm4-cbc", "SM4-CBC", {"--key-hex-file", Path("sm4.key")}, kSm4Key, 16},  // a whole block of padding
      {"sm4-cfb", "SM4-CFB", {"--slot", "1"}, kSm4Key, 28},                      // stream modes: no padding
      {"sm4-cfb", "SM4-CFB", {"--slot", "1"}, kSm4Key, kMiB + 5},
      {"sm4-ofb", "SM4-OFB", {"--key-hex-file", Path("sm4.key")}, kSm4Key, 33},
      {"sm4-ofb", "SM4-OFB", {"--key-hex-file", Path("sm4.key")}, kSm4Key, 0},
      {"aes-128-cbc", "AES-128-CBC", {"--key-hex-file", Path("aes128.key")}, kSm4Key, 100},
      {"aes-192-ofb", "AES-192-OFB", {"--slot", "3"}, kAes192Key, 17},
      {"aes-256-cbc", "AES-256-CBC", {"--slot", "2"}, kAes256Key, 9000},
      {"aes-256-cbc", "AES-256-CBC", {"--slot", "2"}, kAes256Key, 2 * kMiB},
      {"aes-256-ecb", "AES-256-ECB", {"--slot", "2"}, kAes256Key, 31},
      {"aes-256-cfb", "AES-256-CFB", {"--slot", "2"}, kAes256Key, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg + " " + std::to_string(c.length));
    const std::string plain = Pattern(c.length);
    // Only ECB takes no IV, and only CFB and OFB run without padding, so OpenSSL is given plain
    // unchanged for those and Pkcs7(plain) for the rest.
    const bool ecb = c.alg.ends_with("-ecb");
    const bool stream = c.alg.ends_with("-cfb") || c.alg.ends_with("-ofb");
    std::vector<std::string> args = {"--alg", c.alg};
    args.insert(args.end(), c.key.begin(), c.key.end());
    if (!ecb) args.insert(args.end(), {"--iv", kIv});
    std::vector<std::string> enc = {"encrypt", "--out", Path("ct")};
    enc.insert(enc.end(), args.begin(), args.end());
    // The ciphertext goes to a file that is read back raw for the OpenSSL comparison; decrypt then
    // reads that file and must write the original data to stdout.
    Result r = Tool(enc, plain);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ct = ReadFile(Path("ct"));
    EXPECT_EQ(ct, OpenSslCipher(c.ossl, Bytes(c.keyBytes), ecb ? "" : Bytes(kIv), stream ? plain : Pkcs7(plain), true));

    std::vector<std::string> dec = {"decrypt", "--in", Path("ct")};
    dec.insert(dec.end(), args.begin(), args.end());
    r = Tool(dec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain);
  }
}

TEST_F(ToolTest, RawBlocksAndBadPadding) {
  REQUIRE_SYMMETRIC();
  const std::vector<std::string> key = {"--alg", "sm4-cbc", "--slot", "1", "--iv", kIv};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), key.begin(), key.end());
    return head;
  };
  // --no-pad: 32 bytes in, 32 bytes out, equal to OpenSSL without padding.
  const std::string blocks = Pattern(32);
  // 32 bytes are exactly two blocks, so --no-pad encrypts them without changing their size.
  Result r = Tool(with({"encrypt", "--no-pad"}), blocks);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, OpenSslCipher("SM4-CBC", Bytes(kSm4Key), Bytes(kIv), blocks, true));

  // 17 bytes are not a whole number of blocks; with --no-pad this is a run-time failure, exit 1.
  r = Tool(with({"encrypt", "--no-pad"}), Pattern(17));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("17 bytes, not a multiple of 16"), std::string::npos) << r.err;

  // Decrypting what was not padded: the padding check refuses it, nothing is written.
  r = Tool(with({"decrypt", "--out", Path("pt")}), OpenSslCipher("SM4-CBC", Bytes(kSm4Key), Bytes(kIv), blocks, true));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no valid PKCS#7 padding"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(Path("pt")));
}

TEST_F(ToolTest, KeyFileOfTheWrongLengthIsRefused) {
  // Eight hex digits are 4 bytes, against the 32 that AES-256 needs; this is a usage error, exit
  // 2.
  WriteFile(Path("short.key"), "00112233");
  const Result r = Tool({"encrypt", "--alg", "aes-256-cbc", "--key-hex-file", Path("short.key"), "--iv", kIv}, "x");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the key file holds 4 bytes; aes-256-cbc needs 32"), std::string::npos) << r.err;
}

TEST_F(ToolTest, MacIsTheCbcMacOfTheZeroPaddedData) {
  REQUIRE_SYMMETRIC();
  // 8200 bytes: two device pieces, the last one zero-padded.
  const std::string data = Pattern(8200);
  std::string padded = data;
  padded.append(8, '\0');
  const std::string ct = OpenSslCipher("SM4-CBC", Bytes(kSm4Key), Bytes(kIv), padded, true);
  const Result r = Tool({"mac", "--slot", "1", "--iv", kIv}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Quor::HexEncode(ct.substr(ct.size() - 16), false) + "\n");
}

TEST_F(ToolTest, FilesPutLsGetRm) {
  // Reads go in pieces of 4096 bytes; a file of the largest size, 8192, ends
  // where no further read offset is accepted.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8191}, size_t{8192}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size);
    WriteFile(Path("local"), content);
    Result r = Tool({"files", "put", "doc", Path("local")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool({"files", "ls", "doc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(size) + " bytes"), std::string::npos) << r.out;
    r = Tool({"files", "get", "doc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, content);
    r = Tool({"files", "rm", "doc"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(ToolTest, FilesBeyondTheDeviceLimitsAreRefusedWithTheLimit) {
  // One byte over the 8192-byte limit is refused at run time (exit 1); a 129-byte name is a usage
  // error (exit 2), while a 128-byte name is accepted.
  WriteFile(Path("big"), Pattern(8193));
  Result r = Tool({"files", "put", "doc", Path("big")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("device files hold at most 8192 bytes; " + Path("big") + " holds more"), std::string::npos)
      << r.err;
  r = Tool({"files", "put", std::string(129, 'n'), "-"}, "x");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("device file names are 1 to 128 bytes long"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"files", "put", std::string(128, 'n'), "-"}, "x").status, 0);
}

TEST_F(ToolTest, FilesPutOverAnExistingFileNeedsReplace) {
  ASSERT_EQ(Tool({"files", "put", "doc", "-"}, "first").status, 0);
  // A second put to an existing name fails with the device's error, exit 1; with --replace it
  // succeeds, and get then returns the new content.
  Result r = Tool({"files", "put", "doc", "-"}, "second version");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SDR_FILEEXSITS (0x0100001A): the file already exists"), std::string::npos) << r.err;
  r = Tool({"files", "put", "doc", "-", "--replace"}, "second version");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Tool({"files", "get", "doc"}).out, "second version");
}

TEST_F(ToolTest, DeviceErrorsPrintTheSdrNameAndMeaning) {
  // ls of a missing file reports it on stdout and exits 1; get fails with the SDR name, code and
  // meaning on stderr and writes nothing to stdout.
  Result r = Tool({"files", "ls", "nothing-here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("nothing-here"), std::string::npos);
  EXPECT_NE(r.out.find("(no such file)"), std::string::npos) << r.out;

  r = Tool({"files", "get", "nothing-here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SDF_ReadFile failed: SDR_FILENOEXIST (0x01000012): the file does not exist"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, SlotKeyMustBeTheKeyTheAlgorithmNames) {
  REQUIRE_SYMMETRIC();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"encrypt", "--alg", "aes-256-cbc", "--slot", "1", "--iv", kIv},
       "slot 1 holds an SM4 key (16 bytes); aes-256-cbc needs an AES-256 key (32 bytes)"},
      {{"encrypt", "--alg", "aes-128-cbc", "--slot", "2", "--iv", kIv},
       "slot 2 holds an AES-256 key (32 bytes); aes-128-cbc needs an AES-128 key (16 bytes)"},
      {{"decrypt", "--alg", "sm4-ecb", "--slot", "2"},
       "slot 2 holds an AES-256 key (32 bytes); sm4-ecb needs an SM4 key (16 bytes)"},
      {{"mac", "--alg", "aes-128", "--slot", "1"},
       "slot 1 holds an SM4 key (16 bytes); mac --alg aes-128 needs an AES-128 key (16 bytes)"},
      {{"encrypt", "--alg", "sm4-cbc", "--slot", "77", "--iv", kIv}, "slot 77 holds no symmetric key"},
      {{"bench", "sm4-cbc", "64", "--slot", "2"}, "slot 2 holds an AES-256 key (32 bytes)"},
  };
  for (const Case& c : cases) {
    // Each case gets 32 bytes of input; a key of the wrong kind, or an empty slot, must fail with
    // exit 1 and leave stdout empty.
    const Result r = Tool(c.args, Pattern(32));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected \"" << c.message << "\" in: " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolTest, UnreachableDeviceIsSdrOpenDevice) {
  // Stopped before the run, so opening the device fails, and the tool then reports the
  // configuration as valid, so a host is to blame.
  sim_.Stop();
  const Result r = Tool({"random", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SDR_OPENDEVICE (0x01000005): the device could not be opened"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the configuration " + config_ + " is valid, so a host could not be set up"), std::string::npos)
      << r.err;
}

TEST(ToolCheck, ReportsEachHostUpWithItsRoundTripOrDown) {
  Simulator up, down;
  const std::string dir = QuorTest::MakeTempDir();
  QuorTest::ClientConfigOptions options;
  options.logLevel = 5;
  QuorTest::WriteClientConfig(dir, {up.Host(), down.Host()}, options);
  // The port is read while the simulator still runs; stopping it leaves host 2 without an answer.
  const uint16_t downPort = down.port();
  down.Stop();
  const Result r = RunTool(dir, {"check", "--config", dir + "/quorConfig.ini"});
  // One host down makes check exit 1.
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  // The hosts, then the figures of the one that answered.
  ASSERT_EQ(rows.size(), 8u) << r.out;
  // Row 2 is host 1, starting with its number and address and showing up and a round trip in ms;
  // row 3 is host 2, shown down; the figures that follow cover only the host that answered.
  EXPECT_EQ(rows[2].rfind("1     127.0.0.1:" + std::to_string(up.port()), 0), 0u) << rows[2];
  EXPECT_NE(rows[2].find(" up "), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find(" ms"), std::string::npos) << rows[2];
  EXPECT_EQ(rows[3].rfind("2     127.0.0.1:" + std::to_string(downPort), 0), 0u) << rows[3];
  EXPECT_NE(rows[3].find(" down "), std::string::npos) << rows[3];
  EXPECT_EQ(rows[5], "figures of each host's device after its probe:");
  EXPECT_EQ(rows[7].rfind("1     127.0.0.1:" + std::to_string(up.port()) + " ", 0), 0u) << rows[7];
  std::filesystem::remove_all(dir);
}

// A configuration that does not load is reported as such, where and why,
// by check and by every command that opens the device; never as hosts down.
TEST(ToolCheck, AnInvalidConfigurationSaysWhereAndWhat) {
  // Each text fails in a different way: check prints only the configuration line and the error and
  // exits 1, while random fails to open the device, gives the same error and names
  // quor_init_failed.log, written to the working directory that SpawnTool sets.
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"[Host 1]\nmodel = m\nip = 127.0.0.1\n", "[Host 1]: port missing"},
      {"[Host 1]\n", "[Host 1]: model missing (the section has no keys)"},
      {"[Global]\nmechanism = 3\n[Host 1]\nmodel = m\nip = 127.0.0.1\nport = 1\n",
       "[Global] line 2: mechanism = 3: must be 1 (in turn) or 2 (first live host)"},
      {"[Host 1]\nport\n", "line 2: neither a [section], a key = value line nor a comment"},
  };
  const std::string dir = QuorTest::MakeTempDir();
  const std::string file = dir + "/mine.ini";
  for (const Case& c : cases) {
    // WriteFile truncates, so each case replaces the previous text in the same file.
    WriteFile(file, c.text);
    Result r = RunTool(dir, {"check", "--config", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "configuration: " + file + " (given with --config)\nconfiguration invalid: " + c.error + "\n");
    r = RunTool(dir, {"random", "4", "--config", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SDR_OPENDEVICE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n  configuration invalid: " + file + ": " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quor_init_failed.log"), std::string::npos) << r.err;
  }
  std::filesystem::remove_all(dir);
}

TEST(ToolCheck, SaysWhichFileItUsedAndWarnsOfWhatIsNotRead) {
  Simulator sim;
  const std::string dir = QuorTest::MakeTempDir();
  QuorTest::ClientConfigOptions options;
  options.logLevel = 5;
  const std::string file = QuorTest::WriteClientConfig(dir, {sim.Host()}, options);
  // Appended after the host section, so the misspelt key falls into [Host 1], where the warning
  // places it, and [Globl] is an unknown section; warnings alone leave check at exit 0.
  std::ofstream(file, std::ios::app) << "timeuot = 3\n[Globl]\nmechanism = 2\n";
  // Without --config, the variable names the directory, and the output states that no other place
  // is tried.
  const Result r = RunTool(dir, {"check"}, {}, {"QUOR_PRYMX_CFG_PATH=" + dir});
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The host rows, then a blank line and the figures of the host's device.
  ASSERT_EQ(rows.size(), 9u) << r.out;
  EXPECT_EQ(rows[0],
            "configuration: " + dir + "/quorConfig.ini (QUOR_PRYMX_CFG_PATH is set, so no other place is tried)");
  EXPECT_EQ(rows[6], "figures of each host's device after its probe:");
  EXPECT_EQ(rows[8].rfind("1 ", 0), 0u) << rows[8];
  // Rows 1 and 2 are the two warnings, row 4 is the host, and row 6 is the figures heading.
  EXPECT_EQ(rows[1].rfind("warning: [Host 1] line ", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find(": unknown key 'timeuot', not read (did you mean timeout?)"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[2].rfind("warning: [Globl] (line ", 0), 0u) << rows[2];
  EXPECT_NE(rows[4].find(" up "), std::string::npos) << rows[4];
  // The environment naming the file rather than its folder.
  const Result f = RunTool(dir, {"check"}, {}, {"QUOR_PRYMX_CFG_PATH=" + file});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.out.find("configuration invalid: QUOR_PRYMX_CFG_PATH=" + file +
                       " names a file; it must name the directory that holds quorConfig.ini\n"),
            std::string::npos)
      << f.out;
  std::filesystem::remove_all(dir);
}

TEST_F(ToolTest, BenchReportsProgressThroughputAndPercentiles) {
  // Progress lines go to stderr and the summary to stdout.
  const Result r = Tool({"bench", "random", "16", "--threads", "2", "--seconds", "1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.err.find("bench:   1s"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("operation   random of 16 bytes, 2 threads"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0 failed"), std::string::npos) << r.out;
  for (const char* field : {"ops/s", "MB/s", "p50 ", "p90 ", "p99 ", "max "})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " in " << r.out;
}

TEST_F(ToolTest, BenchStopsEarlyWhenEveryOperationFails) {
  // The control command must be accepted; after it the test expects every operation to fail, so
  // the 60-second run must end early with exit 1 and no latency figures.
  ASSERT_TRUE(sim_.ControlOk("answer 0102 1"));
  const Result r = Tool({"bench", "random", "16", "--seconds", "60"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("(stopped early: every operation failed)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0 succeeded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no operation succeeded"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("p50"), std::string::npos) << "no latency without a success: " << r.out;
  EXPECT_NE(r.out.find("first error SDR_"), std::string::npos) << r.out;
}

TEST_F(ToolTest, BenchInterruptedPrintsTheSummarySoFar) {
  const pid_t pid = SpawnTool(dir_, {"bench", "random", "16", "--seconds", "60", "--config", config_});
  ASSERT_GT(pid, 0);
  // Interrupted once it is running: after its first progress line.
  for (int i = 0; i < 200 && ReadFile(Path("stderr")).find("bench:   1s") == std::string::npos; ++i) usleep(50 * 1000);
  kill(pid, SIGINT);
  EXPECT_EQ(WaitStatus(pid), 0);
  const std::string out = ReadFile(Path("stdout"));
  EXPECT_NE(out.find("(interrupted)"), std::string::npos) << out;
  EXPECT_NE(out.find("latency     p50"), std::string::npos) << out;
}

TEST_F(ToolTest, AReaderThatStopsEndsTheOutputQuietly) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the child apart from the dup2 copy on its stdout; closing the
  // write end here leaves the child as the only writer.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = SpawnTool(dir_, {"random", "10000000", "--config", config_}, {}, {}, fds[1]);
  close(fds[1]);
  char head[10];
  // Reads the first 10 bytes of output, then closes the read end while the tool still has far more
  // to write; the tool must then end with exit 0 and nothing on stderr.
  EXPECT_EQ(read(fds[0], head, sizeof head), static_cast<ssize_t>(sizeof head));
  close(fds[0]);  // random ... | head -c 10
  EXPECT_EQ(WaitStatus(pid), 0);
  EXPECT_EQ(ReadFile(Path("stderr")), "");
}

TEST_F(ToolTest, ADirectoryGivenAsAFileGetsAPlainMessage) {
  // A directory given to --config is a usage error (exit 2); a directory given as an input or
  // output file fails at run time (exit 1).
  const Result c = RunTool(dir_, {"info", "--config", dir_});
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.err.find("--config " + dir_ + " is a directory; name the configuration file in it"), std::string::npos)
      << c.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"hash", dir_},
                                               {"encrypt", "--alg", "sm4-ecb", "--slot", "1", "--in", dir_},
                                               {"random", "4", "--out", dir_}}) {
    const Result r = Tool(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(dir_ + " is a directory, not a file"), std::string::npos) << r.err;
  }
}

}  // namespace
