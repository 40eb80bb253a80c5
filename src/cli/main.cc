#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "build_info.h"
#include "cli/command_line.h"
#include "cli/metrics.h"
#include "cli/real_host.h"
#include "journal_output.h"
#include "platform/cancel.h"
#include "platform/memory_lock.h"
#include "platform/output.h"

namespace {

// Every run ends with its metrics when a directory is set, a dry run, a run
// that failed early or was interrupted included: a fleet watches for exactly
// those. The figures come from what the run got to. Asked after the report
// is out, so that its status counts a report not written whole.
int finish(int status, const MetricsSetting& metrics, bool dryRun, const RunFigures& figures, Output& err) {
  if (metrics.dir.empty()) return status;
  RunMetrics m;
  m.endTime = secondsSinceEpoch();
  m.exitStatus = status;
  m.durationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - metrics.started).count();
  if (figures.serverDown) m.serverDownSeconds = std::chrono::duration<double>(*figures.serverDown).count();
  if (figures.tally) m.tally = *figures.tally;
  m.dryRun = dryRun;
  writeMetrics(metrics.dir, m, metrics.build, err);
  return status;
}

std::string metricsDirSetting() {
  const char* dir = std::getenv(kMetricsDirVariable);
  return dir != nullptr ? dir : "";
}

}  // namespace

int main(int argc, char** argv) {
  const MetricsSetting metrics{metricsDirSetting(), BuildLabels{build_info::version, build_info::commit},
                               std::chrono::steady_clock::now()};
  // A reader that goes away (a closed pipe to `head`, a lost ssh session)
  // must not kill the run between a container's stop and its start.
  std::signal(SIGPIPE, SIG_IGN);
  (void)lockMemory();

  // Made first, so ended last: after the run and its clean-up, and at most
  // OutputLimits' bound once a signal asked the run to stop.
  ReportStreams io;
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  CommandLine commandLine = readCommandLine(args);
  if (std::holds_alternative<HelpRequest>(commandLine)) {
    io.err.Print(usage(program));
    return 0;
  }
  if (const auto* bad = std::get_if<CommandLineError>(&commandLine)) {
    io.err.Print(bad->text + "\n" + usage(program));
    return finish(io.reportWritten(2), metrics, false, {}, io.err);
  }
  Options& options = std::get<Options>(commandLine);
  const bool dryRun = options.conf.dryRun;

  std::optional<CleanUpMode> mode = cleanUpMode(options.mode);
  if (!mode) {
    io.out.Print("ERROR: wrong 'mode' value\n");
    return finish(io.reportWritten(1), metrics, dryRun, {}, io.err);
  }
  options.conf.mode = *mode;

  if (options.showVer) {
    io.out.Print(fmt::format("Quarnel Manager Swap memory checker.\nVersion: GIT commit: {}, Buildtime: {}\n",
                             build_info::commit, build_info::buildtime));
    return io.reportWritten(0);
  }

  endInOrderOnSignals();
  RealHost real(io.out, io.err, dryRun, metrics);
  int status = io.reportWritten(real.run(options.conf));
  return finish(status, metrics, dryRun, real.figures(), io.err);
}
