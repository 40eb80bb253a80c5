#include "cli/metrics.h"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/output.h"
#include "platform/shared_file.h"

namespace {

constexpr std::string_view kPrefix = "quarnel_swap_checker_last_run_";
constexpr std::string_view kLastSuccess = "quarnel_swap_checker_last_success_timestamp_seconds";
constexpr std::string_view kServerStopped = "quarnel_swap_checker_product_server_stopped_timestamp_seconds";
constexpr std::string_view kBuildInfo = "quarnel_swap_checker_build_info";

std::int64_t bytes(std::int64_t kib) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (kib > max / 1024) return max;
  if (kib < -(max / 1024)) return -max;
  return kib * 1024;
}

// `name` after `prefix`: the last run's figures share theirs.
void family(std::string& text, std::string_view name, std::string_view help, std::string_view prefix = kPrefix) {
  text += fmt::format("# HELP {}{} {}\n# TYPE {}{} gauge\n", prefix, name, help, prefix, name);
}

// A label value as the exposition format quotes it.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The series that every file ends with: when the last success was, if
// known, and what wrote the file.
void ownSeries(std::string& text, const BuildLabels& build, std::optional<double> lastSuccess) {
  if (lastSuccess) {
    family(text, kLastSuccess,
           "When the last run that exited 0 ended, a dry run's included, in seconds since the epoch.", "");
    text += fmt::format("{} {:.3f}\n", kLastSuccess, *lastSuccess);
  }
  family(text, kBuildInfo, "The version and the source revision of the program that wrote this file.", "");
  text += fmt::format("{}{{version=\"{}\",commit=\"{}\"}} 1\n", kBuildInfo, labelValue(build.version),
                      labelValue(build.commit));
}

// A sample's value as this program writes it: a plain decimal number.
std::optional<double> plainNumber(std::string_view v) {
  if (v.empty() || v.find_first_not_of("0123456789.-") != std::string_view::npos) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool metricNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// The metric a line of a file this program wrote is about: "# HELP name
// ...", "# TYPE name gauge" or "name{labels} value". Nothing for any other
// line.
std::optional<std::string_view> lineMetric(std::string_view line) {
  for (std::string_view head : {"# HELP ", "# TYPE "}) {
    if (!line.starts_with(head)) continue;
    line.remove_prefix(head.size());
    std::string_view name = line.substr(0, line.find(' '));
    if (name.empty() || name.size() == line.size() || !std::all_of(name.begin(), name.end(), metricNameChar))
      return std::nullopt;
    if (head == "# TYPE " && line.substr(name.size()) != " gauge") return std::nullopt;
    return name;
  }
  std::size_t nameEnd = 0;
  while (nameEnd < line.size() && metricNameChar(line[nameEnd])) ++nameEnd;
  if (nameEnd == 0) return std::nullopt;
  std::size_t valueAt = nameEnd;
  if (valueAt < line.size() && line[valueAt] == '{') {
    std::size_t close = line.find("} ", valueAt);
    if (close == std::string_view::npos) return std::nullopt;
    valueAt = close + 1;
  }
  if (valueAt >= line.size() || line[valueAt] != ' ' || !plainNumber(line.substr(valueAt + 1))) return std::nullopt;
  return line.substr(0, nameEnd);
}

// The last run's figures in `previous`, every line whose metric is one of
// them, in their order; nothing when a line of it is not one of ours (not
// this program's file, or cut short).
std::string lastRunLines(std::string_view previous) {
  std::string kept;
  while (!previous.empty()) {
    std::size_t eol = previous.find('\n');
    if (eol == std::string_view::npos) return "";
    std::string_view line = previous.substr(0, eol);
    previous.remove_prefix(eol + 1);
    std::optional<std::string_view> name = lineMetric(line);
    if (!name || !name->starts_with("quarnel_swap_checker_")) return "";
    if (name->starts_with(kPrefix)) kept.append(line).append("\n");
  }
  return kept;
}

// The text of DIR's file, or nothing when it cannot be read: what it would
// carry over is then left out.
std::string previousFile(const std::string& dir) {
  Result<std::optional<std::string>> old = shared_file::Read(dir, kMetricsFile, kMaxMetricsFileBytes);
  return old && *old ? **old : "";
}

void replaceFile(const std::string& dir, const std::string& text, std::string_view what, Output& err) {
  if (Result<void> r = shared_file::Replace(dir, kMetricsFile, text); !r)
    err.Print(fmt::format("WARNING: {} not written: {}\n", what, r.error().text));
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

// Every figure is of the last run alone, but the last success time and the
// build, and a run's file replaces the one before: gauges, not counters, so
// no name ends in _total.
std::string metricsText(const RunMetrics& m, const BuildLabels& build, std::optional<double> lastSuccess) {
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
    if (t.swapBefore)
      text += fmt::format("{}host_swap_used_bytes{{at=\"start\"}} {}\n", kPrefix, bytes(t.swapBefore->used));
    if (t.swapAfter)
      text += fmt::format("{}host_swap_used_bytes{{at=\"end\"}} {}\n", kPrefix, bytes(t.swapAfter->used));
    family(text, "host_swap_size_bytes", "The host's swap space, as the last run read it.");
    const SwapFigures& s = t.swapAfter ? *t.swapAfter : *t.swapBefore;
    text += fmt::format("{}host_swap_size_bytes {}\n", kPrefix, bytes(s.total));
  }
  family(text, "product_server_down_seconds",
         "How long quarnel-server.service was down during the last run, stopped by it.");
  text += fmt::format("{}product_server_down_seconds {:.3f}\n", kPrefix, m.serverDownSeconds);
  family(text, "dry_run", "1 when the last run was a dry run, which restarts nothing; 0 otherwise.");
  text += fmt::format("{}dry_run {}\n", kPrefix, m.dryRun ? 1 : 0);
  ownSeries(text, build, lastSuccess);
  return text;
}

std::optional<double> lastSuccessIn(std::string_view text) {
  std::optional<double> found;
  int lines = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.starts_with(kLastSuccess) || line.size() == kLastSuccess.size() || line[kLastSuccess.size()] != ' ')
      continue;
    ++lines;
    found = plainNumber(line.substr(kLastSuccess.size() + 1));
  }
  if (lines != 1 || !found || *found < 0) return std::nullopt;
  return found;
}

void writeMetrics(const std::string& dir, const RunMetrics& m, const BuildLabels& build, Output& err) {
  std::optional<double> lastSuccess =
      m.exitStatus == 0 ? std::optional<double>(m.endTime) : lastSuccessIn(previousFile(dir));
  replaceFile(dir, metricsText(m, build, lastSuccess), "the run's metrics were", err);
}

std::string serverStoppedText(double stoppedAt, const BuildLabels& build, std::string_view previous) {
  std::string text = lastRunLines(previous);
  family(text, kServerStopped,
         "When the run going on stopped quarnel-server.service, in seconds since the epoch; only in the file "
         "written at the stop, which the run's own replaces at its end.",
         "");
  text += fmt::format("{} {:.3f}\n", kServerStopped, stoppedAt);
  ownSeries(text, build, lastSuccessIn(previous));
  return text;
}

void writeServerStopped(const std::string& dir, double stoppedAt, const BuildLabels& build, Output& err) {
  replaceFile(dir, serverStoppedText(stoppedAt, build, previousFile(dir)),
              "the metrics of the product server's stop were", err);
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

void writeKilledRunMetrics(const std::string& dir, const std::vector<DeadRun>& killed, const BuildLabels& build,
                           Output& err) {
  if (dir.empty() || killed.empty()) return;
  // The last run is the one that started last; the time reads in that order.
  auto last = std::max_element(killed.begin(), killed.end(),
                               [](const DeadRun& a, const DeadRun& b) { return a.started < b.started; });
  writeMetrics(dir, killedRunMetrics(*last), build, err);
}
