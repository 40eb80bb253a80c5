#pragma once
#include "conf.h"
#include "error.h"
#include "host.h"
#include "probes/inventory.h"
#include "remediation/run_tally.h"

// The passes over the run's inventory: each a sweep over the containers. A
// new one is a value here, its function in passes.cc and its row in the run's
// sequence (cli/run.cc).
enum class Pass { SystemSwap, ContainerSwap, AsteriskPorts };

// Runs `pass`; the two container passes add what they did to `tally`.
Outcome runPass(Pass pass, Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally);

// The passes one by one. Each returns its
// error (the system pass's swap figure failure, the container pass's "some
// containers were not restarted.") and whether any attempt failed. The two
// container passes add what they did to `tally`.
Outcome runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally);
Outcome runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally);
// For callers that keep no count.
inline Outcome runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host) {
  RunTally unused;
  return runSystemSwapFree(containers, conf, host, unused);
}
inline Outcome runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host) {
  RunTally unused;
  return runContainerSwapFree(containers, conf, host, unused);
}
Outcome runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf, Host& host);
