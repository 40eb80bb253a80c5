// Placeholder until the eligibility checks land.
#include "remediation/eligibility.h"

Result<std::int64_t> getActiveCalls(LXC&, const std::string&) { return fail("not implemented"); }
Result<ContainerStatus> containerStatus(LXC&, const ContInfo&) { return fail("not implemented"); }
