// The command handlers in process, without a socket: dispatch, the layout
// checks of every command, refusals inside store changes, and any bytes at all.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <span>

#include "simulator/CommandTable.h"
#include "simulator/SimTestUtil.h"
#include "simulator/Store.h"
#include "simulator/crypto/Asymmetric.h"
#include "simulator/crypto/Symmetric.h"
#include "simulator/handlers/Families.h"

using namespace SimTest;
using namespace QuorSim;

namespace {

const std::string kSm4Key = Hex("0123456789ABCDEFFEDCBA9876543210");
const std::string kAesKey = Hex("000102030405060708090A0B0C0D0E0F");
constexpr uint32_t kSm4 = 1, kAes = 2, kRsa = 3, kSm2 = 4, kFree = 6;

std::string Sm4Ecb(std::string_view key, std::string_view data) {
  SymAlg a{};
  FindSymAlg(7, &a);
  Secret out;
  EXPECT_TRUE(EcbCrypt(a, false, key, data, &out));
  return std::string(out);
}

// A store in memory: SM4 and AES keys, an RSA-1024 and an SM2 pair (both usages), a password.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreData d = NewStoreData();
    d.slots[kSm4].sym = SymKey{7, kSm4Key};
    d.slots[kSm4].label[0] = "sm4";
    d.slots[kSm4].password = Secret("pw");
    d.slots[kAes].sym = SymKey{3, kAesKey};
    Asym::RsaKey rsa;
    ASSERT_EQ(Asym::RsaKey::Generate(1024, 65537, &rsa), Asym::Rc::Ok);
    Secret der;
    ASSERT_EQ(rsa.ToBlob(&der), Asym::Rc::Ok);
    d.slots[kRsa].rsa[0] = d.slots[kRsa].rsa[1] = AsymKey{der};
    ASSERT_EQ(Asym::Sm2Key::Generate(&sm2_), Asym::Rc::Ok);
    d.slots[kSm2].sm2[0] = d.slots[kSm2].sm2[1] = AsymKey{sm2_.ToBlob()};
    store_.OpenInMemory(std::move(d));
  }

  Ans Call(const std::string& request) { return Ans(HandleRequest(store_, request)); }

  // A valid request of a command: it must succeed; every shorter cut of it
  // and the request with one byte more must be refused with 15 and nothing else.
  Ans Sweep(const Req& request) {
    const std::string& r = request.str();
    const uint16_t cmd =
        static_cast<uint16_t>(static_cast<unsigned char>(r[0]) << 8 | static_cast<unsigned char>(r[1]));
    swept_.insert(cmd);
    for (size_t len = 2; len < r.size(); ++len) {
      const std::string cut = r.substr(0, len);
      EXPECT_EQ(HandleRequest(store_, cut), AnswerHeader(cut, 15)) << ToHex(r.substr(0, 2)) << " cut at " << len;
    }
    const std::string longer = r + '\0';
    EXPECT_EQ(HandleRequest(store_, longer), AnswerHeader(longer, 15)) << ToHex(r.substr(0, 2)) << " plus one byte";
    Ans a = Call(r);
    EXPECT_EQ(a.code(), 0) << ToHex(r.substr(0, 2));
    return a;
  }

  // Every command of the family has been swept.
  void ExpectFamilySwept(std::span<const Command> family) {
    for (const Command& c : family) EXPECT_TRUE(swept_.count(c.code)) << "no sample for " << std::hex << c.code;
  }

  Store store_;
  Asym::Sm2Key sm2_;
  std::set<uint16_t> swept_;
};

TEST_F(Handlers, Dispatch) {
  const struct {
    const char* name;
    std::string request, answer;
  } cases[] = {
      {"empty body", "", Hex("0001000F")},
      {"one byte", Hex("AB"), Hex("AB01000F")},
      {"unknown command", Hex("7F7F00000001"), Hex("7F80000A")},
      {"second byte wraps", Hex("08FF"), Hex("0800000A")},
      {"ECIES is not offered", Req(0x0306).U32(0), Hex("0307000A")},
      {"bytes left over", Hex("010100"), Hex("0102000F")},
      {"key type out of range", Req(0x0832).U32(3).U32(1).U32(0), Hex("08330004")},
      {"key type cut short", Hex("083200"), Hex("0833000F")},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleRequest(store_, c.request), c.answer) << c.name;
  EXPECT_EQ(Call(Req(0x0102).U32(16)).raw().size(), 4u + 16);
  EXPECT_EQ(FindHandler(0x0306), nullptr);
  const auto table = CommandTable();
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code);
}

TEST_F(Handlers, DeviceFamily) {
  Sweep(Req(0x0101));
  Sweep(Req(0x0102).U32(4));
  Sweep(Req(0x0103).U32(1).U32(kSm4).U32(2).Raw("pw"));
  Sweep(Req(0x0899).Bytes("12345678"));
  Sweep(Req(0x0601).Bytes("f").U32(16));
  Sweep(Req(0x0603).Bytes("f").U32(2).Bytes("abc"));
  Ans read = Sweep(Req(0x0602).Bytes("f").U32(0).U32(8));
  EXPECT_EQ(read.Bytes(), std::string("\0\0abc\0\0\0", 8));
  Sweep(Req(0x0604).Bytes("f"));
  Sweep(Req(0x0805).U32(0).U32(kSm4).Bytes("renamed"));
  EXPECT_EQ(Sweep(Req(0x0806).U32(0).U32(kSm4)).Bytes(), "renamed");
  EXPECT_EQ(Sweep(Req(0x0807).U32(0).Bytes("renamed")).U32(), kSm4);
  Sweep(Req(0x0861).U32(kSm4));
  Sweep(Req(0x0909).U32(0).U32(kSm4));
  ASSERT_EQ(Call(Req(0x0803).U32(kFree).U32(7).Bytes("").Bytes(kSm4Key)).code(), 0);
  Sweep(Req(0x0808).U32(0).U32(kFree));
  ExpectFamilySwept(DeviceCommands());
}

TEST_F(Handlers, SymmetricKeyFamily) {
  Ans lmk = Sweep(Req(0x0816).U32(7));
  const std::string cipher = lmk.Bytes(), kcv = lmk.Bytes();
  Ans kek = Sweep(Req(0x0214).U32(16).U32(kSm4));
  const std::string underKek = kek.Bytes();
  Sweep(Req(0x0215).U32(kSm4).Bytes(underKek));
  Sweep(Req(0x0803).U32(kFree).U32(3).Bytes("").Bytes(kAesKey));
  Ans plain = Sweep(Req(0x0804).U32(kAes));
  EXPECT_EQ(plain.U32(), 3u);
  EXPECT_EQ(plain.Bytes(), kAesKey);
  Ans info = Sweep(Req(0x0809).U32(kSm4));
  info.U32();
  const std::string sm4Cipher = info.Bytes();
  Sweep(Req(0x0832).U32(0).U32(kSm4));
  Sweep(Req(0x0833).U32(0).U32(kFree).U32(7).Bytes(cipher).Raw(kcv).U32(1));
  Sweep(Req(0x08A1).U32(0).U32(0).U32(0).U32(0).U32(0).U32(7).Bytes(sm4Cipher).U32(0).U32(0).U32(0).U32(0).U32(0).Bytes(
      Sm4Ecb(kSm4Key, kAesKey)));
  Sweep(Req(0x0814).Bytes(cipher).U32(kSm4).U32(0).U32(0));
  Sweep(Req(0x0815).Bytes(underKek).U32(kSm4).U32(0).U32(0));
  ExpectFamilySwept(SymmetricKeyCommands());
}

TEST_F(Handlers, CipherFamily) {
  const std::string data = Pattern(32), iv = Pattern(16, 2), nonce = Pattern(12, 3), aad = "header";
  Sweep(Req(0x0401).U32(1).Key(kSm4).U32(7).Bytes(data).Raw(iv));
  Sweep(Req(0x0402).U32(1).Key(kSm4).U32(7).Bytes(data).Raw(iv));
  Sweep(Req(0x0403).U32(1).Key(kSm4).U32(7).Bytes(data).Raw(iv));
  Sweep(Req(0x0881).U16(6).U32(kSm4).Bytes("").Bytes(data));
  Ans ccm = Sweep(Req(0x0871).U32(7).Key(kSm4).U32(7).Bytes(aad).Bytes(nonce).Bytes(data).U32(16));
  const std::string ccmOut = ccm.Bytes(), ccmTag = ccm.Rest();
  Sweep(Req(0x0872).U32(7).Key(kSm4).U32(7).Bytes(aad).Bytes(nonce).Bytes(ccmOut).Bytes(ccmTag));
  const std::string ctx =
      Sweep(Req(0x0873).U32(7).U32(1).Key(kSm4).U32(7).Bytes(nonce).Bytes(aad).U32(16).U32(16)).Bytes();
  Ans update = Sweep(Req(0x0874).Bytes(ctx).U32(1).Bytes(data.substr(0, 16)));
  update.Bytes();
  Sweep(Req(0x0875).Bytes(update.Bytes()).U32(1));
  Ans gcm = Sweep(Req(0x0821).U32(6).Key(kSm4).U32(7).Bytes(nonce).Bytes(aad).Bytes(data));
  const std::string gcmOut = gcm.Bytes();
  Sweep(Req(0x0822).U32(6).Key(kSm4).U32(7).Bytes(nonce).Bytes(aad).Bytes(gcmOut).Bytes(gcm.Bytes()));
  ExpectFamilySwept(CipherCommands());
}

TEST_F(Handlers, HashFamily) {
  const std::string state = Sweep(Req(0x0501).U32(6)).Bytes();
  Sweep(Req(0x0501).U32(20).Bytes(sm2_.x()).Bytes(sm2_.y()).Bytes(""));
  const std::string next = Sweep(Req(0x0502).Bytes(state).Bytes("abc")).Bytes();
  EXPECT_EQ(Sweep(Req(0x0503).Bytes(next)).Bytes(), SimTest::Digest("SHA256", "abc"));
  ExpectFamilySwept(HashCommands());
}

TEST_F(Handlers, AsymmetricKeyFamily) {
  Sweep(Req(0x0201).U32(kRsa).U32(0));
  Sweep(Req(0x0216).U32(kSm2).U32(0));
  Sweep(Req(0x0202).U32(1024).U32(65537));
  Sweep(Req(0x0208).U32(7));
  Ans rsa = Sweep(Req(0x0818).U32(1).U32(1024).U32(65537));
  const std::string n = rsa.Bytes(), e = rsa.Bytes(), sealedRsa = rsa.Bytes();
  Ans sm2 = Sweep(Req(0x0818).U32(2).U32(0).U32(7));
  const std::string x = sm2.Bytes(), y = sm2.Bytes(), sealedSm2 = sm2.Bytes();
  Sweep(Req(0x0827).U32(1).U32(1).Bytes(sealedRsa));
  Sweep(Req(0x0827).U32(2).U32(7).U32(0).Bytes(sm2_.d()));
  Sweep(Req(0x0832).U32(1).U32(kRsa).U32(0));
  Sweep(Req(0x0832).U32(2).U32(kSm2).U32(1));
  Sweep(Req(0x0833).U32(1).U32(kFree).U32(1).Bytes(n).Bytes(e).Bytes(sealedRsa).U32(1));
  Sweep(Req(0x0833).U32(2).U32(kFree).U32(7).U32(0).Bytes(x).Bytes(y).Bytes(sealedSm2).U32(2));
  std::string block = Pattern(128);
  block[0] = 0;
  Sweep(Req(0x0829).U32(1).Bytes(sealedRsa).Bytes(block));
  Sweep(Req(0x0829).U32(2).U32(7).U32(0).Bytes(sealedSm2).Bytes(Pattern(32)));
  ExpectFamilySwept(AsymKeyCommands());
}

TEST_F(Handlers, RsaFamily) {
  Ans pub = Call(Req(0x0201).U32(kRsa).U32(1));
  const std::string n = pub.Bytes(), e = pub.Bytes();
  Ans session = Sweep(Req(0x0203).U32(kRsa).U32(16));
  const std::string wrapped = session.Bytes(), sessionCipher = session.Bytes();
  EXPECT_EQ(Sweep(Req(0x0204).U32(kRsa).Bytes(wrapped)).Bytes(), sessionCipher);
  Sweep(Req(0x0206).U32(kRsa).Bytes(n).Bytes(e).Bytes(wrapped));
  const std::string ct = Sweep(Req(0x0878).U32(kRsa).U32(1).Bytes("hello")).Bytes();
  EXPECT_EQ(Sweep(Req(0x0879).U32(kRsa).U32(1).Bytes(ct)).Bytes(), "hello");
  const std::string sig = Sweep(Req(0x0819).U32(1).U32(4).U32(5).Raw("hello").U32(kRsa)).Bytes();
  Sweep(Req(0x0820).U32(1).U32(4).Bytes(sig).U32(5).Raw("hello").U32(kRsa));
  std::string block = Pattern(128);
  block[0] = 0;
  const std::string signedBlock = Sweep(Req(0x0811).U32(0).U32(kRsa).Bytes(block)).Bytes();
  EXPECT_EQ(Sweep(Req(0x0301).U32(kRsa).Bytes(signedBlock)).Bytes(), block);
  ExpectFamilySwept(RsaCommands());
}

TEST_F(Handlers, Sm2Family) {
  Ans session = Sweep(Req(0x0209).U32(kSm2).U32(16));
  const std::string cipher = session.Bytes(), sessionCipher = session.Bytes();
  EXPECT_EQ(Sweep(Req(0x0211).U32(kSm2).Bytes(cipher)).Bytes(), sessionCipher);
  Sweep(Req(0x0212).U32(kSm2).Bytes(sm2_.x()).Bytes(sm2_.y()).Bytes(cipher));
  const std::string digest = Pattern(32, 9);
  const std::string sig = Sweep(Req(0x0303).U16(7).U32(kSm2).Bytes(digest)).Bytes();
  Sweep(Req(0x0304).U16(7).U32(kSm2).Bytes(digest).Bytes(sig));
  Sweep(Req(0x0812).U32(7).Bytes(sm2_.d()).Bytes(digest));
  const std::string ct = Sweep(Req(0x0305).U16(7).U32(kSm2).Bytes("sm2 text")).Bytes();
  EXPECT_EQ(Sweep(Req(0x0813).U32(7).U32(1).U32(kSm2).Bytes(ct)).Bytes(), "sm2 text");
  Asym::Sm2Key peerTmp, ownTmp;
  ASSERT_EQ(Asym::Sm2Key::Generate(&peerTmp), Asym::Rc::Ok);
  ASSERT_EQ(Asym::Sm2Key::Generate(&ownTmp), Asym::Rc::Ok);
  auto point = [](const Asym::Sm2Key& k) { return k.x() + k.y(); };
  Sweep(Req(0x0213)
            .U32(0)
            .Bytes("peer")
            .U32(64)
            .Raw(point(sm2_))
            .U32(64)
            .Raw(point(peerTmp))
            .U32(kSm2)
            .U32(16)
            .Bytes("own")
            .U32(64)
            .Raw(point(ownTmp))
            .Bytes(ownTmp.d()));
  ExpectFamilySwept(Sm2Commands());
}

// A refusal from inside a store change leaves the store as it was; a change that succeeds is seen next.
TEST_F(Handlers, RefusedChangesLeaveTheStoreAlone) {
  ASSERT_EQ(Call(Req(0x0803).U32(kFree).U32(7).Bytes("taken").Bytes(kSm4Key)).code(), 0);
  const auto before = store_.Snapshot();
  const struct {
    const char* name;
    std::string request;
    uint16_t code;
  } refused[] = {
      {"label used by another slot", Req(0x0805).U32(0).U32(kSm4).Bytes("taken"), 112},
      {"import under a used label", Req(0x0803).U32(kAes).U32(3).Bytes("taken").Bytes(kAesKey), 112},
      {"write to a missing file", Req(0x0603).Bytes("none").U32(0).Bytes("x"), 73},
      {"destroy an empty slot", Req(0x0808).U32(1).U32(kSm4), 45},
  };
  for (const auto& c : refused) EXPECT_EQ(Call(c.request).code(), c.code) << c.name;
  const auto after = store_.Snapshot();
  EXPECT_EQ(after->generation, before->generation);
  EXPECT_EQ(after->slots.at(kSm4).label[0], "sm4");
  EXPECT_EQ(after->slots.at(kAes).sym->key, kAesKey);

  ASSERT_EQ(Call(Req(0x0601).Bytes("f").U32(4)).code(), 0);
  ASSERT_EQ(Call(Req(0x0603).Bytes("f").U32(0).Bytes("data")).code(), 0);
  EXPECT_EQ(Call(Req(0x0602).Bytes("f").U32(0).U32(4)).Bytes(), "data");
  EXPECT_EQ(store_.Snapshot()->generation, before->generation + 2);
}

// Any bytes after a registered command code give an answer with that code and never escape as an exception.
TEST_F(Handlers, ArbitraryParametersAreAnswered) {
  std::mt19937 rng(11);
  auto pick = [&](std::initializer_list<uint32_t> v) { return *(v.begin() + rng() % v.size()); };
  for (const Command& c : CommandTable()) {
    for (int i = 0; i < 40; ++i) {
      Req r(c.code);
      for (int fields = static_cast<int>(rng() % 12); fields > 0; --fields) {
        switch (rng() % 4) {
          case 0:
            r.U32(pick({0, 1, 2, 3, 4, 6, 7, 16, 20, 32, kRsa, kSm2, 0xFFFFFFFF}));
            break;
          case 1:
            r.Bytes(Pattern(pick({0, 1, 8, 16, 24, 32, 33, 64, 65, 128}), rng()));
            break;
          case 2:
            r.U16(7);
            break;
          default:
            r.Raw(std::string(1, static_cast<char>(rng())));
            break;
        }
      }
      const std::string answer = HandleRequest(store_, r.str());
      ASSERT_GE(answer.size(), 4u);
      EXPECT_EQ(answer.substr(0, 2), AnswerHeader(r.str(), 0).substr(0, 2));
      if (Ans(answer).code() != 0) {
        EXPECT_EQ(answer.size(), 4u) << ToHex(r.str());
      }
    }
  }
}

}  // namespace
