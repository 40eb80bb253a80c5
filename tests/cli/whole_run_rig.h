#pragma once
// A whole run on the real run sequence, probes, passes and LXD adaptor,
// against the in-process fake daemon and a temporary host tree: by default
// one tenant, web1, with 200000 KiB in swap on a snap LXD with cgroup v2.
// Only the host's programs and the pause are fakes, and either can ask for
// the run to stop (as a signal would) when it is reached.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/real_steps.h"
#include "cli/run.h"
#include "fake_lxd/fake_lxd.h"
#include "fakes/fake_host.h"
#include "fakes/report_text.h"
#include "platform/cancel.h"
#include "lxd/local_lxc.h"
#include "lxd/lxd_status.h"
#include "probes/layout.h"

struct Tenant {
  std::string name;
  long long swapKiB;
};

struct Rig {
  explicit Rig(const std::vector<Tenant>& tenants = {{"web1", 200000}}, LxdLimits limits = {})
      : lxc(daemon.socketPath(), limits) {
    tree.File("/var/snap/lxd/common/.keep", "");
    tree.File("/sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n");
    for (const Tenant& t : tenants) tenant(t.name, t.swapKiB);
  }
  explicit Rig(LxdLimits limits) : Rig({{"web1", 200000}}, limits) {}

  void tenant(const std::string& name, long long swapKiB) {
    tree.File("/sys/fs/cgroup/lxc.payload." + name + "/memory.swap.current", std::to_string(swapKiB * 1024) + "\n");
    daemon.addContainer(name);
  }

  // Asks the run to stop with `signal` once the host program `key` ran
  // ("/bin/systemctl stop quarnel-server.service"), or once the pause began.
  void interruptAfterRun(std::string key, int signal) {
    seams.runner.afterRun = [key = std::move(key), signal](const std::string& ran) {
      if (ran == key) requestCancel(signal);
    };
  }
  void interruptInPause(int signal) {
    seams.sleeper.during = [signal] { requestCancel(signal); };
  }

  // What the entry prints and the status it ends with; the progress ends as
  // the entry's does.
  // `figures`: what the run's passes did, for its metrics.
  struct Ended {
    std::string report;
    int status;
    RunTally figures;
  };
  Ended run(const QuarnelSwapConf& conf) {
    RealRunSteps steps = realSteps();
    Outcome o = Run(conf, steps, seams.out);
    std::string report = seams.out.text;
    if (o.error) report += "ERROR: " + o.error->text + "\n";
    seams.progress.Status(endStatus(o, steps.restarted(), conf.dryRun));
    return {report, o.error || o.failedAndReported ? 1 : 0, steps.figures()};
  }

  // What the run asked the daemon to change or run, in the call log's words
  // ("exec web1: df /", "stop web1 force=false", "start web1"), and "wait" for
  // a blocking wait on an operation. Read-only requests are left out.
  std::vector<std::string> actions() {
    static const std::regex stateChange(R"re(^PUT /1\.0/instances/([^/]+)/state .*"action":"(\w+)")re");
    static const std::regex exec(R"re(^POST /1\.0/instances/([^/]+)/exec .*"command":\[([^\]]*)\])re");
    static const std::regex betweenArgs(R"re(",")re");
    std::vector<std::string> got;
    std::smatch m;
    for (const std::string& r : daemon.requests()) {
      if (std::regex_search(r, m, stateChange)) {
        bool force = r.find(R"("force":true)") != std::string::npos;
        got.push_back(m[2] == "stop" ? fmt::format("stop {} force={}", m[1].str(), force)
                                     : m[2].str() + " " + m[1].str());
      } else if (std::regex_search(r, m, exec)) {
        std::string command = std::regex_replace(m[2].str(), betweenArgs, " ");
        std::erase(command, '"');
        got.push_back("exec " + m[1].str() + ": " + command);
      } else if (r.find("/wait?") != std::string::npos) {
        got.push_back("wait");
      }
    }
    return got;
  }

  FakeLxd daemon;
  LocalLXC lxc;
  FakeHost seams{lxc};  // every other seam, fake; host programs and pauses in its log
  TempTree& tree = seams.tree;
  CallLog& log = seams.log;
  StringOutput& out = seams.out;
  // The layout detected from the tree as it is when the run starts.
  RealRunSteps realSteps() { return RealRunSteps(seams.host, detectHostLayout(seams.fs)); }
};

// A container pass over the rig's one tenant, and the pieces of its report.
inline const QuarnelSwapConf containerMode{.mode = CleanUpMode::ContainerCleanup};
inline const std::string head =
    containerLimitLine(100000) +
    containerPassHead(100000) +
    "Restart container web1 ...";
inline const std::string restarted = "Done\n" + restartedCount(1);
inline const std::string notRestarted =
    restartedCount(0) + "ERROR: some containers were not restarted.\n";
// The calls among `calls` that the daemon sees, as Rig::actions gives them:
// the host's programs and pauses go to the rig's log instead.
inline std::vector<std::string> askedOfDaemon(std::vector<std::string> calls) {
  std::erase_if(calls, [](const std::string& c) { return c.starts_with("run ") || c.starts_with("sleep "); });
  return calls;
}
// The fake daemon's key for the call count's command.
inline const std::string rasterisk = "web1: rasterisk -x core show channels count";

// The parts of a report that change from run to run.
inline std::string normalised(std::string text, const std::string& socketPath) {
  for (std::size_t at; (at = text.find(socketPath)) != std::string::npos;)
    text.replace(at, socketPath.size(), "SOCKET");
  return std::regex_replace(text, std::regex("/1\\.0/operations/[0-9a-f-]+/"), "/1.0/operations/ID/");
}

// One whole run of a table of cases: what it prints, how it ends, what it
// asked of the host, and the tenant afterwards.
struct RunCase {
  std::string name;
  std::function<void(Rig&)> setup;  // once connected, before the run
  std::string wantReport;           // as normalised() gives it
  int wantStatus = 0;
  int wantTenant = lxd::Running;  // web1's status afterwards
  std::vector<std::string> wantHostCalls = {serverStop, "sleep 5s", serverStart};
  QuarnelSwapConf conf = containerMode;
  // The daemon asked to change or run something, as Rig::actions gives it;
  // not checked when absent.
  std::optional<std::vector<std::string>> wantActions{};
  // The whole run ends within this; the table's own when absent.
  std::optional<std::chrono::milliseconds> within{};
};

// What a run may leave behind in this process.
enum class Leftovers {
  // The very same descriptors (as many after a daemon restart: the daemon
  // listens on a socket of its own anew) and as many threads.
  None,
  // No more descriptors or threads than before: the libraries may let go of
  // one meanwhile.
  NoneOrFewer,
};

// How the runs of one table are checked.
struct RunChecks {
  LxdLimits limits{};
  std::optional<std::chrono::milliseconds> within{};  // not checked when absent
  Leftovers leftovers = Leftovers::None;
};

inline void checkRun(const RunCase& c, const RunChecks& checks = {}) {
  SCOPED_TRACE(c.name);
  Rig rig(checks.limits);
  ASSERT_TRUE(rig.lxc.Connect());
  ASSERT_TRUE(rig.daemon.waitIdle());
  c.setup(rig);
  std::string fds = openDescriptors();
  int fdCount = openDescriptorCount();
  int threads = threadCount();

  auto start = std::chrono::steady_clock::now();
  Rig::Ended got = rig.run(c.conf);
  if (std::optional within = c.within ? c.within : checks.within) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, *within);
  }

  EXPECT_EQ(normalised(got.report, rig.daemon.socketPath()), c.wantReport);
  EXPECT_EQ(got.status, c.wantStatus);
  EXPECT_EQ(rig.log.calls, c.wantHostCalls);
  if (c.wantActions) {
    EXPECT_EQ(rig.actions(), *c.wantActions);
  }
  // Changes whose time in the daemon is up take effect before the state is read.
  EXPECT_TRUE(rig.daemon.waitDueChanges());
  EXPECT_EQ(rig.daemon.containerStatus("web1"), c.wantTenant);
  rig.daemon.setUnresponsive(false);  // so that its connections close
  EXPECT_TRUE(rig.daemon.waitIdle());
  if (checks.leftovers == Leftovers::NoneOrFewer) {
    EXPECT_LE(openDescriptorCount(), fdCount);
    EXPECT_LE(threadCount(), threads);
    return;
  }
  if (rig.daemon.restarts() == 0) {
    EXPECT_EQ(openDescriptors(), fds);
  } else {
    EXPECT_EQ(openDescriptorCount(), fdCount);
  }
  EXPECT_EQ(threadCount(), threads);
}
