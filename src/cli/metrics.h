#pragma once
// The run's figures for the Prometheus node exporter's textfile collector,
// written at the end of every run but a dry run when the environment names a
// directory. The report is not touched by them.
#include <string>
#include <string_view>

#include <vector>

#include "remediation/recovery.h"
#include "remediation/run_tally.h"

class Output;

// The directory, from the service's settings file.
inline constexpr const char* kMetricsDirVariable = "QUARNEL_SWAP_CHECKER_METRICS_DIR";
inline constexpr std::string_view kMetricsFile = "quarnel_swap_checker.prom";

struct RunMetrics {
  double endTime = 0;  // seconds since the epoch
  int exitStatus = 0;
  double durationSeconds = 0;
  double serverDownSeconds = 0;  // quarnel-server.service down by this run's doing
  RunTally tally{};
};

// The exit status a recovery writes for a run it found killed: 128 plus
// SIGKILL's number, as a shell reports such a process. The kernel's OOM
// killer and systemd past TimeoutStopSec= both end a run that way; whatever
// ended it, the run could not write its own.
inline constexpr int kKilledRunStatus = 137;

// The text exposition format, with # HELP and # TYPE for each metric.
std::string metricsText(const RunMetrics& m);

// Replaces DIR/quarnel_swap_checker.prom. A failure is one warning on `err`;
// the run goes on as it would without metrics.
void writeMetrics(const std::string& dir, const RunMetrics& m, Output& err);

// The figures of a run that a recovery found killed, in that run's place:
// ended at the recovery, with kKilledRunStatus, its duration from its start
// and the product server down from its stop, both up to the recovery. What
// its passes did is not known: those figures are 0.
RunMetrics killedRunMetrics(const DeadRun& run);

// After a recovery: the metrics of the last run it found killed, if any.
void writeKilledRunMetrics(const std::string& dir, const std::vector<DeadRun>& killed, Output& err);
