// stats, check and the --json outputs against quorsim: the JSON parses, and
// the per-host counters move as they should while a host is killed and
// started again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/QuorSimulator.h"
#include "tools/Subprocess.h"

namespace {

using namespace QuorTest;
using nlohmann::json;

// Fixture giving each test its own temporary directory, removed with everything in it when the
// test ends; the configuration and the subprocess files live there.
class StatsTool : public ::testing::Test {
 protected:
  StatsTool() : dir_(MakeTempDir()) {}
  ~StatsTool() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // Builds a tool command line: the tool's path first, then the caller's arguments, then --config
  // naming quorConfig.ini in the test directory, so every run reads the file Configure wrote.
  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), QUORSDF_TOOL);
    args.insert(args.end(), {"--config", dir_ + "/quorConfig.ini"});
    return args;
  }
  // Writes quorConfig.ini for the given hosts into the test directory at log level 5; mechanism
  // defaults to 1.
  void Configure(const std::vector<HostEntry>& hosts, int mechanism = 1) {
    ClientConfigOptions options;
    options.logLevel = 5;
    options.mechanism = mechanism;
    WriteClientConfig(dir_, hosts, options);
  }
  std::string dir_;
};

TEST_F(StatsTool, JsonOutputsParse) {
  Simulator sim({.keys = {{.slot = 3, .type = "aes256", .label = "three"}}});
  Configure({sim.Host()});
  // One subcommand with its arguments and a function that checks its parsed JSON; the check is a
  // plain function pointer, so the lambdas below can capture nothing.
  struct Case {
    std::vector<std::string> args;
    void (*check)(const json&);
  };
  const uint16_t port = sim.port();
  // The stats check compares with the simulator's port, but its lambda captures nothing, so the
  // port reaches it through this static, set before any case runs.
  static uint16_t expectedPort;
  expectedPort = port;
  const std::vector<Case> cases = {
      {{"info", "--json"},
       [](const json& j) {
         EXPECT_EQ(j.at("deviceName"), "quorsim");
         EXPECT_EQ(j.at("bufferSize"), 8192);
       }},
      {{"keys", "--json"},
       [](const json& j) {
         ASSERT_EQ(j.at("keys").size(), 1u);
         EXPECT_EQ(j.at("keys")[0].at("kind"), "aes256");
         EXPECT_EQ(j.at("keys")[0].at("label"), "three");
       }},
      {{"stats", "--json"},
       [](const json& j) {
         ASSERT_EQ(j.at("hosts").size(), 1u);
         const json& h = j.at("hosts")[0];
         EXPECT_EQ(h.at("host"), 1);
         EXPECT_EQ(h.at("port"), expectedPort);
         EXPECT_EQ(h.at("online"), true);
         EXPECT_GE(h.at("monitorPasses").get<int>(), 1);  // stats waits for the first probes
         EXPECT_GT(h.at("heartbeatMicros").get<int>(), 0);
         EXPECT_TRUE(h.at("lastError").is_null());
         EXPECT_EQ(h.at("latency").at("count"), 0);
       }},
      {{"check", "--json"},
       [](const json& j) {
         EXPECT_EQ(j.at("valid"), true);
         EXPECT_EQ(j.at("found"), "given with --config");
         EXPECT_TRUE(j.at("warnings").empty());
         ASSERT_EQ(j.at("hosts").size(), 1u);
         const json& h = j.at("hosts")[0];
         EXPECT_EQ(h.at("up"), true);
         EXPECT_GT(h.at("roundTripMs").get<double>(), 0.0);
         // The probe is the one request of the host's own device.
         EXPECT_EQ(h.at("figures").at("requests"), 1);
         const json& latency = h.at("figures").at("latency");
         EXPECT_EQ(latency.at("count"), 1);
         ASSERT_EQ(latency.at("buckets").size(), 1u);
         // With a single probe, the one bucket must contain its latency: fromMicros ≤ maxMicros ≤
         // toMicros.
         EXPECT_LE(latency.at("buckets")[0].at("fromMicros").get<uint64_t>(), latency.at("maxMicros").get<uint64_t>());
         EXPECT_GE(latency.at("buckets")[0].at("toMicros").get<uint64_t>(), latency.at("maxMicros").get<uint64_t>());
       }},
  };
  // Each command runs to the end; a nonzero exit stops the test with its stderr, and stdout must
  // parse as one JSON document before the check runs.
  for (const Case& c : cases) {
    const Outcome r = RunProgram(dir_, Tool(c.args));
    ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    json j;
    ASSERT_NO_THROW(j = json::parse(r.out)) << c.args[0] << ": " << r.out;
    c.check(j);
  }
}

// The file lacks a port and misspells timeout as timeuot; check must exit 1, report the missing
// port as the error and the unknown key as its only warning, and leave out hosts because nothing
// was probed.
TEST_F(StatsTool, CheckJsonSaysWhyAConfigurationDoesNotLoad) {
  const std::string file = dir_ + "/mine.ini";
  {
    std::ofstream f(file);
    f << "[Host 1]\nmodel = m\nip = 127.0.0.1\ntimeuot = 3\n";
  }
  const Outcome r = RunProgram(dir_, {QUORSDF_TOOL, "check", "--json", "--config", file});
  EXPECT_EQ(r.status, 1) << r.err;
  json j;
  ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
  EXPECT_EQ(j.at("configuration"), file);
  EXPECT_EQ(j.at("valid"), false);
  EXPECT_EQ(j.at("error"), "[Host 1]: port missing");
  ASSERT_EQ(j.at("warnings").size(), 1u);
  EXPECT_NE(j.at("warnings")[0].get<std::string>().find("timeuot"), std::string::npos);
  EXPECT_FALSE(j.contains("hosts"));
}

// Fields of the stats table row of host n (state takes two: "online 3s").
std::vector<std::string> Row(const std::string& table, int n) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() > 10 && w[0] == std::to_string(n) && (w[2] == "online" || w[2] == "offline")) return w;
  }
  return {};
}

// Field i of a row as an unsigned number, or 0 when the row is shorter, as an empty row from Row
// is; a field that is not a number makes std::stoull throw.
uint64_t Number(const std::vector<std::string>& row, size_t i) { return i < row.size() ? std::stoull(row[i]) : 0; }

TEST_F(StatsTool, CountersMoveWhenAHostIsKilledAndComesBack) {
  auto one = std::make_unique<Simulator>();
  // The second simulator shares the first one's store, so either host can serve the same keys and
  // files.
  auto two = std::make_unique<Simulator>(SimulatorOptions{.store = one->storePath()});
  std::vector<HostEntry> hosts = {one->Host(), two->Host()};
  // A one-second timeout per host lets requests to the killed host fail, and the host be seen
  // down, well within the run.
  for (HostEntry& h : hosts) h.timeout = 1;
  Configure(hosts);
  // Kept so that the restarted simulator comes back at the address the configuration names.
  const uint16_t port = two->port();

  // A workload and a watcher, each with its own device, while host 2 is
  // killed and later started again on its port.
  Subprocess bench(dir_, "bench", Tool({"bench", "random", "16", "--threads", "2", "--seconds", "8", "--stats"}));
  // Nine JSON refreshes, one second apart and one per line, span the kill and the restart.
  Subprocess watch(dir_, "watch", Tool({"stats", "--watch", "1", "--count", "9", "--json"}));
  // Both devices must be open (with both hosts) before the kill.
  const auto started = [&](const std::string& file, const std::string& text) {
    // Polls the subprocess's file up to 300 times at 50 ms, about 15 seconds, for the text;
    // returns false if it never appears.
    for (int i = 0; i < 300; ++i) {
      if (ReadWholeFile(dir_ + "/" + file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // bench prints its first progress line, and watch its first refresh, only after opening their
  // devices.
  ASSERT_TRUE(started("bench.err", "bench:   1s"));
  ASSERT_TRUE(started("watch.out", "\"hosts\""));
  two->Kill();
  // Longer than the one-second host timeout, so host 2 stays down for at least one timeout before
  // it returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  two = std::make_unique<Simulator>(SimulatorOptions{.store = one->storePath(), .port = port});

  const Outcome b = bench.Wait();
  // Requests that met the dead host failed there and went to host 1, so the
  // run has no failed operation.
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  // Only the per-host table is searched; if "per host" is absent, the min turns npos into the
  // size, and substr then gives an empty string instead of throwing, so the row checks fail and
  // print the output.
  const std::string table = b.out.substr(std::min(b.out.find("per host"), b.out.size()));
  const std::vector<std::string> r1 = Row(table, 1), r2 = Row(table, 2);
  ASSERT_FALSE(r1.empty()) << b.out;
  ASSERT_FALSE(r2.empty()) << b.out;
  // host address state since requests failed failover back ...
  EXPECT_EQ(r2[2], "online") << table;
  // Host 1 served requests and failed none; host 2 failed at least once, each failure moved on to
  // the other host, and it came back exactly once.
  EXPECT_GT(Number(r1, 4), 0u) << table;
  EXPECT_EQ(Number(r1, 5), 0u) << table;
  EXPECT_GE(Number(r2, 5), 1u) << table;             // failed
  EXPECT_EQ(Number(r2, 6), Number(r2, 5)) << table;  // each failure moved on
  EXPECT_EQ(Number(r2, 7), 1u) << table;             // back once

  // The watcher sent no requests; its monitor saw the host go and come back.
  const Outcome w = watch.Wait();
  EXPECT_EQ(w.status, 0) << w.err;
  std::istringstream lines(w.out);
  std::vector<json> refreshes;
  // Each line of stdout is one refresh; a line that is not JSON throws here.
  for (std::string line; std::getline(lines, line);) refreshes.push_back(json::parse(line));
  ASSERT_EQ(refreshes.size(), 9u) << w.out;
  // Index 1 is the second host in the configuration, the one that was killed.
  const json& last = refreshes.back().at("hosts")[1];
  EXPECT_EQ(last.at("online"), true);
  EXPECT_EQ(last.at("requests"), 0);
  EXPECT_GE(last.at("heartbeatFailures").get<int>(), 1);
  EXPECT_EQ(last.at("wentOffline"), 1);
  EXPECT_EQ(last.at("reconnects"), 1);
  EXPECT_GE(last.at("connectFailures").get<int>(), 0);
  // The last error stays recorded after the host is online again.
  EXPECT_FALSE(last.at("lastError").is_null());
  bool sawOffline = false;
  // At least one refresh in between must show host 2 offline.
  for (const json& r : refreshes) sawOffline = sawOffline || r.at("hosts")[1].at("online") == false;
  EXPECT_TRUE(sawOffline);
}

}  // namespace
