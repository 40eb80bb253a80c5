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
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/whole_run_rig.h"
#include "platform/shared_file.h"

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
  return "# HELP quarnel_swap_checker_last_run_end_timestamp_seconds When the last run ended, in seconds since the "
         "epoch.\n"
         "# TYPE quarnel_swap_checker_last_run_end_timestamp_seconds gauge\n"
         "quarnel_swap_checker_last_run_end_timestamp_seconds 1797390012.250\n"
         "# HELP quarnel_swap_checker_last_run_exit_status The last run's exit status: 0 when it did everything it "
         "set out to do.\n"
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

const BuildLabels build{"0.1.0", "0123456789ab"};

// The lines every file ends with: the last success, when known, and the build.
std::string ownTail(const std::string& lastSuccess = "") {
  std::string text;
  if (!lastSuccess.empty())
    text += "# HELP quarnel_swap_checker_last_success_timestamp_seconds When the last run that exited 0 ended, a dry "
            "run's included, in seconds since the epoch.\n"
            "# TYPE quarnel_swap_checker_last_success_timestamp_seconds gauge\n"
            "quarnel_swap_checker_last_success_timestamp_seconds " + lastSuccess + "\n";
  return text +
         "# HELP quarnel_swap_checker_build_info The version and the source revision of the program that wrote this "
         "file.\n"
         "# TYPE quarnel_swap_checker_build_info gauge\n"
         "quarnel_swap_checker_build_info{version=\"0.1.0\",commit=\"0123456789ab\"} 1\n";
}

// What follows the product server's figure: dry or not, then ownTail.
std::string runTail(int dry, const std::string& lastSuccess = "") {
  return "# HELP quarnel_swap_checker_last_run_dry_run 1 when the last run was a dry run, which restarts nothing; 0 "
         "otherwise.\n"
         "# TYPE quarnel_swap_checker_last_run_dry_run gauge\n"
         "quarnel_swap_checker_last_run_dry_run " + std::to_string(dry) + "\n" + ownTail(lastSuccess);
}

// The product server's stop time, in the file while it is down.
std::string serverStopped(const std::string& at) {
  return "# HELP quarnel_swap_checker_product_server_stopped_timestamp_seconds When the run going on stopped "
         "quarnel-server.service, in seconds since the epoch; only in the file written at the stop, which the run's "
         "own replaces at its end.\n"
         "# TYPE quarnel_swap_checker_product_server_stopped_timestamp_seconds gauge\n"
         "quarnel_swap_checker_product_server_stopped_timestamp_seconds " + at + "\n";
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
       commonHead(0) + containers(1, 0, 0, 204800000) + hostSwap + serverDown("1.500") + runTail(0, "1797390012.250"),
       ""},
      {"declined container: web1 carries calls",
       containerMode,
       [](Rig& r) { r.daemon.setExec(rasterisk, {.stdoutData = "2 active calls\n"}); },
       "/metrics",
       0,
       false,
       commonHead(0) + containers(0, 1, 0, 0) + hostSwap + serverDown("0.000") + runTail(0, "1797390012.250"),
       ""},
      {"dry run: says so, and counts as a success",
       QuarnelSwapConf{.mode = CleanUpMode::ContainerCleanup, .dryRun = true},
       [](Rig&) {},
       "/metrics",
       0,
       false,
       commonHead(0) + containers(1, 0, 0, 204800000) + hostSwap + serverDown("0.000") + runTail(1, "1797390012.250"),
       ""},
      {"interrupted run: SIGTERM in the pause",
       containerMode,
       [](Rig& r) { r.interruptInPause(SIGTERM); },
       "/metrics",
       1,
       true,
       commonHead(1) + containers(0, 0, 1, 0) + hostSwap + serverDown("1.500") + runTail(0),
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
                 .tally = ended.figures,
                 .dryRun = c.conf.dryRun};
    StringOutput err;
    std::string dir = rig.tree.Real(c.dir);
    writeMetrics(dir, m, build, err);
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
      "# HELP quarnel_swap_checker_last_run_end_timestamp_seconds When the last run ended, in seconds since the "
      "epoch.\n"
      "# TYPE quarnel_swap_checker_last_run_end_timestamp_seconds gauge\n"
      "quarnel_swap_checker_last_run_end_timestamp_seconds 1797415320.500\n"
      "# HELP quarnel_swap_checker_last_run_exit_status The last run's exit status: 0 when it did everything it set "
      "out to do.\n"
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
           serverDown("100.000") + runTail(0)},
      {"an older record, without the server's stop",
       {{"2026-12-16 10:00:00 UTC", std::nullopt, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 120.500\n" + containers(0, 0, 0, 0) +
           serverDown("0.000") + runTail(0)},
      {"two runs: the one that started last",
       {{"2026-12-16 10:00:00 UTC", std::nullopt, recoveredAt}, {"2026-12-16 09:00:00 UTC", 1.0, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 120.500\n" + containers(0, 0, 0, 0) +
           serverDown("0.000") + runTail(0)},
      {"a start time that does not read", {{"at noon", std::nullopt, recoveredAt}},
       head + "quarnel_swap_checker_last_run_duration_seconds 0.000\n" + containers(0, 0, 0, 0) +
           serverDown("0.000") + runTail(0)},
      {"no run killed", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.File("/metrics/quarnel_swap_checker.prom", "stale\n");
    std::string dir = tree.Real("/metrics");
    StringOutput err;
    writeKilledRunMetrics(dir, c.killed, build, err);
    EXPECT_EQ(err.text, "");
    std::string path = dir + "/quarnel_swap_checker.prom";
    EXPECT_EQ(slurp(path), c.want.empty() ? "stale\n" : c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(promtoolProblems(path), "");
    }
  }
}

// The end of the last run that exited 0, carried over by the runs that do
// not: read back from the file there, that one line alone, strictly. What
// does not read leaves the series out rather than write a time of 0.
TEST_F(MetricsTest, LastSuccessCarriedOverByFailedRuns) {
  const std::string name = "quarnel_swap_checker_last_success_timestamp_seconds";
  const std::string earlier = name + " 1797300000.500\n";
  const std::string none = "(no file)";
  struct {
    const char* what;
    std::string old;  // the file there before the run, or `none`
    int status;
    std::string want;  // the success time written; empty: none
    // In place of `old`: what the directory holds.
    std::function<void(TempTree&)> place = nullptr;
  } cases[] = {
      {"a success sets it, whatever was there", earlier, 0, "1797390012.250"},
      {"a success with no file before", none, 0, "1797390012.250"},
      {"a failed run keeps the earlier one", "# HELP x y\n" + earlier + "other 1\n", 1, "1797300000.500"},
      {"a killed run's place keeps it too", earlier, kKilledRunStatus, "1797300000.500"},
      {"no file before", none, 1, ""},
      {"no success in the file", "stale\n", 1, ""},
      {"a value that does not read", name + " 17973e5x\n", 1, ""},
      {"a value in another notation", name + " +Inf\n", 1, ""},
      {"a negative time", name + " -5\n", 1, ""},
      {"no value", name + " \n", 1, ""},
      {"the line twice", earlier + earlier, 1, ""},
      {"a longer name is another metric", name + "_x 5\n", 1, ""},
      {"a file past the limit, the line first", earlier + std::string(kMaxMetricsFileBytes, '#'), 1, ""},
      // Whoever can write in the directory could point the name anywhere
      // root can read.
      {"a link in the file's place", "", 1, "",
       [&](TempTree& t) {
         t.File("/elsewhere.prom", earlier);
         t.Dir("/metrics");
         t.Symlink(t.Real("/elsewhere.prom"), "/metrics/quarnel_swap_checker.prom");
       }},
      {"a FIFO in the file's place", "", 1, "",
       [](TempTree& t) {
         t.Dir("/metrics");
         ASSERT_EQ(::mkfifo(t.Real("/metrics/quarnel_swap_checker.prom").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    if (c.place)
      c.place(tree);
    else if (c.old == none)
      tree.Dir("/metrics");
    else
      tree.File("/metrics/quarnel_swap_checker.prom", c.old);
    std::string dir = tree.Real("/metrics");
    RunMetrics m{.endTime = 1797390012.25, .exitStatus = c.status, .durationSeconds = 42};
    StringOutput err;
    writeMetrics(dir, m, build, err);
    EXPECT_EQ(err.text, "");
    std::string path = dir + "/quarnel_swap_checker.prom";
    EXPECT_EQ(slurp(path), commonHead(c.status) + containers(0, 0, 0, 0) + serverDown("0.000") + runTail(0, c.want));
    EXPECT_EQ(promtoolProblems(path), "");
  }
}

// A directory that is a link is read no more than it is written.
TEST_F(MetricsTest, ReadRefusesWhatReplaceRefuses) {
  struct {
    const char* what;
    std::function<void(TempTree&)> setUp;
    const char* dir;
    std::string want;  // the text read, or "ERROR: " and the error's, with ROOT for the tree
  } cases[] = {
      {"the file", [](TempTree& t) { t.File("/m/f.prom", "a 1\n"); }, "/m", "a 1\n"},
      {"no file", [](TempTree& t) { t.Dir("/m"); }, "/m", "(none)"},
      {"an empty file", [](TempTree& t) { t.File("/m/f.prom", ""); }, "/m", ""},
      {"a file of the limit", [](TempTree& t) { t.File("/m/f.prom", "12345678"); }, "/m", "12345678"},
      {"a file past the limit", [](TempTree& t) { t.File("/m/f.prom", "123456789"); }, "/m",
       "ERROR: ROOT/m/f.prom is larger than 8 bytes"},
      {"a link to the directory",
       [](TempTree& t) {
         t.File("/m/f.prom", "a 1\n");
         t.Symlink(t.Real("/m"), "/linked");
       },
       "/linked/", "ERROR: ROOT/linked/ is a symbolic link, which is not followed"},
      {"a link to the file",
       [](TempTree& t) {
         t.File("/other", "a 1\n");
         t.Dir("/m");
         t.Symlink(t.Real("/other"), "/m/f.prom");
       },
       "/m", "ERROR: ROOT/m/f.prom is a symbolic link, which is not followed"},
      {"a directory in the file's place", [](TempTree& t) { t.Dir("/m/f.prom"); }, "/m",
       "ERROR: ROOT/m/f.prom is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    c.setUp(tree);
    Result<std::optional<std::string>> got = shared_file::Read(tree.Real(c.dir), "f.prom", 8);
    std::string text = !got ? "ERROR: " + got.error().text : *got ? **got : "(none)";
    if (std::size_t at = text.find(tree.root); at != std::string::npos) text.replace(at, tree.root.size(), "ROOT");
    EXPECT_EQ(text, c.want);
  }
}

// The file while a run keeps the product server down: when it stopped, with
// the last run's figures and success time carried over unchanged when the
// file there is this program's, or left out when it is not.
TEST_F(MetricsTest, ServerStoppedFileCarriesTheLastRun) {
  const std::string lastRun = commonHead(1) + containers(0, 0, 1, 0) + hostSwap + serverDown("1.500");
  const std::string stopped = serverStopped("1797391000.125");
  const std::string dryLine = "quarnel_swap_checker_last_run_dry_run 0\n";
  const std::string lastRunDry =
      "# HELP quarnel_swap_checker_last_run_dry_run 1 when the last run was a dry run, which restarts nothing; 0 "
      "otherwise.\n"
      "# TYPE quarnel_swap_checker_last_run_dry_run gauge\n" + dryLine;
  struct {
    const char* what;
    std::string previous;  // the file there; empty: none
    std::string want;
  } cases[] = {
      {"a run's file", lastRun + runTail(0, "1797300000.500"),
       lastRun + lastRunDry + stopped + ownTail("1797300000.500")},
      {"a run's file without a success", lastRun + runTail(0), lastRun + lastRunDry + stopped + ownTail()},
      {"an older program's file, without the newer series", lastRun, lastRun + stopped + ownTail()},
      // A stop file left by a run that never wrote its own (the host went
      // down) is not carried over into this one.
      {"a stop file", lastRun + stopped + ownTail("1797300000.500"), lastRun + stopped + ownTail("1797300000.500")},
      {"no file", "", stopped + ownTail()},
      {"a line not ours: nothing carried but the success",
       lastRun + "node_load1 2\n" + ownTail("1797300000.500"), stopped + ownTail("1797300000.500")},
      {"a value not a number", lastRun + "quarnel_swap_checker_last_run_exit_status one\n", stopped + ownTail()},
      {"a type other than gauge", "# TYPE quarnel_swap_checker_last_run_exit_status counter\n", stopped + ownTail()},
      {"a file cut short", lastRun.substr(0, lastRun.size() - 1), stopped + ownTail()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    if (c.previous.empty())
      tree.Dir("/metrics");
    else
      tree.File("/metrics/quarnel_swap_checker.prom", c.previous);
    std::string dir = tree.Real("/metrics");
    StringOutput err;
    writeServerStopped(dir, 1797391000.125, build, err);
    EXPECT_EQ(err.text, "");
    std::string path = dir + "/quarnel_swap_checker.prom";
    EXPECT_EQ(slurp(path), c.want);
    EXPECT_EQ(fileNames(dir), std::vector<std::string>{"quarnel_swap_checker.prom"});
    EXPECT_EQ(promtoolProblems(path), "");
  }
}

// During a whole run the file says the server is down from its stop, while
// the run is still in its pause; the run's own file at its end no longer
// does, and keeps the success time the stop file carried. A server that
// could not be started again is the run's failure, and the recovery after
// it starts the server.
TEST_F(MetricsTest, ServerStopWrittenDuringTheRun) {
  struct {
    const char* what;
    QuarnelSwapConf conf;
    std::function<void(Rig&)> setUp;
    bool wantStopFile;  // written by the pause
    int status;
    std::string wantSuccess;  // in the run's own file
  } cases[] = {
      {"a run that restarts web1", containerMode, [](Rig&) {}, true, 0, "1797390012.250"},
      {"a run interrupted in the pause", containerMode, [](Rig& r) { r.interruptInPause(SIGTERM); }, true, 1,
       "1797300000.500"},
      {"a run that cannot start the server again", containerMode,
       [](Rig& r) {
         r.seams.runner.reply("/bin/systemctl start quarnel-server.service", {"", Error{"exit status 5"}});
       },
       true, 1, "1797300000.500"},
      {"a dry run stops nothing", QuarnelSwapConf{.mode = CleanUpMode::ContainerCleanup, .dryRun = true},
       [](Rig&) {}, false, 0, "1797390012.250"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.tree.File("/proc/meminfo", "MemTotal: 8000000 kB\nSwapTotal: 1000000 kB\nSwapFree: 100000 kB\n");
    const std::string previous =
        commonHead(0) + containers(0, 0, 0, 0) + serverDown("0.000") + runTail(0, "1797300000.500");
    rig.tree.File("/metrics/quarnel_swap_checker.prom", previous);
    std::string dir = rig.tree.Real("/metrics");
    std::string path = dir + "/quarnel_swap_checker.prom";
    StringOutput err;
    std::vector<double> stops;
    rig.seams.server.onStopped([&](double at) {
      stops.push_back(at);
      writeServerStopped(dir, 1797391000.125, build, err);
    });
    std::string inPause;
    ASSERT_TRUE(rig.lxc.Connect());
    c.setUp(rig);
    std::function<void()> interrupt = rig.seams.sleeper.during;
    rig.seams.sleeper.during = [&] {
      inPause = slurp(path);
      if (interrupt) interrupt();
    };

    double before = secondsSinceEpoch();
    Rig::Ended ended = rig.run(c.conf);
    clearCancel();
    EXPECT_EQ(ended.status, c.status) << ended.report;
    const std::string stopLine = "quarnel_swap_checker_product_server_stopped_timestamp_seconds 1797391000.125\n";
    if (c.wantStopFile) {
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_GE(stops[0], before);
      EXPECT_LE(stops[0], secondsSinceEpoch());
      EXPECT_EQ(inPause, serverStoppedText(1797391000.125, build, previous));
      EXPECT_NE(inPause.find(stopLine), std::string::npos);
    } else {
      // A dry run stops nothing, and has no pause either.
      EXPECT_TRUE(stops.empty());
      EXPECT_EQ(slurp(path), previous);
    }

    RunMetrics m{.endTime = 1797390012.25, .exitStatus = ended.status, .durationSeconds = 42,
                 .tally = ended.figures, .dryRun = c.conf.dryRun};
    writeMetrics(dir, m, build, err);
    EXPECT_EQ(err.text, "");
    std::string file = slurp(path);
    EXPECT_EQ(file.substr(file.find("\nquarnel_swap_checker_last_run_dry_run ") + 1),
              "quarnel_swap_checker_last_run_dry_run " + std::to_string(c.conf.dryRun ? 1 : 0) + "\n" +
                  ownTail(c.wantSuccess));
    EXPECT_EQ(promtoolProblems(path), "");
  }
}

}  // namespace
