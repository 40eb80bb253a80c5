#include "cli/real_phases.h"

#include "remediation/lxd_guard.h"
#include "remediation/passes.h"
#include "remediation/product_server.h"

Result<void> RealRunPhases::takeInventory(Containers& containers, const HostLayout& layout, bool astRestart) {
  return ::takeInventory(containers, layout, astRestart, host.fs, host.lxc, host.out);
}

Outcome RealRunPhases::runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runSystemSwapFree(containers, conf, host);
}

Outcome RealRunPhases::runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runContainerSwapFree(containers, conf, host);
}

Outcome RealRunPhases::runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf) {
  return ::runAstPortsFree(containers, conf, host);
}

Outcome RealRunPhases::runLxdRestart(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) {
  return ::runLxdRestart(lxdResMax, restart, dryRun, host);
}

bool RealRunPhases::startQuarnelServer() { return host.server.startAgain(); }
