#pragma once
// A whole run on the real run sequence, probes, passes and LXD adaptor,
// against the in-process fake daemon and a temporary host tree: one tenant,
// web1, with 200000 KiB in swap on a snap LXD with cgroup v2. Only the host's
// programs and the pause are fakes, and either can ask for the run to stop
// (as a signal would) when it is reached.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/real_phases.h"
#include "cli/run.h"
#include "fake_lxd/fake_lxd.h"
#include "fakes/fakes.h"
#include "output.h"
#include "platform/cancel.h"
#include "platform/host_service.h"
#include "platform/local_lxc.h"
#include "probes/host_fs.h"
#include "probes/temp_tree.h"

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = std::getenv(name)) saved = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }

 private:
  const char* name;
  std::optional<std::string> saved;
};

// FakeRunner and RecordingSleeper that request cancellation with `signal`
// when the given program line runs, or when the pause begins.
class InterruptingRunner : public FakeRunner {
 public:
  using FakeRunner::FakeRunner;
  std::string interruptAt;
  int signal = 0;
  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override {
    RunOutput r = FakeRunner::Run(program, args);
    if (!interruptAt.empty() && program + " " + args.at(0) + " " + args.at(1) == interruptAt) requestCancel(signal);
    return r;
  }
};

class InterruptingSleeper : public RecordingSleeper {
 public:
  using RecordingSleeper::RecordingSleeper;
  int signal = 0;  // 0: an ordinary pause
  void Sleep(std::chrono::seconds d) override {
    RecordingSleeper::Sleep(d);
    if (signal) requestCancel(signal);
  }
};

struct Rig {
  explicit Rig(LxdLimits limits = {}) : lxc(daemon.socketPath(), limits) {
    tree.File("/var/snap/lxd/common/.keep", "");
    tree.File("/sys/fs/cgroup/cgroup.controllers", "cpu memory pids\n");
    tenant("web1", 200000);
  }

  void tenant(const std::string& name, long long swapKiB) {
    tree.File("/sys/fs/cgroup/lxc.payload." + name + "/memory.swap.current", std::to_string(swapKiB * 1024) + "\n");
    daemon.addContainer(name);
  }

  // What the entry prints and the status it ends with.
  struct Ended {
    std::string report;
    int status;
  };
  Ended run(const QuarnelSwapConf& conf) {
    Outcome o = Run(conf, phases, out);
    std::string report = out.text;
    if (o.error) report += "ERROR: " + o.error->text + "\n";
    return {report, o.error || o.failed ? 1 : 0};
  }

  // The run's requests of the daemon that change something or run
  // something: "PUT web1 stop", "exec web1 df /", "wait" for a blocking wait.
  std::vector<std::string> actions() {
    std::vector<std::string> got;
    std::smatch m;
    for (const std::string& r : daemon.requests()) {
      if (std::regex_search(r, m, std::regex(R"re(^PUT /1\.0/instances/([^/]+)/state .*"action":"(\w+)".*"force":(\w+))re")))
        got.push_back("PUT " + m[1].str() + " " + m[2].str() + (m[3] == "true" ? " force" : ""));
      else if (std::regex_search(r, m, std::regex(R"re(^POST /1\.0/instances/([^/]+)/exec .*"command":\[([^\]]*)\])re")))
        got.push_back("exec " + m[1].str() + " " + std::regex_replace(m[2].str(), std::regex(R"re(",")re"), " "));
      else if (r.find("/wait?") != std::string::npos)
        got.push_back("wait");
    }
    for (std::string& a : got) a.erase(std::remove(a.begin(), a.end(), '"'), a.end());
    return got;
  }

  FakeLxd daemon;
  TempTree tree;
  LocalLXC lxc{daemon.socketPath()};
  CallLog log;  // host programs and pauses
  InterruptingRunner runner{log};
  InterruptingSleeper sleeper{log};
  StringOutput out;
  HostFs fs{tree.root};
  HostService server{runner, out};
  Host host{fs, lxc, runner, sleeper, out, server};
  RealRunPhases phases{host};
};

// The parts of a report that change from run to run.
inline std::string normalised(std::string text, const std::string& socketPath) {
  for (std::size_t at; (at = text.find(socketPath)) != std::string::npos;) text.replace(at, socketPath.size(), "SOCKET");
  return std::regex_replace(text, std::regex("/1\\.0/operations/[0-9a-f-]+/"), "/1.0/operations/ID/");
}

inline const std::string stopServer = "run /bin/systemctl stop quarnel-server.service";
inline const std::string startServer = "run /bin/systemctl start quarnel-server.service";
