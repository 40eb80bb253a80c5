/*
 * Checks how takeInventory fills the list of containers: it takes the names from the host layout,
 * then for each one reads the process list and the swap, and on request runs ss inside the
 * container to count Asterisk's sockets. A fake host stands in for the real one: cgroup and /proc
 * files lie in a temporary tree, commands get prepared replies, and what was run and printed is
 * recorded. Errors in reading the files end the inventory, while a failed socket count only leaves
 * a warning and a count of 0.
 */
#include "probes/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/layouts.h"

namespace {

// The tree, fs, lxc, log and out used by the tests come from FakeHost, so each test starts with an
// empty host and sets up just the cgroups it needs.
class TakeInventoryTest : public ::testing::Test, protected FakeHost {
 protected:
  // Writing the file also creates the container's cgroup directory, which is what the listing
  // finds. The value is in bytes, while the inventory holds units of 1024 bytes.
  void V2Container(const std::string& name, std::int64_t swapBytes) {
    tree.File("/sys/fs/cgroup/lxc.payload." + name + "/memory.swap.current", std::to_string(swapBytes) + "\n");
  }
  void V1Container(const std::string& name, const std::string& procs) {
    tree.File("/sys/fs/cgroup/pids/lxc.payload." + name + "/cgroup.procs", procs);
  }
  // Adds to containers and does not empty it first, so a second call in one test keeps what the
  // first one found.
  Result<void> Gather(const HostLayout& layout, bool astRestart) {
    return takeInventory(containers, layout, astRestart, fs, lxc, out);
  }
  // The listing order is the file system's; tests with several containers
  // take it from there.
  std::vector<std::string> ListingOrder(const HostLayout& layout) {
    // A failed listing gives an empty vector here, so tests that index into the result assert its
    // size first.
    Result<std::vector<std::string>> names = layout.listContainers(fs);
    return names ? *names : std::vector<std::string>{};
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const ContInfo& c : containers) names.push_back(c.name);
    return names;
  }

  Containers containers;
};

TEST_F(TakeInventoryTest, MeasuresEachContainerInListingOrder) {
  V1Container("web1", "100\n200\n");
  V1Container("web2", "");
  tree.File("/proc/100/status", "VmSwap:\t100 kB\n");
  tree.File("/proc/200/status", "VmSwap:\t28 kB\n");
  // Replies are keyed by container and command; the log holds the same text with "exec " in front.
  lxc.reply("web1: ss -anupH", {0, "UNCONN 0 0 *:5060 users:((\"asterisk\",pid=100))", std::nullopt});

  Result<void> r = Gather(snapV1, true);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(Names(), ListingOrder(snapV1));
  for (const ContInfo& c : containers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.restarted);
    if (c.name == "web1") {
      EXPECT_EQ(c.pids, (std::vector<std::string>{"100", "200"}));
      // The sum over both processes: 100 kB + 28 kB.
      EXPECT_EQ(c.swap, 128);
      EXPECT_EQ(c.astPorts, 1);
    } else {
      EXPECT_TRUE(c.pids.empty());
      EXPECT_EQ(c.swap, 0);
      EXPECT_EQ(c.astPorts, 0);
    }
  }
  // A v1 container without processes is not running: no command goes to it.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"exec web1: ss -anupH"}));
  EXPECT_EQ(out.text, "");
}

TEST_F(TakeInventoryTest, CgroupV2CountsSocketsInEveryContainer) {
  V2Container("web1", 2048);
  V2Container("web2", 1048576);
  ASSERT_TRUE(Gather(snapV2, true));
  ASSERT_EQ(Names(), ListingOrder(snapV2));
  std::vector<std::string> want;
  // On cgroup v2 no process list is read, so an empty one does not mean a stopped container, and
  // each one gets the command. The swap comes from the cgroup: 2048 bytes make 2, 1048576 make
  // 1024.
  for (const ContInfo& c : containers) {
    EXPECT_TRUE(c.pids.empty());
    EXPECT_EQ(c.swap, c.name == "web1" ? 2 : 1024);
    want.push_back("exec " + c.name + ": ss -anupH");
  }
  EXPECT_EQ(log.calls, want);
}

TEST_F(TakeInventoryTest, WithoutAstRestartNoCommandRuns) {
  V2Container("web1", 0);
  V1Container("web2", "100\n");
  // An exit code of 1 would print a warning if the command ran, so the empty output at the end is
  // a second proof that it did not.
  lxc.reply("web1: ss -anupH", {1, "", std::nullopt});
  lxc.reply("web2: ss -anupH", {1, "", std::nullopt});
  ASSERT_TRUE(Gather(snapV2, false));
  ASSERT_TRUE(Gather(snapV1, false));
  // One container from each call: the v2 layout sees web1 directly below the cgroup root, the v1
  // layout sees web2 below pids.
  EXPECT_EQ(containers.size(), 2u);
  for (const ContInfo& c : containers) EXPECT_EQ(c.astPorts, 0);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(out.text, "");
}

// The count is of lines holding "asterisk" in lower case, not of its occurrences: in the first
// case the third line names it twice and adds 1, "Asterisk" adds nothing, and the last line counts
// without a line end, which gives 3. A line may have up to 65535 bytes, line end not included: 8 +
// 65527 is just within that. At a longer line the count stops but keeps what it has, without a
// warning.
TEST_F(TakeInventoryTest, SocketCount) {
  struct {
    std::string name;
    CommandResult reply;
    std::int64_t wantPorts;
    std::string wantOut;
  } cases[] = {
      {"lines naming asterisk",
       {0,
        "UNCONN 0 0 *:5060 users:((\"asterisk\",pid=1))\n"
        "UNCONN 0 0 *:53 users:((\"named\",pid=2))\n"
        "UNCONN 0 0 *:10000 users:((\"asterisk\",pid=1),(\"asterisk\",pid=3))\n"
        "UNCONN 0 0 *:10002 users:((\"Asterisk\",pid=4))\n"
        "UNCONN 0 0 *:10004 users:((\"asterisk\",pid=1))",
        std::nullopt},
       3,
       ""},
      {"empty output", {0, "", std::nullopt}, 0, ""},
      {"an over-long line ends the count",
       {0, "asterisk\n" + std::string(65536, 'x') + "\nasterisk", std::nullopt},
       1,
       ""},
      {"a line at the limit counts, its \\r\\n apart",
       {0, "asterisk" + std::string(65527, 'x') + "\r\nasterisk\n" + "asterisk" + std::string(65527, 'x'),
        std::nullopt},
       3,
       ""},
      {"a last line over the limit ends the count",
       {0, "asterisk\n" + std::string(65536, 'x') + "asterisk", std::nullopt}, 1, ""},
      {"non-zero exit", {1, "asterisk", std::nullopt}, 0,
       "WARNING: Command for Asterisk open ports in container 'web1' returned non-zero exit code: 1"},
      {"failed call", {-1, "", Error{"websocket closed"}}, 0,
       "WARNING: Failed to get the Asterisk open ports for container 'web1'. Error websocket closed"},
      {"standard error output wins over the exit code", {2, "", Error{"ss: not found\n"}}, 0,
       "WARNING: Failed to get the Asterisk open ports for container 'web1'. Error ss: not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own for each case keeps replies and printed warnings from reaching the next
    // one.
    FakeHost h;
    h.lxc.reply("web1: ss -anupH", c.reply);
    h.tree.File("/sys/fs/cgroup/lxc.payload.web1/memory.swap.current", "0\n");
    Containers got;
    ASSERT_TRUE(takeInventory(got, snapV2, true, h.fs, h.lxc, h.out));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].astPorts, c.wantPorts);
    EXPECT_EQ(h.out.text, c.wantOut);
  }
}

TEST_F(TakeInventoryTest, WarningsAddNoLineEnd) {
  V2Container("web1", 0);
  V2Container("web2", 0);
  lxc.reply("web1: ss -anupH", {1, "", std::nullopt});
  lxc.reply("web2: ss -anupH", {127, "", std::nullopt});
  ASSERT_TRUE(Gather(snapV2, true));
  std::vector<std::string> order = ListingOrder(snapV2);
  ASSERT_EQ(order.size(), 2u);
  auto warning = [](const std::string& name) {
    return "WARNING: Command for Asterisk open ports in container '" + name +
           "' returned non-zero exit code: " + (name == "web1" ? "1" : "127");
  };
  // The two texts follow each other with nothing between them, in the order the containers were
  // listed.
  EXPECT_EQ(out.text, warning(order[0]) + warning(order[1]));
}

TEST_F(TakeInventoryTest, PidListErrorStopsTheInventory) {
  V1Container("web1", "");
  V1Container("web3", "");
  // The directory itself is there, so the container does not pass for one that has stopped: the
  // missing file is an error.
  tree.Dir("/sys/fs/cgroup/pids/lxc.payload.web2");  // no cgroup.procs
  std::vector<std::string> order = ListingOrder(snapV1);
  // The names listed ahead of web2, which may be none, one or both of the others, as the file
  // system orders them.
  std::vector<std::string> before(order.begin(), std::find(order.begin(), order.end(), "web2"));

  EXPECT_EQ(errorText(Gather(snapV1, true)),
            "failed to get list of PID for container 'web2'. Error: "
            "open /sys/fs/cgroup/pids/lxc.payload.web2/cgroup.procs: no such file or directory");
  EXPECT_EQ(Names(), before);
}

TEST_F(TakeInventoryTest, SwapErrorStopsTheInventory) {
  tree.File("/sys/fs/cgroup/lxc.payload.web1/memory.swap.current", "max\n");
  EXPECT_EQ(errorText(Gather(snapV2, true)), "failed to get SWAP for container 'web1'. Error: invalid number \"max\"");
  EXPECT_TRUE(containers.empty());
  // Swap is read before the socket command is run, so the failure comes before any command.
  EXPECT_TRUE(log.calls.empty());
}

// With no cgroup tree at all the layout's own error comes through, without the "failed to get"
// prefix that errors about a single container carry.
TEST_F(TakeInventoryTest, ListingErrorPassesUnchanged) {
  EXPECT_EQ(errorText(Gather(snapV2, true)), "open /sys/fs/cgroup/: no such file or directory");
  EXPECT_TRUE(containers.empty());
}

// A container that stops on its own after the listing takes its cgroup with
// it: it holds no swap, and the others are still measured.
TEST_F(TakeInventoryTest, ContainerStoppedSinceTheListingIsLeftOut) {
  struct {
    std::string name;
    const HostLayout& layout;
    std::string cgroups;  // the directory the containers' cgroups are in
  } cases[] = {
      {"cgroup v2", snapV2, "/sys/fs/cgroup/lxc.payload."},
      {"cgroup v1", snapV1, "/sys/fs/cgroup/pids/lxc.payload."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree, the list and the log are shared by both cases, so what the first one left must go.
    tree.RemoveAll("/sys");
    containers.clear();
    log.calls.clear();
    // On cgroup v1 only a container with processes is asked for its sockets.
    tree.File("/proc/100/status", "VmSwap: 2 kB\n");
    for (const char* name : {"web1", "web2", "web3"}) {
      // Each name gets a cgroup of both kinds, so that one setup serves both layouts; each layout
      // lists only its own.
      V2Container(name, 2048);
      V1Container(name, "100\n");
    }
    std::vector<std::string> order = ListingOrder(c.layout);
    ASSERT_EQ(order.size(), 3u);
    // The first container's command runs before the second is read.
    lxc.afterExec = [&](const std::string& key) {
      // By now all three names are listed but the second is not yet measured, which is the moment
      // a real stop would fall into.
      if (key == order[0] + ": ss -anupH") tree.RemoveAll(c.cgroups + order[1]);
    };
    Result<void> r = Gather(c.layout, true);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(Names(), (std::vector<std::string>{order[0], order[2]}));
    EXPECT_EQ(log.calls, (std::vector<std::string>{"exec " + order[0] + ": ss -anupH",
                                                   "exec " + order[2] + ": ss -anupH"}));
    EXPECT_EQ(out.text, "");
    // The hook refers to variables of this pass of the loop, so it must not outlive it.
    lxc.afterExec = nullptr;
  }
}

// Lines of cgroup.procs that cannot be read whole are not a list of the
// container's processes: a swap sum over part of them would be too low.
TEST_F(TakeInventoryTest, PidListReadFailureStopsTheInventory) {
  // The second line is one byte over the limit of 65535.
  tree.File("/sys/fs/cgroup/pids/lxc.payload.web1/cgroup.procs", "100\n" + std::string(65536, '1') + "\n");
  EXPECT_EQ(errorText(Gather(snapV1, true)),
            "failed to get list of PID for container 'web1'. Error: "
            "read /sys/fs/cgroup/pids/lxc.payload.web1/cgroup.procs: line 2 is longer than 65535 bytes");
  // The process 100 read from the first line does not save the container: it is not added at all.
  EXPECT_TRUE(containers.empty());
}

}  // namespace
