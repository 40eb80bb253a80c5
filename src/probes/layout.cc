// Where LXD keeps its containers' cgroups on this host, and what is in them.
#include <string>
#include <string_view>

#include "probes/host_fs.h"
#include "probes/layout.h"

namespace {

constexpr std::string_view payloadPrefix = "lxc.payload.";

}  // namespace

LxdEnv setEnvironment(const HostFs& fs) {
  const char* version = "4";
  if (!fs.Exists("/var/snap/lxd")) {
    if (fs.Exists("/sys/fs/cgroup/memory/lxc"))
      return LxdEnv{.Version = "3", .CgroupPath = "/sys/fs/cgroup/cpu/lxc/", .CgroupVer = 1};
    // A current LXD from the distribution's own package (Debian's lxd): no
    // snap, and its containers' cgroups are named like the snap's.
    if (!fs.Exists("/var/lib/lxd")) return LxdEnv{};
    version = "5";
  }
  if (!fs.Exists("/sys/fs/cgroup/cgroup.controllers"))
    return LxdEnv{.Version = version, .CgroupPath = "/sys/fs/cgroup/pids/", .CgroupVer = 1};
  return LxdEnv{.Version = version, .CgroupPath = "/sys/fs/cgroup/", .CgroupVer = 2};
}

Result<std::vector<std::string>> LxdEnv::containersLst(const HostFs& fs) const {
  Result<std::vector<DirEntry>> entries = fs.ListDir(CgroupPath);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (!e.isDir) continue;  // the cgroup's own control files
    if (Version == "3") {
      names.push_back(e.name);
    } else if (e.name.starts_with(payloadPrefix)) {
      names.push_back(e.name.substr(payloadPrefix.size()));
    }
  }
  return names;
}

Result<std::vector<std::string>> LxdEnv::getContainerPIDs(const HostFs& fs, const std::string& name) const {
  // On cgroup v2 the swap figure comes from the cgroup itself; no PIDs needed.
  if (CgroupVer != 1) return std::vector<std::string>{};
  return fs.ReadLines(containerCgroup(name) + "/cgroup.procs");
}

std::string LxdEnv::containerCgroup(const std::string& name) const {
  std::string path = CgroupPath;
  if (Version != "3") {
    // On cgroup v2 the path has always had a second "/" after the hierarchy's
    // root, and the report's error texts show it: kept as it is.
    if (CgroupVer == 2) path += '/';
    path += payloadPrefix;
  }
  path += name;
  return path;
}
