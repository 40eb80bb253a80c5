#include "remediation/eligibility.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>
#include <vector>

#include "lxd/lxc.h"
#include "probes/inventory.h"
#include "probes/tenant.h"

namespace {

// A measuring command's figure: its output read by `parse`. The error is the
// report's text, "failed to get " and `what`, and keeps its cause's kind.
// Anything on standard error fails the figure, whatever the exit code says.
// "Error" without a colon is the report's old wording: kept.
Result<std::int64_t> measure(LXC& lxc, const std::string& name, std::vector<std::string> command,
                             std::string_view what, Result<std::int64_t> (*parse)(std::string_view output)) {
  CommandResult r = lxc.ExecCommand(name, std::move(command), CommandKind::Measuring);
  if (r.error) return wrap(*r.error, fmt::format("failed to get {}. Error {}", what, r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to get {}. Command returned non-zero exit code: {}", what, r.returnCode));
  Result<std::int64_t> figure = parse(r.output);
  if (!figure) return wrap(figure.error(), fmt::format("failed to get {}. Error {}", what, figure.error().text));
  return figure;
}

}  // namespace

Result<std::int64_t> getActiveCalls(LXC& lxc, const std::string& name) {
  return measure(lxc, name, {"rasterisk", "-x", "core show channels count"}, "number of active calls",
                 parseActiveCalls);
}

Result<ContainerStatus> containerStatus(LXC& lxc, const ContInfo& c) {
  Result<std::int64_t> calls = getActiveCalls(lxc, c.name);
  if (!calls) return std::unexpected(calls.error());
  Result<std::int64_t> usedStorage = measure(lxc, c.name, {"df", "/"}, "the used storage space", parseDiskUse);
  if (!usedStorage) return std::unexpected(usedStorage.error());
  return ContainerStatus{*calls == 0 && *usedStorage < 100, *calls, *usedStorage};
}
