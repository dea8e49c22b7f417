#include "config/INICfgFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/CResource.h"
#include "common/Hex.h"
#include "common/Text.h"
#include "common/Timestamp.h"
#include "config/IniErrors.h"

namespace Quor::Base {
namespace {

// Where a key is written: "[Host 1] line 7", or "[Host 1]" when it is not.
std::string Where(const INIParser& ini, const std::string& section, const std::string& key = {}) {
  const auto& lines = ini.Lines();
  size_t i = 0;
  while (i < lines.size() && !(lines[i].kind == IniLine::SectionLine && lines[i].section == section)) ++i;
  if (i == lines.size()) return "[" + section + "]";
  if (key.empty()) return "[" + section + "] (line " + std::to_string(i + 1) + ")";
  for (++i; i < lines.size() && lines[i].kind != IniLine::SectionLine; ++i)
    if (lines[i].kind == IniLine::KeyLine && lines[i].key == key)
      return "[" + section + "] line " + std::to_string(i + 1);
  return "[" + section + "]";
}

// 301 with its fixed text, and which value is wrong and what it must be.
[[noreturn]] void Invalid(const INIParser& ini, const std::string& section, const std::string& key,
                          const std::string& value, const std::string& rule) {
  throw Exception(kInvalidConfigError).WithDetail(Where(ini, section, key) + ": " + key + " = " + value + ": " + rule);
}

// Lookup failures that mean "not configured" for an optional key.
bool MeansAbsent(int32_t code) {
  return code == kIniEmptySection || code == kIniNoKey || code == kIniEmptyKey || code == kIniEmptyValue;
}

std::optional<std::string> Optional(const INIParser& ini, const std::string& section, const char* key) {
  try {
    return ini.GetValues(section, key).front();
  } catch (const Exception& e) {
    if (MeansAbsent(e.Code())) return std::nullopt;
    throw;
  }
}

// why: when the key is required only with another ("when rsaPfxPath is given").
std::string Required(const INIParser& ini, const std::string& section, const char* key, const char* why = nullptr) {
  try {
    return ini.GetValues(section, key).front();
  } catch (const Exception& e) {
    if (e.Code() != kIniNoKey) throw;
    std::string detail = "[" + section + "]: " + key + " missing";
    if (why) detail += std::string(" (required ") + why + ")";
    if (ini.GetSection(section).empty()) detail += " (the section has no keys)";
    throw e.WithDetail(detail);
  }
}

// A section that is absent (104) is reported as false; other failures pass.
bool HasSection(const INIParser& ini, const std::string& section) {
  try {
    ini.GetSection(section);
    return true;
  } catch (const Exception& e) {
    if (e.Code() == kIniNoSection) return false;
    throw;
  }
}

// Checked signed field: the number itself must lie in [lo, hi], so a number
// too large for the field is out of range rather than wrapped into it.
std::optional<int32_t> CheckedInt(const INIParser& ini, const std::string& section, const char* key, int64_t lo,
                                  int64_t hi, const char* rule) {
  const auto text = Optional(ini, section, key);
  if (!text) return std::nullopt;
  const int64_t n = ParseLeadingInt(*text);
  if (n < lo || n > hi) Invalid(ini, section, key, *text, rule);
  return static_cast<int32_t>(n);
}

// Unchecked unsigned field: the number modulo 2^32, as a C conversion would.
std::optional<uint32_t> Unsigned(const INIParser& ini, const std::string& section, const char* key) {
  const auto text = Optional(ini, section, key);
  if (!text) return std::nullopt;
  return static_cast<uint32_t>(ParseLeadingInt(*text));
}

std::string HexBytes(const INIParser& ini, const std::string& section, const char* key, const std::string& text) {
  auto bytes = HexDecodeStrict(text);
  if (!bytes) Invalid(ini, section, key, text, "must be hexadecimal digits, two for each byte");
  return std::move(*bytes);
}

bool AllDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

HostConfig ReadHost(const INIParser& ini, const std::string& section, int32_t number) {
  HostConfig h;
  h.number = number;
  h.model = Required(ini, section, "model");
  h.ip = Required(ini, section, "ip");
  h.port = static_cast<uint16_t>(ParseLeadingInt(Required(ini, section, "port")));
  if (auto v = Unsigned(ini, section, "timeout")) h.timeout = *v;
  if (auto v = Unsigned(ini, section, "minConn")) {
    h.minConn = *v;
    h.maxConn = static_cast<int32_t>(*v);
  }
  if (auto v = Unsigned(ini, section, "maxConn")) {
    if (*v < h.minConn)
      Invalid(ini, section, "maxConn", *Optional(ini, section, "maxConn"),
              "below minConn (" + std::to_string(h.minConn) +
                  (Optional(ini, section, "minConn") ? "" : ", its default") +
                  "); 0 means no limit only with minConn = 0");
    h.maxConn = static_cast<int32_t>(*v);
  }
  if (auto v = Optional(ini, section, "msgHead")) h.msgHead = HexBytes(ini, section, "msgHead", *v);
  if (auto v = Optional(ini, section, "msgTail")) h.msgTail = HexBytes(ini, section, "msgTail", *v);
  if (auto v = Optional(ini, section, "protocol")) {
    const int64_t n = ParseLeadingInt(*v);
    if (n != 1 && n != 2 && n != 4)
      Invalid(ini, section, "protocol", *v, "must be 1 (TCP), 2 (TLS with RSA) or 4 (TLS in the SM2 mode)");
    h.protocol = static_cast<uint32_t>(n);
  }

  if (h.protocol == 2) {
    if (auto v = Optional(ini, section, "rsaPfxPath")) {
      h.rsaPfxPath = *v;
      h.rsaPfxPwd = Required(ini, section, "rsaPfxPwd", "when rsaPfxPath is given");
    }
  } else if (h.protocol == 4) {
    if (auto v = Optional(ini, section, "sm2SigPfxPath")) {
      h.sm2SigPfxPath = *v;
      h.sm2SigPfxPwd = Required(ini, section, "sm2SigPfxPwd", "when sm2SigPfxPath is given");
      if (auto enc = Optional(ini, section, "sm2EncPfxPath")) {
        h.sm2EncPfxPath = *enc;
        h.sm2EncPfxPwd = Required(ini, section, "sm2EncPfxPwd", "when sm2EncPfxPath is given");
      }
    }
  }
  if (h.protocol == 2 || h.protocol == 4) {
    if (auto v = Optional(ini, section, "caCertPath")) h.caCertPath = *v;
  }

  if (auto v = Optional(ini, section, "sysname")) {
    h.sysname = *v;
    h.signkey = Required(ini, section, "signkey", "when sysname is given");
  }
  return h;
}

std::vector<size_t> ReadGroup(const INIParser& ini, const std::string& section, size_t hostCount) {
  const std::string list = Required(ini, section, "host");
  std::vector<size_t> members;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string piece = Trim(std::string_view(list).substr(start, comma - start));
    // Compared unwrapped: a huge number must not alias a small host number.
    const int64_t n = AllDigits(piece) ? ParseLeadingInt(piece) : 0;
    if (n < 1 || static_cast<uint64_t>(n) > hostCount)
      Invalid(ini, section, "host", list,
              "'" + piece + "' is not a host number from 1 to " + std::to_string(hostCount) +
                  " (numbers separated by commas)");
    members.push_back(static_cast<size_t>(n - 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return members;
}

// ---- Review: what loads but is probably not what was meant ----

constexpr const char* kLoggerKeys[] = {"path", "level", "maxSize", "backupNum", "sm2PubKey"};
constexpr const char* kGlobalKeys[] = {"mechanism", "http", "allHostAliveStart", "session", "standardOutputs"};
constexpr const char* kHostKeys[] = {
    "model",        "ip",         "port",       "timeout",   "minConn",       "maxConn",      "msgHead",
    "msgTail",      "protocol",   "rsaPfxPath", "rsaPfxPwd", "sm2SigPfxPath", "sm2SigPfxPwd", "sm2EncPfxPath",
    "sm2EncPfxPwd", "caCertPath", "sysname",    "signkey"};
constexpr const char* kGroupKeys[] = {"host"};

// "Host 3" -> 3 for prefix "Host "; 0 when the name is not the prefix and a
// number written as the configuration looks it up (no leading zeros).
int64_t Numbered(const std::string& name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  const std::string digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0' || !AllDigits(digits)) return 0;
  return ParseLeadingInt(digits);
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " (did you mean X?)" for a name close to one of the candidates.
std::string Suggest(const std::string& name, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (EditDistance(name, c) <= 2) return " (did you mean " + c + "?)";
  return {};
}

}  // namespace

std::vector<std::string> ReviewConfig(const INIParser& ini) {
  std::vector<std::string> notes;
  const auto& lines = ini.Lines();
  // Known sections by name, and the hosts and groups written.
  std::map<std::string, size_t> firstHeader;
  std::set<int64_t> hosts, groups;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != IniLine::SectionLine) continue;
    firstHeader.emplace(lines[i].section, i);
    if (const int64_t n = Numbered(lines[i].section, "Host ")) hosts.insert(n);
    if (const int64_t n = Numbered(lines[i].section, "Group ")) groups.insert(n);
  }
  auto unbroken = [](const std::set<int64_t>& numbers, int64_t n) {
    for (int64_t k = 1; k < n; ++k)
      if (!numbers.count(k)) return k;
    return int64_t{0};
  };

  const std::vector<std::string> sectionNames = {"Logger", "Global", "Host 1", "Group 1"};
  const char* const* keys = nullptr;
  size_t keyCount = 0;
  bool reading = false;  // the current section is one the configuration reads
  std::string section;
  std::map<std::string, size_t> seen;  // keys of the current section: first line
  std::optional<int64_t> protocol;
  bool sysname = false;
  auto line = [](size_t i) { return " line " + std::to_string(i + 1); };

  // Keys of a host section that its protocol (or a missing sysname) leaves unread.
  auto unreadHostKeys = [&](size_t headerIndex) {
    const int64_t p = protocol.value_or(1);
    for (const auto& [key, at] : seen) {
      std::string why;
      if (key.starts_with("rsaPfx") && p != 2) why = "only with protocol 2";
      if (key.starts_with("sm2") && p != 4) why = "only with protocol 4";
      if (key == "caCertPath" && p != 2 && p != 4) why = "only with protocol 2 or 4";
      if (!why.empty())
        notes.push_back("[" + lines[headerIndex].section + "]" + line(at) + ": " + key + " is not read with protocol " +
                        std::to_string(p) + " (" + why + ")");
      if (key == "signkey" && !sysname)
        notes.push_back("[" + lines[headerIndex].section + "]" + line(at) + ": signkey is not read without sysname");
    }
  };

  size_t header = 0;
  auto closeSection = [&] {
    if (reading && Numbered(section, "Host ")) unreadHostKeys(header);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const IniLine& l = lines[i];
    if (l.kind == IniLine::SectionLine) {
      closeSection();
      section = l.section;
      header = i;
      seen.clear();
      protocol.reset();
      sysname = false;
      reading = false;
      keys = nullptr;
      const std::string at = "[" + section + "] (line " + std::to_string(i + 1) + ")";
      if (firstHeader.at(section) != i) {
        notes.push_back(at + ": a second [" + section + "]; only the first (line " +
                        std::to_string(firstHeader.at(section) + 1) + ") is read");
        continue;
      }
      const int64_t host = Numbered(section, "Host ");
      const int64_t group = Numbered(section, "Group ");
      if (section == "Logger" || section == "Global") {
        keys = section == "Logger" ? kLoggerKeys : kGlobalKeys;
        keyCount = section == "Logger" ? std::size(kLoggerKeys) : std::size(kGlobalKeys);
      } else if (host || group) {
        const int64_t missing = unbroken(host ? hosts : groups, host ? host : group);
        const char* kind = host ? "Host " : "Group ";
        if (missing) {
          notes.push_back(at + ": not read: sections are numbered from 1 without gaps, and there is no [" + kind +
                          std::to_string(missing) + "]");
          continue;
        }
        keys = host ? kHostKeys : kGroupKeys;
        keyCount = host ? std::size(kHostKeys) : std::size(kGroupKeys);
      } else {
        notes.push_back(at + ": unknown section, not read" + Suggest(section, sectionNames) +
                        " (known: [Logger], [Global], [Host N], [Group N]; names are case-sensitive)");
        continue;
      }
      reading = true;
      continue;
    }
    if (l.kind != IniLine::KeyLine || !reading) continue;
    const std::string where = "[" + section + "]" + line(i);
    bool known = false;
    std::vector<std::string> candidates;
    for (size_t k = 0; k < keyCount; ++k) {
      known = known || l.key == keys[k];
      candidates.emplace_back(keys[k]);
    }
    if (!known) {
      notes.push_back(where + ": unknown key '" + l.key + "', not read" + Suggest(l.key, candidates));
      continue;
    }
    if (const auto it = seen.find(l.key); it != seen.end()) {
      notes.push_back(where + ": " + l.key + " repeated; the first value (line " + std::to_string(it->second + 1) +
                      ") is the one read");
      continue;
    }
    seen.emplace(l.key, i);
    if (l.key == "protocol") protocol = ParseLeadingInt(l.value);
    if (l.key == "sysname") sysname = true;
  }
  closeSection();
  return notes;
}

namespace {

bool WriteLine(FILE* f, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0;
}

void ReadLogger(const INIParser& ini, LoggerSettings& logger) {
  if (!HasSection(ini, "Logger")) return;
  if (auto v = CheckedInt(ini, "Logger", "level", 1, 5, "must be from 1 (debug) to 5 (nothing)")) logger.level = *v;
  if (auto v = Optional(ini, "Logger", "path")) logger.path = *v;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (auto v = CheckedInt(ini, "Logger", "maxSize", 1, kMax, "must be 1 (MiB) or more")) logger.maxSize = *v;
  if (auto v = CheckedInt(ini, "Logger", "backupNum", 0, kMax, "must be 0 or more")) logger.backupNum = *v;
  if (auto v = Optional(ini, "Logger", "sm2PubKey")) logger.sm2PubKey = *v;
}

}  // namespace

INICfgFile::INICfgFile(const std::string& pathOrText) {
  Load(pathOrText);
  warnings = ReviewConfig(*this);

  ReadLogger(*this, logger);

  if (HasSection(*this, "Global")) {
    if (auto v = CheckedInt(*this, "Global", "mechanism", 1, 2, "must be 1 (in turn) or 2 (first live host)"))
      mechanism = *v;
    if (auto v = CheckedInt(*this, "Global", "http", 0, 1, "must be 0 or 1")) http = *v == 1;
    if (auto v = CheckedInt(*this, "Global", "allHostAliveStart", 0, 1, "must be 0 or 1")) allHostAliveStart = *v == 1;
    if (auto v = CheckedInt(*this, "Global", "session", 0, 1, "must be 0 or 1")) session = *v == 1;
    if (auto v = CheckedInt(*this, "Global", "standardOutputs", 0, 1, "must be 0 or 1")) standardOutputs = *v == 1;
  }

  // Hosts are numbered from 1 without gaps; at least Host 1 is required.
  for (int32_t n = 1;; ++n) {
    const std::string section = "Host " + std::to_string(n);
    if (n == 1) {
      try {
        GetSection(section);
      } catch (const Exception& e) {
        if (e.Code() != kIniNoSection) throw;
        throw e.WithDetail("no [Host 1] section: at least one host is required (section names are case-sensitive)");
      }
    } else if (!HasSection(*this, section)) {
      break;
    }
    hosts.push_back(ReadHost(*this, section, n));
  }

  for (int32_t n = 1;; ++n) {
    const std::string section = "Group " + std::to_string(n);
    if (!HasSection(*this, section)) break;
    groups.push_back(ReadGroup(*this, section, hosts.size()));
  }
}

std::optional<LoggerSettings> ReadLoggerSettings(const std::string& pathOrText) noexcept {
  try {
    const INIParser ini(pathOrText);
    LoggerSettings logger;
    ReadLogger(ini, logger);
    return logger;
  } catch (...) {
    return std::nullopt;
  }
}

ConfigCheck CheckConfig(const std::string& pathOrText) noexcept {
  ConfigCheck check;
  try {
    try {
      const INIParser ini(pathOrText);
      check.warnings = ReviewConfig(ini);
      const INICfgFile config(pathOrText);
      check.ok = true;
    } catch (const Exception& e) {
      check.code = e.Code();
      check.message = e.what();
      check.detail = e.Detail().empty() ? check.message : e.Detail();
    }
  } catch (...) {
    check.code = kIniUnknown;
    check.message = check.detail = "out of memory";
  }
  return check;
}

std::string DescribeSource(const std::string& pathOrText) {
  const std::string_view t = TrimView(pathOrText);
  if (!t.empty() && t.front() == '{' && t.back() == '}') return "configuration text";
  return std::string(t);
}

void WriteInitFailureTo(const std::string& file, const std::string& pathOrText, int32_t code,
                        const char* message) noexcept {
  try {
    UniqueFile f(std::fopen(file.c_str(), "wb"));
    if (!f) return;
    const std::string head = "[ERROR]<" + LogTimestamp() + ">| ";
    if (!WriteLine(f.get(), head + "Failed config file or content: " + pathOrText + "\n")) return;
    if (!WriteLine(f.get(), head + "Error code: " + std::to_string(code) + "\n")) return;
    WriteLine(f.get(), head + "Error reason: " + (message ? message : "") + "\n");
  } catch (...) {
    // Out of memory while reporting a failure: the failure is still returned.
  }
}

void WriteInitFailure(const std::string& pathOrText, int32_t code, const char* message) noexcept {
  WriteInitFailureTo("quor_init_failed.log", pathOrText, code, message);
}

}  // namespace Quor::Base
