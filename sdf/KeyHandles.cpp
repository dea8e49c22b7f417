// Key-handle completion: a new key goes into the session or into a device slot.
#include "sdf/KeyHandles.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "session/CallerMemory.h"

namespace Quor::Sdf {

using Commands::Call;
using Commands::FailWith;
using Commands::HandleNumber;

namespace {

// The device algorithm of a stored key follows from its LMK cipher's length.
int32_t SlotAlgorithm(size_t cipherLength) {
  switch (cipherLength) {
    case 16:
      return 7;
    case 24:
      return 2;
    default:
      return 5;
  }
}

}  // namespace

bool ReadKeyIndex(const void* handle, uint32_t& idx) noexcept { return ReadCallerMemory(handle, &idx, sizeof idx); }

SGD_RV CompleteKeyHandle(Call& c, SdfSession& session, std::string_view lmkCipher, SGD_HANDLE* phKeyHandle) {
  c.Require(phKeyHandle != nullptr);
  // A handle holding no key would fail only later, far from its cause.
  if (lmkCipher.empty()) c.FailAnswer("holds no key");
  if (session.device().options().standardOutputs || *phKeyHandle == nullptr) {
    auto key = std::make_shared<SdfKey>();
    key->cipher.assign(lmkCipher.data(), lmkCipher.size());
    c.LogNumber("hTmp->idx", 0);
    SdfKey* added = session.Keys().Add(std::move(key));
    *phKeyHandle = added;
    const uint32_t n = HandleNumber(added);
    c.Log(1, "%s = [%d]|[0X%08X], %s = [%d]|[0X%08X]", "*phKeyHandle", static_cast<int>(n), n, "hTmp->idx", 0, 0u);
    return c.Done();
  }
  uint32_t idx = 0;
  if (!ReadKeyIndex(*phKeyHandle, idx)) {
    // Most likely a program written to the standard, which leaves the place
    // uninitialised; the line tells its operator what to change.
    c.Log(4,
          "%s error [%d]|[%#08X]: *phKeyHandle holds no readable key index; set standardOutputs = 1 in [Global] "
          "for programs that leave the key-handle place uninitialised",
          c.Name(), static_cast<int>(SDR_INARGERR), SDR_INARGERR);
    FailWith(SDR_INARGERR);
  }
  c.Log(1, "%s = [%d]|[0X%08X], %s = [%d]|[0X%08X]", "*(int*)*phKeyHandle", static_cast<int>(idx), idx, "idx",
        static_cast<int>(idx), idx);
  const auto* cipher = reinterpret_cast<const SGD_UCHAR*>(lmkCipher.data());
  const auto cipherLength = static_cast<SGD_UINT32>(lmkCipher.size());
  const int32_t algorithm = SlotAlgorithm(lmkCipher.size());
  SGD_UCHAR check[8] = {};
  c.Check(Quor_GetSymmKCV(&session, 0, cipher, cipherLength, algorithm, check));
  c.Check(Quor_ImportKeyCipherByLMK(&session, static_cast<SGD_INT32>(idx), 0, 0, algorithm, 0, nullptr, 0, nullptr, 0,
                                    cipher, cipherLength, check, 0));
  return c.Done();
}

}  // namespace Quor::Sdf
