#pragma once
// Every use of the service manager, on the host and inside the tenant
// containers, in one place. Each is "/bin/systemctl ACTION UNIT": two
// arguments, no options, no shell. Each has a time limit (wait_limits.h): on
// the host RunnerLimits::command, after which the process runner sends
// SIGTERM, then SIGKILL once RunnerLimits::killGrace is over, and the call
// fails as for a program a signal ended; in a container
// LxdLimits::serviceCommand, after which the command is ended there and the
// call fails with the limit in its text. Callers take the action as done once
// the program reports success and never read its output then.
#include <string>
#include <string_view>

#include "platform/lxc.h"
#include "platform/process_runner.h"

namespace systemctl {

// Named by its absolute path on the host and in the containers alike, so no
// search path decides which program runs.
inline constexpr std::string_view program = "/bin/systemctl";

// Distinct types, so a unit of the host cannot be acted on in a container or
// the other way round.
struct HostInvocation {
  std::string_view action;
  std::string_view unit;
};
struct ContainerInvocation {
  std::string_view action;
  std::string_view unit;
};

// On the host, through the host process runner. Success is a RunOutput without
// an error (exit status 0).
inline constexpr HostInvocation quarnelServerStop{"stop", "quarnel-server.service"};
inline constexpr HostInvocation quarnelServerStart{"start", "quarnel-server.service"};
// The LXD daemon's reload or restart comes with the host's layout
// (probes/layout.cc), which knows which daemon it is.

RunOutput run(ProcessRunner& runner, HostInvocation what);

// Inside a container, through the container manager. Success is a result
// without an error and with returnCode 0; anything written to standard error
// arrives as the error, whatever the exit status.
inline constexpr ContainerInvocation norvadStop{"stop", "norvad"};
inline constexpr ContainerInvocation norvadStart{"start", "norvad"};  // only after a failed forced stop
inline constexpr ContainerInvocation asteriskRestart{"restart", "asterisk"};

CommandResult run(LXC& lxc, const std::string& containerName, ContainerInvocation what);

}  // namespace systemctl
