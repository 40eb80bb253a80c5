#pragma once
// The service manager on the host: "/bin/systemctl ACTION UNIT", two
// arguments, no options, no shell, through the host process runner. Its time
// limit is RunnerLimits::command (wait_limits.h), after which the runner sends
// SIGTERM, then SIGKILL once RunnerLimits::killGrace is over, and the call
// fails as for a program a signal ended. Callers take the action as done once
// the program reports success and never read its output then. The tenant's
// services, inside the containers, are in remediation/tenant_units.h.
#include <string>

#include "platform/host_invocation.h"
#include "platform/process_runner.h"

namespace systemctl {

// Success is a RunOutput without an error (exit status 0).
RunOutput run(ProcessRunner& runner, HostInvocation what);

}  // namespace systemctl
