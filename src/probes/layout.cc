// Which container daemon this host runs and how it is laid out.
#include "probes/layout.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "probes/host_fs.h"

// Where a kind of host keeps its containers' cgroups.
struct CgroupPlaces {
  std::string_view v1Root;  // on cgroup v1
  // On cgroup v2, told by the hierarchy's cgroup.controllers; empty where the
  // kind runs on v1 only, and then the v2 marker is not looked at.
  std::string_view v2Root;
  // A container's cgroup is prefix + its name; without a prefix every
  // directory under the root is a container.
  std::string_view prefix;
};

// One kind of host. A new kind is one more row in the table below.
struct LayoutKind {
  std::string_view daemon;
  std::string_view marker;  // present (as HostFs::Exists tells) on hosts of this kind
  CgroupPlaces cgroups;
  systemctl::HostInvocation guard;
  // The socket where neither LXD_SOCKET nor LXD_DIR says.
  std::string (*socket)(const HostFs& fs, const EnvLookup& env);
};

namespace {

// Current LXD's, snap or not, and Incus's.
constexpr CgroupPlaces payloadCgroups{
    .v1Root = "/sys/fs/cgroup/pids/", .v2Root = "/sys/fs/cgroup/", .prefix = "lxc.payload."};
constexpr std::string_view cgroupV2Marker = "/sys/fs/cgroup/cgroup.controllers";

// The socket variable socketVar names, else the unix.socket in the directory
// dirVar names (either one empty counts as unset); empty when neither says.
std::string socketFromEnv(const EnvLookup& env, const char* socketVar, const char* dirVar) {
  if (const char* path = env(socketVar); path && *path) return path;
  if (const char* dir = env(dirVar); dir && *dir)
    return (std::filesystem::path(dir) / "unix.socket").lexically_normal().string();
  return "";
}

// The snap's socket where we may write to it, else the Debian package's.
std::string lxdSocket(const HostFs& fs, const EnvLookup&) {
  constexpr const char* snapSocket = "/var/snap/lxd/common/lxd/unix.socket";
  if (fs.Writable(snapSocket)) return snapSocket;
  return "/var/lib/lxd/unix.socket";
}

// INCUS_SOCKET, then INCUS_DIR's unix.socket, else where the packaged
// daemon listens.
std::string incusSocket(const HostFs&, const EnvLookup& env) {
  std::string named = socketFromEnv(env, "INCUS_SOCKET", "INCUS_DIR");
  return named.empty() ? "/var/lib/incus/unix.socket" : named;
}

// Tried in this order; the first whose marker exists is the host's.
constexpr LayoutKind kinds[] = {
    {.daemon = "snap LXD",
     .marker = "/var/snap/lxd",
     .cgroups = payloadCgroups,
     .guard = {"reload", "snap.lxd.daemon.service"},
     .socket = lxdSocket},
    // LXD 3 from a package, cgroup v1 only.
    {.daemon = "LXD 3 outside the snap",
     .marker = "/sys/fs/cgroup/memory/lxc",
     .cgroups = {.v1Root = "/sys/fs/cgroup/cpu/lxc/", .v2Root = "", .prefix = ""},
     .guard = {"restart", "lxd.service"},
     .socket = lxdSocket},
    // A current LXD from the distribution's own package (Debian's lxd): no
    // snap, and its containers' cgroups are named like the snap's.
    {.daemon = "Debian's LXD",
     .marker = "/var/lib/lxd",
     .cgroups = payloadCgroups,
     .guard = {"restart", "lxd.service"},
     .socket = lxdSocket},
    // Incus, LXD's fork, on a host that moved to it: lxd-to-incus keeps the
    // containers' names, so their cgroups are named as before. Last, so that
    // a host with any of LXD's markers stays the LXD host it was.
    {.daemon = "Incus",
     .marker = "/var/lib/incus",
     .cgroups = payloadCgroups,
     .guard = {"restart", "incus.service"},
     .socket = incusSocket},
};

// No daemon found; the run still connects to LXD's socket first.
constexpr LayoutKind none{
    .daemon = "", .marker = "", .cgroups = {}, .guard = {}, .socket = lxdSocket};

}  // namespace

HostLayout::HostLayout() : kind(&none) {}

HostLayout::HostLayout(const LayoutKind& kind, std::string root, CgroupVersion version)
    : kind(&kind), root(std::move(root)), version(version) {}

HostLayout detectHostLayout(const HostFs& fs) {
  for (const LayoutKind& k : kinds) {
    if (!fs.Exists(k.marker)) continue;
    if (!k.cgroups.v2Root.empty() && fs.Exists(cgroupV2Marker))
      return HostLayout(k, std::string(k.cgroups.v2Root), CgroupVersion::v2);
    return HostLayout(k, std::string(k.cgroups.v1Root), CgroupVersion::v1);
  }
  return HostLayout();
}

bool HostLayout::found() const { return kind != &none; }

std::string_view HostLayout::daemon() const { return kind->daemon; }

std::string HostLayout::socket(const HostFs& fs, const EnvLookup& env) const {
  std::string named = socketFromEnv(env, "LXD_SOCKET", "LXD_DIR");
  return named.empty() ? kind->socket(fs, env) : named;
}

systemctl::HostInvocation HostLayout::guard() const { return kind->guard; }

Result<std::vector<std::string>> HostLayout::listContainers(const HostFs& fs) const {
  Result<std::vector<DirEntry>> entries = fs.ListDir(root);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (!e.isDir) continue;  // the cgroup's own control files
    if (e.name.starts_with(kind->cgroups.prefix)) names.push_back(e.name.substr(kind->cgroups.prefix.size()));
  }
  return names;
}

Result<std::vector<std::string>> HostLayout::containerPids(const HostFs& fs, const std::string& name) const {
  if (version != CgroupVersion::v1) return std::vector<std::string>{};
  return fs.ReadLines(containerCgroup(name) + "/cgroup.procs");
}

std::string HostLayout::containerCgroup(const std::string& name) const {
  std::string path = root;
  // On cgroup v2 the path has always had a second "/" after the hierarchy's
  // root, and the report's error texts show it: kept as it is.
  if (version == CgroupVersion::v2) path += '/';
  path += kind->cgroups.prefix;
  path += name;
  return path;
}
