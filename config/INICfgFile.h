// The library's configuration: an INIParser whose known sections are read
// into typed, checked fields when it is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/Secret.h"
#include "config/INIParser.h"

namespace Quor::Base {

struct LoggerSettings {
  int32_t level = 1;
  std::string path = "quor.log";
  int32_t maxSize = 1024;  // MiB
  int32_t backupNum = 10;
  std::string sm2PubKey;
};

struct HostConfig {
  int32_t number = 0;  // N of its [Host N] section
  std::string model;
  std::string ip;
  std::string spare;  // set by no key; copied into the host's pool
  uint16_t port = 0;
  uint32_t timeout = 10;  // seconds
  uint32_t minConn = 10;
  int32_t maxConn = 30;   // 0: no limit
  std::string msgHead;    // bytes
  std::string msgTail;    // bytes
  uint32_t protocol = 1;  // 1 TCP, 2 TLS (RSA), 4 TLS (SM2)
  std::string rsaPfxPath;
  Secret rsaPfxPwd;
  std::string sm2SigPfxPath;
  Secret sm2SigPfxPwd;
  std::string sm2EncPfxPath;
  Secret sm2EncPfxPwd;
  std::string caCertPath;
  std::string sysname;
  std::string signkey;
};

class INICfgFile : public INIParser {
 public:
  // Loads and validates; throws Quor::Exception (101-111, 301) on failure.
  explicit INICfgFile(const std::string& pathOrText);

  LoggerSettings logger;
  int32_t mechanism = 1;
  bool http = false;
  bool allHostAliveStart = true;
  bool session = false;
  // 1: the SDF functions read nothing from places GM/T 0018 defines as outputs.
  bool standardOutputs = false;
  std::vector<HostConfig> hosts;
  // Each group lists indexes into hosts (0-based), in the order written.
  std::vector<std::vector<size_t>> groups;
  // What loads but is probably not what was meant (ReviewConfig).
  std::vector<std::string> warnings;
};

// Unknown sections and keys, repeated sections and keys (only the first
// counts), host and group sections after a gap, and keys that the host's
// protocol leaves unread: one line each, "[Host 1] line 7: unknown key
// 'timeuot', not read (did you mean timeout?)". The configuration still loads.
std::vector<std::string> ReviewConfig(const INIParser& ini);

// The logger settings of a configuration that may fail to load further on,
// so that its failure can still be logged; nothing when they cannot be read.
std::optional<LoggerSettings> ReadLoggerSettings(const std::string& pathOrText) noexcept;

// Loads a configuration to check it, and nothing more.
struct ConfigCheck {
  bool ok = false;
  int32_t code = 0;  // the failure's code (101-111, 301) and fixed text
  std::string message;
  std::string detail;  // what is wrong, and where: "[Host 1]: port missing"
  std::vector<std::string> warnings;
};
ConfigCheck CheckConfig(const std::string& pathOrText) noexcept;

// The configuration's name for messages: the path, or "configuration text".
std::string DescribeSource(const std::string& pathOrText);

// Writes "quor_init_failed.log" in the working directory (three lines: the
// path-or-text, the code, the message). Never throws.
void WriteInitFailure(const std::string& pathOrText, int32_t code, const char* message) noexcept;
// The same into a chosen file, for tests.
void WriteInitFailureTo(const std::string& file, const std::string& pathOrText, int32_t code,
                        const char* message) noexcept;

}  // namespace Quor::Base
