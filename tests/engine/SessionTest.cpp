// The engine's device and sessions: one device for the process, one session
// per thread, renewed after a communication or hardware failure and closed
// when its thread ends; failures reach OpenSSL's error queue.
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/EngineTest.h"

namespace ZpqTest {
namespace {

const std::string kOpenDevice = "SDF_OpenDevice  ----------sucess----------";
const std::string kOpenSession = "SDF_OpenSession  ----------sucess----------";
const std::string kCloseSession = "SDF_CloseSession  ----------sucess----------";

// Log lines are written by the logger's own thread, in order: waits until a
// line has been written `count` times, so that everything before it is there.
void WaitForLog(const std::string& message, int count) {
  for (int i = 0; i < 250 && EngineEnvironment::CountLog(message) < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Sessions : public EngineTest {
 protected:
  int Random() {
    unsigned char out[32];
    return ENGINE_get_RAND(engine())->bytes(out, sizeof out);
  }
  // An SM2 verification of a good signature with the software test key.
  int Verify() {
    std::unique_ptr<EC_KEY, void (*)(EC_KEY*)> key(GM_EVP_PKEY_get1_EC_KEY(Sm2Key()), EC_KEY_free);
    EC_KEY_set_method(key.get(), ENGINE_get_EC(engine()));
    const Bytes digest = RandomBytes(32);
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(ECDSA_do_sign(U(digest), 32, key.get()), ECDSA_SIG_free);
    return sig ? ECDSA_do_verify(U(digest), 32, sig.get(), key.get()) : -2;
  }
};

TEST_F(Sessions, TwoThreadsFirstOperationsOpenTheDeviceOnceAndTheirSessionsCloseWithThem) {
  if (EngineEnvironment::CountLog(kOpenDevice) != 0) GTEST_SKIP() << "needs a process of its own, as ctest runs it";
  std::barrier start(2);
  int results[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = Random();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  WaitForLog(kCloseSession, 2);
  EXPECT_EQ(EngineEnvironment::CountLog(kCloseSession), 2) << "a thread's end closes its session";
  EXPECT_EQ(EngineEnvironment::CountLog(kOpenSession), 2);
  EXPECT_EQ(EngineEnvironment::CountLog(kOpenDevice), 1);
}

struct Failure {
  const char* name;
  const char* fault;  // a control line of quorsim
  bool random;        // the operation: random bytes, else an SM2 verification
  const char* text;
  int line;
  bool renews;  // whether the thread's session is renewed
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class Failures : public Sessions, public ::testing::WithParamInterface<Failure> {};

TEST_P(Failures, ReachTheErrorQueueAndRenewTheSessionWhenTheLinkFailed) {
  const Failure& f = GetParam();
  const std::string done =
      f.random ? "SDF_GenerateRandom  -----------end-----------" : "SDF_ExternalVerify_ECC  -----------end-----------";
  ASSERT_EQ(f.random ? Random() : Verify(), 1);
  WaitForLog(done, 1);
  const int opened = EngineEnvironment::CountLog(kOpenSession), closed = EngineEnvironment::CountLog(kCloseSession);
  ASSERT_TRUE(sim().ControlOk(f.fault));
  EXPECT_NE(f.random ? Random() : Verify(), 1);
  const QueuedError error = TakeError();
  EXPECT_EQ(error.library, "zpq2071 engine");
  EXPECT_EQ(error.function, "TENGINE");
  EXPECT_EQ(error.reason, "failed");
  EXPECT_EQ(error.file, "TEngine");
  EXPECT_EQ(error.line, f.line);
  EXPECT_NE(error.data.find(f.text), std::string::npos) << error.data;

  ASSERT_TRUE(sim().ControlOk("clear"));
  // A host that lost its link comes back with its monitor, about a second later.
  int result = 0;
  for (int i = 0; i < 100 && (result = f.random ? Random() : Verify()) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result, 1);
  WaitForLog(done, 2);
  // Each renewal closes the thread's session and opens another; while the
  // host is away every failed retry renews it again.
  const int renewed = EngineEnvironment::CountLog(kCloseSession) - closed;
  EXPECT_EQ(EngineEnvironment::CountLog(kOpenSession) - opened, renewed);
  if (f.renews) {
    EXPECT_GE(renewed, 1);
  } else {
    EXPECT_EQ(renewed, 0);
  }
  EXPECT_EQ(EngineEnvironment::CountLog(kOpenDevice), 1) << "the device stays open";
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Engine, Failures,
                         ::testing::Values(Failure{"LostLink", "close-after 0", true,
                                                   "[01000003] generate random failed!", 131, true},
                                           Failure{"CommunicationFailureCode", "answer 0304 5", false,
                                                   "[01000003] SDF_ExternalVerify_ECC failed.", 270, true},
                                           Failure{"HardwareFailure", "answer 0102 999", true,
                                                   "[01000004] generate random failed!", 131, true},
                                           Failure{"OtherDeviceError", "answer 0102 45", true,
                                                   "[01000008] generate random failed!", 131, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ZpqTest
