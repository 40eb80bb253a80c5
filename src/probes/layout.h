#pragma once
// Where LXD keeps its containers' cgroups on this host, and what is in them.
#include <string>
#include <vector>

#include "error.h"

class HostFs;

// How LXD and the cgroup hierarchy are laid out on this host.
struct LxdEnv {
  std::string Version{};     // "3", "4", "5" (Debian's own LXD), or empty when no LXD was found
  std::string CgroupPath{};  // ends with "/" when set
  int CgroupVer = 0;         // 1, 2, or 0 when nothing was found

  [[nodiscard]] Result<std::vector<std::string>> containersLst(const HostFs& fs) const;
  [[nodiscard]] Result<std::vector<std::string>> getContainerPIDs(const HostFs& fs,
                                                                  const std::string& name) const;
  // The cgroup directory of container `name`, without a final "/".
  std::string containerCgroup(const std::string& name) const;
  bool operator==(const LxdEnv&) const = default;
};

LxdEnv setEnvironment(const HostFs& fs);
