#include "cli/real_steps.h"

#include "probes/swap.h"
#include "remediation/lxd_guard.h"
#include "remediation/passes.h"
#include "remediation/product_server.h"

Result<void> RealRunSteps::takeInventory(Containers& containers, const HostLayout& layout, bool astRestart) {
  host.progress.Status("measuring swap");
  Result<void> taken = ::takeInventory(containers, layout, astRestart, host.fs, host.lxc, host.out);
  // The passes come next; without the system pass nothing else reads it.
  if (Result<SwapFigures> swap = swapStatus(host.fs); swap) swapAtStart = *swap;
  return taken;
}

Outcome RealRunSteps::runPass(Pass pass, Containers& containers, const QuarnelSwapConf& conf) {
  return ::runPass(pass, containers, conf, host, tally);
}

Outcome RealRunSteps::runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) {
  return ::runLxdGuard(lxdResMax, restart, dryRun, host);
}

bool RealRunSteps::startServerAgain() {
  if (host.server.stoppedByThisRun()) host.progress.Status("starting the product server");
  return host.server.startAgain();
}

RunTally RealRunSteps::figures() const {
  RunTally t = tally;
  if (!t.swapBefore) t.swapBefore = swapAtStart;
  // Only once the passes ran: a run that ended before has no "after".
  if (!t.swapAfter && swapAtStart)
    if (Result<SwapFigures> swap = swapStatus(host.fs); swap) t.swapAfter = *swap;
  return t;
}
