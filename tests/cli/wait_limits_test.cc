// Whole runs in which a tenant or the daemon hangs, with short wait limits:
// each wait ends at its limit, the step fails as the limit says, what was
// left hanging in a tenant is ended, the run goes on or ends in order, the
// product server is started again, and nothing the run opened outlives it.
// The real run sequence, probes, passes and LXD adaptor run against the
// in-process fake daemon and a temporary host tree.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/whole_run_rig.h"
#include "wait_limits.h"
#include "lxd/lxd_status.h"

using namespace std::chrono_literals;

namespace {

// Short enough for a unit test, far enough apart to tell which one ended a wait.
const LxdLimits shortLimits{.measuringCommand = 300ms,
                            .serviceCommand = 400ms,
                            .normalStop = 200ms,
                            .forcedStopOrStart = 500ms,
                            .request = 600ms,
                            .streamEndSilence = 250ms,
                            .streamEndTotal = 350ms};

// Every run of a table ends well within its limits, and may leave fewer
// descriptors behind than it found.
const RunChecks hangChecks{.limits = shortLimits, .within = 3s, .leftovers = Leftovers::NoneOrFewer};

// The messages on the commands' control streams: how a command was ended.
std::vector<std::string> controlMessages(Rig& rig) {
  std::vector<std::string> got;
  for (const std::string& r : rig.daemon.requests())
    if (r.starts_with("CONTROL ")) got.push_back(r.substr(r.find(' ', 8) + 1));
  return got;
}

TEST(WaitLimitsTest, DaemonAndTenantHangs) {
  const RunCase hangs[] = {
      {.name = "rasterisk never answers",
       .setup = [](Rig& r) { r.daemon.setExec(rasterisk, {.runsUntilKilled = true}); },
       .wantReport = head +
           "Error: failed to get number of active calls. Error the command did not finish within 300 ms\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "the companion service's stop hangs: a warning, the restart goes on",
       .setup = [](Rig& r) { r.daemon.setExec("web1: /bin/systemctl stop norvad", {.runsUntilKilled = true}); },
       .wantReport = head +
           "\nWARNING: failed to stop norvad. Error: the command did not finish within 400 ms" + restarted},
      {.name = "output streams go silent after the command ended",
       .setup = [](Rig& r) { r.daemon.setExec("web1: df /", {.stdoutData = "Filesystem\n/dev/sda1 1 1 1 9% /\n",
                                                    .streamsStallAfterEnd = true}); },
       .wantReport = head +
           "Error: failed to get the used storage space. Error error while waiting for command completion: "
           "standard output stream: no data for 250 ms after the command ended\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "the init ignores the stop signal: the forced stop follows",
       .setup = [](Rig& r) { r.daemon.setIgnoresStopSignal("web1", true); },
       .wantReport = head +
           "\nfailed to stop container. Error: error while stopping container: Failed shutting down instance, "
           "status is \"Running\": shutting down the container failed.\nTrying to stop it forcibly." +
           restarted},
      // The daemon is asked to give up after 1 s; one that does not is given
      // up on a request's limit later.
      {.name = "a normal stop that never ends",
       .setup = [](Rig& r) {
         r.daemon.setStateChange("web1", "stop", {.duration = 1h});
         r.daemon.setStateChange("web1", "stop force", {});
       },
       .wantReport = head +
           "\nfailed to stop container. Error: error while stopping container: the stop did not finish within "
           "1600 ms.\nTrying to stop it forcibly." +
           restarted},
      {.name = "the forced stop never ends",
       .setup = [](Rig& r) {
         r.daemon.setIgnoresStopSignal("web1", true);
         r.daemon.setStateChange("web1", "stop force", {.duration = 1h});
       },
       .wantReport = head +
           "\nfailed to stop container. Error: error while stopping container: Failed shutting down instance, "
           "status is \"Running\": shutting down the container failed.\nTrying to stop it forcibly."
           "Error: Failed to stop container web1 forcibly. Error: error while stopping container: the stop did "
           "not finish within 500 ms\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {serverStop, serverStart}, .within = 4s},
      {.name = "the start never ends",
       .setup = [](Rig& r) { r.daemon.setStateChange("web1", "start", {.duration = 1h}); },
       .wantReport = head +
           "Error: failed to start container. Error: error while starting container: the start did not finish "
              "within 500 ms\n" +
           notRestarted,
       .wantStatus = 1, .wantTenant = lxd::Stopped},
      {.name = "a start reported done while the container stays stopped",
       .setup = [](Rig& r) { r.daemon.setStateChange("web1", "start", {.noEffect = true}); },
       .wantReport = head +
           "Error: failed to start container. Error: error while starting container: the daemon reported the "
              "start done, but the container is Stopped\n" +
           notRestarted,
       .wantStatus = 1, .wantTenant = lxd::Stopped},
      {.name = "a state read never answered",
       .setup = [](Rig& r) { r.daemon.setReply("GET /1.0/instances/web1/state", {.neverAnswered = true}); },
       .wantReport = head +
           "\nfailed to stop container. Error: failed to get container state: GET /1.0/instances/web1/state on "
           "SOCKET: no reply within 600 ms.\nTrying to stop it forcibly.Error: Failed to stop container web1 "
           "forcibly. Error: failed to get container state: GET /1.0/instances/web1/state on SOCKET: no reply "
           "within 600 ms\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {serverStop, serverStart}},
      {.name = "the daemon accepts connections and never answers",
       .setup = [](Rig& r) { r.daemon.setUnresponsive(true); },
       .wantReport = head +
           "Error: failed to get number of active calls. Error failed to execute command in container 'web1': "
           "POST /1.0/instances/web1/exec on SOCKET: no reply within 600 ms\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
  };
  for (const RunCase& h : hangs) checkRun(h, hangChecks);
}

// The command over its limit is ended inside the container, not left running.
TEST(WaitLimitsTest, HungCommandIsKilledInTheContainer) {
  Rig rig(shortLimits);
  rig.daemon.setExec(rasterisk, {.runsUntilKilled = true});
  ASSERT_TRUE(rig.lxc.Connect());
  CommandResult r = rig.lxc.ExecCommand("web1", {"rasterisk", "-x", "core show channels count"},
                                        CommandKind::Measuring);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "the command did not finish within 300 ms");
  EXPECT_EQ(controlMessages(rig), (std::vector<std::string>{"closed"}));
  EXPECT_TRUE(rig.daemon.waitIdle());
}

// A hung rasterisk in a tenant that comes after a restarted one: the product
// server, stopped for the first, is started again, and the run says it failed.
TEST(WaitLimitsTest, HungMeasuringAfterARestart) {
  Rig rig(shortLimits);
  rig.tenant("web2", 150000);
  rig.daemon.setExec("web2: rasterisk -x core show channels count", {.runsUntilKilled = true});
  ASSERT_TRUE(rig.lxc.Connect());
  Rig::Ended got = rig.run(containerMode);
  EXPECT_EQ(got.report,
            head +
                "Done\n"
                "Restart container web2 ...Error: failed to get number of active calls. Error the command did not "
                "finish within 300 ms\n" +
                restartedCount(1) +
                "ERROR: some containers were not restarted.\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(rig.log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
  EXPECT_EQ(rig.daemon.containerStatus("web2"), lxd::Running);
}

// The system pass measures the largest tenant first; a hang there fails that
// tenant and the pass goes on to the next one. The host's swap is over the
// limit, so it is the system pass, not the container pass, that gets to web2.
TEST(WaitLimitsTest, HungMeasuringInTheSystemPass) {
  Rig rig(shortLimits);
  rig.tenant("web2", 150000);
  rig.tree.File("/proc/meminfo", "MemTotal:  8000000 kB\nSwapTotal:  400000 kB\nSwapFree:    10000 kB\n");
  rig.daemon.setExec(rasterisk, {.runsUntilKilled = true});
  ASSERT_TRUE(rig.lxc.Connect());
  Rig::Ended got = rig.run(QuarnelSwapConf{.mode = CleanUpMode::SystemCleanup});
  const std::string hung =
      "Error: failed to get number of active calls. Error the command did not finish within 300 ms\n";
  EXPECT_EQ(got.report,
            "Maximum allowed swap memory usage: 80.00%\n"
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "The current status: Total=400000 KiB, Used=390000 KiB, Usage ratio=97.50%\n"
            "To be freed: 70000 KiB\n"
            "Restart container web1 ..." + hung +
            "Restart container web2 ...Done\n" +
            restartedCount(1) +
            "The final status: Total=400000 KiB, Used=390000 KiB, Usage ratio=97.50%\n" +
            // The container pass tries web1 again, and it hangs again.
            containerPassHead(100000) +
            "Restart container web1 ..." + hung + notRestarted);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(rig.log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
}

// A hung socket count is a warning; the other tenant is still looked at.
TEST(WaitLimitsTest, HungSocketCount) {
  Rig rig(shortLimits);
  rig.tenant("web2", 150000);
  rig.daemon.setExec("web1: ss -anupH", {.runsUntilKilled = true});
  rig.daemon.setExec("web2: ss -anupH", {.stdoutData = "asterisk\nasterisk\n"});
  ASSERT_TRUE(rig.lxc.Connect());
  Rig::Ended got = rig.run(QuarnelSwapConf{.maxCont = 1000000, .mode = CleanUpMode::ContainerCleanup,
                                           .astRestart = true, .astPortsMax = 1});
  // The warning has no line end of its own.
  EXPECT_EQ(got.report,
            containerLimitLine(1000000) +
            "WARNING: Failed to get the Asterisk open ports for container 'web1'. Error the command did not finish "
            "within 300 ms" +
            containerPassHead(1000000) +
            restartedCount(0) +
            "INFO: Restarting Asterisk services that have more than 1 UDP ports open.\n"
            "Restart Asterisk in container web2 (2 ports open)...Done\n"
            "Number of restarted Asterisk services: 1\n");
  EXPECT_EQ(got.status, 0);
}

// Output that trickles on after the command's end, each byte within the
// allowed silence: its rest gets one limit in all.
TEST(WaitLimitsTest, OutputTricklingAfterTheEnd) {
  const RunCase hangs[] = {
      {.name = "rasterisk's output trickles",
       .setup = [](Rig& r) { r.daemon.setExec(rasterisk, {.trickleEvery = 100ms, .trickleBytes = 40}); },
       .wantReport = head +
           "Error: failed to get number of active calls. Error error while waiting for command completion: "
           "standard output stream: not ended 350 ms after the command ended\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "the companion service's stop trickles: a warning, the restart goes on",
       .setup = [](Rig& r) {
         r.daemon.setExec("web1: /bin/systemctl stop norvad", {.trickleEvery = 100ms, .trickleBytes = 40});
       },
       .wantReport = head +
           "\nWARNING: failed to stop norvad. Error: error while waiting for command completion: standard output "
           "stream: not ended 350 ms after the command ended" +
           restarted},
  };
  for (const RunCase& h : hangs) checkRun(h, hangChecks);
}

}  // namespace
