#pragma once
// The checker's real seams to the host, the record of what the run stops and
// the product server, made in the order each needs the one before, and the
// run's steps on top of them.
#include <chrono>
#include <optional>
#include <string>

#include "cli/metrics.h"
#include "cli/real_steps.h"
#include "host.h"
#include "lxd/local_lxc.h"
#include "platform/process_runner.h"
#include "platform/sleeper.h"
#include "platform/systemd_progress.h"
#include "probes/host_fs.h"
#include "probes/layout.h"
#include "remediation/product_server.h"
#include "remediation/recovery.h"
#include "remediation/run_record.h"

// Where the run's metrics go (no directory: nowhere), and what they say of
// the build and of when the run began.
struct MetricsSetting {
  std::string dir;
  BuildLabels build;
  std::chrono::steady_clock::time_point started;
};

// What a run got to, for its metrics: empty for one that ended before it
// reached the host.
struct RunFigures {
  std::optional<std::chrono::nanoseconds> serverDown;
  std::optional<RunTally> tally;
};

class RealHost {
 public:
  // A dry run stops nothing, so it keeps no record.
  RealHost(Output& out, Output& err, bool dryRun, const MetricsSetting& metrics);
  RealHost(const RealHost&) = delete;
  RealHost& operator=(const RealHost&) = delete;

  // Connects to the daemon, puts back what a run that died left stopped, and
  // runs the steps. Prints the run's error; returns its exit status.
  int run(const QuarnelSwapConf& conf);

  RunFigures figures() const;

 private:
  SystemdProgress progress;
  HostFs fs;
  // Before the connection: the layout says where the daemon's socket is.
  HostLayout layout;
  LocalLXC lxc;
  PosixProcessRunner runner;
  RealSleeper sleeper;
  RecordPlace place;
  RunRecord record;
  ProductServer server;
  Host host;
  RealRunSteps steps;
  Output& out;
  Output& err;
  const bool dryRun;
  const MetricsSetting metrics;
};
