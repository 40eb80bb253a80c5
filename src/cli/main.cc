#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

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
#include "cli/real_phases.h"
#include "cli/run.h"
#include "cli/run_state.h"
#include "host.h"
#include "journal_output.h"
#include "platform/output.h"
#include "platform/cancel.h"
#include "platform/journal_stream.h"
#include "lxd/local_lxc.h"
#include "platform/memory_lock.h"
#include "platform/process_runner.h"
#include "platform/sleeper.h"
#include "platform/systemd_progress.h"
#include "probes/host_fs.h"
#include "probes/layout.h"
#include "remediation/product_server.h"
#include "remediation/recovery.h"
#include "remediation/run_record.h"
#include "platform/sys_error.h"

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // A reader that goes away (a closed pipe to `head`, a lost ssh session)
  // must not kill the run between a container's stop and its start.
  std::signal(SIGPIPE, SIG_IGN);
  (void)lockMemory();

  // Made first, so ended last: on every way out of main their destructors
  // wait for the reader to take the report, after the run and its clean-up,
  // and at most OutputLimits' bound once a signal asked the run to stop.
  FdOutput outFd(1, OutputLimits{});
  FdOutput errFd(2, OutputLimits{});
  // In the journal, failure lines get their priority; anywhere else the
  // bytes are the report's own.
  std::optional<JournalPriorityOutput> outMarked, errMarked;
  Output& out = isJournalStream(1, std::getenv) ? outMarked.emplace(outFd) : static_cast<Output&>(outFd);
  Output& err = isJournalStream(2, std::getenv) ? errMarked.emplace(errFd) : static_cast<Output&>(errFd);
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Known only once the report is out, so asked last: a report that could
  // not be written whole fails the run, and stderr says why.
  auto reportWritten = [&](int status) {
    (void)outFd.Drain();
    int lost = outFd.LostWriteError();
    if (lost == 0) return status;
    err.Print(fmt::format("ERROR: the report was not written whole: {}\n", sysErrorText(lost)));
    return status == 0 ? 1 : status;
  };

  CommandLine commandLine = readCommandLine(args);
  if (std::holds_alternative<HelpRequest>(commandLine)) {
    err.Print(usage(program));
    return 0;
  }

  // Every run ends with its metrics when a directory is set, a dry run, a
  // run that failed early or was interrupted included: a fleet watches for
  // exactly those. The figures come from what the run got to.
  const char* metricsDirSetting = std::getenv(kMetricsDirVariable);
  const std::string metricsDir = metricsDirSetting != nullptr ? metricsDirSetting : "";
  const BuildLabels build{build_info::version, build_info::commit};
  bool dryRun = false;
  RealRunPhases* ranPhases = nullptr;
  ProductServer* ranServer = nullptr;
  auto finish = [&](int status) {
    status = reportWritten(status);
    if (metricsDir.empty()) return status;
    RunMetrics m;
    m.endTime = secondsSinceEpoch();
    m.exitStatus = status;
    m.durationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (ranServer != nullptr) m.serverDownSeconds = std::chrono::duration<double>(ranServer->downtime()).count();
    if (ranPhases != nullptr) m.tally = ranPhases->figures();
    m.dryRun = dryRun;
    writeMetrics(metricsDir, m, build, err);
    return status;
  };

  if (const auto* bad = std::get_if<CommandLineError>(&commandLine)) {
    err.Print(bad->text + "\n" + usage(program));
    return finish(2);
  }
  Options& options = std::get<Options>(commandLine);
  dryRun = options.conf.dryRun;

  std::optional<CleanUpMode> mode = cleanUpMode(options.mode);
  if (!mode) {
    out.Print("ERROR: wrong 'mode' value\n");
    return finish(1);
  }
  options.conf.mode = *mode;

  if (options.showVer) {
    out.Print(fmt::format("Quarnel Manager Swap memory checker.\nVersion: GIT commit: {}, Buildtime: {}\n",
                          build_info::commit, build_info::buildtime));
    return reportWritten(0);
  }

  endInOrderOnSignals();

  SystemdProgress progress(std::getenv);
  HostFs fs("");
  // Before the connection: the layout says where the daemon's socket is.
  HostLayout layout = detectHostLayout(fs);
  LocalLXC lxc(layout.socket(fs, std::getenv), LxdLimits{});
  PosixProcessRunner runner{RunnerLimits{}};
  RealSleeper sleeper;
  RecordPlace place{kStateDir, currentBootId(fs)};
  // A dry run stops nothing, so it keeps no record.
  RunRecord record = dryRun ? RunRecord() : RunRecord(place.dir, newRecordName(), newRecordHeader(place.bootId), err);
  record.Claim();
  ProductServer server(runner, out, record);
  // A dry run never stops it.
  if (!metricsDir.empty())
    server.onStopped([&](double stoppedAt) { writeServerStopped(metricsDir, stoppedAt, build, err); });
  Host host{fs, lxc, runner, sleeper, out, server, record, progress};
  RealRunPhases phases(host, layout);
  ranPhases = &phases;
  ranServer = &server;

  Result<void> connected = lxc.Connect();
  // Before anything is measured: what a run that died left stopped is put
  // back first. Without LXD, the product server can still be.
  Recovered recovered = recoverLeftovers(place, record.Name(), dryRun, RecoverySeams{lxc, runner, out, progress});
  // In a killed run's place until this run writes its own: a fleet that
  // reads them meanwhile learns of the kill.
  if (!dryRun) writeKilledRunMetrics(metricsDir, recovered.killed, build, err);
  if (!connected) {
    out.Print("ERROR: " + connected.error().text + "\n");
    progress.Status(endStatus(Outcome{connected.error()}, 0, dryRun));
    return finish(1);
  }

  Outcome outcome;
  try {
    outcome = Run(options.conf, phases, out);
  } catch (const std::exception& e) {
    // Nothing is meant to throw this far (a failed allocation may): what
    // the run has stopped is started again before it ends.
    outcome = Outcome{Error{fmt::format("the run failed: {}", e.what())}, true};
    putBackOwn(record, RecoverySeams{lxc, runner, out, progress});
  }
  if (outcome.error) out.Print("ERROR: " + outcome.error->text + "\n");
  // What the recovery before the run could not start is a failure of the run's too.
  if (!recovered.ok) outcome.failedAndReported = true;
  progress.Status(endStatus(outcome, phases.restarted(), dryRun));
  return finish(outcome.error || outcome.failedAndReported ? 1 : 0);
}
