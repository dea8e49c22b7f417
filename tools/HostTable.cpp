#include "tools/HostTable.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/Cli.h"

namespace QuorTool {

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Duration(int64_t ms) {
  const int64_t s = ms < 0 ? 0 : ms / 1000;
  char buf[32];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else if (s < 86400)
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60));
  else
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s / 3600 % 24));
  return buf;
}

std::vector<QuorHostStats> ReadHostStats(SGD_HANDLE device) {
  SGD_UINT32 count = 0;
  CheckSdr(Quor_GetHostStats(device, nullptr, &count), "Quor_GetHostStats");
  // Hosts are fixed while a device is open, so the count does not change.
  std::vector<QuorHostStats> hosts(count);
  if (count == 0) return hosts;
  hosts[0].uiSize = sizeof(QuorHostStats);
  CheckSdr(Quor_GetHostStats(device, hosts.data(), &count), "Quor_GetHostStats");
  hosts.resize(std::min<size_t>(count, hosts.size()));
  return hosts;
}

void WaitForFirstProbes(SGD_HANDLE device, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool all = true;
    for (const QuorHostStats& h : ReadHostStats(device)) all = all && h.ullMonitorPasses > 0;
    if (all || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

std::string Ms(uint64_t micros, bool any) {
  if (!any) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(micros) / 1000.0);
  return buf;
}

std::string Address(const QuorHostStats& h) {
  const std::string ip = h.szAddress;
  // An IPv6 address gets brackets, so that the port stays readable.
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(h.uiPort);
}

// The layout documented with QuorHostStats.
uint64_t BucketLow(size_t i) {
  if (i < 8) return i;
  return (uint64_t{4} + (i - 8) % 4) << (1 + (i - 8) / 4);
}

std::string LastError(const QuorHostStats& h, int64_t nowMs) {
  if (h.uiLastError == 0) return "-";
  return std::to_string(h.uiLastError) + " " + h.szLastError + " (" + Duration(nowMs - h.llLastErrorTime) + " ago)";
}

}  // namespace

std::string HostTable(const std::vector<QuorHostStats>& hosts, int64_t nowMs) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-5s %-22s %-15s %9s %7s %8s %5s %8s %8s %8s %8s %9s %9s  %s\n", "host", "address",
                "state", "requests", "failed", "failover", "back", "p50 ms", "p90 ms", "p99 ms", "max ms", "conns",
                "probes", "last error");
  out += line;
  for (const QuorHostStats& h : hosts) {
    const std::string state = std::string(h.uiOnline ? "online " : "offline ") + Duration(nowMs - h.llStateSince);
    const bool any = h.ullLatencyCount > 0;
    const std::string conns = std::to_string(h.ullConnectionsOpened) + "/" + std::to_string(h.ullConnectionsClosed);
    const std::string probes = std::to_string(h.ullMonitorPasses) + "/" + std::to_string(h.ullHeartbeatFailures);
    std::snprintf(line, sizeof line, "%-5u %-22s %-15s %9llu %7llu %8llu %5llu %8s %8s %8s %8s %9s %9s  %s\n",
                  h.uiHostNumber, Address(h).c_str(), state.c_str(), static_cast<unsigned long long>(h.ullRequests),
                  static_cast<unsigned long long>(h.ullFailures), static_cast<unsigned long long>(h.ullFailovers),
                  static_cast<unsigned long long>(h.ullReconnects), Ms(h.ullLatencyP50Micros, any).c_str(),
                  Ms(h.ullLatencyP90Micros, any).c_str(), Ms(h.ullLatencyP99Micros, any).c_str(),
                  Ms(h.ullLatencyMaxMicros, any).c_str(), conns.c_str(), probes.c_str(), LastError(h, nowMs).c_str());
    out += line;
  }
  return out;
}

void HostJson(Json& j, const QuorHostStats& h, int64_t nowMs) {
  j.BeginObject();
  j.Member("host", h.uiHostNumber);
  j.Member("address", std::string(h.szAddress));
  j.Member("port", h.uiPort);
  j.Member("protocol", h.uiProtocol);
  j.Member("online", h.uiOnline != 0);
  j.Member("stateSince", h.llStateSince);
  j.Member("stateSeconds", static_cast<double>(nowMs - h.llStateSince) / 1000.0);
  j.Member("requests", h.ullRequests);
  j.Member("failures", h.ullFailures);
  j.Key("failuresByCode").BeginArray();
  for (SGD_UINT32 i = 0; i < h.uiFailureCodeCount && i < QUOR_FAILURE_CODES; ++i) {
    j.BeginObject().Member("code", h.failures[i].uiCode).Member("count", h.failures[i].ullCount).EndObject();
  }
  j.EndArray();
  j.Member("failovers", h.ullFailovers);
  j.Member("connectionsOpened", h.ullConnectionsOpened);
  j.Member("connectionsClosed", h.ullConnectionsClosed);
  j.Member("connectFailures", h.ullConnectFailures);
  j.Member("wentOffline", h.ullWentOffline);
  j.Member("reconnects", h.ullReconnects);
  j.Member("monitorPasses", h.ullMonitorPasses);
  j.Member("heartbeatFailures", h.ullHeartbeatFailures);
  j.Member("heartbeatMicros", h.ullHeartbeatMicros);
  j.Key("lastError");
  if (h.uiLastError == 0) {
    j.Null();
  } else {
    j.BeginObject()
        .Member("code", h.uiLastError)
        .Member("text", std::string(h.szLastError))
        .Member("time", h.llLastErrorTime)
        .EndObject();
  }
  j.Key("latency").BeginObject();
  j.Member("count", h.ullLatencyCount);
  j.Member("sumMicros", h.ullLatencySumMicros);
  j.Member("maxMicros", h.ullLatencyMaxMicros);
  j.Member("p50Micros", h.ullLatencyP50Micros);
  j.Member("p90Micros", h.ullLatencyP90Micros);
  j.Member("p99Micros", h.ullLatencyP99Micros);
  // Only the buckets that hold something, with their bounds.
  j.Key("buckets").BeginArray();
  for (size_t i = 0; i < QUOR_LATENCY_BUCKETS; ++i) {
    if (h.ullLatencyBuckets[i] == 0) continue;
    j.BeginObject().Member("fromMicros", BucketLow(i));
    if (i + 1 < QUOR_LATENCY_BUCKETS)
      j.Member("toMicros", BucketLow(i + 1) - 1);
    else
      j.Key("toMicros").Null();
    j.Member("count", h.ullLatencyBuckets[i]).EndObject();
  }
  j.EndArray();
  j.EndObject();
  j.EndObject();
}

}  // namespace QuorTool

namespace QuorTool {

std::string HostsJson(const std::vector<QuorHostStats>& hosts, int64_t nowMs, bool indent) {
  Json j(indent);
  j.BeginObject().Member("time", nowMs).Key("hosts").BeginArray();
  for (const QuorHostStats& h : hosts) HostJson(j, h, nowMs);
  j.EndArray().EndObject();
  return j.Text();
}

}  // namespace QuorTool
