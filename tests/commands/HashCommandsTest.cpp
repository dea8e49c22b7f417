// Hash commands and the SDF hash with its state kept in the session.
#include <gtest/gtest.h>
#include <quorsdf.h>

#include "commands/FakeDevice.h"

namespace {

using namespace QuorTest;

// Drives the hash commands through FakeSession and checks each request's bytes and each return
// code. The Quor_Hash* calls take and hand back the device's opaque state explicitly. The
// SDF_Hash* calls keep that state in the session instead: init stores it, each update sends the
// stored state and replaces it with the answer's, and final sends it and ends the hash. The
// SdfHash fixture queues an init answer and starts a hash, so tests that need a hash in progress
// call Init first.
const unsigned char kX[32] = {1};
const unsigned char kY[32] = {2};

TEST(HashInitCommand, RequestLayouts) {
  FakeSession s;
  // With answerOkWhenEmpty set, the fake answers okAnswer whenever no reply is queued, so the
  // successful inits below need no Reply of their own.
  s.fake().answerOkWhenEmpty = true;
  s.fake().okAnswer = Answer(0, Lp("state"));
  unsigned char state[64];
  SGD_UINT32 len = 0;
  // Algorithm 6 sends only its number: the public key coordinates given here are left out of the
  // request.
  EXPECT_EQ(Quor_HashInit(s.handle(), 6, kX, 32, kY, 32, nullptr, 0, state, &len), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 1}) + U32(6));
  // Algorithm 20 always sends the x, y and identifier fields; with none given, each goes as a zero
  // length.
  EXPECT_EQ(Quor_HashInit(s.handle(), 20, nullptr, 0, nullptr, 0, nullptr, 0, state, &len), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 1}) + U32(20) + U32(0) + U32(0) + U32(0));
  EXPECT_EQ(Quor_HashInit(s.handle(), 20, kX, 32, kY, 32, reinterpret_cast<const unsigned char*>("id"), 2, state, &len),
            SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 1}) + U32(20) + Lp(std::string(reinterpret_cast<const char*>(kX), 32)) +
                                          Lp(std::string(reinterpret_cast<const char*>(kY), 32)) + Lp("id"));
  // Every refusal below must happen before a request is built; the count taken here is compared at
  // the end.
  const size_t sent = s.fake().requests.size();
  // Algorithm 4 is an argument error, and so are a null pointer with a non-zero length (y of 32,
  // identifier of 5) and a null length output.
  EXPECT_EQ(Quor_HashInit(s.handle(), 4, nullptr, 0, nullptr, 0, nullptr, 0, state, &len), SDR_INARGERR);
  EXPECT_EQ(Quor_HashInit(s.handle(), 20, kX, 32, nullptr, 32, nullptr, 0, state, &len), SDR_INARGERR);
  EXPECT_EQ(Quor_HashInit(s.handle(), 20, nullptr, 0, nullptr, 0, nullptr, 5, state, &len), SDR_INARGERR);
  EXPECT_EQ(Quor_HashInit(s.handle(), 6, nullptr, 0, nullptr, 0, nullptr, 0, state, nullptr), SDR_INARGERR);
  // Update refuses a null state, and also null data with a non-zero length; final refuses a null
  // state.
  EXPECT_EQ(Quor_HashUpdate(s.handle(), nullptr, 0, kX, 1, state, &len), SDR_INARGERR);
  EXPECT_EQ(Quor_HashUpdate(s.handle(), state, 1, nullptr, 1, state, &len), SDR_INARGERR);
  EXPECT_EQ(Quor_HashFinal(s.handle(), nullptr, 0, state, &len), SDR_INARGERR);
  EXPECT_EQ(s.fake().requests.size(), sent);
}

TEST(HashFinalCommand, DigestLongerThanAnyHashRefused) {
  FakeSession s;
  s.Reply(Answer(0, Lp(std::string(65, 'd'))));
  unsigned char digest[64];
  SGD_UINT32 len = 0;
  // A 65-byte digest is refused as a communication failure, while 64 bytes is accepted.
  EXPECT_EQ(Quor_HashFinal(s.handle(), kX, 4, digest, &len), SDR_COMMFAIL);
  s.Reply(Answer(0, Lp(std::string(64, 'd'))));
  EXPECT_EQ(Quor_HashFinal(s.handle(), kX, 4, digest, &len), SDR_OK);
  // Final's request is the {5, 3} code followed by the state, length-prefixed.
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 3}) + Lp(std::string(reinterpret_cast<const char*>(kX), 4)));
}

// Each test gets a fresh FakeSession; Init queues S0 as the init answer and starts an SDF hash,
// SHA-256 unless told otherwise, with no public key or identifier.
class SdfHash : public ::testing::Test {
 protected:
  FakeSession s;
  void Init(SGD_UINT32 alg = SGD_SHA256) {
    s.Reply(Answer(0, Lp("S0")));
    // ASSERT_EQ in a void helper returns only from Init, so a failed init lets the calling test
    // carry on.
    ASSERT_EQ(SDF_HashInit(s.handle(), alg, nullptr, nullptr, 0), SDR_OK);
  }
};

TEST_F(SdfHash, StepsOutOfOrder) {
  unsigned char data[4] = {};
  unsigned char digest[32];
  SGD_UINT32 len = 0;
  // Before any init, update and final are step errors and send nothing; the count of 2 is the init
  // and one final.
  EXPECT_EQ(SDF_HashUpdate(s.handle(), data, 4), SDR_STEPERR);
  EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_STEPERR);
  Init();
  s.Reply(Answer(0, Lp(std::string(32, 'h'))));
  EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_OK);
  EXPECT_EQ(len, 32u);
  // A successful final ends the hash, so a second final is again a step error.
  EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_STEPERR);
  EXPECT_EQ(s.fake().requests.size(), 2u);
}

TEST_F(SdfHash, UpdateSplitsAndCarriesTheState) {
  Init();
  s.Reply(Answer(0, Lp("S1")));
  s.Reply(Answer(0, Lp("S2-longer")));
  s.Reply(Answer(0, Lp("S3")));
  // 20000 bytes go in pieces of at most 8192: 8192, 8192 and 20000 - 16384 = 3616, so three update
  // requests follow the init.
  std::vector<unsigned char> data(20000, 0x61);
  ASSERT_EQ(SDF_HashUpdate(s.handle(), data.data(), 20000), SDR_OK);
  const auto& r = s.fake().requests;
  ASSERT_EQ(r.size(), 4u);
  // Each update is {5, 2}, the current state length-prefixed, then the piece's length and bytes;
  // 12 bytes cover the code (2), Lp("S0") (6) and the length (4).
  EXPECT_EQ(r[1].substr(0, 12), Bin({5, 2}) + Lp("S0") + U32(8192));
  EXPECT_EQ(r[1].size(), 2 + 6 + 4 + 8192u);
  // The second piece carries S1, the state the first answer returned, so each answer's state feeds
  // the next request.
  EXPECT_EQ(r[2].substr(0, 12), Bin({5, 2}) + Lp("S1") + U32(8192));
  // The state may change size between pieces: S2-longer takes 4 + 9 = 13 bytes, giving 2 + 13 + 4
  // + 3616 in all.
  EXPECT_EQ(r[3].substr(2, 4 + 9), Lp("S2-longer"));
  EXPECT_EQ(r[3].size(), 2 + 13 + 4 + 3616u);
  s.Reply(Answer(0, Lp(std::string(32, 'D'))));
  unsigned char digest[64];
  SGD_UINT32 len = 0;
  ASSERT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_OK);
  EXPECT_EQ(r.back(), Bin({5, 3}) + Lp("S3"));
  // Zero bytes: no command; null data with a length: argument error.
  Init();
  const size_t sent = r.size();
  EXPECT_EQ(SDF_HashUpdate(s.handle(), nullptr, 0), SDR_OK);
  EXPECT_EQ(SDF_HashUpdate(s.handle(), nullptr, 5), SDR_INARGERR);
  EXPECT_EQ(r.size(), sent);
}

TEST_F(SdfHash, FailedUpdateKeepsLastGoodState) {
  Init();
  s.Reply(Answer(0, Lp("S1")));
  s.Reply(Answer(79));
  // 9000 bytes split into 8192 and 808; the first piece returns S1, and the second gets device
  // status 79, returned as SDR_ALGNOTSUPPORT and logged with the code in decimal and hex.
  std::vector<unsigned char> data(9000, 1);
  EXPECT_EQ(SDF_HashUpdate(s.handle(), data.data(), 9000), SDR_ALGNOTSUPPORT);
  EXPECT_EQ(s.fake().LinesAt(4).back(), "SDF_HashUpdate error [16777225]|[0X1000009]");
  s.Reply(Answer(0, Lp(std::string(32, 'D'))));
  unsigned char digest[64];
  SGD_UINT32 len = 0;
  ASSERT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_OK);
  // The hash stays usable after the failed piece, and final sends S1, the state of the last
  // accepted answer.
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 3}) + Lp("S1"));
}

// The digest has its algorithm's length; another length is no digest of it.
TEST_F(SdfHash, DigestOfItsAlgorithmsLength) {
  struct Case {
    SGD_UINT32 alg;
    size_t length;
  };
  for (const Case& k : {Case{SGD_SM3, 32}, Case{SGD_SHA1, 20}, Case{SGD_SHA256, 32}}) {
    unsigned char digest[64];
    SGD_UINT32 len = 0;
    // For SHA-1 the wrong lengths are 19, 21 and 0; each is tried on a hash newly started by Init.
    for (const size_t wrong : {k.length - 1, k.length + 1, size_t{0}}) {
      Init(k.alg);
      s.Reply(Answer(0, Lp(std::string(wrong, 'd'))));
      EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_COMMFAIL) << k.alg << " " << wrong;
    }
    Init(k.alg);
    s.Reply(Answer(0, Lp(std::string(k.length, 'd'))));
    EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_OK);
    EXPECT_EQ(len, k.length);
  }
}

TEST_F(SdfHash, StateLongerThanItsBufferRefused) {
  // A 513-byte state in the init answer is refused, and no hash is left running, so the next
  // update is a step error.
  s.Reply(Answer(0, Lp(std::string(513, 's'))));
  EXPECT_EQ(SDF_HashInit(s.handle(), SGD_SHA1, nullptr, nullptr, 0), SDR_COMMFAIL);
  unsigned char data[1] = {};
  EXPECT_EQ(SDF_HashUpdate(s.handle(), data, 1), SDR_STEPERR);
}

TEST_F(SdfHash, InitIdentifiersAndPublicKey) {
  Init();
  // An unsupported algorithm number is refused with SDR_ALGNOTSUPPORT.
  EXPECT_EQ(SDF_HashInit(s.handle(), 3, nullptr, nullptr, 0), SDR_ALGNOTSUPPORT);
  // The running hash survives the refused init.
  s.Reply(Answer(0, Lp(std::string(32, 'D'))));
  unsigned char digest[64];
  SGD_UINT32 len = 0;
  EXPECT_EQ(SDF_HashFinal(s.handle(), digest, &len), SDR_OK);

  // With 256 bits, only the last 32 bytes of the 64-byte x and y arrays are sent, so the bytes set
  // at index 63 end each field.
  ECCrefPublicKey pub{};
  pub.bits = 256;
  pub.x[63] = 0x11;
  pub.y[63] = 0x22;
  s.fake().answerOkWhenEmpty = true;
  s.fake().okAnswer = Answer(0, Lp("state"));
  // For SHA-256 the request is the algorithm alone, 6, and the identifier length of 16 with no
  // identifier is not refused.
  EXPECT_EQ(SDF_HashInit(s.handle(), SGD_SHA256, &pub, nullptr, 16), SDR_OK);  // key ignored
  EXPECT_EQ(s.fake().requests.back(), Bin({5, 1}) + U32(6));
  // For SM3, a null identifier with a length of 16 is an argument error.
  EXPECT_EQ(SDF_HashInit(s.handle(), SGD_SM3, &pub, nullptr, 16), SDR_INARGERR);
  EXPECT_EQ(SDF_HashInit(s.handle(), SGD_SM3, &pub, nullptr, 0), SDR_OK);
  // SM3 sends the key as two 32-byte coordinates, each length-prefixed, and then a zero-length
  // identifier.
  EXPECT_EQ(s.fake().requests.back(),
            Bin({5, 1}) + U32(20) + Lp(std::string(31, '\0') + "\x11") + Lp(std::string(31, '\0') + "\x22") + U32(0));
  pub.bits = 520;  // more than the arrays hold
  // 520 bits would need 65 bytes per coordinate, one more than the 64-byte arrays.
  EXPECT_EQ(SDF_HashInit(s.handle(), SGD_SM3, &pub, nullptr, 0), SDR_INARGERR);
}

}  // namespace
