// quarnel-swap-checker-recover: starts again what a run of the checker that
// has ended (killed, crashed) left stopped, from the records in the state
// directory. The service runs it after every run (ExecStopPost=), so a tenant
// and the product server are not left down until the next timer run. It
// takes no options; records of runs still alive are left to them.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "build_info.h"
#include "cli/metrics.h"
#include "cli/state_dir.h"
#include "journal_output.h"
#include "platform/output.h"
#include "platform/cancel.h"
#include "lxd/local_lxc.h"
#include "platform/memory_lock.h"
#include "platform/process_runner.h"
#include "platform/systemd_progress.h"
#include "probes/host_fs.h"
#include "probes/layout.h"
#include "remediation/recovery.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)lockMemory();
  // As in the checker: in the journal, failure lines get their priority.
  ReportStreams io;
  Output& out = io.out;
  Output& err = io.err;
  if (argc > 1) {
    err.Print(fmt::format("{}: takes no arguments\nUsage: {}\n", argv[0], argv[0]));
    return 2;
  }

  // As in the checker; the steps run under a hold, so a signal never cuts
  // the start of what was stopped short.
  endInOrderOnSignals();

  SystemdProgress progress(std::getenv);
  HostFs fs("");
  LocalLXC lxc(detectHostLayout(fs).socket(fs, std::getenv), LxdLimits{});
  PosixProcessRunner runner{RunnerLimits{}};
  Result<void> connected = lxc.Connect();
  Recovered recovered =
      recoverLeftovers(RecordPlace{kStateDir, currentBootId(fs)}, "", false, RecoverySeams{lxc, runner, out, progress});
  // A killed run wrote no metrics of its own: the fleet learns of it here.
  const char* metricsDir = std::getenv(kMetricsDirVariable);
  writeKilledRunMetrics(metricsDir != nullptr ? metricsDir : "", recovered.killed,
                        BuildLabels{build_info::version, build_info::commit}, err);
  // Only worth saying where it mattered: a record whose tenant could not be started.
  if (!recovered.ok && !connected) out.Print("ERROR: " + connected.error().text + "\n");
  return recovered.ok ? 0 : 1;
}
