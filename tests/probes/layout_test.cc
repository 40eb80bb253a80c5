/*
 * Pins down what kind of host is recognized from marker paths and what each kind then answers: its
 * daemon, cgroup paths, the service action, the API socket, the container names and their
 * processes. Detection is tested by building a temporary tree per case and reducing the detected
 * layout to a Want, which is compared as a whole. The socket, listing and process tests skip
 * detection and use the ready-made layouts of the fakes, so a tree there holds only what the
 * question at hand reads.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/layouts.h"
#include "fakes/temp_tree.h"
#include "probes/host_fs.h"
#include "probes/layout.h"

namespace {

// What a run asks of the layout, in one line per kind of host.
struct Want {
  std::string daemon;
  std::string cgroupRoot;
  CgroupVersion version = CgroupVersion::v1;
  std::string web1;   // the cgroup of container web1
  std::string guard;  // verb and unit
  // Compares all fields, so one check covers the whole answer and a difference in any of them
  // fails the case.
  bool operator==(const Want&) const = default;
};

// Reduces a layout to comparable values. One that was not found is asked nothing further and gives
// a default Want, equal to none below; for the others the guard becomes one string, such as
// "restart lxd.service".
Want asked(const HostLayout& l) {
  if (!l.found()) return Want{};
  return Want{std::string(l.daemon()), l.cgroupRoot(), l.cgroupVersion(), l.containerCgroup("web1"),
              fmt::format("{} {}", l.guard().action, l.guard().unit)};
}

// GoogleTest finds this by its name and argument type and uses it to show a Want in a failure
// message, in place of a dump of its bytes.
void PrintTo(const Want& w, std::ostream* os) {
  *os << fmt::format("{{{}, {}, v{}, {}, {}}}", w.daemon, w.cgroupRoot, static_cast<int>(w.version), w.web1, w.guard);
}

const Want none{};
// The one kind whose containers lie in the cgroup tree under their plain names: web1 has no
// lxc.payload. prefix here.
const Want lxd3Want{"LXD 3 outside the snap", "/sys/fs/cgroup/cpu/lxc/", CgroupVersion::v1,
                    "/sys/fs/cgroup/cpu/lxc/web1", "restart lxd.service"};
const Want snapV1Want{"snap LXD", "/sys/fs/cgroup/pids/", CgroupVersion::v1,
                      "/sys/fs/cgroup/pids/lxc.payload.web1", "reload snap.lxd.daemon.service"};
// The doubled slash on cgroup v2 is the path as it has always been built.
const Want snapV2Want{"snap LXD", "/sys/fs/cgroup/", CgroupVersion::v2, "/sys/fs/cgroup//lxc.payload.web1",
                      "reload snap.lxd.daemon.service"};
// The cgroup paths are those of the snap; what differs is the daemon's name and the guard, which
// restarts lxd.service where the snap's unit is reloaded.
const Want debV1Want{"Debian's LXD", "/sys/fs/cgroup/pids/", CgroupVersion::v1,
                     "/sys/fs/cgroup/pids/lxc.payload.web1", "restart lxd.service"};
const Want debV2Want{"Debian's LXD", "/sys/fs/cgroup/", CgroupVersion::v2, "/sys/fs/cgroup//lxc.payload.web1",
                     "restart lxd.service"};
const Want incusV1Want{"Incus", "/sys/fs/cgroup/pids/", CgroupVersion::v1, "/sys/fs/cgroup/pids/lxc.payload.web1",
                       "restart incus.service"};
const Want incusV2Want{"Incus", "/sys/fs/cgroup/", CgroupVersion::v2, "/sys/fs/cgroup//lxc.payload.web1",
                       "restart incus.service"};

// The markers are tried in a fixed order: /var/snap/lxd, /sys/fs/cgroup/memory/lxc, /var/lib/lxd,
// /var/lib/incus. The first one present decides the kind, so a host with both the memory marker
// and /var/lib/lxd is lxd3Want. After that cgroup.controllers chooses between v1 and v2, except
// for LXD 3, which stays on v1 even with that file there. A marker counts whether it is a
// directory or a file, and its name must match in full: /var/lib/lxd-agent is none.
TEST(DetectHostLayoutTest, MarkersDecideTheLayout) {
  struct {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    Want want;
  } cases[] = {
      {"nothing", {}, {}, none},
      {"controllers alone are not looked at", {}, {"/sys/fs/cgroup/cgroup.controllers"}, none},
      {"lxd outside the snap", {"/sys/fs/cgroup/memory/lxc"}, {}, lxd3Want},
      {"lxd outside the snap, v2 marker ignored", {"/sys/fs/cgroup/memory/lxc"}, {"/sys/fs/cgroup/cgroup.controllers"},
       lxd3Want},
      {"snap on cgroup v1", {"/var/snap/lxd"}, {}, snapV1Want},
      {"snap wins over the memory marker", {"/var/snap/lxd", "/sys/fs/cgroup/memory/lxc"}, {}, snapV1Want},
      {"snap on cgroup v2", {"/var/snap/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"}, snapV2Want},
      // A path through a regular file fails with ENOTDIR, which is not "absent".
      {"snap marker behind a file", {}, {"/var/snap"}, snapV1Want},
      {"memory marker behind a file", {}, {"/sys/fs/cgroup/memory"}, lxd3Want},
      {"controllers behind a file", {"/var/snap/lxd"}, {"/sys/fs/cgroup"}, snapV2Want},
      // The distribution's own LXD counts only where both markers above are absent.
      {"distribution lxd on cgroup v1", {"/var/lib/lxd"}, {}, debV1Want},
      {"distribution lxd on cgroup v2", {"/var/lib/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"}, debV2Want},
      {"distribution lxd marker as a file", {}, {"/var/lib/lxd"}, debV1Want},
      {"distribution lxd marker behind a file", {}, {"/var/lib"}, debV1Want},
      {"snap wins over the distribution lxd", {"/var/snap/lxd", "/var/lib/lxd"}, {"/sys/fs/cgroup/cgroup.controllers"},
       snapV2Want},
      {"memory marker wins over the distribution lxd", {"/var/lib/lxd", "/sys/fs/cgroup/memory/lxc"}, {}, lxd3Want},
      {"other /var/lib entries are no lxd", {"/var/lib/lxc", "/var/lib/lxd-agent"},
       {"/sys/fs/cgroup/cgroup.controllers"}, none},
      // Incus counts only where none of LXD's markers exists.
      {"incus on cgroup v1", {"/var/lib/incus"}, {}, incusV1Want},
      {"incus on cgroup v2", {"/var/lib/incus"}, {"/sys/fs/cgroup/cgroup.controllers"}, incusV2Want},
      {"incus marker as a file", {}, {"/var/lib/incus"}, incusV1Want},
      {"snap wins over incus", {"/var/snap/lxd", "/var/lib/incus"}, {"/sys/fs/cgroup/cgroup.controllers"}, snapV2Want},
      {"memory marker wins over incus", {"/var/lib/incus", "/sys/fs/cgroup/memory/lxc"}, {}, lxd3Want},
      {"distribution lxd wins over incus", {"/var/lib/lxd", "/var/lib/incus"}, {"/sys/fs/cgroup/cgroup.controllers"},
       debV2Want},
      {"other /var/lib entries are no incus", {"/var/lib/incus-agent", "/var/lib/incusd"}, {}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, since a marker left from an earlier one could win over those under
    // test.
    TempTree tree;
    for (const auto& d : c.dirs) tree.Dir(d);
    for (const auto& f : c.files) tree.File(f, "");
    HostLayout got = detectHostLayout(HostFs(tree.root));
    // Checked apart from the values, because asked() turns a layout that was not found into an
    // ordinary Want.
    EXPECT_EQ(got.found(), c.want != none);
    EXPECT_EQ(asked(got), c.want);
  }
}

// Existence is judged through the link, so a marker whose target is gone does not count. The links
// pile up: the last check runs with three dangling markers in place, and still nothing is found.
TEST(DetectHostLayoutTest, DanglingMarkerLinkIsAbsent) {
  TempTree tree;
  tree.Symlink(tree.Real("/nowhere"), "/var/snap/lxd");
  EXPECT_FALSE(detectHostLayout(HostFs(tree.root)).found());
  tree.Symlink(tree.Real("/nowhere"), "/var/lib/lxd");
  EXPECT_FALSE(detectHostLayout(HostFs(tree.root)).found());
  tree.Symlink(tree.Real("/nowhere"), "/var/lib/incus");
  EXPECT_FALSE(detectHostLayout(HostFs(tree.root)).found());
}

// The order is LXD_SOCKET, then unix.socket in LXD_DIR, then the snap's socket if it can be
// written, then /var/lib/lxd. An empty variable counts as unset. The directory is normalized by
// its text: /srv//lxd/../lxd2/. becomes /srv/lxd2, and a relative one stays relative. Paths from
// the variables are given back without the sockets being in the tree.
TEST(HostLayoutSocketTest, FirstRuleThatApplies) {
  struct {
    const char* socket;
    const char* dir;
    bool snapWritable;
    std::string want;
  } cases[] = {
      {"/run/x.sock", "/srv/lxd", true, "/run/x.sock"},
      {"", "/srv/lxd", true, "/srv/lxd/unix.socket"},
      {nullptr, "/srv/lxd/", false, "/srv/lxd/unix.socket"},
      {nullptr, "/srv//lxd/../lxd2/.", false, "/srv/lxd2/unix.socket"},
      {nullptr, "rel", false, "rel/unix.socket"},
      {"", "", true, "/var/snap/lxd/common/lxd/unix.socket"},
      {nullptr, nullptr, false, "/var/lib/lxd/unix.socket"},
  };
  // Every LXD host, and one where nothing was found: the run connects
  // before it reports that.
  const HostLayout layouts[] = {HostLayout(), lxd3, snapV1, snapV2, debV1, debV2};
  // The wanted path is the same for each layout: on LXD hosts the socket does not depend on the
  // kind found, so even a distribution LXD gets the snap's socket when that is writable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempTree tree;
    if (c.snapWritable) tree.File("/var/snap/lxd/common/lxd/unix.socket", "");
    else tree.Dir("/var/snap/lxd/common/lxd");  // the snap is there, its socket is not
    EnvLookup env = [&](const char* name) -> const char* {
      // Wrapped in a string_view to compare the text; == on two char pointers would compare
      // addresses.
      if (std::string_view(name) == "LXD_SOCKET") return c.socket;
      if (std::string_view(name) == "LXD_DIR") return c.dir;
      return nullptr;
    };
    for (const HostLayout& l : layouts) {
      SCOPED_TRACE(l.daemon());
      EXPECT_EQ(l.socket(HostFs(tree.root), env), c.want);
    }
  }
}

// The order for Incus is LXD_SOCKET, LXD_DIR, INCUS_SOCKET, INCUS_DIR, then /var/lib/incus. Both
// LXD variables come before both of Incus's: in the last case LXD_DIR wins although INCUS_SOCKET
// is set. Empty values are passed over and directories are normalized, as for LXD.
TEST(HostLayoutSocketTest, IncusTakesItsOwnPlacesAfterLxdsVariables) {
  struct {
    const char* lxdSocket;
    const char* lxdDir;
    const char* incusSocket;
    const char* incusDir;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, "/run/i.sock", "/srv/incus", "/run/i.sock"},
      {nullptr, nullptr, "", "/srv/incus", "/srv/incus/unix.socket"},
      {nullptr, nullptr, nullptr, "/srv//incus/../incus2/.", "/srv/incus2/unix.socket"},
      {nullptr, nullptr, "", "", "/var/lib/incus/unix.socket"},
      {nullptr, nullptr, nullptr, nullptr, "/var/lib/incus/unix.socket"},
      // LXD's variables keep their meaning when set.
      {"/run/x.sock", nullptr, "/run/i.sock", "/srv/incus", "/run/x.sock"},
      {"", "/srv/lxd", "/run/i.sock", nullptr, "/srv/lxd/unix.socket"},
  };
  // A writable snap socket is no Incus host's socket.
  TempTree tree;
  tree.File("/var/snap/lxd/common/lxd/unix.socket", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EnvLookup env = [&](const char* name) -> const char* {
      std::string_view n(name);
      if (n == "LXD_SOCKET") return c.lxdSocket;
      if (n == "LXD_DIR") return c.lxdDir;
      if (n == "INCUS_SOCKET") return c.incusSocket;
      if (n == "INCUS_DIR") return c.incusDir;
      return nullptr;
    };
    for (const HostLayout& l : {incusV1, incusV2}) {
      // Both layouts have the same daemon name, so the cgroup version tells them apart in a
      // failure message.
      SCOPED_TRACE(static_cast<int>(l.cgroupVersion()));
      EXPECT_EQ(l.socket(HostFs(tree.root), env), c.want);
    }
  }
}

// With neither LXD variable set and no snap socket in the tree, the rules run through to the last
// one; a path from INCUS_SOCKET or INCUS_DIR would show that an LXD host had read them.
TEST(HostLayoutSocketTest, LxdHostsIgnoreIncusVariables) {
  TempTree tree;
  EnvLookup env = [](const char* name) -> const char* {
    std::string_view n(name);
    if (n == "INCUS_SOCKET") return "/run/i.sock";
    if (n == "INCUS_DIR") return "/srv/incus";
    return nullptr;
  };
  for (const HostLayout& l : {HostLayout(), lxd3, snapV1, snapV2, debV1, debV2}) {
    SCOPED_TRACE(l.daemon());
    EXPECT_EQ(l.socket(HostFs(tree.root), env), "/var/lib/lxd/unix.socket");
  }
}

// Listings come in the file system's order, so they are sorted before being compared. The argument
// is taken by value, which leaves the caller's vector as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Only real directories with the prefix are containers: the file lxc.payload.x and the link
// lxc.payload.link have the right name but the wrong kind, and lxc.monitor.web1 is the reverse.
TEST(ListContainersTest, SnapTakesPayloadDirectoriesWithoutThePrefix) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/lxc.payload.web1");
  tree.Dir("/sys/fs/cgroup/lxc.payload.");  // an empty name, kept
  tree.Dir("/sys/fs/cgroup/lxc.monitor.web1");
  tree.Dir("/sys/fs/cgroup/system.slice");
  tree.File("/sys/fs/cgroup/lxc.payload.x", "");
  tree.Symlink(tree.Real("/sys/fs/cgroup/lxc.payload.web1"), "/sys/fs/cgroup/lxc.payload.link");
  tree.File("/sys/fs/cgroup/cgroup.procs", "");
  for (const HostLayout& layout : {snapV2, debV2, incusV2}) {
    SCOPED_TRACE(layout.daemon());
    Result<std::vector<std::string>> names = layout.listContainers(HostFs(tree.root));
    ASSERT_TRUE(names) << names.error().text;
    EXPECT_EQ(sorted(*names), (std::vector<std::string>{"", "web1"}));
  }
}

TEST(ListContainersTest, LxdOutsideTheSnapTakesEveryDirectoryByItsFullName) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/cpu/lxc/web1");
  // The prefix has no meaning in this layout, so it stays part of the name.
  tree.Dir("/sys/fs/cgroup/cpu/lxc/lxc.payload.web2");
  tree.File("/sys/fs/cgroup/cpu/lxc/tasks", "");
  // Left out of the result although it leads to a directory, since the entry itself is a link.
  tree.Symlink(tree.Real("/sys/fs/cgroup/cpu/lxc/web1"), "/sys/fs/cgroup/cpu/lxc/link");
  Result<std::vector<std::string>> names = lxd3.listContainers(HostFs(tree.root));
  ASSERT_TRUE(names) << names.error().text;
  EXPECT_EQ(sorted(*names), (std::vector<std::string>{"lxc.payload.web2", "web1"}));
}

// A root without containers is a valid, empty answer, while a root that cannot be opened is an
// error. A caller can therefore tell "no containers" from "could not look".
TEST(ListContainersTest, EmptyAndMissingDirectories) {
  TempTree tree;
  tree.Dir("/sys/fs/cgroup/pids");
  Result<std::vector<std::string>> empty = snapV1.listContainers(HostFs(tree.root));
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(errorText(lxd3.listContainers(HostFs(tree.root))),
            "open /sys/fs/cgroup/cpu/lxc/: no such file or directory");
}

TEST(ContainerPidsTest, ReadsTheLayoutsProcsFileLineByLine) {
  TempTree tree;
  // Lines are passed on nearly as they stand: the empty one and the leading space are kept, the \r
  // before a line end is dropped, and the last line counts without a line end. This gives "10",
  // "", " 11", "12".
  tree.File("/sys/fs/cgroup/pids/lxc.payload.web1/cgroup.procs", "10\n\n 11\r\n12");
  tree.File("/sys/fs/cgroup/cpu/lxc/web1/cgroup.procs", "30\n");
  // One byte over the limit of 65535, with good lines on both sides, so that a partial list would
  // be noticed.
  tree.File("/sys/fs/cgroup/pids/lxc.payload.long/cgroup.procs",
            "1\n" + std::string(65536, '9') + "\n2\n");
  HostFs fs(tree.root);
  struct {
    std::string name;
    HostLayout layout;
    std::string container;
    std::vector<std::string> want;
  } cases[] = {
      {"snap on v1, lines untrimmed", snapV1, "web1", {"10", "", " 11", "12"}},
      {"distribution lxd on v1, payload names", debV1, "web1", {"10", "", " 11", "12"}},
      {"distribution lxd on v2 reads nothing", debV2, "absent", {}},
      {"incus on v1, payload names", incusV1, "web1", {"10", "", " 11", "12"}},
      {"outside the snap", lxd3, "web1", {"30"}},
      {"cgroup v2 reads nothing", snapV2, "absent", {}},
  };
  // On cgroup v2 the answer is an empty list and no file is opened, which is why a container that
  // does not exist succeeds there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> pids = c.layout.containerPids(fs, c.container);
    ASSERT_TRUE(pids) << pids.error().text;
    EXPECT_EQ(*pids, c.want);
  }
  // On cgroup v1 the file has to be opened, so for a container without a cgroup the same question
  // is an error.
  EXPECT_EQ(errorText(snapV1.containerPids(fs, "web2")),
            "open /sys/fs/cgroup/pids/lxc.payload.web2/cgroup.procs: no such file or directory");
  // A list cut at an over-long line is not the container's processes.
  EXPECT_EQ(errorText(snapV1.containerPids(fs, "long")),
            "read /sys/fs/cgroup/pids/lxc.payload.long/cgroup.procs: line 2 is longer than 65535 bytes");
  EXPECT_EQ(errorText(lxd3.containerPids(fs, "web2")),
            "open /sys/fs/cgroup/cpu/lxc/web2/cgroup.procs: no such file or directory");
}

}  // namespace
