/*
 * Checks the guard that restarts the LXD service when its resident memory is over a limit. A run
 * asks for the daemon's PID, reads VmRSS from that process's status file and, if the figure is too
 * high, prints an INFO line, stops the product server and calls systemctl with the verb and unit
 * it was given. In the Outcome, error is set when no figure could be had, while failedAndReported
 * marks a restart that failed and has already been printed.
 */
#include "remediation/lxd_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "probes/line_reader.h"

namespace {

// As the host layouts name them.
constexpr systemctl::HostInvocation snapReload{"reload", "snap.lxd.daemon.service"};
// Verb and unit go to systemctl just as they stand here, so the snap is reloaded while the plain
// service is restarted.
constexpr systemctl::HostInvocation lxdRestart{"restart", "lxd.service"};

// Has no line end, because "Done" or an error follows on the same output line; the error texts
// bring their own "\n" first.
const std::string info600 =
    "INFO: The LXD service uses 600000 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
    "Restarting of LXD...";

// The daemon's status file, as the kernel lays it out around "VmRSS:".
void writeStatusFile(TempTree& tree, const std::string& pid, const std::string& vm) {
  // The vm text must bring its own line ends, and an empty one gives a file without VmRSS. VmPeak
  // is above the limits used in these tests, so code that took the wrong Vm line would restart
  // where it should not.
  tree.File("/proc/" + pid + "/status", "Name:\tlxd\nState:\tS (sleeping)\nPid:\t" + pid +
                                            "\nVmPeak:\t 2000000 kB\n" + vm + "VmSwap:\t       0 kB\nThreads:\t42\n");
}

// GoogleTest makes a new fixture for each test, so the fakes inherited here start fresh in each
// one.
class LxdGuardTest : public ::testing::Test, protected FakeHost {
 protected:
  void writeStatus(const std::string& pid, const std::string& vm) { writeStatusFile(tree, pid, vm); }
};

// The comparison is strict: 512000 against 512000 is left alone, 512001 acts. A missing VmRSS
// counts as 0, which is not over a limit of 0 but is over -1. The first VmRSS line with a figure
// decides, so 600000 is used and not the 1 after it. A dry run prints the same text but goes no
// further than asking for the PID.
TEST_F(LxdGuardTest, MeasuresAndActs) {
  struct {
    const char* name;
    std::string vm;  // the status file's lines where VmRSS stands
    std::int64_t lxdResMax;
    systemctl::HostInvocation restart;
    bool dryRun;
    std::string wantOut;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"equal is not over", "VmRSS:\t  512000 kB\n", 512000, snapReload, false, "", {"serverpid"}},
      {"one over, snap", "VmRSS:\t  512001 kB\n", 512000, snapReload, false,
       "INFO: The LXD service uses 512001 KiB of RSS memory. It is more than the configured limit of 512000 KiB. "
       "Restarting of LXD...Done\n",
       {"serverpid", serverStop, "run /bin/systemctl reload snap.lxd.daemon.service"}},
      {"not the snap", "VmRSS:\t  600000 kB\n", 512000, lxdRestart, false, info600 + "Done\n",
       {"serverpid", serverStop, "run /bin/systemctl restart lxd.service"}},
      {"dry run touches nothing", "VmRSS:\t  600000 kB\n", 512000, snapReload, true, info600 + "Done\n", {"serverpid"}},
      {"no VmRSS line", "", 0, snapReload, false, "", {"serverpid"}},
      {"no VmRSS line, negative limit", "", -1, lxdRestart, false,
       "INFO: The LXD service uses 0 KiB of RSS memory. It is more than the configured limit of -1 KiB. "
       "Restarting of LXD...Done\n",
       {"serverpid", serverStop, "run /bin/systemctl restart lxd.service"}},
      {"a VmRSS line without a figure is passed over", "VmRSS:\nVmRSS:\t  600000 kB\nVmRSS:\t 1 kB\n", 512000,
       lxdRestart, false, info600 + "Done\n", {"serverpid", serverStop, "run /bin/systemctl restart lxd.service"}},
      {"the key is exact", "vmrss:\t  600000 kB\nVmRSS  600000 kB\n", 0, lxdRestart, false, "", {"serverpid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own host: a product server stopped in one row would not be stopped again
    // in the next, and serverStop would be absent from that row's log.
    FakeHost h;
    // No row sets a PID, so the file has to belong to the one FakeHost reports by itself, 1234.
    writeStatusFile(h.tree, "1234", c.vm);
    Outcome o = runLxdGuard(c.lxdResMax, c.restart, c.dryRun, h.host);
    // The text after << is evaluated only when the check fails, and then there is an error to
    // read.
    EXPECT_FALSE(o.error) << o.error->text;
    EXPECT_FALSE(o.failedAndReported);
    EXPECT_EQ(h.out.text, c.wantOut);
    EXPECT_EQ(h.log.calls, c.wantCalls);
  }
}

// A PID of 0 or -1 gets no special treatment and fails at the file like an unknown one. "12x" ends
// the run although a good VmRSS line follows, unlike a line with no figure at all, which is
// skipped.
TEST_F(LxdGuardTest, MeasurementFailures) {
  struct {
    const char* name;
    Result<std::int64_t> pid;
    std::string vm;  // written for PID 1234
    std::string wantError;
  } cases[] = {
      {"no PID", fail("failed to get LXD info: connection refused"), "VmRSS: 1 kB\n",
       "failed to get LXD server PID: failed to get LXD info: connection refused"},
      {"no such process", 4321, "VmRSS: 1 kB\n",
       "failed to open the LXD process ststus file /proc/4321/status. "
       "Error open /proc/4321/status: no such file or directory"},
      {"PID 0", 0, "VmRSS: 1 kB\n",
       "failed to open the LXD process ststus file /proc/0/status. "
       "Error open /proc/0/status: no such file or directory"},
      {"negative PID", -1, "VmRSS: 1 kB\n",
       "failed to open the LXD process ststus file /proc/-1/status. "
       "Error open /proc/-1/status: no such file or directory"},
      {"figure not a number", 1234, "VmRSS:\t 12x kB\nVmRSS:\t 600000 kB\n",
       "failed to get the LXD process RSS consumption. Error " + parseNumber("12x").error().text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.calls.clear();
    writeStatus("1234", c.vm);
    lxc.serverPid = c.pid;
    // With a limit of -1 even a figure of 0 would be over. An empty output and a lone "serverpid"
    // therefore show that the failure ended the run, not the limit.
    Outcome o = runLxdGuard(-1, snapReload, false, host);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->text, c.wantError);
    EXPECT_FALSE(o.failedAndReported);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(log.calls, (std::vector<std::string>{"serverpid"}));
  }
}

TEST_F(LxdGuardTest, FailedRestartIsPrintedAndMarked) {
  writeStatus("1234", "VmRSS:\t  600000 kB\n");
  runner.reply("/bin/systemctl restart lxd.service",
               {"Job for lxd.service failed.\nSee \"journalctl -xe\" for details.\n", Error{"exit status 1"}});
  Outcome o = runLxdGuard(512000, lxdRestart, false, host);
  // No error is returned, since the message is already in the output; the flag alone carries the
  // failure to the caller.
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(o.failedAndReported);
  EXPECT_EQ(out.text, info600 +
                          "\nERROR: Failed to restart LXD service lxd.service. Error: exit status 1. Output: "
                          "Job for lxd.service failed.\nSee \"journalctl -xe\" for details.\n"
                          "\nERROR: LXD restart failed\n");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"serverpid", serverStop, "run /bin/systemctl restart lxd.service"}));
  // The run starts the product server again at its end.
  EXPECT_TRUE(server.stoppedByThisRun());
}

TEST_F(LxdGuardTest, ProductServerStop) {
  writeStatus("1234", "VmRSS:\t  600000 kB\n");

  // A failed stop is a warning between the INFO line and the outcome.
  runner.reply("/bin/systemctl stop quarnel-server.service", {"", Error{"exit status 5"}});
  // Replies to one command are used up in order: the first run meets the failure, and
  // server.stop() further down gets this success.
  runner.reply("/bin/systemctl stop quarnel-server.service", {"", std::nullopt});
  Outcome o = runLxdGuard(512000, snapReload, false, host);
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.failedAndReported);
  // The fake gives no output for the failed stop, so the warning ends in "Output: " and "Done"
  // follows directly. The reload goes ahead in spite of the warning.
  EXPECT_EQ(out.text, info600 + "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 5. Output: " +
                          "Done\n");
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"serverpid", serverStop, "run /bin/systemctl reload snap.lxd.daemon.service"}));

  // Stopped by an earlier restart of this run: not stopped again.
  server.stop();
  ASSERT_TRUE(server.stoppedByThisRun());
  out.text.clear();
  // Cleared after server.stop(), whose own stop command would otherwise show up in the second
  // run's log.
  log.calls.clear();
  o = runLxdGuard(512000, snapReload, false, host);
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text, info600 + "Done\n");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"serverpid", "run /bin/systemctl reload snap.lxd.daemon.service"}));
}

}  // namespace
