// Faults of the LXD daemon and of the tenants' programs, each driven through a
// whole run: the real run sequence, probes, passes and LXD adaptor against the
// in-process fake daemon and a temporary host tree; only the host's programs
// and the pause are fakes. Each case checks the whole report as the entry
// prints it, the exit status, the tenant's state afterwards, and that the run
// left no descriptor open and no thread running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/whole_run_rig.h"
#include "fakes/report_text.h"
#include "platform/process_runner.h"
#include "lxd/lxd_status.h"

using namespace std::chrono_literals;

namespace {

const std::string df = "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 900 378 522 42% /\n";

TEST(FaultInjectionTest, DaemonFaults) {
  const RunCase faults[] = {
      {.name = "every fault off",
       .setup = [](Rig&) {},
       .wantReport = head + restarted},
      {.name = "connection closed in the middle of a reply",
       .setup = [](Rig& r) {
         r.daemon.setReply("POST /1.0/instances/web1/exec",
                           {.body = R"({"type":"async","metadata":{"id":"x")", .cutShort = true});
       },
       .wantReport = head +
           "Error: failed to get number of active calls. Error failed to execute command in container 'web1': "
           "POST /1.0/instances/web1/exec on SOCKET: reading reply: connection closed by the daemon\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "connection closed in the middle of the state reply",
       .setup = [](Rig& r) {
         r.daemon.setReply("GET /1.0/instances/web1/state",
                           {.body = R"({"type":"sync","metadata":{"status_code":103)", .cutShort = true});
       },
       .wantReport = head +
           "\nfailed to stop container. Error: failed to get container state: GET /1.0/instances/web1/state on "
           "SOCKET: reading reply: connection closed by the daemon.\nTrying to stop it forcibly."
           "Error: Failed to stop container web1 forcibly. Error: failed to get container state: GET "
           "/1.0/instances/web1/state on SOCKET: reading reply: connection closed by the daemon\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {serverStop, serverStart}},
      // The stop goes on in the daemon: the wait listens anew and sees its end.
      {.name = "event stream dropped during the stop",
       .setup = [](Rig& r) {
         r.daemon.setEventCutOnStateChange(true);
         r.daemon.setStateChange("web1", "stop", {.duration = 100ms});
       },
       .wantReport = head + restarted},
      {.name = "the streams' connect window runs out",
       .setup = [](Rig& r) { r.daemon.setExec(rasterisk, {.connectWindow = 50ms, .acceptDelay = 200ms}); },
       .wantReport = head +
           "Error: failed to get number of active calls. Error failed to execute command in container 'web1': "
           "websocket /1.0/operations/ID/websocket on SOCKET: handshake refused: status 500: Only running "
           "operations can be connected\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "exec operation final in its reply",
       .setup = [](Rig& r) {
         r.daemon.setExec(
             rasterisk, {.returnJson = "127", .statusCode = 400, .err = "Command not found", .finishedInReply = true});
       },
       .wantReport = head +
           "Error: failed to get number of active calls. Error error while waiting for command completion: "
           "Command not found\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "stop operation final in its reply",
       .setup = [](Rig& r) { r.daemon.setStateChange("web1", "stop", {.finishedInReply = true}); },
       .wantReport = head + restarted},
      {.name = "final event before the output",
       .setup = [](Rig& r) {
         r.daemon.setExec("web1: df /", {.stdoutData = df, .chunk = 7, .finishBeforeOutput = true});
       },
       .wantReport = head + restarted},
      {.name = "event noise, large events included",
       .setup = [](Rig& r) {
         r.daemon.setEventNoise(true, 4 << 20);
         r.daemon.setStateChange("web1", "stop", {.duration = 50ms});
       },
       .wantReport = head + restarted},
      {.name = "pings on every socket",
       .setup = [](Rig& r) {
         r.daemon.setPings(5ms, 1000);
         r.daemon.setStreamPings(5ms);
         r.daemon.setExec(rasterisk, {.stdoutData = "0 active calls\n", .runTime = 60ms});
         r.daemon.setStateChange("web1", "stop", {.duration = 60ms});
       },
       .wantReport = head + restarted},
      {.name = "operation reads answered 404",
       .setup = [](Rig& r) {
         r.daemon.setRegistrationDelay(1s);  // so the wait reads the operation
         r.daemon.setReply("GET /1.0/operations/*", {.status = 404, .body = errorReply(404, "Operation not found")});
       },
       .wantReport = head +
           "Error: failed to get number of active calls. Error error while waiting for command completion: "
           "Operation not found\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
      {.name = "frozen container",
       .setup = [](Rig& r) { r.daemon.addContainer("web1", lxd::Frozen); },
       .wantReport = head +
           "Error: failed to get number of active calls. Error failed to execute command in container 'web1': "
           "Instance is frozen\n" +
           notRestarted,
       .wantStatus = 1, .wantTenant = lxd::Frozen, .wantHostCalls = {}},
      {.name = "container frozen before its stop, normal stop fails",
       .setup = [](Rig& r) {
         r.daemon.setExec("web1: /bin/systemctl stop norvad", {.statusAfter = lxd::Frozen});
         r.daemon.setStateChange("web1", "stop", {.statusCode = 400, .err = "The instance is frozen"});
         r.daemon.setStateChange("web1", "stop force", {});
       },
       .wantReport = head +
           "\nfailed to stop container. Error: error while stopping container: The instance is frozen.\n"
           "Trying to stop it forcibly." +
           restarted},
      {.name = "start fails",
       .setup =
           [](Rig& r) { r.daemon.setStateChange("web1", "start", {.statusCode = 400, .err = "Failed to run: boom"}); },
       .wantReport = head +
           "Error: failed to start container. Error: error while starting container: Failed to run: boom\n" +
           notRestarted,
       .wantStatus = 1, .wantTenant = lxd::Stopped},
      // Between the stop and the start: the start fails with the reason,
      // and the product server is started again all the same.
      {.name = "a state read announcing 1 TiB after the stop",
       .setup = [](Rig& r) {
         r.seams.sleeper.during = [&r] {
           r.daemon.setReply("GET /1.0/instances/web1/state",
                             {.body = R"({"type":"sync",)", .announcedLength = std::uint64_t{1} << 40});
         };
       },
       .wantReport = head +
           "Error: failed to start container. Error: failed to get container state: GET /1.0/instances/web1/state "
           "on SOCKET: the daemon's reply is larger than 16 MiB\n" +
           notRestarted,
       .wantStatus = 1, .wantTenant = lxd::Stopped},
      {.name = "more than 64 KiB on standard error only",
       .setup = [](Rig& r) { r.daemon.setExec("web1: df /", {.stderrData = std::string(100000, 'e') + "\n"}); },
       .wantReport = head + "Error: failed to get the used storage space. Error " + std::string(100000, 'e') + "\n\n" +
           notRestarted,
       .wantStatus = 1, .wantHostCalls = {}},
  };
  for (const RunCase& f : faults) checkRun(f);
}

TEST(FaultInjectionTest, ExitCodesOfTenantPrograms) {
  struct {
    std::string name;
    FakeExec exec;
    std::string want;
  } cases[] = {
      {"126", {.returnJson = "126", .statusCode = 400, .err = "Command not executable"},
       "Error error while waiting for command completion: Command not executable"},
      {"127", {.returnJson = "127", .statusCode = 400, .err = "Command not found"},
       "Error error while waiting for command completion: Command not found"},
      {"137", {.returnJson = "137"}, "Command returned non-zero exit code: 137"},
      {"255", {.returnJson = "255"}, "Command returned non-zero exit code: 255"},
      {"2.0", {.returnJson = "2.0"}, "Command returned non-zero exit code: 2"},
  };
  for (const auto& c : cases)
    checkRun({.name = c.name,
              .setup = [&](Rig& r) { r.daemon.setExec(rasterisk, c.exec); },
              .wantReport = head + "Error: failed to get number of active calls. " + c.want + "\n" + notRestarted,
              .wantStatus = 1, .wantHostCalls = {}});
}

// A host systemctl ended by a signal, or by its limit (SIGTERM, then
// SIGKILL). A stop so ended may be going on in systemd: the server is started
// again at the end all the same.
TEST(FaultInjectionTest, HostSystemctlEndedBySignal) {
  const std::string killed = waitStatusError(SIGKILL)->text;
  const std::string terminated = waitStatusError(SIGTERM)->text;
  ASSERT_EQ(killed, "signal: killed");
  ASSERT_EQ(terminated, "signal: terminated");
  const RunCase faults[] = {
      {.name = "stop killed",
       .setup = [&](Rig& r) {
         r.seams.runner.reply("/bin/systemctl stop quarnel-server.service", {"", Error{killed, ErrorKind::Killed}});
       },
       .wantReport = head +
           "\nWARNING: Failed to stop the quarnel-server service. Error: signal: killed. Output: " + restarted},
      {.name = "stop over its limit",
       .setup = [&](Rig& r) {
         r.seams.runner.reply("/bin/systemctl stop quarnel-server.service",
                             {"stopping\n", Error{terminated, ErrorKind::DeadlineExceeded}});
       },
       .wantReport = head +
           "\nWARNING: Failed to stop the quarnel-server service. Error: signal: terminated. Output: stopping\n" +
           restarted},
      {.name = "start killed",
       .setup = [&](Rig& r) {
         r.seams.runner.reply("/bin/systemctl start quarnel-server.service", {"", Error{killed, ErrorKind::Killed}});
       },
       .wantReport = head +
           restarted + "\nERROR: Failed to start the quarnel-server service. Error: signal: killed. Output: ",
       .wantStatus = 1},
  };
  for (const RunCase& f : faults) checkRun(f);
}

TEST(FaultInjectionTest, TenantSocketListings) {
  const std::string longLine = std::string(70000, 'x') + " asterisk";
  struct {
    std::string name;
    std::string listing;
    int counted;
  } cases[] = {
      // Reading ends at the over-long line; the lines before it count.
      {"line over 64 KiB", "UNCONN asterisk\n" + longLine + "\nUNCONN asterisk\n", 1},
      {"binary junk, no final line feed",
       std::string("\x01\x02 asterisk \0\xff\xfe\r\n\r\n\xff asterisk", 27) + std::string("\x7f asterisk", 10), 2},
  };
  for (const auto& c : cases)
    checkRun({.name = c.name,
              .setup = [&](Rig& r) { r.daemon.setExec("web1: ss -anupH", {.stdoutData = c.listing}); },
              .wantReport = containerLimitLine(1000000) +
                            containerPassHead(1000000) +
                            restartedCount(0) +
                            "INFO: Restarting Asterisk services that have more than 0 UDP ports open.\n"
                            "Restart Asterisk in container web1 (" +
                            std::to_string(c.counted) +
                            " ports open)...Done\n"
                            "Number of restarted Asterisk services: 1\n",
              .wantHostCalls = {},
              .conf = QuarnelSwapConf{.maxCont = 1000000, .mode = CleanUpMode::ContainerCleanup,
                                      .astRestart = true, .astPortsMax = 0}});
}

// Many calls, failed ones among them, leave nothing open behind them.
TEST(FaultInjectionTest, NothingLeftOpenAfterManyRuns) {
  Rig rig;
  rig.daemon.setExec("web1: ss -anupH", {.stdoutData = "asterisk\n"});
  rig.daemon.setStateChange("web1", "stop", {.duration = 10ms});
  ASSERT_TRUE(rig.lxc.Connect());
  (void)rig.run(containerMode);  // whatever the libraries set up once per process
  ASSERT_TRUE(rig.daemon.waitIdle());
  int fds = openDescriptorCount();
  int threads = threadCount();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    rig.out.text.clear();
    rig.daemon.setExec("web1: df /", i % 2 ? FakeExec{.stderrData = "df: broken\n"} : FakeExec{.stdoutData = df});
    rig.daemon.setExec(rasterisk, i % 3 ? FakeExec{.stdoutData = "0 active calls\n"} : FakeExec{.dropStdout = true});
    Rig::Ended got = rig.run(QuarnelSwapConf{.mode = CleanUpMode::ContainerCleanup, .astRestart = true});
    // Each run reached the restart, whichever way its checks went.
    EXPECT_TRUE(got.report.starts_with(head)) << got.report;
  }
  ASSERT_TRUE(rig.daemon.waitIdle());
  EXPECT_EQ(openDescriptorCount(), fds);
  EXPECT_EQ(threadCount(), threads);
}

}  // namespace

namespace {

// The daemon restarts under a state change, or reports one wrongly: the
// tenant runs at the end wherever the daemon let it, and the report says
// "Done" only for a tenant seen running after its start.
TEST(FaultInjectionTest, DaemonRestartsAndMisreports) {
  // The measurements and norvad's stop: what comes before the container's stop.
  const std::vector<std::string> checks = concat({measureCalls("web1"), {"exec web1: /bin/systemctl stop norvad"}});
  const std::string shutdownFailed = "Failed shutting down instance, status is \"Running\"";
  const RunCase faults[] = {
      // The start's operation is lost with the daemon, and the container stays stopped.
      {.name = "the daemon restarts during the start",
       .setup = [](Rig& r) {
         r.daemon.setStateChange("web1", "start", {.duration = 300ms});
         r.daemon.restartOnStateChange("web1 start", 200ms, false);
       },
       .wantReport = head + restarted,
       .wantActions = concat({checks, {"stop web1 force=false", "start web1", "start web1"}})},
      {.name = "a forced stop reported failed, and the container stopped",
       .setup = [&](Rig& r) {
         r.daemon.setStateChange("web1", "stop", {.statusCode = 400, .err = shutdownFailed});
         r.daemon.setStateChange(
             "web1", "stop force",
             {.statusCode = 400, .err = "Failed to stop: monitor gone", .statusAfter = lxd::Stopped});
       },
       .wantReport = head + "\nfailed to stop container. Error: error while stopping container: " + shutdownFailed +
           ".\nTrying to stop it forcibly." + restarted,
       .wantActions = concat({checks, {"stop web1 force=false", "stop web1 force=true", "start web1"}})},
      {.name = "one state read says Running just before the start",
       .setup = [](Rig& r) { r.seams.sleeper.during = [&r] { r.daemon.lieInNextStateRead("web1", lxd::Running); }; },
       .wantReport = head + restarted,
       .wantActions = askedOfDaemon(concat({measureCalls("web1"), restartCalls("web1")}))},
      // The clean stop keeps its limit when its events fail, whichever way.
      {.name = "event streams dropped every 50 ms during a clean stop",
       .setup = [](Rig& r) {
         r.daemon.setEventDrops(50ms);
         r.daemon.setStateChange("web1", "stop", {.duration = 1s});
       },
       .wantReport = head + restarted},
      {.name = "an event frame over 16 MiB during a clean stop",
       .setup = [](Rig& r) {
         r.daemon.setOversizedEvents(std::uint64_t{1} << 40);
         r.daemon.setStateChange("web1", "stop", {.duration = 500ms});
       },
       .wantReport = head + restarted},
      {.name = "the daemon restarts during a clean stop",
       .setup = [](Rig& r) {
         r.daemon.setStateChange("web1", "stop", {.duration = 500ms});
         r.daemon.restartOnStateChange("web1 stop", 200ms, true);
       },
       .wantReport = head + restarted},
      // The daemon's own words are no limit of ours: the stop is not taken
      // for one still under way, so the forced stop waits for nothing first.
      {.name = "a stop failing with the daemon's text \"timed out\"",
       .setup = [](Rig& r) {
         r.daemon.setStateChange("web1", "stop", {.statusCode = 400, .err = "timed out"});
         r.daemon.setStateChange("web1", "stop force", {});
       },
       .wantReport = head +
           "\nfailed to stop container. Error: error while stopping container: timed out.\nTrying to stop it "
              "forcibly." +
           restarted,
       .wantActions = concat({checks, {"stop web1 force=false", "stop web1 force=true", "start web1"}})},
  };
  for (const RunCase& f : faults) checkRun(f);
}

// A stop interrupted by a signal is waited for before the tenant is started
// again. A daemon whose wait answers at once, with the stop still shown
// under way after the container stopped, is asked at a measured pace, and
// the container's state decides whether it is started.
TEST(FaultInjectionTest, SettleAgainstAWaitThatAnswersAtOnce) {
  const LxdLimits limits{.request = 4s, .settleEarlierChange = 2s};
  std::atomic<int> waits = 0;
  checkRun({.name = "a stop interrupted, its wait answered at once",
            .setup =
                [&](Rig& r) {
                  r.daemon.setStaleWaits(true);
                  r.daemon.setStateChange("web1", "stop", {.duration = 200ms});
                  r.daemon.onRequest("PUT /1.0/instances/web1/state", [] { requestCancel(SIGTERM); });
                  r.daemon.onRequest("GET /1.0/operations/", [&] { ++waits; });
                },
            .wantReport = head + interruptedRestart("web1"),
            .wantStatus = 1, .wantHostCalls = {serverStop, serverStart}},
           {.limits = limits});
  clearCancel();
  EXPECT_LE(waits, 10);
}

}  // namespace
