#include "cli/metrics.h"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "output.h"
#include "platform/shared_file.h"

namespace {

constexpr std::string_view kPrefix = "quarnel_swap_checker_last_run_";

std::int64_t bytes(std::int64_t kib) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (kib > max / 1024) return max;
  if (kib < -(max / 1024)) return -max;
  return kib * 1024;
}

void family(std::string& text, std::string_view name, std::string_view help) {
  text += fmt::format("# HELP {}{} {}\n# TYPE {}{} gauge\n", kPrefix, name, help, kPrefix, name);
}

// A run's start as its record gives it, "2026-12-16 11:08:20 UTC", in
// seconds since the epoch.
std::optional<double> utcSeconds(const std::string& text) {
  struct tm t {};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S UTC", &t);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<double>(::timegm(&t));
}

}  // namespace

// Every figure is of the last run alone, and a run's file replaces the one
// before: gauges, not counters, so no name ends in _total.
std::string metricsText(const RunMetrics& m) {
  const RunTally& t = m.tally;
  std::string text;
  family(text, "end_timestamp_seconds", "When the last run ended, in seconds since the epoch.");
  text += fmt::format("{}end_timestamp_seconds {:.3f}\n", kPrefix, m.endTime);
  family(text, "exit_status", "The last run's exit status: 0 when it did everything it set out to do.");
  text += fmt::format("{}exit_status {}\n", kPrefix, m.exitStatus);
  family(text, "duration_seconds", "How long the last run took.");
  text += fmt::format("{}duration_seconds {:.3f}\n", kPrefix, m.durationSeconds);
  family(text, "containers",
         "Containers the last run tried to restart for their swap, by outcome: restarted, declined (active "
         "calls or a full disk) or failed.");
  text += fmt::format("{}containers{{outcome=\"restarted\"}} {}\n", kPrefix, t.restarted);
  text += fmt::format("{}containers{{outcome=\"declined\"}} {}\n", kPrefix, t.declined);
  text += fmt::format("{}containers{{outcome=\"failed\"}} {}\n", kPrefix, t.failed);
  family(text, "swap_freed_bytes", "The swap the containers restarted by the last run held when it measured them.");
  text += fmt::format("{}swap_freed_bytes {}\n", kPrefix, bytes(t.freedKiB));
  // A figure the run could not read is left out rather than written as 0.
  if (t.swapBefore || t.swapAfter) {
    family(text, "host_swap_used_bytes", "The host's swap in use at the start and at the end of the last run.");
    if (t.swapBefore) text += fmt::format("{}host_swap_used_bytes{{at=\"start\"}} {}\n", kPrefix, bytes(t.swapBefore->used));
    if (t.swapAfter) text += fmt::format("{}host_swap_used_bytes{{at=\"end\"}} {}\n", kPrefix, bytes(t.swapAfter->used));
    family(text, "host_swap_size_bytes", "The host's swap space, as the last run read it.");
    const SwapFigures& s = t.swapAfter ? *t.swapAfter : *t.swapBefore;
    text += fmt::format("{}host_swap_size_bytes {}\n", kPrefix, bytes(s.total));
  }
  family(text, "product_server_down_seconds",
         "How long quarnel-server.service was down during the last run, stopped by it.");
  text += fmt::format("{}product_server_down_seconds {:.3f}\n", kPrefix, m.serverDownSeconds);
  return text;
}

void writeMetrics(const std::string& dir, const RunMetrics& m, Output& err) {
  if (Result<void> r = shared_file::Replace(dir, kMetricsFile, metricsText(m)); !r)
    err.Print(fmt::format("WARNING: the run's metrics were not written: {}\n", r.error().text));
}

RunMetrics killedRunMetrics(const DeadRun& run) {
  RunMetrics m;
  m.endTime = run.recoveredAt;
  m.exitStatus = kKilledRunStatus;
  if (std::optional<double> began = utcSeconds(run.started))
    m.durationSeconds = std::max(0.0, run.recoveredAt - *began);
  if (run.serverStoppedAt) m.serverDownSeconds = std::max(0.0, run.recoveredAt - *run.serverStoppedAt);
  return m;
}

void writeKilledRunMetrics(const std::string& dir, const std::vector<DeadRun>& killed, Output& err) {
  if (dir.empty() || killed.empty()) return;
  // The last run is the one that started last; the time reads in that order.
  auto last = std::max_element(killed.begin(), killed.end(),
                               [](const DeadRun& a, const DeadRun& b) { return a.started < b.started; });
  writeMetrics(dir, killedRunMetrics(*last), err);
}
