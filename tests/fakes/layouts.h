/*
 * Each layout comes from running the real detection over a scratch tree that holds just its marker
 * directories, once, during static initialisation.
 */
#pragma once
// Host layouts for tests, detected from their markers as on a real host.
#include <initializer_list>
#include <string_view>

#include "fakes/temp_tree.h"
#include "probes/host_fs.h"
#include "probes/layout.h"

// Only the returned layout outlives the call, as the tree is deleted on return.
inline HostLayout layoutOf(std::initializer_list<std::string_view> markers) {
  TempTree tree;
  for (std::string_view m : markers) tree.Dir(m);
  return detectHostLayout(HostFs(tree.root));
}

// Being constexpr, it is ready before the dynamically initialised layouts below read it.
inline constexpr std::string_view cgroupV2 = "/sys/fs/cgroup/cgroup.controllers";
inline const HostLayout lxd3 = layoutOf({"/sys/fs/cgroup/memory/lxc"});
inline const HostLayout snapV1 = layoutOf({"/var/snap/lxd"});
inline const HostLayout snapV2 = layoutOf({"/var/snap/lxd", cgroupV2});
inline const HostLayout debV1 = layoutOf({"/var/lib/lxd"});
inline const HostLayout debV2 = layoutOf({"/var/lib/lxd", cgroupV2});
inline const HostLayout incusV1 = layoutOf({"/var/lib/incus"});
inline const HostLayout incusV2 = layoutOf({"/var/lib/incus", cgroupV2});
