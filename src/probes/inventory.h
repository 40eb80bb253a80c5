#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

class HostFs;
class LXC;
class Output;

// How LXD and the cgroup hierarchy are laid out on this host.
struct LxdEnv {
  std::string Version{};     // "3", "4", or empty when no LXD was found
  std::string CgroupPath{};  // ends with "/" when set
  int CgroupVer = 0;         // 1, 2, or 0 when nothing was found

  [[nodiscard]] Result<std::vector<std::string>> containersLst(const HostFs& fs) const;
  [[nodiscard]] Result<std::vector<std::string>> getContainerPIDs(const HostFs& fs,
                                                                  const std::string& name) const;
  bool operator==(const LxdEnv&) const = default;
};

struct ContInfo {
  std::string Name{};
  std::vector<std::string> Pids{};
  std::int64_t Swap = 0;      // KiB
  std::int64_t AstPorts = 0;  // Asterisk's UDP sockets, when counted
  bool Restarted = false;
};

using Containers = std::vector<ContInfo>;

LxdEnv setEnvironment(const HostFs& fs);

[[nodiscard]] Result<void> getContainerSWAP(const HostFs& fs, const LxdEnv& env, ContInfo& info);

// Appends one record per container to `containers`.
[[nodiscard]] Result<void> gatherContInfo(Containers& containers, const LxdEnv& env, bool astRestart,
                                          const HostFs& fs, LXC& lxc, Output& out);

struct SwapFigures {
  std::int64_t total = 0;  // KiB
  std::int64_t used = 0;   // KiB
};

[[nodiscard]] Result<SwapFigures> swapStatus(const HostFs& fs);
