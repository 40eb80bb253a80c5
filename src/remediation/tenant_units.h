#pragma once
// The tenant's own services, as its image installs them, run with
// "/bin/systemctl ACTION UNIT" inside the container through the container
// manager: two arguments, no options, no shell. Each has the limit
// LxdLimits::serviceCommand (wait_limits.h), after which the command is ended
// there and the call fails with the limit in its text.
#include <string>
#include <string_view>

#include "error.h"
#include "lxd/lxc.h"
#include "platform/host_invocation.h"

namespace systemctl {

struct ContainerInvocation {
  std::string_view action;
  std::string_view unit;
};

inline constexpr ContainerInvocation norvadStop{"stop", "norvad"};
inline constexpr ContainerInvocation norvadStart{"start", "norvad"};  // only after a failed forced stop
inline constexpr ContainerInvocation asteriskRestart{"restart", "asterisk"};

// Success is a result without an error and with returnCode 0; anything
// written to standard error arrives as the error, whatever the exit status.
CommandResult run(LXC& lxc, const std::string& containerName, ContainerInvocation what);

}  // namespace systemctl

// The companion service's stop or start, with the report's text for a failure.
[[nodiscard]] Result<void> runNorvad(LXC& lxc, const std::string& containerName, systemctl::ContainerInvocation what);
