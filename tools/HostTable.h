// The per-host figures of an open device (Quor_GetHostStats) as a table or
// as JSON; shared by stats, check and bench.
#pragma once

#include <quorsdf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/Json.h"

namespace QuorTool {

// Every configured host of the device, in host order; a failure otherwise.
std::vector<QuorHostStats> ReadHostStats(SGD_HANDLE device);

// Waits (at most timeoutMs) until every host's monitor has made a pass, so
// that a freshly opened device shows its hosts' probes.
void WaitForFirstProbes(SGD_HANDLE device, int timeoutMs);

// One row per host under a header line; nowMs is the time the figures are
// shown at (for "online 5m02s" and "3s ago").
std::string HostTable(const std::vector<QuorHostStats>& hosts, int64_t nowMs);

// One host as a JSON object.
void HostJson(Json& json, const QuorHostStats& host, int64_t nowMs);

// {"time": nowMs, "hosts": [...]}.
std::string HostsJson(const std::vector<QuorHostStats>& hosts, int64_t nowMs, bool indent);

int64_t WallMillis();
// "42s", "5m02s", "3h07m", "12d04h".
std::string Duration(int64_t ms);

}  // namespace QuorTool
