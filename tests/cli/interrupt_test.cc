// A signal during a whole run: the run ends in order. What this run stopped
// is started again, also when the signal comes while the daemon is still
// stopping or starting the tenant, no further attempt begins, the product
// server is started again if this run stopped it, and the report says so.
// The real run sequence, probes, passes and LXD adaptor run against the
// in-process fake daemon; a signal is the cancellation request its handler
// makes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/whole_run_rig.h"
#include "fakes/report_text.h"
#include "fakes/unread_pipe.h"
#include "platform/output.h"
#include "platform/cancel.h"
#include "remediation/product_server.h"
#include "lxd/lxd_status.h"

using namespace std::chrono_literals;

namespace {

const std::string limits =
    containerLimitLine(100000) +
    containerPassHead(100000);

// Requests cancellation `after` the daemon first sees a request starting
// with `prefix`, and again `again` later if that is set. The steps it is to
// land in last a second or more, so a busy machine does not move it.
std::jthread signalWhen(FakeLxd& daemon, std::string prefix, std::chrono::milliseconds after, int sig,
                        std::optional<std::chrono::milliseconds> again = std::nullopt) {
  return std::jthread([&daemon, prefix, after, sig, again](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const std::string& r : daemon.requests())
        if (r.starts_with(prefix)) {
          std::this_thread::sleep_for(after);
          requestCancel(sig);
          if (again) {
            std::this_thread::sleep_for(*again);
            requestCancel(sig);
          }
          return;
        }
      std::this_thread::sleep_for(2ms);
    }
  });
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.tenant("web2", 150000);  // over the limit too, after web1
    ASSERT_TRUE(rig.lxc.Connect());
    rig.daemon.clearRequests();
  }
  void TearDown() override { clearCancel(); }

  Rig rig;
};

// A signal once the tenant's stop was asked for: the tenant is started
// again, and web2 is not even measured.
TEST_F(InterruptTest, AfterTheStopWasAsked) {
  struct {
    std::string name;
    std::function<std::jthread(Rig&)> interrupt;
    std::string signal;
    std::vector<std::string> wantHostCalls;
    std::vector<std::string> wantActions;
    std::chrono::milliseconds atLeast{0};
  } cases[] = {
      {"during the pause",
       [](Rig& r) {
         r.interruptInPause(SIGTERM);
         return std::jthread();
       },
       "SIGTERM", {serverStop, "sleep 5s", serverStart},
       askedOfDaemon(concat({measureCalls("web1"), restartCalls("web1")}))},
      // The stop goes on in the daemon: the clean-up waits for its end before
      // it starts the tenant, and a second signal meanwhile does not cut it
      // short. The stop had not been seen to end, so norvad is started too.
      {"during a slow stop, with a second signal",
       [](Rig& r) {
         r.daemon.setStateChange("web1", "stop", {.duration = 1500ms});
         return signalWhen(r.daemon, "PUT /1.0/instances/web1/state", 100ms, SIGINT, 100ms);
       },
       "SIGINT", {serverStop, serverStart},
       concat({measureCalls("web1"),
               {"exec web1: /bin/systemctl stop norvad", "stop web1 force=false", "wait", "start web1",
                "exec web1: /bin/systemctl start norvad"}}),
       1500ms},
      // A stop that fails in the daemon after the signal leaves the tenant
      // running: only its companion service is started again.
      {"during a stop that fails",
       [](Rig& r) {
         r.daemon.setStateChange("web1", "stop",
                                 {.statusCode = 400, .err = "shutting down the container failed", .duration = 1s});
         return signalWhen(r.daemon, "PUT /1.0/instances/web1/state", 50ms, SIGHUP);
       },
       "SIGHUP", {serverStop, serverStart},
       concat({measureCalls("web1"), {"exec web1: /bin/systemctl stop norvad", "stop web1 force=false", "wait",
                                      "exec web1: /bin/systemctl start norvad"}})},
      // The start under way is waited for, and then there is nothing left to do.
      {"during a slow start",
       [](Rig& r) {
         r.daemon.setStateChange("web1", "start", {.duration = 1s});
         return signalWhen(r.daemon, R"(PUT /1.0/instances/web1/state {"action":"start")", 50ms, SIGTERM);
       },
       "SIGTERM", {serverStop, "sleep 5s", serverStart},
       concat({measureCalls("web1"),
               {"exec web1: /bin/systemctl stop norvad", "stop web1 force=false", "start web1", "wait"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{"web1", 200000}, {"web2", 150000}});
    ASSERT_TRUE(r.lxc.Connect());
    r.daemon.clearRequests();
    auto start = std::chrono::steady_clock::now();
    {
      std::jthread signal = c.interrupt(r);
      Rig::Ended got = r.run(containerMode);
      EXPECT_EQ(got.report, limits + "Restart container web1 ..." + interruptedRestart("web1", c.signal));
      EXPECT_EQ(got.status, 1);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
    EXPECT_EQ(r.log.calls, c.wantHostCalls);
    EXPECT_EQ(r.actions(), c.wantActions);
    EXPECT_EQ(r.daemon.containerStatus("web1"), lxd::Running);
    clearCancel();
  }
}

// The report going, through the binary's own writer, to a reader who never
// reads (a pager left on its first page): the restart and the clean-up after
// the signal run to their end all the same, the tenant and the product server
// are started again, and the report, read afterwards, is the one a reader
// would have seen at once.
TEST_F(InterruptTest, ReportNobodyReads) {
  UnreadPipe pipe;
  std::optional<FdOutput> out(std::in_place, pipe.fd());
  ProductServer server(rig.seams.runner, *out, rig.seams.record);
  Host host{rig.seams.fs, rig.lxc, rig.seams.runner, rig.seams.sleeper, *out, server, rig.seams.record};
  RealRunSteps steps(host, detectHostLayout(rig.seams.fs));
  rig.interruptInPause(SIGTERM);
  Outcome o = ::Run(QuarnelSwapConf{.verbose = true, .mode = CleanUpMode::ContainerCleanup}, steps, *out);
  ASSERT_TRUE(o.error);
  out->Print("ERROR: " + o.error->text + "\n");

  // All done with nothing read yet.
  EXPECT_EQ(rig.log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
  EXPECT_EQ(rig.actions(), askedOfDaemon(concat({measureCalls("web1"), restartCalls("web1")})));
  EXPECT_EQ(rig.daemon.containerStatus("web1"), lxd::Running);
  pipe.startReading();
  out.reset();  // waits for the reader, as main's end does
  EXPECT_EQ(pipe.rest(),
            containerLimitLine(100000) +
            "Container=web1  Swap=200000 kiB\n"
            "Container=web2  Swap=150000 kiB\n" +
            containerPassHead(100000) +
            "Restart container web1 ..." +
                interruptedRestart("web1"));
}

// Before anything was changed there is nothing to put back.
TEST_F(InterruptTest, BeforeTheStop) {
  struct {
    std::string name;
    std::function<std::jthread(Rig&)> interrupt;
    std::vector<std::string> wantActions;
    std::vector<std::string> wantHostCalls;
    std::string wantInfo;  // the clean-up notice, if any
  } cases[] = {
      {"while measuring",
       [](Rig& r) {
         r.daemon.setExec("web1: df /", {.runTime = 1s});
         return signalWhen(r.daemon, R"(POST /1.0/instances/web1/exec {"command":["df")", 100ms, SIGTERM);
       },
       measureCalls("web1"), {}, ""},
      {"while stopping the product server",
       [](Rig& r) {
         r.interruptAfterRun("/bin/systemctl stop quarnel-server.service", SIGTERM);
         return std::jthread();
       },
       measureCalls("web1"), {serverStop, serverStart}, ""},
      // norvad was (being) stopped: it is started again.
      {"while stopping norvad",
       [](Rig& r) {
         r.daemon.setExec("web1: /bin/systemctl stop norvad", {.runTime = 1s});
         return signalWhen(r.daemon, R"(POST /1.0/instances/web1/exec {"command":["/bin/systemctl")", 100ms,
                           SIGTERM);
       },
       concat({measureCalls("web1"),
               {"exec web1: /bin/systemctl stop norvad", "exec web1: /bin/systemctl start norvad"}}),
       {serverStop, serverStart}, "\nINFO: interrupted by SIGTERM; starting norvad in container web1 again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_TRUE(r.lxc.Connect());
    r.daemon.clearRequests();
    {
      std::jthread signal = c.interrupt(r);
      Rig::Ended got = r.run(containerMode);
      EXPECT_EQ(got.report, limits + "Restart container web1 ..." + c.wantInfo + interruptedAttempt());
      EXPECT_EQ(got.status, 1);
    }
    EXPECT_EQ(r.actions(), c.wantActions);
    EXPECT_EQ(r.log.calls, c.wantHostCalls);
    EXPECT_EQ(r.daemon.containerStatus("web1"), lxd::Running);
    clearCancel();
  }
}

// Every tenant is back: the start at the end runs to its end, and the report
// and the status still tell of the signal.
TEST_F(InterruptTest, WhileTheProductServerStartsAgain) {
  rig.interruptAfterRun("/bin/systemctl start quarnel-server.service", SIGTERM);
  Rig::Ended got = rig.run(containerMode);
  EXPECT_EQ(got.report, limits +
                            "Restart container web1 ...Done\n"
                            "Restart container web2 ...Done\n" +
                            restartedCount(2) +
                            "ERROR: interrupted by SIGTERM\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(rig.log.calls, (std::vector<std::string>{serverStop, "sleep 5s", "sleep 5s", serverStart}));
}

// The socket counts are cut short without a warning, and nothing is restarted.
TEST_F(InterruptTest, WhileCountingSockets) {
  rig.daemon.setExec("web1: ss -anupH", {.stdoutData = "asterisk\n", .runTime = 1s});
  rig.daemon.setExec("web2: ss -anupH", {.stdoutData = "asterisk\n", .runTime = 1s});
  std::jthread signal = signalWhen(rig.daemon, "POST /1.0/instances/", 100ms, SIGTERM);
  Rig::Ended got = rig.run(QuarnelSwapConf{.mode = CleanUpMode::ContainerCleanup, .astRestart = true});
  EXPECT_EQ(got.report,
            containerLimitLine(100000) + "ERROR: interrupted by SIGTERM\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(rig.actions().size(), 1u);
  EXPECT_TRUE(rig.log.calls.empty());
}

// In the system pass: the count so far, and neither the final status nor the
// container pass.
TEST_F(InterruptTest, SystemPassEndsAtTheInterruptedAttempt) {
  rig.tree.File("/proc/meminfo", "SwapTotal:      1000000 kB\nSwapFree:        100000 kB\n");
  rig.interruptInPause(SIGTERM);
  Rig::Ended got = rig.run(QuarnelSwapConf{.maxTotal = 10});
  EXPECT_EQ(got.report,
            "Maximum allowed swap memory usage: 10.00%\n"
            "INFO: Restarting containers until swap usage will be 10.00%\n"
            "The current status: Total=1000000 KiB, Used=900000 KiB, Usage ratio=90.00%\n"
            "To be freed: 800000 KiB\n"
            "Restart container web1 ..." +
                interruptedRestart("web1"));
  EXPECT_EQ(rig.log.calls, (std::vector<std::string>{serverStop, "sleep 5s", serverStart}));
  EXPECT_EQ(rig.daemon.containerStatus("web1"), lxd::Running);
  EXPECT_EQ(rig.daemon.containerStatus("web2"), lxd::Running);
}

}  // namespace
