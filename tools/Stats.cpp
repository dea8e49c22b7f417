// stats: what this process's device sees of each host, once or refreshed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/Commands.h"
#include "tools/Device.h"
#include "tools/HostTable.h"

namespace QuorTool {

int RunStats(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const bool watch = args.Has("watch");
  // Refresh interval from 1 to 86400 seconds, left at 0 when not watching.
  const unsigned seconds = watch ? static_cast<unsigned>(Args::Number(args.Get("watch"), "--watch", 1, 86400)) : 0;
  // A count of 0 means the refreshes go on until the process is interrupted.
  const uint64_t count = args.Has("count") ? Args::Number(args.Get("count"), "--count", 1, UINT32_MAX) : 0;
  if (args.Has("count") && !watch) UsageError("--count needs --watch");
  const bool json = args.Has("json");
  // Refreshing in place only makes sense on a terminal.
  const bool inPlace = watch && !json && isatty(STDOUT_FILENO);

  ConfigSelection config(args.Get("config"));
  Device device(config);
  WaitForFirstProbes(device.handle(), 1500);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t shown = 1;; ++shown) {
    const std::vector<QuorHostStats> hosts = ReadHostStats(device.handle());
    const int64_t now = WallMillis();
    std::string text;
    if (json) {
      text = HostsJson(hosts, now, !watch);  // one line per refresh when watching
    } else {
      // Homes the cursor and clears the screen, so each table replaces the previous one.
      if (inPlace) text = "\x1b[H\x1b[2J";
      if (watch) text += "quorsdf-tool stats, every " + std::to_string(seconds) + " s (Ctrl-C ends)\n";
      text += HostTable(hosts, now);
      // When the output is not a terminal, a blank line separates successive tables.
      if (watch && !inPlace) text += "\n";
    }
    WriteOutput("-", text);
    // Without --watch one table is shown. With --count the loop ends after that many.
    if (!watch || (count != 0 && shown >= count)) break;
    // Wakes at start + shown × seconds rather than sleeping a fixed time, so slow reads do not
    // accumulate drift. With seconds 2, the waits end 2, 4, 6 seconds after start.
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds * shown));
  }
  return 0;
}

}  // namespace QuorTool
