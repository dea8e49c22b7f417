// check: each configured host on its own. The public interface has no
// per-host call, so every [Host N] section is put alone into a one-host
// configuration in a private directory and opened as a device of its own.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Device.h"
#include "tools/HostTable.h"

namespace QuorTool {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

struct Section {
  std::string name;
  std::vector<std::string> lines;  // key lines and comments, as written
  std::string Value(const std::string& key) const {
    for (const std::string& l : lines) {
      const size_t eq = l.find('=');
      if (eq != std::string::npos && Trim(l.substr(0, eq)) == key) return Trim(l.substr(eq + 1));
    }
    return {};
  }
};

// Sections by first occurrence, as the library looks them up.
std::vector<Section> ReadSections(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path);
  std::vector<Section> sections;
  Section* current = nullptr;
  bool skipping = false;
  for (std::string line; std::getline(in, line);) {
    const std::string t = Trim(line);
    if (!t.empty() && t.front() == '[' && t.back() == ']') {
      const std::string name = Trim(t.substr(1, t.size() - 2));
      skipping = false;
      for (const Section& s : sections) skipping = skipping || s.name == name;
      if (!skipping) {
        sections.push_back({name, {}});
        current = &sections.back();
      }
      continue;
    }
    if (current && !skipping) current->lines.push_back(line);
  }
  return sections;
}

const Section* Find(const std::vector<Section>& sections, const std::string& name) {
  for (const Section& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// The configuration with only host n, as [Host 1]; groups dropped; opening
// fails when the host cannot be reached; the log goes to the private directory.
std::string OneHostConfig(const std::vector<Section>& sections, const Section& host, const std::string& dir) {
  std::ostringstream out;
  out << "[Logger]\npath = " << dir << "/check.log\nlevel = 5\n\n[Global]\n";
  if (const Section* g = Find(sections, "Global"))
    for (const std::string& l : g->lines) {
      const size_t eq = l.find('=');
      if (eq == std::string::npos || Trim(l.substr(0, eq)) != "allHostAliveStart") out << l << "\n";
    }
  out << "allHostAliveStart = 1\n\n[Host 1]\n";
  for (const std::string& l : host.lines) out << l << "\n";
  return out.str();
}

}  // namespace

int RunCheck(const Args& args) {
  if (args.Has("config")) CheckConfigOption(args.Get("config"));
  const ConfigReport report = CheckConfiguration(args.Get("config"));
  const bool json = args.Has("json");
  const std::string found = args.Has("config") ? "given with --config" : report.found;
  Json j;
  j.BeginObject().Member("configuration", report.file).Member("found", found).Key("warnings").BeginArray();
  for (const std::string& w : report.warnings) j.String(w);
  j.EndArray().Member("valid", report.ok);
  if (!json) {
    if (!report.file.empty()) std::printf("configuration: %s (%s)\n", report.file.c_str(), found.c_str());
    for (const std::string& w : report.warnings) std::printf("warning: %s\n", w.c_str());
  }
  if (!report.ok) {
    if (json)
      WriteOutput("-", j.Member("error", report.error).EndObject().Text());
    else
      std::printf("configuration invalid: %s\n", report.error.c_str());
    return kExitFailure;
  }
  const std::string& path = report.file;
  const std::vector<Section> sections = ReadSections(path);
  std::vector<const Section*> hosts;
  for (int n = 1;; ++n) {
    const Section* h = Find(sections, "Host " + std::to_string(n));
    if (!h) break;
    hosts.push_back(h);
  }
  if (hosts.empty()) Fail(path + " has no [Host 1] section");

  if (!json) std::printf("%-5s %-22s %-6s %s\n", "host", "address", "state", "round trip of SDF_GenerateRandom(4)");
  int down = 0;
  j.Key("hosts").BeginArray();
  std::vector<QuorHostStats> figures;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Section& h = *hosts[i];
    const std::string address = h.Value("ip") + ":" + h.Value("port");
    TempDir dir;
    {
      std::ofstream f(dir.path() + "/quorConfig.ini");
      f << OneHostConfig(sections, h, dir.path());
      if (!f) Fail("cannot write a configuration in " + dir.path());
    }
    Quor_SetCfgPath(dir.path().c_str());
    std::string state = "up", detail;
    double ms = 0;
    SGD_HANDLE dev = nullptr, session = nullptr;
    SGD_RV rv = SDF_OpenDevice(&dev);
    if (rv == SDR_OK) rv = SDF_OpenSession(dev, &session);
    if (rv == SDR_OK) {
      unsigned char random[4];
      const auto t0 = std::chrono::steady_clock::now();
      rv = SDF_GenerateRandom(session, sizeof random, random);
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3f ms", ms);
      detail = buf;
    }
    // The figures of the one-host device, under the host's own number.
    QuorHostStats one{};
    one.uiSize = sizeof one;
    SGD_UINT32 count = 1;
    const bool haveFigures = dev && Quor_GetHostStats(dev, &one, &count) == SDR_OK && count == 1;
    if (haveFigures) {
      one.uiHostNumber = static_cast<SGD_UINT32>(i + 1);
      figures.push_back(one);
    }
    if (session) SDF_CloseSession(session);
    if (dev) SDF_CloseDevice(dev);
    if (rv != SDR_OK) {
      state = "down";
      detail = DescribeSdr(rv);
      ++down;
    }
    if (json) {
      j.BeginObject()
          .Member("host", static_cast<uint64_t>(i + 1))
          .Member("address", address)
          .Member("up", rv == SDR_OK);
      if (rv == SDR_OK)
        j.Member("roundTripMs", ms);
      else
        j.Member("error", detail);
      j.Key("figures");
      if (haveFigures)
        HostJson(j, one, WallMillis());
      else
        j.Null();
      j.EndObject();
    } else {
      std::printf("%-5zu %-22s %-6s %s\n", i + 1, address.c_str(), state.c_str(), detail.c_str());
      std::fflush(stdout);
    }
  }
  j.EndArray().EndObject();
  if (json)
    WriteOutput("-", j.Text());
  else if (!figures.empty())
    std::printf("\nfigures of each host's device after its probe:\n%s", HostTable(figures, WallMillis()).c_str());
  Quor_SetCfgPath("");
  return down ? kExitFailure : 0;
}

}  // namespace QuorTool
