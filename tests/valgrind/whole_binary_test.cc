// The shipped binary under valgrind, against the in-process fake daemon: a run
// through every pass and the LXD guard, and a run interrupted by SIGTERM in
// the pause between a tenant's stop and its start. Valgrind must find no
// invalid access and no leak. The binary reads the host's own paths, so it
// runs in a private mount namespace that shows it a small host: a cgroup v2
// tree with three tenants, a swap figure, a snap LXD marker and a systemctl
// stand-in that logs its calls. Needs root, unshare and valgrind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_lxd/fake_lxd.h"
#include "fakes/report_text.h"
#include "fakes/spawn_checker.h"
#include "fakes/temp_tree.h"

using namespace std::chrono_literals;

namespace {

// Shows the binary the host in ROOT, then runs the rest of the arguments.
constexpr const char* kHostSetup = R"(
set -e
root=$1; shift
mount --bind "$root/cgroup" /sys/fs/cgroup
mount --bind "$root/meminfo" /proc/meminfo
mount -t tmpfs qscvg "$root/ns"
mkdir "$root/ns/var" "$root/ns/var.work"
mount -t overlay qscvg -o "lowerdir=/var,upperdir=$root/ns/var,workdir=$root/ns/var.work" /var
mkdir -p /var/snap/lxd
mount --bind "$root/systemctl" /bin/systemctl
exec "$@"
)";

class ValgrindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    if (::access("/bin/systemctl", F_OK) != 0) GTEST_SKIP() << "no /bin/systemctl to stand in for";
    tree.File("/cgroup/cgroup.controllers", "cpu memory pids\n");
    tenant("web1", 200000);
    tenant("web2", 150000);
    tenant("web3", 1000);
    tree.File("/meminfo", "SwapTotal:      1000000 kB\nSwapFree:        100000 kB\n");
    tree.Dir("/ns");
    tree.File("/systemctl", "#!/bin/sh\necho \"$*\" >> " + tree.root + "/systemctl.log\n");
    ASSERT_EQ(::chmod(tree.Real("/systemctl").c_str(), 0755), 0);
    tree.File("/systemctl.log", "");
    // web2 carries calls; web3 leaks sockets; the daemon's PID is this
    // process, whose status file is real.
    daemon.setExec("web2: rasterisk -x core show channels count", {.stdoutData = "2 active calls\n"});
    daemon.setExec("web3: ss -anupH", {.stdoutData = "asterisk\nasterisk\nasterisk\n"});
    daemon.setServerPidJson(std::to_string(::getpid()));
  }

  void tenant(const std::string& name, long long swapKiB) {
    tree.File("/cgroup/lxc.payload." + name + "/memory.swap.current", std::to_string(swapKiB * 1024) + "\n");
    daemon.addContainer(name);
  }

  pid_t start(const std::vector<std::string>& checkerArgs) {
    std::vector<std::string> args{"unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  kHostSetup,
                                  "sh",
                                  tree.root,
                                  "/usr/bin/valgrind",
                                  "--error-exitcode=99",
                                  "--leak-check=full", "--track-origins=yes",
                                  "--show-leak-kinds=definite,indirect,possible",
                                  "--errors-for-leak-kinds=definite,indirect,possible",
                                  "--log-file=" + tree.root + "/valgrind.log",
                                  QSC_BINARY};
    args.insert(args.end(), checkerArgs.begin(), checkerArgs.end());
    pid_t pid = spawnChecker({.argv = args,
                              .env = {"LXD_SOCKET=" + daemon.socketPath(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                              .in = "/dev/null",
                              .out = tree.Real("/stdout"),
                              .err = tree.Real("/stderr"),
                              .program = "unshare"});
    EXPECT_GT(pid, 0);
    return pid;
  }

  // The exit status, after checking valgrind's verdict.
  int finish(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::string log = slurp(tree.Real("/valgrind.log"));
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    EXPECT_TRUE(log.find("definitely lost:") == std::string::npos ||
                log.find("definitely lost: 0 bytes") != std::string::npos)
        << log;
    EXPECT_EQ(slurp(tree.Real("/stderr")), "");
    if (!WIFEXITED(wstatus)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(wstatus);
      return -1;
    }
    return WEXITSTATUS(wstatus);
  }

  FakeLxd daemon;
  TempTree tree;
};

TEST_F(ValgrindTest, EveryPassAndTheGuard) {
  int status = finish(start({"-verbose", "-max-total", "55", "-ast-restart", "-max-ast-ports", "1", "-lxd-restart",
                             "-max-lxd-ram", "1"}));
  EXPECT_EQ(status, 0);
  std::string out = std::regex_replace(slurp(tree.Real("/stdout")), std::regex("uses [0-9]+ KiB"), "uses N KiB");
  EXPECT_EQ(out,
            "Maximum allowed swap memory usage: 55.00%\n"
            "Container=web1  Swap=200000 kiB\n"
            "Container=web2  Swap=150000 kiB\n"
            "Container=web3  Swap=1000 kiB\n"
            "INFO: Restarting containers until swap usage will be 55.00%\n"
            "The current status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n"
            "To be freed: 350000 KiB\n"
            "Restart container web1 ...Done\n"
            "Restart container web2 ...container can not be restarted. Active calls: 2, Used Disk Space: 0% \n"
            "Done\n" +
            restartedCount(2) +
            "The final status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n" +
            containerPassHead(100000) +
            restartedCount(0) +
            "INFO: Restarting Asterisk services that have more than 1 UDP ports open.\n"
            "Restart Asterisk in container web3 (3 ports open)...Done\n"
            "Number of restarted Asterisk services: 1\n"
            "INFO: The LXD service uses N KiB of RSS memory. It is more than the configured limit of 1 KiB. "
            "Restarting of LXD...Done\n");
  EXPECT_EQ(slurp(tree.Real("/systemctl.log")),
            "stop quarnel-server.service\nreload snap.lxd.daemon.service\nstart quarnel-server.service\n");
  EXPECT_EQ(daemon.containerStatus("web1"), 103);
}

TEST_F(ValgrindTest, InterruptedInThePause) {
  pid_t pid = start({"-mode", "container"});
  // The pause begins once web1 is stopped.
  for (int i = 0; i < 1000 && daemon.containerStatus("web1") != 102; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(daemon.containerStatus("web1"), 102);
  std::this_thread::sleep_for(500ms);
  // valgrind runs the binary in its own process: the signal goes to it.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(finish(pid), 1);
  EXPECT_EQ(slurp(tree.Real("/stdout")),
            containerLimitLine(100000) +
            containerPassHead(100000) +
            "Restart container web1 ..." +
                interruptedRestart("web1"));
  EXPECT_EQ(slurp(tree.Real("/systemctl.log")), "stop quarnel-server.service\nstart quarnel-server.service\n");
  EXPECT_EQ(daemon.containerStatus("web1"), 103);
}

}  // namespace
