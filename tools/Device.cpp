#include "tools/Device.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/Cli.h"

namespace fs = std::filesystem;

namespace QuorTool {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/quorsdf-tool.XXXXXX";
  if (!mkdtemp(templ.data())) Fail("cannot make a temporary directory: " + std::string(std::strerror(errno)));
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ConfigReport CheckConfiguration(const std::string& configOption) {
  const char* path = configOption.empty() ? nullptr : configOption.c_str();
  SGD_UINT32 length = 0;
  SGD_RV rv = Quor_CheckConfig(path, nullptr, &length);
  std::string text(length + 1, '\0');
  length = static_cast<SGD_UINT32>(text.size());
  rv = Quor_CheckConfig(path, text.data(), &length);
  if (rv != SDR_OK && rv != SDR_OPENDEVICE) CheckSdr(rv, "Quor_CheckConfig");
  text.resize(std::min<size_t>(length, text.size() - 1));
  ConfigReport report;
  report.ok = rv == SDR_OK;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string kind = line.substr(0, colon), value = line.substr(colon + 2);
    if (kind == "file") report.file = value;
    if (kind == "found") report.found = value;
    if (kind == "warning") report.warnings.push_back(value);
    if (kind == "error") report.error = value;
  }
  return report;
}

void CheckConfigOption(const std::string& configOption) {
  std::error_code ec;
  if (fs::is_directory(configOption, ec))
    UsageError("--config " + configOption + " is a directory; name the configuration file in it");
  if (!fs::exists(configOption, ec)) UsageError("--config: no such file: " + configOption);
}

ConfigSelection::ConfigSelection(const std::string& configOption) : option_(configOption) {
  if (configOption.empty()) return;
  CheckConfigOption(configOption);
  std::error_code ec;
  const fs::path p = fs::absolute(configOption, ec);
  if (p.filename() == "quorConfig.ini") {
    Quor_SetCfgPath(p.parent_path().c_str());
    return;
  }
  // A link, not a copy: no second copy of the passwords in it.
  linkDir_ = std::make_unique<TempDir>();
  const fs::path link = fs::path(linkDir_->path()) / "quorConfig.ini";
  fs::create_symlink(p, link, ec);
  if (ec) Fail("cannot link " + configOption + " into " + linkDir_->path() + ": " + ec.message());
  Quor_SetCfgPath(linkDir_->path().c_str());
}

Device::Device(const ConfigSelection& config) {
  const SGD_RV rv = SDF_OpenDevice(&handle_);
  if (rv == SDR_OK) return;
  handle_ = nullptr;
  if (rv != SDR_OPENDEVICE) CheckSdr(rv, "SDF_OpenDevice");
  // The library returns one code for every reason; it says which on request.
  const ConfigReport report = CheckConfiguration(config.option());
  std::string message = "SDF_OpenDevice failed: " + DescribeSdr(rv);
  for (const std::string& w : report.warnings) message += "\n  warning: " + report.file + ": " + w;
  if (!report.ok) {
    message += "\n  configuration invalid: " + (report.file.empty() ? "" : report.file + ": ") + report.error;
  } else {
    message += "\n  the configuration " + report.file +
               " is valid, so a host could not be set up: quorsdf-tool check tries each one, and the library's "
               "log names the host";
  }
  message += "\n  (the library's own record of the failure: quor_init_failed.log in the working directory)";
  Fail(message);
}

Device::~Device() {
  if (handle_) SDF_CloseDevice(handle_);
}

Session::Session(const Device& device) { CheckSdr(SDF_OpenSession(device.handle(), &handle_), "SDF_OpenSession"); }
Session::~Session() {
  if (handle_) SDF_CloseSession(handle_);
}

namespace {

constexpr KeyKind kKeyKinds[] = {
    {0, "a DES", 8},
    {1, "a two-key triple-DES", 16},
    {2, "a three-key triple-DES", 24},
    {3, "an AES-128", 16},
    {4, "an AES-192", 24},
    {5, "an AES-256", 32},
    {6, "an SM1", 16},
    {7, "an SM4", 16},
    {8, "an SSF33", 16},
};

std::string Describe(uint32_t code, size_t length) {
  std::string what = "a key of algorithm code " + std::to_string(code);
  for (const KeyKind& k : kKeyKinds)
    if (k.code == code) what = std::string(k.name) + " key";
  return what + " (" + std::to_string(length) + " bytes)";
}

}  // namespace

const KeyKind kSm4 = kKeyKinds[7];
const KeyKind kAes128 = kKeyKinds[3];
const KeyKind kAes192 = kKeyKinds[4];
const KeyKind kAes256 = kKeyKinds[5];

void CheckSlotKey(const Session& session, uint32_t slot, const KeyKind& wanted, const std::string& algName) {
  SGD_INT32 code = -1;
  SGD_UINT32 length = 0;
  const SGD_RV rv =
      Quor_GetSymmKeyInfo(session.handle(), static_cast<SGD_INT32>(slot), &code, nullptr, &length, nullptr);
  if (rv == SDR_KEYNOTEXIST) Fail("slot " + std::to_string(slot) + " holds no symmetric key");
  CheckSdr(rv, "Quor_GetSymmKeyInfo");
  if (static_cast<uint32_t>(code) != wanted.code || length != wanted.length)
    Fail("slot " + std::to_string(slot) + " holds " + Describe(static_cast<uint32_t>(code), length) + "; " + algName +
         " needs " + wanted.name + " key (" + std::to_string(wanted.length) + " bytes)");
}

KeyHandle KeyHandle::Slot(const Session& session, uint32_t slot) {
  KeyHandle k(session.handle());
  k.slot_ = std::make_unique<uint32_t>(slot);
  return k;
}

KeyHandle KeyHandle::Import(const Session& session, const std::string& plainKey) {
  KeyHandle k(session.handle());
  std::string key = plainKey;
  const SGD_RV rv = SDF_ImportKey(session.handle(), reinterpret_cast<SGD_UCHAR*>(key.data()),
                                  static_cast<SGD_UINT32>(key.size()), &k.imported_);
  explicit_bzero(key.data(), key.size());
  if (rv != SDR_OK) k.imported_ = nullptr;
  CheckSdr(rv, "SDF_ImportKey");
  return k;
}

KeyHandle::KeyHandle(KeyHandle&& other) noexcept
    : session_(other.session_), slot_(std::move(other.slot_)), imported_(other.imported_) {
  other.imported_ = nullptr;
}

KeyHandle::~KeyHandle() {
  if (imported_) SDF_DestroyKey(session_, imported_);
}

}  // namespace QuorTool
