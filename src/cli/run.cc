// Placeholder until the run sequence lands.
#include "cli/run.h"

Outcome Run(QuarnelSwapConf, RunPhases&, Output&) { return {}; }
