#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lxd/lxc.h"
#include "probes/layout.h"

class HostFs;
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
