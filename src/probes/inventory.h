#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "probes/layout.h"

class HostFs;
class LXC;
class Output;

struct ContInfo {
  std::string name{};
  std::vector<std::string> pids{};
  std::int64_t swap = 0;      // KiB
  std::int64_t astPorts = 0;  // Asterisk's UDP sockets, when counted
  bool restarted = false;
};

using Containers = std::vector<ContInfo>;

// Appends one record per container to `containers`.
[[nodiscard]] Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart,
                                         const HostFs& fs, LXC& lxc, Output& out);

// The lines of a socket listing (`ss -anupH`) that name Asterisk. Reads line by
// line without a list of the lines: a busy tenant's listing runs to tens of
// MiB, and the run happens when memory is short.
std::int64_t countAsteriskSockets(std::string_view listing);
