// The run's metrics as the entry writes them: the figures of whole runs on
// the real run sequence (the rig), written to a directory, then read back
// as the node exporter would and checked by promtool.
#include "cli/metrics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/whole_run_rig.h"

namespace {

// promtool's verdict on a metrics file: its output, empty when all is well.
std::string promtoolProblems(const std::string& path) {
  std::string command = "promtool check metrics < '" + path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "promtool could not be started";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int status = ::pclose(p);
  if (status != 0 && text.empty()) text = "promtool exited with " + std::to_string(status);
  return status == 0 ? "" : text;
}

std::vector<std::string> fileNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The lines every run writes in front of its own figures, with the times
// the test sets.
std::string commonHead(int status) {
  return "# HELP quarnel_swap_checker_last_run_end_timestamp_seconds When the last run ended, in seconds since the epoch.\n"
         "# TYPE quarnel_swap_checker_last_run_end_timestamp_seconds gauge\n"
         "quarnel_swap_checker_last_run_end_timestamp_seconds 1797390012.250\n"
         "# HELP quarnel_swap_checker_last_run_exit_status The last run's exit status: 0 when it did everything it set out to do.\n"
         "# TYPE quarnel_swap_checker_last_run_exit_status gauge\n"
         "quarnel_swap_checker_last_run_exit_status " + std::to_string(status) + "\n"
         "# HELP quarnel_swap_checker_last_run_duration_seconds How long the last run took.\n"
         "# TYPE quarnel_swap_checker_last_run_duration_seconds gauge\n"
         "quarnel_swap_checker_last_run_duration_seconds 42.000\n";
}

std::string containers(int restarted, int declined, int failed, long long freedBytes) {
  return "# HELP quarnel_swap_checker_last_run_containers Containers the last run tried to restart for their swap, by "
         "outcome: restarted, declined (active calls or a full disk) or failed.\n"
         "# TYPE quarnel_swap_checker_last_run_containers gauge\n"
         "quarnel_swap_checker_last_run_containers{outcome=\"restarted\"} " + std::to_string(restarted) + "\n"
         "quarnel_swap_checker_last_run_containers{outcome=\"declined\"} " + std::to_string(declined) + "\n"
         "quarnel_swap_checker_last_run_containers{outcome=\"failed\"} " + std::to_string(failed) + "\n"
         "# HELP quarnel_swap_checker_last_run_swap_freed_bytes The swap the containers restarted by the last run held "
         "when it measured them.\n"
         "# TYPE quarnel_swap_checker_last_run_swap_freed_bytes gauge\n"
         "quarnel_swap_checker_last_run_swap_freed_bytes " + std::to_string(freedBytes) + "\n";
}

// The rig's host: 1000000 KiB of swap, 900000 KiB of it in use; the fake
// /proc/meminfo does not change when a tenant restarts.
const std::string hostSwap =
    "# HELP quarnel_swap_checker_last_run_host_swap_used_bytes The host's swap in use at the start and at the end of "
    "the last run.\n"
    "# TYPE quarnel_swap_checker_last_run_host_swap_used_bytes gauge\n"
    "quarnel_swap_checker_last_run_host_swap_used_bytes{at=\"start\"} 921600000\n"
    "quarnel_swap_checker_last_run_host_swap_used_bytes{at=\"end\"} 921600000\n"
    "# HELP quarnel_swap_checker_last_run_host_swap_size_bytes The host's swap space, as the last run read it.\n"
    "# TYPE quarnel_swap_checker_last_run_host_swap_size_bytes gauge\n"
    "quarnel_swap_checker_last_run_host_swap_size_bytes 1024000000\n";

std::string serverDown(const std::string& seconds) {
  return "# HELP quarnel_swap_checker_last_run_product_server_down_seconds How long quarnel-server.service was down "
         "during the last run, stopped by it.\n"
         "# TYPE quarnel_swap_checker_last_run_product_server_down_seconds gauge\n"
         "quarnel_swap_checker_last_run_product_server_down_seconds " + seconds + "\n";
}

class MetricsTest : public ::testing::Test {
 protected:
  void TearDown() override { clearCancel(); }
};

TEST_F(MetricsTest, WrittenFromTheRunsFigures) {
  struct Case {
    std::string name;
    QuarnelSwapConf conf;
    std::function<void(Rig&)> setUp;
    std::string dir;  // under the rig's tree
    int status;
    bool serverStopped;
    std::string want;  // the file; empty: none written
    std::string warning;
  } cases[] = {
      {"restart run: the system pass restarts web1",
       QuarnelSwapConf{},
       [](Rig&) {},
       "/metrics",
       0,
       true,
       commonHead(0) + containers(1, 0, 0, 204800000) + hostSwap + serverDown("1.500"),
       ""},
      {"declined container: web1 carries calls",
       containerMode,
       [](Rig& r) { r.daemon.setExec(rasterisk, {.stdoutData = "2 active calls\n"}); },
       "/metrics",
       0,
       false,
       commonHead(0) + containers(0, 1, 0, 0) + hostSwap + serverDown("0.000"),
       ""},
      {"interrupted run: SIGTERM in the pause",
       containerMode,
       [](Rig& r) { r.interruptInPause(SIGTERM); },
       "/metrics",
       1,
       true,
       commonHead(1) + containers(0, 0, 1, 0) + hostSwap + serverDown("1.500"),
       ""},
      {"a directory that is not there",
       containerMode,
       [](Rig&) {},
       "/missing",
       0,
       true,
       "",
       "WARNING: the run's metrics were not written: create a temporary file in ROOT/missing: no such file or "
       "directory\n"},
      {"a file where the directory should be",
       containerMode,
       [](Rig&) {},
       "/metrics/quarnel_swap_checker.prom",
       0,
       true,
       "",
       "WARNING: the run's metrics were not written: create a temporary file in "
       "ROOT/metrics/quarnel_swap_checker.prom: not a directory\n"},
      // Whoever owns the directory above it can turn it into a link: the
      // file would be written, as root, where the link points.
      {"a link to the directory",
       containerMode,
       [](Rig& r) { r.tree.Symlink(r.tree.Real("/metrics"), "/linked"); },
       "/linked",
       0,
       true,
       "",
       "WARNING: the run's metrics were not written: ROOT/linked is a symbolic link, which is not followed\n"},
      {"a link to the directory, named with a slash at the end",
       containerMode,
       [](Rig& r) { r.tree.Symlink(r.tree.Real("/metrics"), "/linked"); },
       "/linked//",
       0,
       true,
       "",
       "WARNING: the run's metrics were not written: ROOT/linked// is a symbolic link, which is not followed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.tree.File("/proc/meminfo", "MemTotal: 8000000 kB\nSwapTotal: 1000000 kB\nSwapFree: 100000 kB\n");
    // The last run's file, which the new one replaces.
    rig.tree.File("/metrics/quarnel_swap_checker.prom", "stale\n");
    Result<void> connected = rig.lxc.Connect();
    ASSERT_TRUE(connected) << connected.error().text;
    c.setUp(rig);

    Rig::Ended ended = rig.run(c.conf);
    clearCancel();
    EXPECT_EQ(ended.status, c.status) << ended.report;
    EXPECT_EQ(rig.seams.server.downtime() > std::chrono::nanoseconds(0), c.serverStopped);

    // The times are the entry's; fixed here so the whole file can be compared.
    RunMetrics m{.endTime = 1797390012.25,
                 .exitStatus = ended.status,
                 .durationSeconds = 42,
                 .serverDownSeconds = c.serverStopped ? 1.5 : 0,
                 .tally = ended.figures};
    StringOutput err;
    std::string dir = rig.tree.Real(c.dir);
    writeMetrics(dir, m, err);
    std::string warning = err.text;
    if (std::size_t at = warning.find(rig.tree.root); at != std::string::npos)
      warning.replace(at, rig.tree.root.size(), "ROOT");
    EXPECT_EQ(warning, c.warning);

    std::string path = dir + "/quarnel_swap_checker.prom";
    if (c.want.empty()) {
      // Nothing written anywhere: the last run's file stays as it was.
      EXPECT_EQ(slurp(rig.tree.Real("/metrics/quarnel_swap_checker.prom")), "stale\n");
      EXPECT_EQ(fileNames(rig.tree.Real("/metrics")), std::vector<std::string>{"quarnel_swap_checker.prom"});
      continue;
    }
    EXPECT_EQ(slurp(path), c.want);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the node exporter reads it as another user";
    // Nothing else is left in the directory: the temporary file was renamed.
    EXPECT_EQ(fileNames(dir), std::vector<std::string>{"quarnel_swap_checker.prom"});
    EXPECT_EQ(promtoolProblems(path), "");
  }
}

// A run that a recovery found killed: in its place, ended at the recovery
// with the killed status, its duration from its start, and the product
// server down from its stop, both up to the recovery. What its passes did is
// not known.
TEST_F(MetricsTest, WrittenForARunARecoveryFoundKilled) {
  // 2026-12-16 10:00:00 UTC, and 120.5 s later.
  const double recoveredAt = 1797415320.5;
  const std::string head =
      "# HELP quarnel_swap_checker_last_run_end_timestamp_seconds When the last run ended, in seconds since the epoch.\n"
      "# TYPE quarnel_swap_checker_last_run_end_timestamp_seconds gauge\n"
      "quarnel_swap_checker_last_run_end_timestamp_seconds 1797415320.500\n"
      "# HELP quarnel_swap_checker_last_run_exit_status The last run's exit status: 0 when it did everything it set out to do.\n"
      "# TYPE quarnel_swap_checker_last_run_exit_status gauge\n"
      "quarnel_swap_checker_last_run_exit_status 137\n"
      "# HELP quarnel_swap_checker_last_run_duration_seconds How long the last run took.\n"
      "# TYPE quarnel_swap_checker_last_run_duration_seconds gauge\n";
  struct {
    const char* what;
    std::vector<DeadRun> killed;
    std::string want;  // empty: nothing written
  } cases[] = {
      {"the product server stopped 100 s before the recovery",
       {{"2026-12-16 10:00:00 UTC", recoveredAt - 100, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 120.500\n" + containers(0, 0, 0, 0) +
           serverDown("100.000")},
      {"an older record, without the server's stop",
       {{"2026-12-16 10:00:00 UTC", std::nullopt, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 120.500\n" + containers(0, 0, 0, 0) +
           serverDown("0.000")},
      {"two runs: the one that started last",
       {{"2026-12-16 10:00:00 UTC", std::nullopt, recoveredAt}, {"2026-12-16 09:00:00 UTC", 1.0, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 120.500\n" + containers(0, 0, 0, 0) +
           serverDown("0.000")},
      {"a start time that does not read", {{"at noon", std::nullopt, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 0.000\n" + containers(0, 0, 0, 0) +
           serverDown("0.000")},
      {"no run killed", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.File("/metrics/quarnel_swap_checker.prom", "stale\n");
    std::string dir = tree.Real("/metrics");
    StringOutput err;
    writeKilledRunMetrics(dir, c.killed, err);
    EXPECT_EQ(err.text, "");
    std::string path = dir + "/quarnel_swap_checker.prom";
    EXPECT_EQ(slurp(path), c.want.empty() ? "stale\n" : c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(promtoolProblems(path), "");
    }
  }
}

}  // namespace
