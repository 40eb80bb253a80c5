/*
 * Performs the run's steps on the host's seams by passing each to the free function behind it. The
 * inventory also takes a first swap reading, the system and container passes share one tally, and
 * figures() combines the two into the run's numbers.
 */
#include "cli/real_phases.h"

#include "probes/swap.h"
#include "remediation/lxd_guard.h"
#include "remediation/passes.h"
#include "remediation/product_server.h"

Result<void> RealRunPhases::takeInventory(Containers& containers, const HostLayout& layout, bool astRestart) {
  host.progress.Status("measuring swap");
  // Without the leading :: the name would find this method, not the free function.
  Result<void> taken = ::takeInventory(containers, layout, astRestart, host.fs, host.lxc, host.out);
  // The passes come next; without the system pass nothing else reads it.
  if (Result<SwapFigures> swap = swapStatus(host.fs); swap) swapAtStart = *swap;
  // A swap reading that failed leaves swapAtStart as it was and does not fail the step.
  return taken;
}

Outcome RealRunPhases::runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runSystemSwapFree(containers, conf, host, tally);
}

Outcome RealRunPhases::runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runContainerSwapFree(containers, conf, host, tally);
}

Outcome RealRunPhases::runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runAstPortsFree(containers, conf, host);
}

Outcome RealRunPhases::runLxdRestart(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) {
  return ::runLxdRestart(lxdResMax, restart, dryRun, host);
}

bool RealRunPhases::startQuarnelServer() {
  if (host.server.stoppedByThisRun()) host.progress.Status("starting the product server");
  return host.server.startAgain();
}

RunTally RealRunPhases::figures() const {
  // A copy, so asking for the figures never changes the tally the passes write to.
  RunTally t = tally;
  // A figure already in the tally wins over the inventory's reading.
  if (!t.swapBefore) t.swapBefore = swapAtStart;
  // Only once the passes ran: a run that ended before has no "after".
  if (!t.swapAfter && swapAtStart)
    if (Result<SwapFigures> swap = swapStatus(host.fs); swap) t.swapAfter = *swap;
  return t;
}
