// The engine tests' simulator, engine loading and helpers.
#include "engine/EngineTest.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace ZpqTest {

namespace {

QuorTest::SimSetup* g_setup = nullptr;
ENGINE* g_engine = nullptr;
std::string g_storeDir;

EVP_PKEY* ReadKey(const std::string& name) {
  BIO* bio = BIO_new_file(KeyFile(name).c_str(), "r");
  if (bio == nullptr) throw std::runtime_error("cannot read " + name);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw std::runtime_error("cannot parse " + name);
  return key;
}

void AddKey(const std::string& store, const std::vector<std::string>& args) {
  std::vector<std::string> all{"key", "add", "--store", store};
  all.insert(all.end(), args.begin(), args.end());
  std::string err;
  if (QuorTest::Simulator::Run(all, nullptr, &err) != 0) throw std::runtime_error("quorsim key add: " + err);
}

// The paths of the sanitizer runtimes this program was linked with.
int FindRuntime(dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<std::vector<std::string>*>(data);
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  for (const char* runtime : {"/libasan.so", "/libubsan.so", "/libtsan.so"})
    if (name.find(runtime) != std::string::npos) found->push_back(name);
  return 0;
}

}  // namespace

Bytes RandomBytes(size_t n) {
  Bytes b(n, '\0');
  if (n) RAND_priv_bytes_ex(nullptr, U(b), n, 0);
  return b;
}

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string KeyFile(const std::string& name) { return std::string(ZPQ2071_TEST_KEYS) + "/" + name; }

EVP_PKEY* RsaKey() {
  static EVP_PKEY* key = ReadKey("rsa2048.pem");
  return key;
}
EVP_PKEY* Sm2Key() {
  static EVP_PKEY* key = ReadKey("sm2.pem");
  return key;
}
EVP_PKEY* Sm2OtherKey() {
  static EVP_PKEY* key = ReadKey("sm2-other.pem");
  return key;
}

std::string EnginePath() { return ZPQ2071_ENGINE_PATH; }
std::string EngineDirectory() { return ZPQ2071_ENGINE_DIR; }

ENGINE* LoadEngineByPath(const std::string& path) {
  ENGINE* e = ENGINE_by_id("dynamic");
  if (e == nullptr) return nullptr;
  if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) ||
      !ENGINE_init(e)) {
    ENGINE_free(e);
    return nullptr;
  }
  ENGINE_free(e);  // the functional reference of ENGINE_init stays
  return e;
}

ENGINE* LoadEngineById(const std::string& directory) {
  QuorTest::ScopedEnv env("OPENSSL_ENGINES", directory.c_str());
  ENGINE* e = ENGINE_by_id("zpq2071");
  if (e == nullptr) return nullptr;
  const int ok = ENGINE_init(e);
  ENGINE_free(e);
  return ok ? e : nullptr;
}

QueuedError TakeError() {
  QueuedError out;
  const char *file = nullptr, *func = nullptr, *data = nullptr;
  int line = 0, flags = 0;
  while (const unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags)) {
    QueuedError e;
    e.present = true;
    e.library = ERR_lib_error_string(code) ? ERR_lib_error_string(code) : "";
    e.reason = ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "";
    e.function = func ? func : "";
    e.file = file ? file : "";
    e.line = line;
    e.data = (data && (flags & ERR_TXT_STRING)) ? data : "";
    // The engine's entry wins over those OpenSSL adds around it.
    if (!out.present || out.library != "zpq2071 engine") out = e;
  }
  return out;
}

void EngineEnvironment::SetUp() {
  g_storeDir = QuorTest::MakeTempDir();
  const std::string store = g_storeDir + "/store";
  std::string err;
  ASSERT_EQ(QuorTest::Simulator::Run({"init", "--store", store}, nullptr, &err), 0) << err;
  AddKey(store, {"--slot", "1", "--type", "sm2", "--pem", KeyFile("sm2.pem"), "--password", kDefaultPin});
  AddKey(store, {"--slot", "2", "--type", "rsa2048", "--pem", KeyFile("rsa2048.pem"), "--password", kDefaultPin});
  AddKey(store, {"--slot", "3", "--type", "sm2", "--pem", KeyFile("sm2-other.pem"), "--password", kSlot3Pin});
  QuorTest::SimulatorOptions options;
  options.store = store;
  g_setup = new QuorTest::SimSetup(std::move(options));
  // The engine reads its configuration directory when it first opens the device.
  setenv("ZPQ2071_CFG_PATH", g_setup->dir.c_str(), 1);
  g_engine = LoadEngineByPath(EnginePath());
  ASSERT_NE(g_engine, nullptr) << "cannot load " << EnginePath();
}

void EngineEnvironment::TearDown() {
  if (g_engine) ENGINE_finish(g_engine);
  g_engine = nullptr;
  delete g_setup;
  g_setup = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(g_storeDir, ec);
}

QuorTest::SimSetup& EngineEnvironment::Sim() { return *g_setup; }
ENGINE* EngineEnvironment::Engine() { return g_engine; }

ENGINE* EngineEnvironment::Reload(bool byId) {
  if (g_engine) {
    // Loading by id also lists the engine; the list holds a reference of its own.
    if (!ENGINE_remove(g_engine)) ERR_clear_error();
    ENGINE_finish(g_engine);
  }
  g_engine = byId ? LoadEngineById(EngineDirectory()) : LoadEngineByPath(EnginePath());
  return g_engine;
}
std::string EngineEnvironment::LogPath() { return g_setup->LogPath(); }

int EngineEnvironment::CountLog(const std::string& message) {
  int n = 0;
  for (const std::string& line : QuorTest::ReadLines(LogPath()))
    if (line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0) ++n;
  return n;
}

void EngineTest::SetUp() {
  ASSERT_NE(engine(), nullptr);
  sim().ControlOk("clear");
  ERR_clear_error();
}

void EngineTest::TearDown() {
  sim().ControlOk("clear");
  ERR_clear_error();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> runtimes;
  dl_iterate_phdr(FindRuntime, &runtimes);
  if (!runtimes.empty()) {
    std::string preload;
    for (const std::string& r : runtimes) preload += (preload.empty() ? "" : ":") + r;
    vars["LD_PRELOAD"] = preload;
    // The openssl program itself is not ours to check for leaks.
    vars["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy(argv);
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  ProgramResult result;
  if (rc == 0 && !input.empty()) {
    for (size_t done = 0; done < input.size();) {
      const ssize_t n = write(inPipe[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  close(inPipe[1]);
  if (rc == 0) {
    pollfd p[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(p, 2, 30000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (p[i].fd < 0 || !p[i].revents) continue;
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        } else {
          p[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

std::map<std::string, std::string> OpensslEnvironment() {
  return {{"OPENSSL_ENGINES", EngineDirectory()},
          {"ZPQ2071_CFG_PATH", EngineEnvironment::Sim().dir},
          {"OPENSSL_CONF", "/dev/null"}};
}

// One environment for every test of the program.
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace ZpqTest
