#include "cli/real_phases.h"

#include "remediation/lxd_guard.h"
#include "remediation/passes.h"
#include "remediation/product_server.h"

LxdEnv RealRunPhases::setEnvironment() { return ::setEnvironment(host.fs); }

Result<void> RealRunPhases::gatherContInfo(Containers& containers, const LxdEnv& env, bool astRestart) {
  return ::gatherContInfo(containers, env, astRestart, host.fs, host.lxc, host.out);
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

Outcome RealRunPhases::runLxdRestart(std::int64_t lxdResMax, const std::string& lxdVer, bool dryRun) {
  return ::runLxdRestart(lxdResMax, lxdVer, dryRun, host);
}

bool RealRunPhases::startQuarnelServer() { return host.server.startAgain(); }
