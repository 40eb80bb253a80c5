// Placeholder until the restart procedures land.
#include "remediation/restart.h"

Result<void> restartIfPossible(const ContInfo&, const QuarnelSwapConf&, Host&) { return fail("not implemented"); }
Result<void> restartAstIfPossible(const ContInfo&, const QuarnelSwapConf&, Host&) { return fail("not implemented"); }
Result<void> stopNorvad(LXC&, const std::string&) { return fail("not implemented"); }
Result<void> startNorvad(LXC&, const std::string&) { return fail("not implemented"); }
