#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/temp_tree.h"
#include "probes/host_fs.h"
#include "probes/layout.h"

namespace {

const LxdEnv none{};
const LxdEnv lxd3{.Version = "3", .CgroupPath = "/sys/fs/cgroup/cpu/lxc/", .CgroupVer = 1};
const LxdEnv snapV1{.Version = "4", .CgroupPath = "/sys/fs/cgroup/pids/", .CgroupVer = 1};
const LxdEnv snapV2{.Version = "4", .CgroupPath = "/sys/fs/cgroup/", .CgroupVer = 2};
const LxdEnv debV1{.Version = "5", .CgroupPath = "/sys/fs/cgroup/pids/", .CgroupVer = 1};
const LxdEnv debV2{.Version = "5", .CgroupPath = "/sys/fs/cgroup/", .CgroupVer = 2};

TEST(SetEnvironmentTest, MarkersDecideTheLayout) {
  struct {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    LxdEnv want;
  } cases[] = {
      {"nothing", {}, {}, none},
      {"controllers alone are not looked at", {}, {"/sys/fs/cgroup/cgroup.controllers"}, none},
      {"lxd outside the snap", {"/sys/fs/cgroup/memory/lxc"}, {}, lxd3},
      {"lxd outside the snap, v2 marker ignored", {"/sys/fs/cgroup/memory/lxc"}, {"/sys/fs/cgroup/cgroup.controllers"}, lxd3},
      {"snap on cgroup v1", {"/var/snap/lxd"}, {}, snapV1},
      {"snap wins over the memory marker", {"/var/snap/lxd", "/sys/fs/cgroup/memory/lxc"}, {}, snapV1},
      {"snap on cgroup v2", {"/var/snap/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"}, snapV2},
      // A path through a regular file fails with ENOTDIR, which is not "absent".
      {"snap marker behind a file", {}, {"/var/snap"}, snapV1},
      {"memory marker behind a file", {}, {"/sys/fs/cgroup/memory"}, lxd3},
      {"controllers behind a file", {"/var/snap/lxd"}, {"/sys/fs/cgroup"}, snapV2},
      // The distribution's own LXD counts only where both markers above are absent.
      {"distribution lxd on cgroup v1", {"/var/lib/lxd"}, {}, debV1},
      {"distribution lxd on cgroup v2", {"/var/lib/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"}, debV2},
      {"distribution lxd marker as a file", {}, {"/var/lib/lxd"}, debV1},
      {"distribution lxd marker behind a file", {}, {"/var/lib"}, debV1},
      {"snap wins over the distribution lxd", {"/var/snap/lxd", "/var/lib/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"}, snapV2},
      {"memory marker wins over the distribution lxd", {"/var/lib/lxd", "/sys/fs/cgroup/memory/lxc"}, {}, lxd3},
      {"other /var/lib entries are no lxd", {"/var/lib/lxc", "/var/lib/lxd-agent"}, {"/sys/fs/cgroup/cgroup.controllers"}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const auto& d : c.dirs) tree.Dir(d);
    for (const auto& f : c.files) tree.File(f, "");
    EXPECT_EQ(setEnvironment(HostFs(tree.root)), c.want);
  }
}

TEST(SetEnvironmentTest, DanglingSnapLinkIsAbsent) {
  TempTree tree;
  tree.Symlink(tree.Real("/nowhere"), "/var/snap/lxd");
  EXPECT_EQ(setEnvironment(HostFs(tree.root)), none);
  tree.Symlink(tree.Real("/nowhere"), "/var/lib/lxd");
  EXPECT_EQ(setEnvironment(HostFs(tree.root)), none);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ContainersLstTest, SnapTakesPayloadDirectoriesWithoutThePrefix) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/lxc.payload.web1");
  tree.Dir("/sys/fs/cgroup/lxc.payload.");  // an empty name, kept
  tree.Dir("/sys/fs/cgroup/lxc.monitor.web1");
  tree.Dir("/sys/fs/cgroup/system.slice");
  tree.File("/sys/fs/cgroup/lxc.payload.x", "");
  tree.Symlink(tree.Real("/sys/fs/cgroup/lxc.payload.web1"), "/sys/fs/cgroup/lxc.payload.link");
  tree.File("/sys/fs/cgroup/cgroup.procs", "");
  for (const LxdEnv& env : {snapV2, debV2}) {
    SCOPED_TRACE(env.Version);
    Result<std::vector<std::string>> names = env.containersLst(HostFs(tree.root));
    ASSERT_TRUE(names) << names.error().text;
    EXPECT_EQ(sorted(*names), (std::vector<std::string>{"", "web1"}));
  }
}

TEST(ContainersLstTest, LxdOutsideTheSnapTakesEveryDirectoryByItsFullName) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/cpu/lxc/web1");
  tree.Dir("/sys/fs/cgroup/cpu/lxc/lxc.payload.web2");
  tree.File("/sys/fs/cgroup/cpu/lxc/tasks", "");
  tree.Symlink(tree.Real("/sys/fs/cgroup/cpu/lxc/web1"), "/sys/fs/cgroup/cpu/lxc/link");
  Result<std::vector<std::string>> names = lxd3.containersLst(HostFs(tree.root));
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"lxc.payload.web2", "web1"}));
}

TEST(ContainersLstTest, EmptyAndMissingDirectories) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/pids");
  Result<std::vector<std::string>> empty = snapV1.containersLst(HostFs(tree.root));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(errorText(lxd3.containersLst(HostFs(tree.root))),
            "open /sys/fs/cgroup/cpu/lxc/: no such file or directory");
}

TEST(GetContainerPIDsTest, ReadsTheLayoutsProcsFileLineByLine) {
  TempTree tree;
  tree.File("/sys/fs/cgroup/pids/lxc.payload.web1/cgroup.procs", "10\n\n 11\r\n12");
  tree.File("/sys/fs/cgroup/cpu/lxc/web1/cgroup.procs", "30\n");
  tree.File("/sys/fs/cgroup/pids/lxc.payload.long/cgroup.procs",
            "1\n" + std::string(65536, '9') + "\n2\n");
  HostFs fs(tree.root);
  struct {
    std::string name;
    LxdEnv env;
    std::string container;
    std::vector<std::string> want;
  } cases[] = {
      {"snap on v1, lines untrimmed", snapV1, "web1", {"10", "", " 11", "12"}},
      {"distribution lxd on v1, payload names", debV1, "web1", {"10", "", " 11", "12"}},
      {"distribution lxd on v2 reads nothing", debV2, "absent", {}},
      {"outside the snap", lxd3, "web1", {"30"}},
      {"cgroup v2 reads nothing", snapV2, "absent", {}},
      {"an over-long line ends the list", snapV1, "long", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> pids = c.env.getContainerPIDs(fs, c.container);
    ASSERT_TRUE(pids) << pids.error().text;
    EXPECT_EQ(*pids, c.want);
  }
  EXPECT_EQ(errorText(snapV1.getContainerPIDs(fs, "web2")),
            "open /sys/fs/cgroup/pids/lxc.payload.web2/cgroup.procs: no such file or directory");
  EXPECT_EQ(errorText(lxd3.getContainerPIDs(fs, "web2")),
            "open /sys/fs/cgroup/cpu/lxc/web2/cgroup.procs: no such file or directory");
}

}  // namespace
