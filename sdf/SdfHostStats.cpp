// Quor_GetHostStats: the client core's per-host figures as the public structure.
#include <quorsdf.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/Client.h"
#include "client/HostStats.h"
#include "commands/Exchange.h"
#include "session/Handles.h"

using Quor::Base::HostStatsSnapshot;
using Quor::Commands::Call;
using Quor::Commands::GuardPlain;
using Quor::Sdf::SdfDevice;

namespace {

// Fill copies the core's latency buckets straight into the public array, so both bucket counts
// must match or that copy would not fit.
static_assert(Quor::Base::kLatencyBuckets == QUOR_LATENCY_BUCKETS, "one bucket layout");

// Copies at most N - 1 bytes and always writes a terminator, so long text is cut instead of
// overrunning: 80 characters into a 64-byte field keep 63.
template <size_t N>
void CopyText(SGD_CHAR (&to)[N], const char* text, size_t length) {
  const size_t n = std::min(length, N - 1);
  std::memcpy(to, text, n);
  to[n] = '\0';
}

// szLastError is written only for a nonzero lastError; Quor_GetHostStats passes a zeroed
// structure, so it stays empty when there is no error.
void Fill(QuorHostStats& to, const HostStatsSnapshot& s) {
  to.uiSize = sizeof(QuorHostStats);
  to.uiHostNumber = static_cast<SGD_UINT32>(s.hostNumber);
  CopyText(to.szAddress, s.address.data(), s.address.size());
  to.uiPort = s.port;
  to.uiProtocol = s.protocol;
  to.uiOnline = s.online ? 1 : 0;
  to.llStateSince = s.stateSince;
  to.ullRequests = s.requests;
  to.ullFailures = s.failures;
  to.ullFailovers = s.failovers;
  to.ullConnectionsOpened = s.connectionsOpened;
  to.ullConnectionsClosed = s.connectionsClosed;
  to.ullConnectFailures = s.connectFailures;
  to.ullWentOffline = s.wentOffline;
  to.ullReconnects = s.reconnects;
  to.ullMonitorPasses = s.monitorPasses;
  to.ullHeartbeatFailures = s.heartbeatFailures;
  to.ullHeartbeatMicros = s.heartbeatMicros;
  to.uiLastError = static_cast<SGD_UINT32>(s.lastError);
  to.llLastErrorTime = s.lastErrorTime;
  if (s.lastError == 1) {
    CopyText(to.szLastError, "wrong answer to the liveness probe", 34);
  } else if (s.lastError != 0) {
    const char* text = ClientErrorText(s.lastError);
    CopyText(to.szLastError, text, std::strlen(text));
  }
  // More distinct codes than places: the most frequent ones are kept.
  std::vector<std::pair<int32_t, uint64_t>> codes = s.failuresByCode;
  // Example with room for two codes: (5,3), (7,9), (9,3) order by count as (7,9), (5,3), (9,3),
  // the stable sort keeping 5 ahead of 9 on the tie. The first two are kept and sorted back by
  // code to (5,3), (7,9). A list that fits keeps the snapshot's order.
  if (codes.size() > QUOR_FAILURE_CODES) {
    std::stable_sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    codes.resize(QUOR_FAILURE_CODES);
    std::sort(codes.begin(), codes.end());
  }
  to.uiFailureCodeCount = static_cast<SGD_UINT32>(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    to.failures[i].uiCode = static_cast<SGD_UINT32>(codes[i].first);
    to.failures[i].ullCount = codes[i].second;
  }
  to.ullLatencyCount = s.latencyCount;
  to.ullLatencySumMicros = s.latencySumMicros;
  to.ullLatencyMaxMicros = s.latencyMaxMicros;
  to.ullLatencyP50Micros = s.Percentile(0.50);
  to.ullLatencyP90Micros = s.Percentile(0.90);
  to.ullLatencyP99Micros = s.Percentile(0.99);
  std::copy(s.latency.begin(), s.latency.end(), to.ullLatencyBuckets);
}

}  // namespace

extern "C" {

// With pStats null only the host count is reported. Otherwise at most *puiCount elements are
// filled. Once the hosts are fetched, *puiCount is set to the full count, so a value above the
// capacity shows the list was cut.
QUOR_API SGD_RV Quor_GetHostStats(SGD_HANDLE hDeviceHandle, QuorHostStats* pStats, SGD_UINT32* puiCount) {
  if (hDeviceHandle == nullptr || puiCount == nullptr) return SDR_INARGERR;
  auto* device = static_cast<SdfDevice*>(hDeviceHandle);
  return GuardPlain([&]() -> SGD_RV {
    Call call(device->link(), "Quor_GetHostStats");
    call.Log(1, "%s  ----------begin----------", call.Name());
    size_t stride = 0;
    if (pStats != nullptr) {
      // Elements sit uiSize bytes apart, as the first element declares, so a caller built with a
      // larger structure still has its array walked correctly. The stride must hold the structure
      // and keep every element aligned.
      stride = pStats->uiSize;
      call.Require(stride >= sizeof(QuorHostStats) && stride % alignof(QuorHostStats) == 0);
    }
    std::vector<HostStatsSnapshot> hosts;
    if (device->link().HostStats(hosts) != 0) return SDR_NOTSUPPORT;
    if (pStats != nullptr) {
      const size_t n = std::min<size_t>(*puiCount, hosts.size());
      auto* base = reinterpret_cast<unsigned char*>(pStats);
      for (size_t i = 0; i < n; ++i) {
        unsigned char* element = base + i * stride;
        // The whole stride is cleared, so bytes past the known structure read as zero. The
        // structure is built in a local and then copied over the element's first sizeof bytes.
        std::memset(element, 0, stride);
        QuorHostStats filled{};
        Fill(filled, hosts[i]);
        std::memcpy(element, &filled, sizeof filled);
      }
    }
    *puiCount = static_cast<SGD_UINT32>(hosts.size());
    return call.Done();
  });
}

}  // extern "C"
