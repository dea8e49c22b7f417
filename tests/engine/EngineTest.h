// Shared pieces of the engine tests: one quorsim per test program,
// provisioned with the keys in keys/, the engine loaded into this process
// through OpenSSL's dynamic loader, and helpers to read the error queue, the
// client log and to run the openssl command.
//
// Slots of the simulated device:
//   1  SM2 pair from keys/sm2.pem (both usages), password: the engine's default PIN
//   2  RSA-2048 pair from keys/rsa2048.pem (both usages), the default PIN
//   3  SM2 pair from keys/sm2-other.pem (both usages), password "pin-3"
#pragma once

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdf/E2E.h"
#include "zpq_gmext.h"
#include "zpq_veld.h"

namespace ZpqTest {

using Bytes = std::string;

constexpr const char* kDefaultPin = "k9082736";
constexpr const char* kSlot3Pin = "pin-3";

inline unsigned char* U(Bytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }
inline const unsigned char* U(const Bytes& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
Bytes RandomBytes(size_t n);
std::string Hex(const Bytes& b);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The test keys as OpenSSL keys of the default provider (software).
EVP_PKEY* RsaKey();
EVP_PKEY* Sm2Key();
EVP_PKEY* Sm2OtherKey();
std::string KeyFile(const std::string& name);

// Loads the engine with OpenSSL's dynamic loader from a path, or by id
// through OPENSSL_ENGINES; a functional reference, or null.
ENGINE* LoadEngineByPath(const std::string& path);
ENGINE* LoadEngineById(const std::string& directory);
std::string EnginePath();
std::string EngineDirectory();

// The engine's entry of the error queue (else the newest one); the queue is cleared.
struct QueuedError {
  bool present = false;
  std::string library, function, reason, file, data;
  int line = 0;
};
QueuedError TakeError();

// The one simulator and engine of this test program.
class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static QuorTest::SimSetup& Sim();
  static ENGINE* Engine();
  // Releases the engine and loads it again (by id through OPENSSL_ENGINES, or
  // by path): OpenSSL refuses to load a plug-in twice while it is in use.
  static ENGINE* Reload(bool byId);
  static std::string LogPath();
  // Lines of the client log ending in message ("SDF_OpenDevice  ----------sucess----------").
  static int CountLog(const std::string& message);
};

// The fixture of the tests that use the engine: clears faults and errors.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  ENGINE* engine() const { return EngineEnvironment::Engine(); }
  QuorTest::Simulator& sim() const { return EngineEnvironment::Sim().sim; }
};

// A program run to its end.
struct ProgramResult {
  int status = -1;  // exit code, or -1
  std::string out, err;
};
// Runs argv[0] (looked up on PATH) with extra environment variables; when this
// test program runs under AddressSanitizer the sanitizer runtime is preloaded,
// so that an instrumented engine can be loaded into an uninstrumented program.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::string& input = {});
// The environment that lets the openssl command find the engine and its configuration.
std::map<std::string, std::string> OpensslEnvironment();

}  // namespace ZpqTest
