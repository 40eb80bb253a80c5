#pragma once
#include "conf.h"
#include "error.h"
#include "host.h"
#include "probes/inventory.h"

// The three remediation passes over the run's inventory. Each returns its
// error (the system pass's swap figure failure, the container pass's "some
// containers were not restarted.") and whether any attempt failed.
Outcome runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host);
Outcome runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host);
Outcome runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf, Host& host);
