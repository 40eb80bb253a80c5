// Placeholder until the remediation passes land.
#include "remediation/passes.h"

Outcome runSystemSwapFree(Containers&, const QuarnelSwapConf&, Host&) { return {}; }
Outcome runContainerSwapFree(Containers&, const QuarnelSwapConf&, Host&) { return {}; }
Outcome runAstPortsFree(Containers&, const QuarnelSwapConf&, Host&) { return {}; }
