#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "build_info.h"
#include "cli/command_line.h"
#include "cli/real_phases.h"
#include "cli/run.h"
#include "cli/run_state.h"
#include "host.h"
#include "output.h"
#include "platform/cancel.h"
#include "platform/local_lxc.h"
#include "platform/memory_lock.h"
#include "platform/process_runner.h"
#include "platform/sleeper.h"
#include "probes/host_fs.h"
#include "remediation/product_server.h"
#include "remediation/recovery.h"
#include "remediation/run_record.h"

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe to `head`, a lost ssh session)
  // must not kill the run between a container's stop and its start.
  std::signal(SIGPIPE, SIG_IGN);
  (void)lockMemory();

  // Made first, so ended last: on every way out of main their destructors
  // wait for the reader to take the report, after the run and its clean-up,
  // and at most OutputLimits' bound once a signal asked the run to stop.
  FdOutput out(1, OutputLimits{});
  FdOutput err(2, OutputLimits{});
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  CommandLine commandLine = readCommandLine(args);
  if (std::holds_alternative<HelpRequest>(commandLine)) {
    err.Print(usage(program));
    return 0;
  }
  if (const auto* bad = std::get_if<CommandLineError>(&commandLine)) {
    err.Print(bad->text + "\n" + usage(program));
    return 2;
  }
  Options& options = std::get<Options>(commandLine);

  std::optional<CleanUpMode> mode = cleanUpMode(options.mode);
  if (!mode) {
    out.Print("ERROR: wrong 'mode' value\n");
    return 1;
  }
  options.conf.mode = *mode;

  if (options.showVer) {
    out.Print(fmt::format("Quarnel Manager Swap memory checker.\nVersion: GIT commit: {}, Buildtime: {}\n",
                          build_info::commit, build_info::buildtime));
    return 0;
  }

  endInOrderOnSignals();

  HostFs fs("");
  LocalLXC lxc(hostLxdSocket(), LxdLimits{});
  PosixProcessRunner runner{RunnerLimits{}};
  RealSleeper sleeper;
  const bool dryRun = options.conf.dryRun;
  RecordPlace place{kStateDir, currentBootId(fs)};
  // A dry run stops nothing, so it keeps no record.
  RunRecord record = dryRun ? RunRecord() : RunRecord(place.dir, newRecordName(), newRecordHeader(place.bootId), err);
  record.Claim();
  ProductServer server(runner, out, record);
  Host host{fs, lxc, runner, sleeper, out, server, record};
  RealRunPhases phases(host);

  Result<void> connected = lxc.Connect();
  // Before anything is measured: what a run that died left stopped is put
  // back first. Without LXD, the product server can still be.
  bool recovered = recoverLeftovers(place, record.Name(), dryRun, RecoverySeams{lxc, runner, out});
  if (!connected) {
    out.Print("ERROR: " + connected.error().text + "\n");
    return 1;
  }

  Outcome outcome;
  try {
    outcome = Run(options.conf, phases, out);
  } catch (const std::exception& e) {
    // Nothing is meant to throw this far (a failed allocation may): what
    // the run has stopped is started again before it ends.
    outcome = Outcome{Error{fmt::format("the run failed: {}", e.what())}, true};
    putBackOwn(record, RecoverySeams{lxc, runner, out});
  }
  if (outcome.error) out.Print("ERROR: " + outcome.error->text + "\n");
  return outcome.error || outcome.failedAndReported || !recovered ? 1 : 0;
}
