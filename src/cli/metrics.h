#pragma once
// The run's figures for the Prometheus node exporter's textfile collector,
// written at the end of every run but a dry run when the environment names a
// directory. The report is not touched by them.
#include <string>
#include <string_view>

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

// The text exposition format, with # HELP and # TYPE for each metric.
std::string metricsText(const RunMetrics& m);

// Replaces DIR/quarnel_swap_checker.prom. A failure is one warning on `err`;
// the run goes on as it would without metrics.
void writeMetrics(const std::string& dir, const RunMetrics& m, Output& err);
