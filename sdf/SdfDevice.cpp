// Opening and closing devices and sessions; finding the configuration file.
#include <pthread.h>
#include <quorsdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "client/Client.h"
#include "commands/Exchange.h"
#include "config/INICfgFile.h"
#include "config/IniErrors.h"
#include "session/Frame.h"
#include "session/Handles.h"

using Quor::Commands::Call;
using Quor::Commands::GuardPlain;
using Quor::Sdf::ClientLink;
using Quor::Sdf::SdfDevice;
using Quor::Sdf::SdfSession;

namespace {

constexpr size_t kPathCapacity = 256;  // a configuration path and its NUL
constexpr const char* kFileName = "/quorConfig.ini";

// The directory of Quor_SetCfgPath. A directory too long to hold is
// remembered as such, so that opening fails rather than using a shorter,
// different path.
struct ConfigDirectory {
  std::mutex lock;
  std::string directory;
  bool tooLong = false;
};

ConfigDirectory& Directory() {
  // Held across a fork by the forking thread, so that a child never inherits
  // it locked by a thread it does not have.
  static ConfigDirectory* d = [] {
    auto* made = new ConfigDirectory;
    pthread_atfork([] { Directory().lock.lock(); }, [] { Directory().lock.unlock(); },
                   [] { Directory().lock.unlock(); });
    return made;
  }();
  return *d;
}

int OpenClient(const std::string& path, ClientPtr& client) {
  using namespace Quor::Base;
  ClientHandle* opened = nullptr;
  const int rc = ClientOpen(path.c_str(), FormatFrame, ParseAnswerFrame, kFrameLengthSize, ReadFrameLength,
                            IgnoreHostStatus, kHeartbeatRequest, sizeof kHeartbeatRequest, nullptr, kHeartbeatAnswer,
                            sizeof kHeartbeatAnswer, &opened);
  client.reset(opened);
  return rc;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Forms directory + "/quorConfig.ini", or returns false when it would not fit.
bool FormPath(const std::string& directory, std::string& path) {
  path = directory + kFileName;
  return path.size() < kPathCapacity;
}

// Where SDF_OpenDevice looks, in its order. The first candidate that applies
// is the one used; the working directory's file alone may fall back to
// /usr/etc when it cannot be read at all.
struct Lookup {
  std::string path;        // empty when no path can be formed
  std::string how;         // why this place, for a person
  bool fallsBack = false;  // ./quorConfig.ini: /usr/etc/quorConfig.ini follows a 101 or 102
  std::string problem;     // set when no path can be formed
};

constexpr const char* kWorkingDirectoryFile = "./quorConfig.ini";
constexpr const char* kSystemFile = "/usr/etc/quorConfig.ini";

Lookup FindConfiguration() {
  std::string directory;
  bool tooLong = false;
  {
    ConfigDirectory& d = Directory();
    std::lock_guard lock(d.lock);
    directory = d.directory;
    tooLong = d.tooLong;
  }
  Lookup l;
  if (tooLong) {
    l.problem = "the directory given to Quor_SetCfgPath is 256 bytes or longer";
    return l;
  }
  std::string path;
  std::string skipped;
  if (!directory.empty()) {
    if (!FormPath(directory, path)) {
      l.problem = "the directory given to Quor_SetCfgPath, with /quorConfig.ini, is 256 bytes or longer";
      return l;
    }
    if (Exists(path)) {
      l.path = path;
      l.how = "the directory given to Quor_SetCfgPath";
      return l;
    }
    skipped = "no " + path + "; ";
  }
  const char* env = std::getenv("QUOR_PRYMX_CFG_PATH");
  if (env && *env) {
    if (!FormPath(env, path)) {
      l.problem = "QUOR_PRYMX_CFG_PATH, with /quorConfig.ini, is 256 bytes or longer";
      return l;
    }
    l.path = path;
    l.how = skipped + "QUOR_PRYMX_CFG_PATH is set, so no other place is tried";
    struct stat st {};
    if (::stat(env, &st) == 0 && !S_ISDIR(st.st_mode))
      l.problem = "QUOR_PRYMX_CFG_PATH=" + std::string(env) +
                  " names a file; it must name the directory that holds quorConfig.ini";
    return l;
  }
  l.path = kWorkingDirectoryFile;
  l.how = skipped + "QUOR_PRYMX_CFG_PATH is not set: the working directory";
  l.fallsBack = true;
  return l;
}

bool FallsBack(int code) { return code == Quor::Base::kIniNotLoaded || code == Quor::Base::kIniOpenFile; }

// Finds the configuration and opens a client with it: 0 and the client, or a
// non-zero value when no candidate could be used.
int OpenFromConfiguration(ClientPtr& client) {
  const Lookup l = FindConfiguration();
  if (l.path.empty()) return -1;
  const int rc = OpenClient(l.path, client);
  if (rc == 0 || !l.fallsBack || !FallsBack(rc)) return rc;
  return OpenClient(kSystemFile, client);
}

// The report of Quor_CheckConfig: the file, how it was found, warnings, error.
std::string CheckReport(const char* path, bool* ok) {
  using Quor::Base::CheckConfig;
  using Quor::Base::ConfigCheck;
  std::string report;
  auto add = [&](const char* kind, const std::string& text) { report += std::string(kind) + ": " + text + "\n"; };
  Lookup l;
  if (path) {
    l.path = path;
    l.how = "named by the caller";
  } else {
    l = FindConfiguration();
  }
  *ok = false;
  if (l.path.empty()) {
    add("error", l.problem);
    return report;
  }
  ConfigCheck check = CheckConfig(l.path);
  if (!check.ok && l.fallsBack && FallsBack(check.code)) {
    l.how += "; it has no readable " + std::string(kWorkingDirectoryFile) + ", so " + kSystemFile;
    l.path = kSystemFile;
    check = CheckConfig(l.path);
  }
  add("file", Quor::Base::DescribeSource(l.path));
  add("found", l.how);
  for (const std::string& w : check.warnings) add("warning", w);
  if (!check.ok) add("error", l.problem.empty() ? check.detail : l.problem);
  *ok = check.ok;
  return report;
}

}  // namespace

extern "C" {

QUOR_API SGD_RV Quor_SetCfgPath(const char* pcDirectory) {
  GuardPlain([&]() -> SGD_RV {
    ConfigDirectory& d = Directory();
    std::lock_guard lock(d.lock);
    d.directory.clear();
    d.tooLong = false;
    if (pcDirectory == nullptr) return SDR_OK;
    const size_t n = strnlen(pcDirectory, kPathCapacity);
    // Kept as too long rather than cut: a cut directory names another place.
    d.tooLong = true;
    if (n < kPathCapacity) {
      d.directory.assign(pcDirectory, n);
      d.tooLong = false;
    }
    return SDR_OK;
  });
  return SDR_OK;
}

QUOR_API SGD_RV Quor_CheckConfig(const char* pcPath, char* pcReport, SGD_UINT32* puiReportLength) {
  if (puiReportLength == nullptr) return SDR_INARGERR;
  return GuardPlain([&]() -> SGD_RV {
    bool ok = false;
    const std::string report = CheckReport(pcPath, &ok);
    const SGD_UINT32 capacity = *puiReportLength;
    if (pcReport != nullptr && capacity > 0) {
      const size_t n = std::min<size_t>(report.size(), capacity - 1);
      std::memcpy(pcReport, report.data(), n);
      pcReport[n] = '\0';
    }
    *puiReportLength = static_cast<SGD_UINT32>(report.size());
    return ok ? SDR_OK : SDR_OPENDEVICE;
  });
}

QUOR_API SGD_RV SDF_OpenDevice(SGD_HANDLE* phDeviceHandle) {
  if (phDeviceHandle == nullptr) return SDR_INARGERR;
  return GuardPlain([&]() -> SGD_RV {
    ClientPtr client;
    if (OpenFromConfiguration(client) != 0 || client == nullptr) return SDR_OPENDEVICE;
    Quor::Sdf::DeviceOptions options;
    if (const auto config = ClientConfig(client.get())) options.standardOutputs = config->standardOutputs;
    SdfDevice* handle = Quor::Sdf::OpenDevice(std::make_unique<ClientLink>(std::move(client)), options);
    if (handle == nullptr) return SDR_OPENDEVICE;
    *phDeviceHandle = handle;
    return Call(handle->link(), "SDF_OpenDevice").Success();
  });
}

QUOR_API SGD_RV SDF_CloseDevice(SGD_HANDLE hDeviceHandle) {
  if (hDeviceHandle == nullptr) return SDR_INARGERR;
  return GuardPlain([&]() -> SGD_RV {
    // Held through the close, so that its success line can still be written.
    const std::shared_ptr<SdfDevice> device = Quor::Sdf::FindDevice(hDeviceHandle);
    if (!device) return SDR_INARGERR;
    switch (Quor::Sdf::CloseDevice(hDeviceHandle)) {
      case Quor::Sdf::CloseResult::SessionsOpen:
        return SDR_BASE;
      case Quor::Sdf::CloseResult::Unknown:
        return SDR_INARGERR;
      case Quor::Sdf::CloseResult::Closed:
        break;
    }
    return Call(device->link(), "SDF_CloseDevice").Success();
  });
}

QUOR_API SGD_RV SDF_OpenSession(SGD_HANDLE hDeviceHandle, SGD_HANDLE* phSessionHandle) {
  if (hDeviceHandle == nullptr || phSessionHandle == nullptr) return SDR_INARGERR;
  return GuardPlain([&]() -> SGD_RV {
    const std::shared_ptr<SdfDevice> device = Quor::Sdf::FindDevice(hDeviceHandle);
    if (!device) return SDR_INARGERR;
    SdfSession* session = nullptr;
    try {
      session = Quor::Sdf::OpenSession(device);
    } catch (const std::bad_alloc&) {
      return SDR_OPENSESSION;
    }
    if (session == nullptr) return SDR_INARGERR;  // the device was closed meanwhile
    *phSessionHandle = session;
    return Call(device->link(), "SDF_OpenSession").Success();
  });
}

QUOR_API SGD_RV SDF_CloseSession(SGD_HANDLE hSessionHandle) {
  if (hSessionHandle == nullptr) return SDR_INARGERR;
  return GuardPlain([&]() -> SGD_RV {
    const std::shared_ptr<SdfSession> session = Quor::Sdf::FindSession(hSessionHandle);
    if (!session || !Quor::Sdf::CloseSession(hSessionHandle)) return SDR_UNKNOWERR;
    return Call(session->link(), "SDF_CloseSession").Success();
  });
}

}  // extern "C"
