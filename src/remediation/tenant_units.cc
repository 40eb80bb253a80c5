/*
 * Runs a systemctl action on a unit inside a container, and for norvad turns the outcome into a
 * Result carrying the report's text.
 */
#include "remediation/tenant_units.h"

#include <fmt/format.h>

#include <vector>

namespace systemctl {

CommandResult run(LXC& lxc, const std::string& containerName, ContainerInvocation what) {
  return lxc.ExecCommand(containerName,
                         {std::string(program), std::string(what.action), std::string(what.unit)},
                         CommandKind::Service);
}

}  // namespace systemctl

Result<void> runNorvad(LXC& lxc, const std::string& containerName, systemctl::ContainerInvocation what) {
  CommandResult r = systemctl::run(lxc, containerName, what);
  // The error is looked at first; the exit code decides only when there is none.
  if (r.error) return wrap(*r.error, fmt::format("failed to {} norvad. Error: {}", what.action, r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to {} norvad. Command returned non-zero exit code: {}", what.action, r.returnCode));
  return {};
}
