// Device keys for OpenSSL's key loading.
#include "engine/KeyLoader.h"

#include <openssl/crypto.h>

#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/OpenSslPtr.h"
#include "engine/SDFException.h"

namespace Zpq {

namespace {

using UniqueUi = std::unique_ptr<UI, Deleter<UI, UI_free>>;
using UniqueData = std::unique_ptr<VELD_KM_EX_DATA, Deleter<VELD_KM_EX_DATA, VELD_KM_EX_DATA_free>>;

constexpr int kMaxPin = 64;

// The PIN as the caller's UI gives it (from `-passin`, or a prompt).
std::string AskPin(const char* keyId, UI_METHOD* method, void* callbackData) {
  UniqueUi ui(UI_new_method(method ? method : UI_get_default_method()));
  if (!ui) SDF_THROW_OOM();
  if (callbackData != nullptr) UI_add_user_data(ui.get(), callbackData);
  char pin[kMaxPin + 1] = {};
  const std::string prompt = std::string("PIN for ") + keyId + ": ";
  if (UI_add_input_string(ui.get(), prompt.c_str(), UI_INPUT_FLAG_DEFAULT_PWD, pin, 1, kMaxPin) < 0 ||
      UI_process(ui.get()) != 0)
    SDF_THROW("no PIN for %s", keyId);
  std::string out(pin);
  OPENSSL_cleanse(pin, sizeof pin);
  return out;
}

}  // namespace

std::optional<DeviceKeyId> ParseDeviceKeyId(const std::string& text) {
  std::vector<std::string_view> parts;
  for (std::string_view rest(text);;) {
    const size_t colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  DeviceKeyId id;
  if (parts[0] == "rsa") {
    id.keyType = VELD_KEYTYPE_RSA;
  } else if (parts[0] == "sm2") {
    id.keyType = VELD_KEYTYPE_SM2;
  } else {
    return std::nullopt;
  }
  const std::string_view index = parts[1];
  const auto [end, error] = std::from_chars(index.data(), index.data() + index.size(), id.index);
  if (index.empty() || error != std::errc() || end != index.data() + index.size() || id.index <= 0) return std::nullopt;
  bool usageGiven = false;
  for (size_t i = 2; i < parts.size(); ++i) {
    if ((parts[i] == "sign" || parts[i] == "enc") && !usageGiven) {
      id.usage = parts[i] == "enc" ? VELD_KEYUSAGE_ENC : VELD_KEYUSAGE_SIGN;
      usageGiven = true;
    } else if (parts[i] == "pin" && !id.askPin) {
      id.askPin = true;
    } else {
      return std::nullopt;
    }
  }
  return id;
}

EVP_PKEY* LoadDeviceKey(SDFEngine& engine, ENGINE* e, const char* keyId, UI_METHOD* ui, void* callbackData) {
  if (keyId == nullptr) SDF_THROW_INVALID();
  const std::optional<DeviceKeyId> id = ParseDeviceKeyId(keyId);
  if (!id) SDF_THROW("unknown key id \"%s\" (expected rsa:N or sm2:N[:sign|:enc][:pin])", keyId);
  UniqueData data(VELD_KM_EX_DATA_new());
  if (!data) SDF_THROW_OOM();
  VELD_KM_EX_DATA_set_kid(data.get(), id->index);
  VELD_KM_EX_DATA_set_keytype(data.get(), id->keyType);
  VELD_KM_EX_DATA_set_keyusage(data.get(), id->usage);
  if (id->askPin) {
    std::string pin = AskPin(keyId, ui, callbackData);
    const int ok = VELD_KM_EX_DATA_set_pin(data.get(), pin.c_str());
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!ok) SDF_THROW_INVALID();
  }
  const int usage = id->usage == VELD_KEYUSAGE_ENC ? 1 : 0;
  UniquePkey pkey(EVP_PKEY_new());
  if (!pkey) SDF_THROW_OOM();
  // The key is made with the engine's own methods, so that its operations
  // reach the engine whatever the defaults are.
  if (id->keyType == VELD_KEYTYPE_RSA) {
    UniqueRsa exported(engine.rsaGetPublicKey(id->index, usage));
    if (!exported) SDF_THROW("no device key %s", keyId);
    UniqueRsa rsa(RSA_new_method(e));
    UniqueBignum n(BN_dup(RSA_get0_n(exported.get()))), ex(BN_dup(RSA_get0_e(exported.get())));
    if (!rsa || !n || !ex || RSA_set0_key(rsa.get(), n.get(), ex.get(), nullptr) != 1) SDF_THROW_OOM();
    n.release();
    ex.release();
    if (VELD_RSA_set_exdata(rsa.get(), data.get()) != 1 || EVP_PKEY_assign_RSA(pkey.get(), rsa.get()) != 1)
      SDF_THROW_OOM();
    rsa.release();
  } else {
    UniqueEcKey exported(engine.sm2GetPublicKey(id->index, usage));
    if (!exported) SDF_THROW("no device key %s", keyId);
    UniqueEcKey key(EC_KEY_new_method(e));
    if (!key || EC_KEY_set_group(key.get(), EC_KEY_get0_group(exported.get())) != 1 ||
        EC_KEY_set_public_key(key.get(), EC_KEY_get0_public_key(exported.get())) != 1 ||
        VELD_EC_KEY_set_exdata(key.get(), data.get()) != 1 || EVP_PKEY_assign_EC_KEY(pkey.get(), key.get()) != 1)
      SDF_THROW_OOM();
    key.release();
  }
  if (VELD_EVP_PKEY_set_exdata(pkey.get(), data.get()) != 1 || EVP_PKEY_set1_engine(pkey.get(), e) != 1)
    SDF_THROW_OOM();
  return pkey.release();
}

}  // namespace Zpq
