#include "cli/run.h"

#include <fmt/format.h>

#include <algorithm>

#include "output.h"
#include "platform/cancel.h"

Outcome Run(QuarnelSwapConf conf, RunPhases& phases, Output& out) {
  if (conf.mode == CleanUpMode::SystemCleanup)
    out.Print(fmt::format("Maximum allowed swap memory usage: {:.2f}%\n", conf.maxTotal));
  else
    out.Print(fmt::format("Maximum allowed swap memory space for a container: {} KiB\n", conf.maxCont));

  HostLayout layout = phases.hostLayout();
  if (!layout.found()) return Outcome{Error{"LXD is not detected."}};

  Containers containers;
  if (Result<void> gathered = phases.gatherContInfo(containers, layout, conf.astRestart); !gathered)
    return Outcome{gathered.error()};
  // Interrupted before anything was changed: nothing to put back.
  if (cancelRequested()) return Outcome{Error{interruptionText()}};

  // Stable, so that equal figures keep the order of the cgroup listing and the
  // report reads the same from one run to the next.
  std::stable_sort(containers.begin(), containers.end(),
                   [](const ContInfo& a, const ContInfo& b) { return a.Swap > b.Swap; });

  if (conf.verbose)
    for (const ContInfo& c : containers) out.Print(fmt::format("Container={}  Swap={} kiB\n", c.Name, c.Swap));

  // From here on the product server may have been stopped, so every way on
  // reaches the start at the end. A signal ends the sequence after the step
  // it came in, which has put back what it changed.
  Outcome result;
  if (conf.mode == CleanUpMode::SystemCleanup) {
    Outcome system = phases.runSystemSwapFree(containers, conf);
    // The container pass still runs: its limit protects the host on its own.
    // The swap figures that could not be read are worth telling the operator.
    if (system.error && !cancelRequested()) out.Print("ERROR: " + system.error->text + "\n");
    result.failedAndReported = system.error || system.failedAndReported;
  }

  if (!cancelRequested()) {
    Outcome perContainer = phases.runContainerSwapFree(containers, conf);
    result.error = perContainer.error;
    result.failedAndReported = result.failedAndReported || perContainer.failedAndReported;
  }

  if (conf.astRestart && !cancelRequested()) {
    Outcome asterisk = phases.runAstPortsFree(containers, conf);
    if (asterisk.error && !cancelRequested()) out.Print("ERROR: " + asterisk.error->text + "\n");
    result.failedAndReported = result.failedAndReported || asterisk.error || asterisk.failedAndReported;
  }

  if (conf.lxdRestart && !cancelRequested()) {
    Outcome guard = phases.runLxdRestart(conf.lxdResMax, layout.guard(), conf.dryRun);
    // A guard that succeeds says nothing about the containers, so it leaves
    // the container pass's error standing.
    if (guard.error) result.error = guard.error;
    result.failedAndReported = result.failedAndReported || guard.failedAndReported;
  }

  if (cancelRequested()) result = Outcome{Error{interruptionText()}, true};
  if (!conf.dryRun) {
    CancelHold hold;  // the product server is started again whatever signal comes
    if (!phases.startQuarnelServer()) result.failedAndReported = true;
  }
  // A signal during that start ended nothing, but the run was still asked to
  // stop: the report and the status say so like any other interruption.
  if (cancelRequested() && !result.error) result = Outcome{Error{interruptionText()}, true};
  return result;
}
