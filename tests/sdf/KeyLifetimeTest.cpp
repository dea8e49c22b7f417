// A session key destroyed while other threads are encrypting with it: the
// calls under way finish with the key they found, and the key is freed after
// the last of them. Meant for the sanitizer presets as much as the default.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/FakeDevice.h"

namespace {

using namespace QuorTest;

const std::string kCipher = "SESSION-CIPHER16";
constexpr size_t kFirstPiece = 8192;  // one call is two pieces: 8192 and 16 bytes

// The scripted device, except that cipher pieces get a computed answer and,
// while the gate is shut, the first piece of every call waits at it. A call
// held there has found its key and still has a piece to send with it.
class GatedDevice : public FakeDevice {
 public:
  int Communicate(const char* request, unsigned long requestLen, void* answer,
                  unsigned long* answerLen) noexcept override {
    const std::string req(request, requestLen);
    if (req.compare(0, 2, Bin({4, 1})) != 0 || !gated_) {
      return FakeDevice::Communicate(request, requestLen, answer, answerLen);
    }
    const bool first = requestLen > kFirstPiece;
    {
      std::unique_lock lock(gateLock_);
      pieces_.push_back(req);
      if (first) {
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
    }
    const std::string reply = Answer(0, Lp(std::string(first ? kFirstPiece : 16, 'x')) + Lp(""));
    if (reply.size() > *answerLen) return 309;
    std::memcpy(answer, reply.data(), reply.size());
    *answerLen = reply.size();
    return 0;
  }

  void Shut() { gated_ = true; }
  bool WaitForCallers(int n) {
    std::unique_lock lock(gateLock_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ == n; });
  }
  void Open() {
    std::lock_guard lock(gateLock_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Pieces() {
    std::lock_guard lock(gateLock_);
    return pieces_;
  }

 private:
  std::atomic<bool> gated_{false};
  std::mutex gateLock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
  std::vector<std::string> pieces_;
};

TEST(SessionKeyLifetime, DestroyWhileInUseLetsTheCallsFinish) {
  auto link = std::make_unique<GatedDevice>();
  GatedDevice& device = *link;
  auto* sdfDevice = Quor::Sdf::OpenDevice(std::move(link));
  SGD_HANDLE session = nullptr;
  ASSERT_EQ(SDF_OpenSession(sdfDevice, &session), SDR_OK);

  // SDF_ImportKey: transport key, its encryption of the key, the LMK cipher.
  device.replies.push_back({0, Answer(0, Lp("TRANSPORT-KEY-16") + Lp("CHECKVAL"))});
  device.replies.push_back({0, Answer(0, Lp(std::string(16, 'e')) + Lp(""))});
  device.replies.push_back({0, Answer(0, Lp(kCipher) + "KCV-8BYT")});
  unsigned char plain[16] = {1, 2, 3};
  SGD_HANDLE key = nullptr;
  ASSERT_EQ(SDF_ImportKey(session, plain, 16, &key), SDR_OK);

  constexpr int kCallers = 4;
  device.Shut();
  std::vector<SGD_RV> results(kCallers, SDR_UNKNOWERR);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      std::vector<unsigned char> data(kFirstPiece + 16, 'p');
      std::vector<unsigned char> out(data.size());
      SGD_UINT32 outLength = 0;
      results[t] = SDF_Encrypt(session, key, SGD_SM4_ECB, nullptr, data.data(), static_cast<SGD_UINT32>(data.size()),
                               out.data(), &outLength);
    });
  }
  // Every caller holds the key between its two pieces when it is destroyed.
  const bool allHeld = device.WaitForCallers(kCallers);
  if (allHeld) {
    std::thread destroyer([&] { EXPECT_EQ(SDF_DestroyKey(session, key), SDR_OK); });
    destroyer.join();
  }
  device.Open();
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(allHeld);

  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(results[t], SDR_OK) << "caller " << t;
  // Both pieces of every call carried the key as it was, not a freed or wiped one.
  const std::vector<std::string> pieces = device.Pieces();
  ASSERT_EQ(pieces.size(), 2u * kCallers);
  for (const std::string& piece : pieces) EXPECT_NE(piece.find(Lp(kCipher)), std::string::npos);
  // Gone from the session once its users let go.
  auto* sdfSession = static_cast<Quor::Sdf::SdfSession*>(session);
  EXPECT_EQ(sdfSession->Keys().Find(key), nullptr);
  EXPECT_EQ(sdfSession->Keys().Size(), 0u);

  EXPECT_EQ(SDF_CloseSession(session), SDR_OK);
  EXPECT_EQ(SDF_CloseDevice(sdfDevice), SDR_OK);
}

}  // namespace
