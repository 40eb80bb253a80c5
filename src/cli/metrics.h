#pragma once
// The run's figures for the Prometheus node exporter's textfile collector,
// written at the end of every run, a dry run's included, when the environment
// names a directory, and at once when a run stops the product server. The
// report is not touched by them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remediation/recovery.h"
#include "remediation/run_tally.h"

class Output;

// The directory, from the service's settings file.
inline constexpr const char* kMetricsDirVariable = "QUARNEL_SWAP_CHECKER_METRICS_DIR";
inline constexpr std::string_view kMetricsFile = "quarnel_swap_checker.prom";
// The last file is read back for what it carries over; ours is a few KB.
inline constexpr std::size_t kMaxMetricsFileBytes = 64 << 10;

// What the program says of its build, as quarnel_swap_checker_build_info's
// labels: the upstream version and the source revision.
struct BuildLabels {
  std::string version;
  std::string commit;
};

struct RunMetrics {
  double endTime = 0;  // seconds since the epoch
  int exitStatus = 0;
  double durationSeconds = 0;
  double serverDownSeconds = 0;  // quarnel-server.service down by this run's doing
  RunTally tally{};
  bool dryRun = false;
};

// The exit status a recovery writes for a run it found killed: 128 plus
// SIGKILL's number, as a shell reports such a process. The kernel's OOM
// killer and systemd past TimeoutStopSec= both end a run that way; whatever
// ended it, the run could not write its own.
inline constexpr int kKilledRunStatus = 137;

// The text exposition format, with # HELP and # TYPE for each metric.
// `lastSuccess`: when the last run that exited 0 ended; left out when not
// known.
std::string metricsText(const RunMetrics& m, const BuildLabels& build, std::optional<double> lastSuccess);

// quarnel_swap_checker_last_success_timestamp_seconds from a metrics file's
// text: its one sample line, read strictly. Nothing when the line is not
// there, is there twice, or does not read as a time.
std::optional<double> lastSuccessIn(std::string_view text);

// Replaces DIR/quarnel_swap_checker.prom. A run that exited 0 is the last
// success; any other carries over the time the file there gives, if any. A
// failure is one warning on `err`; the run goes on as it would without
// metrics.
void writeMetrics(const std::string& dir, const RunMetrics& m, const BuildLabels& build, Output& err);

// The file while a run holds the product server down: the time it stopped,
// so that an alert can fire before the run ends, with the last run's
// figures and success time from `previous` (the file there), or without
// them when it is not wholly ours. The run's own file replaces it.
std::string serverStoppedText(double stoppedAt, const BuildLabels& build, std::string_view previous);

// Replaces DIR/quarnel_swap_checker.prom with serverStoppedText. A failure is
// one warning on `err`.
void writeServerStopped(const std::string& dir, double stoppedAt, const BuildLabels& build, Output& err);

// The figures of a run that a recovery found killed, in that run's place:
// ended at the recovery, with kKilledRunStatus, its duration from its start
// and the product server down from its stop, both up to the recovery. What
// its passes did is not known: those figures are 0.
RunMetrics killedRunMetrics(const DeadRun& run);

// After a recovery: the metrics of the last run it found killed, if any.
void writeKilledRunMetrics(const std::string& dir, const std::vector<DeadRun>& killed, const BuildLabels& build,
                           Output& err);
