#pragma once
// Swap in use, per container and for the whole host.
#include <cstdint>

#include "error.h"
#include "probes/inventory.h"
#include "probes/layout.h"

class HostFs;

// Sets info.swap in KiB: on cgroup v2 from the container's cgroup, on v1 as
// the sum of VmSwap over info.pids.
[[nodiscard]] Result<void> getContainerSWAP(const HostFs& fs, const HostLayout& layout, ContInfo& info);

struct SwapFigures {
  std::int64_t total = 0;  // KiB
  std::int64_t used = 0;   // KiB
};

// The host's swap, from /proc/meminfo.
[[nodiscard]] Result<SwapFigures> swapStatus(const HostFs& fs);
