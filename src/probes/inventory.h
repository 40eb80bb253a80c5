#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "probes/layout.h"

class HostFs;
class LXC;
class Output;

struct ContInfo {
  std::string Name{};
  std::vector<std::string> Pids{};
  std::int64_t Swap = 0;      // KiB
  std::int64_t AstPorts = 0;  // Asterisk's UDP sockets, when counted
  bool Restarted = false;
};

using Containers = std::vector<ContInfo>;

// Appends one record per container to `containers`.
[[nodiscard]] Result<void> gatherContInfo(Containers& containers, const LxdEnv& env, bool astRestart,
                                          const HostFs& fs, LXC& lxc, Output& out);
