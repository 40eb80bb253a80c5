#pragma once
// Which container daemon this host runs and how it is laid out: where its
// socket is, where its containers' cgroups are and how they are named, and
// how the daemon is restarted. Decided once, from marker paths, and asked by
// the rest of the run: nothing else tells the kinds of host apart.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/host_invocation.h"

class HostFs;

enum class CgroupVersion { v1 = 1, v2 = 2 };

// The process's environment, as std::getenv answers: null when unset.
/// Abstract so tests can give the socket rules an environment of their own.
using EnvLookup = std::function<const char*(const char* name)>;

struct LayoutKind;  // one row of the table in layout.cc

class HostLayout {
 public:
  // No daemon found: found() is false, and only socket() may be asked.
  HostLayout();

  bool found() const;
  // Which daemon this is, for people and tests ("snap LXD", ...); empty when none was found.
  std::string_view daemon() const;

  // The daemon's socket: LXD_SOCKET, then LXD_DIR's unix.socket (either one
  // empty counts as unset), then this kind's own places. Without a daemon
  // found, LXD's own places: the run connects before it reports the layout.
  std::string socket(const HostFs& fs, const EnvLookup& env) const;

  CgroupVersion cgroupVersion() const { return version; }
  // The directory whose sub-directories are the containers' cgroups; ends with "/".
  const std::string& cgroupRoot() const { return root; }
  // The cgroup directory of container `name`, without a final "/".
  std::string containerCgroup(const std::string& name) const;
  // The containers' names, in the order the file system lists their cgroups.
  [[nodiscard]] Result<std::vector<std::string>> listContainers(const HostFs& fs) const;
  // The lines of the container's cgroup.procs on cgroup v1; on v2 none are
  // needed (the swap figure comes from the cgroup itself) and nothing is read.
  [[nodiscard]] Result<std::vector<std::string>> containerPids(const HostFs& fs, const std::string& name) const;

  // How the daemon gets its memory back when it holds too much.
  systemctl::HostInvocation guard() const;

  bool operator==(const HostLayout&) const = default;

 private:
  friend HostLayout detectHostLayout(const HostFs& fs);
  HostLayout(const LayoutKind& kind, std::string root, CgroupVersion version);

  const LayoutKind* kind;
  std::string root{};
  CgroupVersion version = CgroupVersion::v1;
};

// Never fails: a host without any of the markers gives a layout that is not found().
HostLayout detectHostLayout(const HostFs& fs);
