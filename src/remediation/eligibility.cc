#include "remediation/eligibility.h"

#include <fmt/format.h>

#include "lxd/lxc.h"
#include "probes/inventory.h"
#include "probes/tenant.h"

Result<std::int64_t> getActiveCalls(LXC& lxc, const std::string& name) {
  CommandResult r = lxc.ExecCommand(name, {"rasterisk", "-x", "core show channels count"}, CommandKind::Measuring);
  // Anything on standard error fails the count, whatever the exit code says.
  // "Error" without a colon, here and below, is the report's old wording: kept.
  if (r.error) return wrap(*r.error, fmt::format("failed to get number of active calls. Error {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to get number of active calls. Command returned non-zero exit code: {}",
                            r.returnCode));

  Result<std::int64_t> calls = parseActiveCalls(r.output);
  if (!calls)
    return wrap(calls.error(), fmt::format("failed to get number of active calls. Error {}", calls.error().text));
  return calls;
}

Result<ContainerStatus> containerStatus(LXC& lxc, const ContInfo& c) {
  Result<std::int64_t> calls = getActiveCalls(lxc, c.name);
  if (!calls) return std::unexpected(calls.error());

  CommandResult r = lxc.ExecCommand(c.name, {"df", "/"}, CommandKind::Measuring);
  if (r.error) return wrap(*r.error, fmt::format("failed to get the used storage space. Error {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to get the used storage space. Command returned non-zero exit code: {}",
                            r.returnCode));

  Result<std::int64_t> usedStorage = parseDiskUse(r.output);
  if (!usedStorage)
    return wrap(usedStorage.error(),
                fmt::format("failed to get the used storage space. Error {}", usedStorage.error().text));
  return ContainerStatus{*calls == 0 && *usedStorage < 100, *calls, *usedStorage};
}
