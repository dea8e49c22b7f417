// Fuzz target: the first byte picks one of the Quor_ functions, the rest is
// the device answer it gets (to every host command it sends). Whatever the
// answer, no function may write past a buffer of the largest answer's size,
// read past the answer, or crash; each succeeds or returns a code.
#include <quorsdf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands/FakeDevice.h"

namespace {

constexpr size_t kRoom = 8320;  // an answer's capacity: no result can be longer

struct Buffers {
  SGD_UCHAR b[8][kRoom];
  SGD_UINT32 n[8];
  SGD_UINT32 u[6];
  SGD_UINT64 l[2];
  SGD_INT32 i[2];
  SGD_UCHAR iv[32];
  SGD_UCHAR in[64];
  DataRecord records[3][3];
  BatchRecord batch[2];
  void Reset() {
    for (SGD_UINT32& x : n) x = kRoom;
    std::memset(iv, 0x11, sizeof iv);
    std::memset(in, 0x22, sizeof in);
    for (int r = 0; r < 3; ++r) {
      for (int s = 0; s < 3; ++s) records[r][s] = DataRecord{b[2 + r * 2 + (s & 1)], static_cast<SGD_UINT32>(kRoom)};
    }
    for (int r = 0; r < 2; ++r) {
      for (int s = 0; s < 3; ++s) batch[r].slot[s] = DataRecord{b[2 + r * 3 + s], 16};
    }
  }
};

using Fn = std::function<void(SGD_HANDLE, Buffers&)>;

#define O(k) x.b[k], &x.n[k]

const std::vector<Fn>& Functions() {
  static const std::vector<Fn> all = {
      [](SGD_HANDLE h, Buffers& x) {
        Quor_GetDeviceInfo(h, O(0), O(1), O(2), &x.u[0], &x.u[1], &x.l[0], &x.u[2], &x.u[3], &x.l[1]);
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_GenerateRandom(h, 32, x.b[0]); },
      [](SGD_HANDLE h, Buffers& x) { Quor_AppPinAuth(h, x.in, 8); },
      [](SGD_HANDLE h, Buffers& x) { Quor_CreateFile(h, x.in, 4, 100); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ReadFile(h, x.in, 4, 0, 100, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_WriteFile(h, x.in, 4, 0, x.in, 16); },
      [](SGD_HANDLE h, Buffers& x) { Quor_DeleteFile(h, x.in, 4); },
      [](SGD_HANDLE h, Buffers& x) { Quor_SetKeyLabel(h, 0, 1, x.in, 8); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetKeyLabel(h, 0, 1, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetKeyIndex(h, 0, x.in, 8, &x.i[0]); },
      [](SGD_HANDLE h, Buffers& x) { Quor_DestroyKey(h, 0, 1); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetIndexInfo(h, 1, O(0)); },
      [](SGD_HANDLE h, Buffers& x) {
        for (int type = 0; type < 3; ++type) {
          Quor_GetKeyInfo(h, type, 1, &x.u[0], &x.u[1], &x.u[2], &x.u[3], &x.u[4], O(0), x.b[1], x.b[2]);
        }
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_GenerateSymmKeyWithLMK(h, 7, O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GenerateSymmKeyWithInternalKEK(h, 1, 16, O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GenerateSymmKeyWithRSA(h, 0, x.in, 64, x.in, 3, 16, O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GenerateSymmKeyWithECC(h, 0, 7, x.in, 32, x.in, 32, 16, O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportSymmKeyCipherByInternalRSA(h, 1, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportSymmKeyCipherByInternalECC(h, 1, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportSymmKeyCipherByInternalKEK(h, 1, x.in, 16, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportPlainSymmKey(h, 1, 7, x.in, 4, x.in, 16); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ExportPlainSymmKey(h, 1, &x.i[0], O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetSymmKeyInfo(h, 1, &x.i[0], O(0), x.b[1]); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetSymmKCV(h, 0, x.in, 16, 7, x.b[0]); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_ImportKeyCipherByLMK(h, 1, 0, 7, 7, 0, x.in, 16, x.in, 16, x.in, 16, x.in, 1);
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportSymmConvertKey(h, x.in, 16, x.in, 16, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ConvertSymmKeyCipherByKEKToLMK(h, x.in, 16, 1, nullptr, 0, 7, 0, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ConvertSymmKeyCipherByLMKToKEK(h, x.in, 16, 1, nullptr, 0, 7, 0, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportCovertKeyBySymmKey(h, 7, 1, x.iv, 1, 2, 3, 4, x.in, 32); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ImportCovertKeyByAsymmKey(h, 1, 2, 3, 4, x.in, 32); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ExportCovertKeyBySymmKey(h, 7, 1, x.iv, 1, 2, 3, &x.u[0], O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ExportCovertKeyByAsymmKey(h, 1, 2, 3, &x.u[0], O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_KeyEncryptByOhterToLMK(h, 1, 2, 3, x.in, x.in, 8, x.in, 8, x.in, 8, 1, 2, x.in, 16, x.in, 8, x.in, 8, 1, 2,
                                    3, x.in, 8, 1, 2, x.in, 16, x.in, x.in, 8, O(0), x.b[1]);
      },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_KeyEncryptByLMKToOhter(h, 1, 2, 3, x.in, x.in, 8, x.in, 8, 1, 2, x.in, 16, x.in, 8, x.in, 8, 1, 2, 3, x.in,
                                    8, 1, 2, 3, 1, 2, x.in, 16, x.in, O(0), O(1), O(2), x.b[3]);
      },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_SymmKeyOperation(h, 0, 1, x.iv, 1, nullptr, 0, 7, x.in, 32, x.b[0], x.b[1]);
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_CalculateMAC(h, 1, x.iv, 1, nullptr, 0, 7, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_CalculateHmac(h, 20, 1, nullptr, 0, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_PlainKeyCalculateHmac(h, 20, 0, x.in, 16, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_SymmKeyCCMOperation(h, 0, 1, nullptr, 0, 7, x.in, 8, x.in, 12, x.in, 32, x.b[1], 16, O(0));
      },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_SymmKeyCCMOperationInit(h, 0, 1, nullptr, 0, 7, x.in, 12, x.in, 8, 32, 16, O(0));
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_SymmKeyCCMOperationUpdate(h, 0, x.in, 64, x.in, 32, O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_SymmKeyCCMOperationFinal(h, 0, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_SymmKeyGCMOperation(h, 0, 1, nullptr, 0, 7, x.in, 12, x.in, 8, x.in, 32, O(0), O(1));
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_BatchEncrypt(h, 1, nullptr, 0, SGD_SM4_CBC, x.iv, 2, x.batch, x.batch); },
      [](SGD_HANDLE h, Buffers& x) { Quor_BatchDecrypt(h, 1, nullptr, 0, SGD_SM4_CBC, x.iv, 2, x.batch, x.batch); },
      [](SGD_HANDLE h, Buffers& x) {
        DataRecord in[3] = {{x.in, 16}, {x.in, 32}, {x.in, 16}};
        Quor_MultiDataEncrypt(h, 1, nullptr, 0, SGD_SM4_ECB, 3, in, x.records[0]);
      },
      [](SGD_HANDLE h, Buffers& x) {
        DataRecord in[3] = {{x.in, 16}, {x.in, 32}, {x.in, 16}};
        Quor_MultiDataDecrypt(h, 1, nullptr, 0, SGD_SM4_ECB, 3, in, x.records[0]);
      },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_GeneratePlainRSAKeyPair(h, 2048, 65537, O(0), O(1), O(2), O(3), O(4), O(5), O(6), O(7));
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_GeneratePlainECCKeyPair(h, 7, O(0), O(1), O(2)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_GenerateAsymmKeyWithLMK(h, 1, 2048, 65537, 7, O(0), O(1), O(2));
        Quor_GenerateAsymmKeyWithLMK(h, 2, 256, 0, 7, O(0), O(1), O(2));
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetInternalRSAPublicKey(h, 1, 0, O(0), O(1), O(2)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_GetInternalECCPublicKey(h, 1, 0, &x.u[0], O(0), O(1)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_GetPublicKeyByPrivateKey(h, 2, 7, 0, x.in, 32, &x.u[0], O(0), O(1));
        Quor_GetPublicKeyByPrivateKey(h, 1, 0, 0, x.in, 64, &x.u[0], O(0), O(1));
      },
      [](SGD_HANDLE h, Buffers& x) {
        for (int type = 1; type < 3; ++type) {
          Quor_GetInternalKeyCipherByLMK(h, 1, type, 0, O(0), O(1), O(2), x.b[3], &x.u[0], &x.u[1]);
        }
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_RSAEncrypt(h, 1, nullptr, 0, nullptr, 0, 1, 0, nullptr, 0, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_RSADecrypt(h, 1, nullptr, 0, 1, 0, nullptr, 0, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_RSASign(h, 1, nullptr, 0, 1, 0, 0, 0, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_RSAVerify(h, 1, nullptr, 0, nullptr, 0, 1, 0, 0, 0, x.in, 32, x.in, 64); },
      [](SGD_HANDLE h, Buffers& x) { Quor_RSASignPublicKeyOperation(h, 1, nullptr, 0, nullptr, 0, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_PrivateKeyCipherByLMKOperation(h, 2, 7, 0, x.in, 48, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ExchangeDataEnvelopeRSA(h, 1, x.in, 64, x.in, 3, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ExchangeDataEnvelopeECC(h, 1, 7, x.in, 32, x.in, 32, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_InternalECCSignHash(h, 7, 1, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ECCVerifyHash(h, 7, 1, nullptr, 0, nullptr, 0, x.in, 32, x.in, 64); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ECCEncrypt(h, 7, 1, nullptr, 0, nullptr, 0, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_ECCDecrypt(h, 7, 1, 0, x.in, 32, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_InternalECCDecrypt(h, 7, 1, x.in, 64, O(0)); },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_EciesEncrypt(h, 1, 2, 3, 4, 5, 1, x.in, 64, 6, x.in, 8, 7, x.in, 8, 8, 9, x.in, 8, 10, x.in, 8, O(0), O(1),
                          O(2));
      },
      [](SGD_HANDLE h, Buffers& x) {
        Quor_EciesDecrypt(h, 1, 2, 3, 4, 5, 1, x.in, 32, 6, 7, x.in, 8, x.in, 8, 8, x.in, 8, 9, 10, x.in, 8, x.in, 8,
                          11, x.in, 8, O(0));
      },
      [](SGD_HANDLE h, Buffers& x) { Quor_HashInit(h, 20, nullptr, 0, nullptr, 0, nullptr, 0, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_HashUpdate(h, x.in, 64, x.in, 32, O(0)); },
      [](SGD_HANDLE h, Buffers& x) { Quor_HashFinal(h, x.in, 64, O(0)); },
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static QuorTest::FakeSession s;
  static Buffers* buffers = new Buffers;
  QuorTest::FakeDevice& fake = s.fake();
  fake.requests.clear();
  fake.lines.clear();
  fake.replies.clear();
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int i = 0; i < 8; ++i) fake.replies.push_back({0, answer});
  buffers->Reset();
  const std::vector<Fn>& all = Functions();
  all[data[0] % all.size()](s.handle(), *buffers);
  return 0;
}
