#pragma once
// A whole run on the real run sequence, probes, passes and LXD adaptor,
// against the in-process fake daemon and a temporary host tree: by default
// one tenant, web1, with 200000 KiB in swap on a snap LXD with cgroup v2.
// Only the host's programs and the pause are fakes, and either can ask for
// the run to stop (as a signal would) when it is reached.
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/real_phases.h"
#include "cli/run.h"
#include "fake_lxd/fake_lxd.h"
#include "fakes/fake_host.h"
#include "platform/cancel.h"
#include "platform/local_lxc.h"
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

  // What the entry prints and the status it ends with.
  // `figures`: what the run's passes did, for its metrics.
  struct Ended {
    std::string report;
    int status;
    RunTally figures;
  };
  Ended run(const QuarnelSwapConf& conf) {
    RealRunPhases steps = phases();
    Outcome o = Run(conf, steps, seams.out);
    std::string report = seams.out.text;
    if (o.error) report += "ERROR: " + o.error->text + "\n";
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
  RealRunPhases phases() { return RealRunPhases(seams.host, detectHostLayout(seams.fs)); }
};

// A container pass over the rig's one tenant, and the pieces of its report.
inline const QuarnelSwapConf containerMode{.mode = CleanUpMode::ContainerCleanup};
inline const std::string head =
    "Maximum allowed swap memory space for a container: 100000 KiB\n"
    "INFO: Restarting containers that use swap memory of more than 100000 KiB\n"
    "Restart container web1 ...";
inline const std::string restarted = "Done\nNumber of restarted containers: 1\n";
inline const std::string notRestarted =
    "Number of restarted containers: 0\nERROR: some containers were not restarted.\n";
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
  for (std::size_t at; (at = text.find(socketPath)) != std::string::npos;) text.replace(at, socketPath.size(), "SOCKET");
  return std::regex_replace(text, std::regex("/1\\.0/operations/[0-9a-f-]+/"), "/1.0/operations/ID/");
}
