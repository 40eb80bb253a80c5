// Whole runs: the real run sequence, probes, passes, guard and LXD adaptor
// against the in-process fake daemon and a temporary host tree. Only the host
// programs and the pause are fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/whole_run_rig.h"
#include "lxd/lxd_status.h"

namespace {

// A snap LXD on cgroup v2 with three tenants: web1 uses 120000 KiB of swap,
// web2 110000 KiB, web3 30000 KiB; the host's swap is 90% used; the daemon
// (PID 4242) has 600000 KiB resident.
const std::vector<Tenant> tenants = {{"web1", 120000}, {"web2", 110000}, {"web3", 30000}};
void furnish(Rig& rig) {
  // Used swap is total less free: 1000000 - 100000 = 900000 KiB, or 90%. The 80% limit allows
  // 800000, so 100000 KiB must be freed, and web1's 120000 alone covers that. Changing these
  // figures changes which tenants the system pass restarts.
  rig.tree.File("/proc/meminfo",
                "MemTotal:       8000000 kB\nSwapTotal:      1000000 kB\nSwapFree:        100000 kB\n");
  // The directory name must be the PID the fake daemon reports, and 600000 KiB must stay above the
  // 512000 KiB limit, or the cases that expect an LXD reload never get to it.
  rig.tree.File("/proc/4242/status", "Name:\tlxd\nPid:\t4242\nVmRSS:\t  600000 kB\nThreads:\t40\n");
}

// Holds one furnished rig per test. The layout is detected inside run(), not here, so a test may
// still change the host tree or the daemon's replies in its body before it calls run().
class WholeRunTest : public ::testing::Test {
 protected:
  WholeRunTest() { furnish(rig); }
  void SetUp() override {
    // Connecting is done here rather than in the constructor because a fatal assertion in SetUp
    // keeps the test body from running on an unconnected adaptor.
    Result<void> connected = rig.lxc.Connect();
    ASSERT_TRUE(connected) << connected.error().text;
    // Drops what connecting itself asked, so that the recorded requests begin with the run's own.
    daemon.clearRequests();
  }

  // Unlike Rig::run, this hands back the Outcome as it is and adds no final "ERROR:" line to the
  // output. Tests can therefore tell an error returned to the caller from a failure the run has
  // already reported.
  Outcome run(const QuarnelSwapConf& conf) {
    RealRunSteps steps = rig.realSteps();
    // The leading :: is needed: testing::Test has a member named Run, which an unqualified call
    // would find first.
    return ::Run(conf, steps, out);
  }

  // Declared before the references below, which bind to its parts; members are initialised in
  // declaration order.
  Rig rig{tenants};
  FakeLxd& daemon = rig.daemon;
  CallLog& log = rig.log;  // host programs and pauses
  StringOutput& out = rig.out;
};

TEST_F(WholeRunTest, DefaultRun) {
  // web1 frees enough for the system pass; web2, still over the container
  // limit, has a full disk and is declined.
  daemon.setExec("web2: df /", {.stdoutData = "Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                              "/dev/sda1 900 900 0 100% /\n"});
  Outcome o = run(QuarnelSwapConf{});
  // The streamed text is evaluated only when the expectation fails, that is, when there is an
  // error to read; on success the empty optional is not dereferenced.
  EXPECT_FALSE(o.error) << o.error->text;
  EXPECT_FALSE(o.failedAndReported);
  // Nothing rewrites the host tree during the run, so the final status repeats 900000 KiB although
  // web1 was restarted. The system pass still ends after web1, whose 120000 KiB covers the 100000
  // to be freed. web1's swap file also still reads above the container limit, yet the container
  // pass must not take it up again.
  EXPECT_EQ(out.text,
            "Maximum allowed swap memory usage: 80.00%\n"
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "The current status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n"
            "To be freed: 100000 KiB\n"
            "Restart container web1 ...Done\n" +
            restartedCount(1) +
            "The final status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n" +
            containerPassHead(100000) +
            "Restart container web2 ...container can not be restarted. Active calls: 0, Used Disk Space: 100% \n"
            "Done\n" +
            restartedCount(1));
  // web2 is measured but has no stop or start. The host calls mixed into restartCalls are filtered
  // out here and checked through the log instead.
  EXPECT_EQ(rig.actions(), askedOfDaemon(concat({measureCalls("web1"), restartCalls("web1"), measureCalls("web2")})));
  EXPECT_EQ(log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
  EXPECT_EQ(daemon.containerStatus("web1"), lxd::Running);
}

TEST_F(WholeRunTest, SwapFiguresMissing) {
  // The system pass's failure is reported and the container pass still runs.
  rig.tree.Remove("/proc/meminfo");
  // With the limit at 115000 KiB only web1 (120000) is over it; web2 (110000) stays below and is
  // not even measured.
  Outcome o = run(QuarnelSwapConf{.maxCont = 115000});
  EXPECT_FALSE(o.error) << o.error->text;
  // The failure is already in the output, so it comes back as this flag and not as an error;
  // Rig::run would turn either one into status 1.
  EXPECT_TRUE(o.failedAndReported);
  EXPECT_EQ(out.text,
            "Maximum allowed swap memory usage: 80.00%\n"
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "ERROR: failed to get the swap usage info. Error: open /proc/meminfo: no such file or directory\n" +
            containerPassHead(115000) +
            "Restart container web1 ...Done\n" +
            restartedCount(1));
  EXPECT_EQ(rig.actions(), askedOfDaemon(concat({measureCalls("web1"), restartCalls("web1")})));
  EXPECT_EQ(log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
}

TEST_F(WholeRunTest, DryRunTouchesNothing) {
  Outcome o = run(QuarnelSwapConf{.verbose = true, .lxdRestart = true, .dryRun = true});
  EXPECT_FALSE(o.error) << o.error->text;
  EXPECT_FALSE(o.failedAndReported);
  // The text reads as if the restarts had happened. Restart counts are per pass: web1 in the
  // system pass and web2 in the container pass give 1 each, not 2 at the end.
  EXPECT_EQ(out.text,
            "Maximum allowed swap memory usage: 80.00%\n"
            "Container=web1  Swap=120000 kiB\n"
            "Container=web2  Swap=110000 kiB\n"
            "Container=web3  Swap=30000 kiB\n"
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "The current status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n"
            "To be freed: 100000 KiB\n"
            "Restart container web1 ...Done\n" +
            restartedCount(1) +
            containerPassHead(100000) +
            "Restart container web2 ...Done\n" +
            restartedCount(1) +
            "INFO: The LXD service uses 600000 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
            "Restarting of LXD...Done\n");
  // A dry run still runs the measuring commands inside the tenants, since they decide whether a
  // restart would be allowed. It must not go on to stop or start one, or call a host program.
  EXPECT_EQ(rig.actions(), concat({measureCalls("web1"), measureCalls("web2")}));
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(WholeRunTest, ContainerModeWithAFailedRestart) {
  // A reply set for "stop" also answers the forced stop as long as "stop force" has no reply of
  // its own, so both attempts are refused.
  daemon.setStateChange("web1", "stop", {.statusCode = 400, .err = "stop refused"});
  // At 50000 KiB both web1 and web2 are over the limit and web3 (30000) is not, which shows that
  // web1's failure does not keep web2 from its turn.
  Outcome o = run(QuarnelSwapConf{.maxCont = 50000, .mode = CleanUpMode::ContainerCleanup});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "some containers were not restarted.");
  EXPECT_TRUE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerLimitLine(50000) +
            containerPassHead(50000) +
            "Restart container web1 ...\nfailed to stop container. Error: error while stopping container: "
            "stop refused.\nTrying to stop it forcibly.Error: Failed to stop container web1 forcibly. Error: "
            "error while stopping container: stop refused\n"
            "Restart container web2 ...Done\n" +
            restartedCount(1));
  // norvad was stopped before the container's own stop was tried. As web1 never went down, the
  // service has to be started again in it, or the tenant would be left running without it.
  EXPECT_EQ(rig.actions(),
            askedOfDaemon(concat({measureCalls("web1"),
                                  {"exec web1: /bin/systemctl stop norvad", "stop web1 force=false",
                                   "stop web1 force=true", "exec web1: /bin/systemctl start norvad"},
                                  measureCalls("web2"), restartCalls("web2")})));
  // One pause for two attempts: it belongs to web2's restart, and the failed web1 gets none.
  EXPECT_EQ(log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
  EXPECT_EQ(daemon.containerStatus("web1"), lxd::Running);
}

TEST_F(WholeRunTest, AsteriskRestart) {
  // Only lines naming asterisk count: three here, with dhclient's left out, so web1 is over the
  // limit of 2. web3's single line keeps it under.
  daemon.setExec("web1: ss -anupH",
                 {.stdoutData = "UNCONN 0 0 0.0.0.0:5060 0.0.0.0:* users:((\"asterisk\",pid=7,fd=9))\n"
                                "UNCONN 0 0 0.0.0.0:10000 0.0.0.0:* users:((\"asterisk\",pid=7,fd=10))\n"
                                "UNCONN 0 0 0.0.0.0:10002 0.0.0.0:* users:((\"asterisk\",pid=7,fd=11))\n"
                                "UNCONN 0 0 0.0.0.0:68 0.0.0.0:* users:((\"dhclient\",pid=3,fd=6))\n"});
  // A failed count gives a warning and leaves web2 out of the restarts; the other tenants are
  // still counted.
  daemon.setExec("web2: ss -anupH", {.returnJson = "1"});
  daemon.setExec("web3: ss -anupH",
                 {.stdoutData = "UNCONN 0 0 0.0.0.0:5060 0.0.0.0:* users:((\"asterisk\",pid=7,fd=9))\n"});
  // No tenant reaches 500000 KiB, so the container pass restarts none and what follows comes from
  // the Asterisk step alone.
  Outcome o = run(QuarnelSwapConf{.maxCont = 500000, .mode = CleanUpMode::ContainerCleanup, .astRestart = true,
                                  .astPortsMax = 2});
  EXPECT_FALSE(o.error) << o.error->text;
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerLimitLine(500000) +
            "WARNING: Command for Asterisk open ports in container 'web2' returned non-zero exit code: 1" +
            containerPassHead(500000) +
            restartedCount(0) +
            "INFO: Restarting Asterisk services that have more than 2 UDP ports open.\n"
            "Restart Asterisk in container web1 (3 ports open)...Done\n"
            "Number of restarted Asterisk services: 1\n");
  std::vector<std::string> actions = rig.actions();
  // Fatal, because the sort below reaches three elements in and would run past the end of a
  // shorter list. Only those three are sorted; the call check before the restart is still compared
  // in order.
  ASSERT_EQ(actions.size(), 5u);
  // The cgroup listing decides the order of the socket counts.
  std::sort(actions.begin(), actions.begin() + 3);
  EXPECT_EQ(actions, (std::vector<std::string>{"exec web1: ss -anupH", "exec web2: ss -anupH", "exec web3: ss -anupH",
                                               "exec web1: rasterisk -x core show channels count",
                                               "exec web1: /bin/systemctl restart asterisk"}));
  // Asterisk alone: the product server is left running.
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(WholeRunTest, LxdRestartLeavesTheContainerPassFailureStanding) {
  daemon.setStateChange("web1", "stop", {.statusCode = 400, .err = "stop refused"});
  // Only web1 is over 115000 KiB, so its refused stop leaves the pass with no restart at all. The
  // later LXD reload succeeds and must not clear that error.
  Outcome o = run(QuarnelSwapConf{.maxCont = 115000, .mode = CleanUpMode::ContainerCleanup, .lxdRestart = true});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "some containers were not restarted.");
  EXPECT_TRUE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerLimitLine(115000) +
            containerPassHead(115000) +
            "Restart container web1 ...\nfailed to stop container. Error: error while stopping container: "
            "stop refused.\nTrying to stop it forcibly.Error: Failed to stop container web1 forcibly. Error: "
            "error while stopping container: stop refused\n" +
            restartedCount(0) +
            "INFO: The LXD service uses 600000 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
            "Restarting of LXD...Done\n");
  // The product server stays down until after the reload, even though no container was restarted.
  // There is no pause either, as none came back up.
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{serverStop, "run /bin/systemctl reload snap.lxd.daemon.service", serverStart}));
}

TEST_F(WholeRunTest, LxdRestartOutcomes) {
  struct {
    const char* name;
    std::optional<std::string> serverPidJson;
    // When absent, the fake runner's own default reply stands, which the run takes as success.
    std::optional<RunOutput> reload;
    std::string wantOut;  // after the container pass
    // The two failures travel differently. A failed reload is printed by the run and only sets the
    // flag; an unreadable status file comes back as an error, is not printed, and leaves the flag
    // false.
    std::optional<std::string> wantError;
    bool wantFailed;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"reloaded", "4242", std::nullopt,
       "INFO: The LXD service uses 600000 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
       "Restarting of LXD...Done\n",
       std::nullopt, false,
       {serverStop, "sleep 5s", "sleep 5s", "run /bin/systemctl reload snap.lxd.daemon.service", serverStart}},
      {"reload failed", "4242", RunOutput{"Job failed.\n", Error{"exit status 1"}},
       "INFO: The LXD service uses 600000 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
       "Restarting of LXD...\nERROR: Failed to restart LXD service snap.lxd.daemon.service. Error: exit status 1. "
       "Output: Job failed.\n\nERROR: LXD restart failed\n",
       std::nullopt, true,
       {serverStop, "sleep 5s", "sleep 5s", "run /bin/systemctl reload snap.lxd.daemon.service", serverStart}},
      // A daemon that reports no PID gives "0", whose status file is missing.
      {"no PID", std::nullopt, std::nullopt, "",
       "failed to open the LXD process ststus file /proc/0/status. Error open /proc/0/status: no such file or "
       "directory",
       false, {serverStop, "sleep 5s", "sleep 5s", serverStart}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own rig, since the output and the call log pile up over a rig's life;
    // the fixture's rig is not used here.
    Rig r(tenants);
    furnish(r);
    ASSERT_TRUE(r.lxc.Connect());
    // Set after connecting, yet it takes effect, because the PID is looked up during the run.
    r.daemon.setServerPidJson(c.serverPidJson);
    if (c.reload) r.seams.runner.reply("/bin/systemctl reload snap.lxd.daemon.service", *c.reload);

    RealRunSteps steps = r.realSteps();
    Outcome o = ::Run(QuarnelSwapConf{.mode = CleanUpMode::ContainerCleanup, .lxdRestart = true}, steps, r.out);
    // Turned into an optional string so that "no error" compares equal to nullopt and a present
    // error compares by its text.
    EXPECT_EQ(o.error ? std::optional(o.error->text) : std::nullopt, c.wantError);
    EXPECT_EQ(o.failedAndReported, c.wantFailed);
    EXPECT_EQ(r.out.text,
              containerLimitLine(100000) +
              containerPassHead(100000) +
              "Restart container web1 ...Done\n"
              "Restart container web2 ...Done\n" +
              restartedCount(2) +
                  c.wantOut);
    // Two restarts give two pauses but a single server stop. The server is started again in all
    // three cases, also when the LXD step fails before a reload.
    EXPECT_EQ(r.log.calls, c.wantCalls);
  }
}

// What `systemctl status` shows of a run that restarts its one tenant, and
// of one whose restart fails: the statuses in order, the last as the entry
// sets it.
TEST(WholeRunProgressTest, StatusesOfARun) {
  // Shared by both cases: "starting" is set before the start is asked for, so a refused start
  // shows the same four statuses and differs only from the restart count on.
  const std::vector<std::string> restart = {"measuring swap", "checking container web1",
                                            "restarting container web1: stopping",
                                            "restarting container web1: starting"};
  struct {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string wantReport;
    std::vector<std::string> wantStatuses;
  } cases[] = {
      {"restarted", [](Rig&) {}, head + restarted,
       concat({restart, {"product server stopped; 1 restarted", "starting the product server", "done: 1 restarted"}})},
      {"start refused",
       [](Rig& rig) { rig.daemon.setStateChange("web1", "start", {.statusCode = 400, .err = "start refused"}); },
       head + "Error: failed to start container. Error: error while starting container: start refused\n" +
           notRestarted,
       concat({restart,
               {"product server stopped; 0 restarted", "starting the product server",
                "failed: some containers were not restarted."}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.lxc.Connect());
    c.setup(rig);
    // Rig::run is used here because it sets the closing status and adds the "ERROR:" line that
    // notRestarted ends with.
    Rig::Ended got = rig.run(containerMode);
    EXPECT_EQ(got.report, c.wantReport);
    EXPECT_EQ(rig.seams.progress.statuses, c.wantStatuses);
  }
}

}  // namespace
