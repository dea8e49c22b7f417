// Session keys, key handles and SDF encryption and MAC against a scripted
// device: which commands are sent, how pieces chain, how handles resolve.
#include <gtest/gtest.h>
#include <quorsdf.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "commands/FakeDevice.h"

namespace {

using namespace QuorTest;

// Builds a string from exactly n raw bytes, so output buffers holding zero bytes can still be
// compared whole against expected strings.
std::string S(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// The three answers of SDF_ImportKey: transport key, its encryption of the
// plain key, the imported key's LMK cipher.
void ScriptImport(FakeSession& s, const std::string& cipher, size_t keyLength = 16) {
  // The answers are queued in the order SDF_ImportKey sends its three commands, which is why each
  // test scripts them before calling it.
  s.Reply(Answer(0, Lp("TRANSPORT-KEY-16") + Lp("CHECKVAL")));
  // The transport-encrypted key is keyLength bytes of 'e', so a test can search the third request
  // for it and tell it apart from the plain key.
  s.Reply(Answer(0, Lp(std::string(keyLength, 'e')) + Lp("")));
  // The LMK cipher is length-prefixed, but the eight check-value bytes after it are not; a cipher
  // of 129 bytes here makes the import fail with SDR_COMMFAIL.
  s.Reply(Answer(0, Lp(cipher) + "KCV-8BYT"));
}

// Passing a place that holds nullptr makes the import register a session key, and the test gets
// that handle back.
SGD_HANDLE ImportSessionKey(FakeSession& s, const std::string& cipher) {
  ScriptImport(s, cipher);
  unsigned char key[16] = {1, 2, 3};
  SGD_HANDLE h = nullptr;
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 16, &h), SDR_OK);
  // Clearing the log leaves later counts and indexes covering only the commands of the test
  // itself.
  s.fake().requests.clear();
  return h;
}

TEST(ImportKey, PlainKeyTravelsOnlyEncrypted) {
  FakeSession s;
  const std::string plain = "PLAIN-KEY-BYTES!";
  ScriptImport(s, "IMPORTED-CIPHER!");
  SGD_HANDLE h = nullptr;
  ASSERT_EQ(SDF_ImportKey(s.handle(), reinterpret_cast<SGD_UCHAR*>(const_cast<char*>(plain.data())), 16, &h), SDR_OK);
  ASSERT_NE(h, nullptr);
  uint32_t idx = 1;
  // The handle's first four bytes are read as an index; for this session key they hold 0.
  std::memcpy(&idx, h, 4);
  EXPECT_EQ(idx, 0u);
  const auto& r = s.fake().requests;
  ASSERT_EQ(r.size(), 3u);
  // The trailing 7 is the algorithm that later cases tie to a 16-byte LMK cipher.
  EXPECT_EQ(r[0], Bin({8, 0x16}) + U32(7));
  // This is the same 4,1 encryption request the cipher tests check, with mode 0, the transport key
  // as the key and algorithm 7, so the plain key appears only here.
  EXPECT_EQ(r[1], Bin({4, 1}) + U32(0) + U32(0) + U32(2) + Lp("TRANSPORT-KEY-16") + U32(7) + Lp(plain));
  EXPECT_EQ(r[2].substr(0, 2), Bin({8, 0xA1}));
  EXPECT_NE(r[2].find(Lp(std::string(16, 'e'))), std::string::npos);
  // The key store request carries the transport-encrypted bytes, never the plain key.
  EXPECT_EQ(r[2].find(plain), std::string::npos);
  EXPECT_EQ(SDF_DestroyKey(s.handle(), h), SDR_OK);
}

TEST(ImportKey, Refusals) {
  FakeSession s;
  unsigned char key[300] = {};
  SGD_HANDLE h = nullptr;
  // A null key is refused before the session writes even its first log line.
  EXPECT_EQ(SDF_ImportKey(s.handle(), nullptr, 16, &h), SDR_INARGERR);
  EXPECT_TRUE(s.fake().lines.empty());  // not even the begin line
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 16, nullptr), SDR_INARGERR);
  // Lengths 257 and 0 are both refused, while 16 is accepted everywhere else.
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 257, &h), SDR_INARGERR);
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 0, &h), SDR_INARGERR);
  EXPECT_TRUE(s.fake().requests.empty());
  // An LMK cipher longer than the library keeps is refused; no handle is made.
  ScriptImport(s, std::string(129, 'c'));
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 16, &h), SDR_COMMFAIL);
  EXPECT_EQ(h, nullptr);
}

// A handle place that points to a key index stores the key into that slot,
// with the algorithm told by the LMK cipher's length.
TEST(KeyHandleCompletion, StoresIntoTheSlotByCipherLength) {
  // Each pair maps the imported LMK cipher length to the algorithm expected in the later requests:
  // 16→7, 24→2, 32→5.
  for (const auto& [cipherLength, algorithm] : {std::pair{16, 7}, std::pair{24, 2}, std::pair{32, 5}}) {
    FakeSession s;
    const std::string cipher(cipherLength, 'k');
    ScriptImport(s, cipher);
    // The fourth answer is the check value from encrypting zeros under the new key: 8 bytes for
    // algorithm 2 and 16 otherwise.
    s.Reply(Answer(0, Lp(std::string("KCV-OF-THE-KEY--").substr(0, algorithm == 2 ? 8 : 16)) + Lp("")));
    // An empty success answer to the store command.
    s.Reply(Answer(0));
    // The place points at 5, so the key is stored into device slot 5 instead of being registered
    // in the session.
    int32_t slot = 5;
    SGD_HANDLE place = &slot;
    unsigned char key[16] = {};
    ASSERT_EQ(SDF_ImportKey(s.handle(), key, 16, &place), SDR_OK) << cipherLength;
    // The caller's pointer stays as the handle, so later calls name slot 5 through it.
    EXPECT_EQ(place, &slot);
    const auto& r = s.fake().requests;
    ASSERT_EQ(r.size(), 5u);
    // The zero block sent for the check value has the algorithm's length, for example 8 zero bytes
    // for a 24-byte cipher with algorithm 2.
    EXPECT_EQ(r[3], Bin({4, 1}) + U32(0) + U32(0) + U32(2) + Lp(cipher) + U32(algorithm) +
                        Lp(std::string(algorithm == 2 ? 8 : 16, '\0')));
    // The store sends slot 5, the algorithm, the cipher and only the first 8 check bytes, so
    // "KCV-OF-THE-KEY--" becomes "KCV-OF-T"; it ends with a 1.
    EXPECT_EQ(r[4], Bin({8, 0x33}) + U32(0) + U32(5) + U32(algorithm) + Lp(cipher) + "KCV-OF-T" + U32(1));
  }
}

TEST(KeyHandleCompletion, FailedStoreMakesNoHandle) {
  FakeSession s;
  ScriptImport(s, "IMPORTED-CIPHER!");
  s.Reply(Answer(0, Lp(std::string(16, 'v')) + Lp("")));
  // Device status 7 on the store comes back as SDR_KEYERR and is logged with both the decimal and
  // the hex form of the code.
  s.Reply(Answer(7));
  int32_t slot = 5;
  SGD_HANDLE place = &slot;
  unsigned char key[16] = {};
  EXPECT_EQ(SDF_ImportKey(s.handle(), key, 16, &place), SDR_KEYERR);
  EXPECT_EQ(place, &slot);
  EXPECT_EQ(s.fake().LinesAt(4).back(), "SDF_ImportKey error [16777237]|[0X1000015]");
}

// A page that exists but cannot be read: an unreadable place or handle.
class GuardPage {
 public:
  // An anonymous PROT_NONE mapping: the address is valid but any read of it faults, so it tests
  // whether the library probes memory before dereferencing it.
  GuardPage() : page_(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~GuardPage() { ::munmap(page_, 4096); }
  // Copying is deleted so that the page is unmapped once.
  GuardPage(const GuardPage&) = delete;
  GuardPage& operator=(const GuardPage&) = delete;
  void* get() const { return page_; }

 private:
  void* page_;
};

// What a key-handle place holds on entry decides where the key goes, unless
// the device is configured with standardOutputs; a place that holds garbage
// never crashes the process.
TEST(KeyHandleCompletion, PlaceAsTheConfigurationReadsIt) {
  GuardPage guard;
  int32_t slot = 5;
  // A repeated-byte pattern used as a pointer that the test expects not to point at readable
  // memory.
  void* const garbage = reinterpret_cast<void*>(uintptr_t{0xA5A5A5A5A5A5A5A5});
  struct Case {
    const char* name;
    bool standardOutputs;
    void* place;
    SGD_RV rv;
    bool sessionKey;  // else: nothing made
  };
  // Without standardOutputs an unreadable place is refused with SDR_INARGERR; with it, every
  // place, even one pointing at a valid slot number, gets a new session key.
  for (const Case& c : {Case{"default, garbage", false, garbage, SDR_INARGERR, false},
                        Case{"default, unreadable page", false, guard.get(), SDR_INARGERR, false},
                        Case{"standard, garbage", true, garbage, SDR_OK, true},
                        Case{"standard, unreadable page", true, guard.get(), SDR_OK, true},
                        Case{"standard, points to a slot number", true, &slot, SDR_OK, true}}) {
    SCOPED_TRACE(c.name);
    FakeSession s({.standardOutputs = c.standardOutputs});
    ScriptImport(s, "IMPORTED-CIPHER!");
    SGD_HANDLE place = c.place;
    unsigned char key[16] = {};
    ASSERT_EQ(SDF_ImportKey(s.handle(), key, 16, &place), c.rv);
    // Only the import's three commands: nothing is stored into a slot.
    EXPECT_EQ(s.fake().requests.size(), 3u);
    // The SDF session handle is cast to the library's session type so the test can inspect its key
    // table directly.
    auto* session = static_cast<Quor::Sdf::SdfSession*>(s.handle());
    if (c.sessionKey) {
      // The handle written back into place must be registered, and destroying it also cleans up
      // the session.
      ASSERT_NE(session->Keys().Find(place), nullptr);
      EXPECT_EQ(SDF_DestroyKey(s.handle(), place), SDR_OK);
    } else {
      // On refusal the place keeps the caller's value and no key is registered.
      EXPECT_EQ(place, c.place);
      EXPECT_EQ(session->Keys().Size(), 0u);
      EXPECT_EQ(s.fake().LinesAt(4).back(),
                "SDF_ImportKey error [16777245]|[0X100001D]: *phKeyHandle holds no readable key index; set "
                "standardOutputs = 1 in [Global] for programs that leave the key-handle place uninitialised");
    }
  }
  // Slot 5 is never written, even in the case where the place points to it.
  EXPECT_EQ(slot, 5);
}

// A key handle with nothing readable behind it is an argument error, not a fault.
TEST(KeyHandles, UnreadableHandleIsRefused) {
  GuardPage guard;
  FakeSession s;
  unsigned char data[16] = {}, out[16];
  SGD_UINT32 len = 0;
  // Both an unmapped-access page and a garbage pointer must be refused by destroy, encrypt and
  // MAC.
  for (void* handle : {guard.get(), reinterpret_cast<void*>(uintptr_t{0xA5A5A5A5A5A5A5A5})}) {
    EXPECT_EQ(SDF_DestroyKey(s.handle(), handle), SDR_INARGERR);
    EXPECT_EQ(SDF_Encrypt(s.handle(), handle, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_INARGERR);
    EXPECT_EQ(SDF_CalculateMAC(s.handle(), handle, SGD_SM4_MAC, data, data, 16, out, &len), SDR_INARGERR);
  }
  // Each refusal happens before any command is sent.
  EXPECT_TRUE(s.fake().requests.empty());
}

TEST(GenerateKeyWithKEK, ChecksAndRequest) {
  FakeSession s;
  SGD_HANDLE h = nullptr;
  unsigned char wrapped[64];
  SGD_UINT32 len = 0;
  // An unsupported algorithm is reported even with all output pointers null, so that check comes
  // first.
  EXPECT_EQ(SDF_GenerateKeyWithKEK(s.handle(), 128, SGD_SM4_CBC, 3, nullptr, nullptr, nullptr), SDR_ALGNOTSUPPORT);
  // A key buffer without a length pointer is refused, as is a missing handle place on the next
  // call.
  EXPECT_EQ(SDF_GenerateKeyWithKEK(s.handle(), 128, SGD_SM4_ECB, 3, wrapped, nullptr, &h), SDR_INARGERR);
  EXPECT_EQ(SDF_GenerateKeyWithKEK(s.handle(), 128, SGD_SM4_ECB, 3, wrapped, &len, nullptr), SDR_INARGERR);
  EXPECT_TRUE(s.fake().requests.empty());

  // Without a key buffer only the handle comes back.
  s.Reply(Answer(0, Lp("WRAPPED-UNDER-KEK") + Lp("LMK-CIPHER-16BYT")));
  // A vendor-family identifier is accepted here alongside SGD_SM4_ECB.
  ASSERT_EQ(SDF_GenerateKeyWithKEK(s.handle(), 128, 0x80000201, 3, nullptr, nullptr, &h), SDR_OK);
  EXPECT_NE(h, nullptr);
  // 128 bits are sent as 16 bytes, followed by KEK index 3.
  EXPECT_EQ(s.fake().requests[0], Bin({2, 0x14}) + U32(16) + U32(3));

  s.Reply(Answer(0, Lp("WRAPPED-UNDER-KEK") + Lp("LMK-CIPHER-16BYT")));
  SGD_HANDLE h2 = nullptr;
  ASSERT_EQ(SDF_GenerateKeyWithKEK(s.handle(), 128, SGD_SM4_ECB, 3, wrapped, &len, &h2), SDR_OK);
  // The wrapped field is copied out and len is set to its 17 bytes.
  EXPECT_EQ(S(wrapped, len), "WRAPPED-UNDER-KEK");
}

TEST(ImportKeyWithKEK, ChecksAndRequest) {
  FakeSession s;
  SGD_HANDLE h = nullptr;
  unsigned char wrapped[16] = {9};
  // The algorithm is checked before the null wrapped-key pointer.
  EXPECT_EQ(SDF_ImportKeyWithKEK(s.handle(), 0x00000402, 3, nullptr, 16, nullptr), SDR_ALGNOTSUPPORT);
  EXPECT_EQ(SDF_ImportKeyWithKEK(s.handle(), SGD_SM4_ECB, 3, nullptr, 16, &h), SDR_INARGERR);
  s.Reply(Answer(0, Lp("LMK-CIPHER-16BYT")));
  ASSERT_EQ(SDF_ImportKeyWithKEK(s.handle(), SGD_SM4_ECB, 3, wrapped, 16, &h), SDR_OK);
  // The request carries the KEK index and then the 16 wrapped bytes, length-prefixed.
  EXPECT_EQ(s.fake().requests[0], Bin({2, 0x15}) + U32(3) + Lp(S(wrapped, 16)));
}

TEST(DestroyKey, SessionAndSlotKeys) {
  FakeSession s;
  SGD_HANDLE h = ImportSessionKey(s, "IMPORTED-CIPHER!");
  EXPECT_EQ(SDF_DestroyKey(s.handle(), nullptr), SDR_INARGERR);
  // A session key is destroyed locally; no command reaches the device.
  EXPECT_EQ(SDF_DestroyKey(s.handle(), h), SDR_OK);
  EXPECT_TRUE(s.fake().requests.empty());

  int32_t slot = 5;
  s.Reply(Answer(0));
  // An unregistered pointer is read as slot 5, and the device is asked to delete that slot.
  EXPECT_EQ(SDF_DestroyKey(s.handle(), &slot), SDR_OK);
  EXPECT_EQ(s.fake().requests.back(), Bin({8, 8}) + U32(0) + U32(5));
  // Device status 45 maps to SDR_KEYNOTEXIST.
  s.Reply(Answer(45));
  EXPECT_EQ(SDF_DestroyKey(s.handle(), &slot), SDR_KEYNOTEXIST);

  // Another session's key is not this session's to destroy.
  FakeSession other;
  SGD_HANDLE foreign = ImportSessionKey(other, "OTHER-CIPHER-16!");
  // The foreign key yields SDR_UNKNOWERR here, yet it stays valid in its own session, which then
  // destroys it.
  EXPECT_EQ(SDF_DestroyKey(s.handle(), foreign), SDR_UNKNOWERR);
  EXPECT_EQ(SDF_DestroyKey(other.handle(), foreign), SDR_OK);
}

// ---- Encryption and MAC ----

class SdfCipherTest : public ::testing::Test {
 protected:
  FakeSession s;
  SGD_HANDLE key = nullptr;
  // Each cipher test starts with one session key whose LMK cipher is "SESSION-CIPHER16" and an
  // empty request log.
  void SetUp() override { key = ImportSessionKey(s, "SESSION-CIPHER16"); }
};

TEST_F(SdfCipherTest, PiecesOf8192ChainThroughTheCallersIv) {
  // 20000 bytes split into pieces of 8192, 8192 and 20000 − 16384 = 3616.
  const size_t n = 20000;
  for (const auto& [piece, mark] : {std::pair{8192, 'a'}, std::pair{8192, 'b'}, std::pair{3616, 'c'}})
    s.Reply(Answer(0, Lp(std::string(piece, mark)) + Lp(std::string(16, static_cast<char>(mark - 32)))));
  std::vector<unsigned char> data(n, 'p');
  std::vector<unsigned char> out(n);
  unsigned char iv[16];
  std::memset(iv, 'I', 16);
  SGD_UINT32 outLen = 0;
  ASSERT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_CBC, iv, data.data(), n, out.data(), &outLen), SDR_OK);
  EXPECT_EQ(outLen, n);
  const auto& r = s.fake().requests;
  ASSERT_EQ(r.size(), 3u);
  // Mode 1 is CBC, and algorithm 7 follows from the 16-byte session cipher.
  const std::string head = Bin({4, 1}) + U32(1) + U32(0) + U32(2) + Lp("SESSION-CIPHER16") + U32(7);
  EXPECT_EQ(r[0], head + Lp(std::string(8192, 'p')) + std::string(16, 'I'));
  // The second piece uses the 'A' chaining value returned for the first, not the caller's IV.
  EXPECT_EQ(r[1], head + Lp(std::string(8192, 'p')) + std::string(16, 'A'));
  EXPECT_EQ(r[2], head + Lp(std::string(3616, 'p')) + std::string(16, 'B'));
  // The caller's IV ends holding the last chaining value, so a later call can continue the chain.
  EXPECT_EQ(S(iv, 16), std::string(16, 'C'));
  EXPECT_EQ(S(out.data(), n), std::string(8192, 'a') + std::string(8192, 'b') + std::string(3616, 'c'));
}

TEST_F(SdfCipherTest, ArgumentChecks) {
  unsigned char data[32] = {};
  unsigned char out[32];
  SGD_UINT32 len = 0;
  // CBC with a null IV is refused, while ECB accepts it further down.
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_CBC, nullptr, data, 16, out, &len), SDR_INARGERR);
  // A length of 15 is refused and a length of 0 on the next line too; 16 passes.
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_ECB, nullptr, data, 15, out, &len), SDR_INARGERR);
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_ECB, nullptr, data, 0, out, &len), SDR_INARGERR);
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_ECB, nullptr, data, 16, nullptr, &len), SDR_INARGERR);
  EXPECT_EQ(SDF_Decrypt(s.handle(), key, SGD_SM4_ECB, nullptr, data, 16, out, nullptr), SDR_INARGERR);
  EXPECT_EQ(SDF_Encrypt(s.handle(), nullptr, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_INARGERR);
  // Every argument check here fails before any command is sent.
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, 0x00000301, nullptr, data, 16, out, &len), SDR_ALGNOTSUPPORT);
  EXPECT_TRUE(s.fake().requests.empty());
  s.Reply(Answer(0, Lp(std::string(16, 'x')) + Lp("")));
  EXPECT_EQ(SDF_Encrypt(s.handle(), key, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_OK);
  EXPECT_EQ(len, 16u);
}

TEST_F(SdfCipherTest, OtherSessionsKeyIsAStepError) {
  FakeSession other;
  unsigned char data[16] = {};
  unsigned char out[16];
  SGD_UINT32 len = 0;
  // A handle registered in another session is a step error here, unlike DestroyKey's
  // SDR_UNKNOWERR.
  EXPECT_EQ(SDF_Encrypt(other.handle(), key, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_STEPERR);
  EXPECT_EQ(SDF_CalculateMAC(other.handle(), key, SGD_SM4_MAC, data, data, 16, out, &len), SDR_STEPERR);
  EXPECT_TRUE(other.fake().requests.empty());
}

// A handle that no session registered names a device slot by its first four
// bytes; negative ones name none and are refused before any command.
TEST_F(SdfCipherTest, UnregisteredHandleWithNegativeIndexIsAStepError) {
  unsigned char data[16] = {};
  unsigned char out[16];
  SGD_UINT32 len = 0;
  // Both -1 and the most negative index are refused without a key fetch.
  for (const int32_t index : {-1, INT32_MIN}) {
    int32_t slot = index;
    EXPECT_EQ(SDF_Encrypt(s.handle(), &slot, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_STEPERR) << index;
    EXPECT_EQ(SDF_Decrypt(s.handle(), &slot, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_STEPERR) << index;
    EXPECT_EQ(SDF_CalculateMAC(s.handle(), &slot, SGD_SM4_MAC, data, data, 16, out, &len), SDR_STEPERR) << index;
  }
  EXPECT_TRUE(s.fake().requests.empty());
}

// The vendor families pick the algorithm from the LMK cipher's length.
TEST(SdfCipherIdentifiers, VendorFamiliesByCipherLength) {
  // Each row gives an identifier, the slot cipher length and the mode and algorithm expected in
  // the encryption request; for example 0x80000202 with 24 bytes expects mode 1 and algorithm 4.
  const struct {
    SGD_UINT32 id;
    size_t cipherLength;
    int32_t mode;
    int32_t algorithm;
  } cases[] = {
      {0x80000201, 16, 0, 3},  {0x80000202, 24, 1, 4},  {0x80000204, 32, 2, 5},
      {0x80000101, 8, 0, 0},   {0x80000108, 16, 3, 1},  {0x80000102, 24, 1, 2},
      {0x00008002, 16, 1, 11}, {SGD_SM1_OFB, 16, 3, 6}, {SGD_SSF33_CFB, 16, 2, 8},
  };
  for (const auto& c : cases) {
    FakeSession s;
    const std::string cipher(c.cipherLength, 'k');
    int32_t slot = 9;
    // The first answer is the slot-key fetch: the cipher, eight check bytes and a trailing 7.
    s.Reply(Answer(0, Lp(cipher) + "CHECKVAL" + U32(7)));
    // The chaining value is as long as the algorithm's IV.
    const size_t ivLength = c.algorithm <= 2 || c.algorithm == 11 ? 8 : 16;
    s.Reply(Answer(0, Lp(std::string(16, 'x')) + Lp(std::string(ivLength, 'v'))));
    unsigned char data[16] = {};
    unsigned char out[16];
    unsigned char iv[16] = {};
    SGD_UINT32 len = 0;
    ASSERT_EQ(SDF_Encrypt(s.handle(), &slot, c.id, iv, data, 16, out, &len), SDR_OK) << std::hex << c.id;
    const auto& r = s.fake().requests;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], Bin({8, 0x32}) + U32(0) + U32(9));
    // Only the prefix up to the algorithm is compared: 2 command bytes, three U32s, the 4-byte
    // length prefix, the cipher and the algorithm, which is 38 bytes for a 16-byte cipher.
    EXPECT_EQ(r[1].substr(0, 2 + 4 + 4 + 4 + 4 + c.cipherLength + 4),
              Bin({4, 1}) + U32(c.mode) + U32(0) + U32(2) + Lp(cipher) + U32(c.algorithm))
        << std::hex << c.id;
  }
}

TEST(SdfCipherIdentifiers, UnknownIdentifierAfterTheKeyFetch) {
  FakeSession s;
  int32_t slot = 9;
  s.Reply(Answer(0, Lp(std::string(16, 'k')) + "CHECKVAL" + U32(7)));
  unsigned char data[16] = {};
  unsigned char out[16];
  SGD_UINT32 len = 0;
  // The identifier is rejected only after the slot key has been fetched, hence one request.
  EXPECT_EQ(SDF_Encrypt(s.handle(), &slot, 0x00000301, nullptr, data, 16, out, &len), SDR_ALGNOTSUPPORT);
  EXPECT_EQ(s.fake().requests.size(), 1u);
  // A slot cipher longer than the library keeps is refused.
  s.Reply(Answer(0, Lp(std::string(129, 'k')) + "CHECKVAL" + U32(7)));
  EXPECT_EQ(SDF_Encrypt(s.handle(), &slot, SGD_SM4_ECB, nullptr, data, 16, out, &len), SDR_COMMFAIL);
}

TEST_F(SdfCipherTest, MacChainsPiecesAndLeavesTheMacInTheIv) {
  s.Reply(Answer(0, Lp("MAC-OF-PIECE-1..")));
  s.Reply(Answer(0, Lp("FINAL-MAC-16BYTE")));
  // 16384 bytes split into two 8192-byte pieces.
  std::vector<unsigned char> data(16384, 'm');
  unsigned char iv[16] = {};
  unsigned char mac[16];
  SGD_UINT32 macLen = 0;
  ASSERT_EQ(SDF_CalculateMAC(s.handle(), key, SGD_SM4_MAC, iv, data.data(), 16384, mac, &macLen), SDR_OK);
  EXPECT_EQ(S(mac, macLen), "FINAL-MAC-16BYTE");
  // The final MAC is also left in the caller's IV.
  EXPECT_EQ(S(iv, 16), "FINAL-MAC-16BYTE");
  const auto& r = s.fake().requests;
  ASSERT_EQ(r.size(), 2u);
  // Command 4,3 has the same head layout as encryption.
  const std::string head = Bin({4, 3}) + U32(1) + U32(0) + U32(2) + Lp("SESSION-CIPHER16") + U32(7);
  // The first piece is chained from the zero IV, and the second from the first piece's MAC.
  EXPECT_EQ(r[0], head + Lp(std::string(8192, 'm')) + std::string(16, '\0'));
  EXPECT_EQ(r[1], head + Lp(std::string(8192, 'm')) + "MAC-OF-PIECE-1..");
}

TEST_F(SdfCipherTest, MacLongerThanTheIvRefused) {
  s.Reply(Answer(0, Lp(std::string(17, 'M'))));
  unsigned char data[16] = {};
  unsigned char iv[16] = {};
  unsigned char mac[32] = {};
  SGD_UINT32 macLen = 0;
  // A 17-byte MAC cannot fit the 16-byte IV, so the call fails and leaves the IV untouched.
  EXPECT_EQ(SDF_CalculateMAC(s.handle(), key, SGD_SM4_MAC, iv, data, 16, mac, &macLen), SDR_COMMFAIL);
  EXPECT_EQ(S(iv, 16), std::string(16, '\0'));
  // MAC requires an IV, and CBC is not accepted as a MAC algorithm.
  EXPECT_EQ(SDF_CalculateMAC(s.handle(), key, SGD_SM4_MAC, nullptr, data, 16, mac, &macLen), SDR_INARGERR);
  EXPECT_EQ(SDF_CalculateMAC(s.handle(), key, SGD_SM4_CBC, iv, data, 16, mac, &macLen), SDR_ALGNOTSUPPORT);
}

}  // namespace
