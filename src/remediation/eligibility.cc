#include "remediation/eligibility.h"

#include <fmt/format.h>

#include "platform/lxc.h"
#include "probes/inventory.h"
#include "probes/line_reader.h"

Result<std::int64_t> getActiveCalls(LXC& lxc, const std::string& name) {
  CommandResult r = lxc.ExecCommand(name, {"rasterisk", "-x", "core show channels count"}, CommandKind::Measuring);
  // Anything on standard error fails the count, whatever the exit code says.
  // "Error" without a colon, here and below, is the report's old wording: kept.
  if (r.error) return fail(fmt::format("failed to get number of active calls. Error {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to get number of active calls. Command returned non-zero exit code: {}",
                            r.returnCode));

  // "N active call(s)" is the line wanted; "N active channels" and
  // "N calls processed" stand beside it and must not count.
  // Output that cannot be read whole may hide the line after the cut: the
  // count is unknown, and a tenant with calls up must not pass for idle.
  Result<std::vector<std::string_view>> lines = lineViews(r.output);
  if (!lines) return fail(fmt::format("failed to get number of active calls. Error {}", lines.error().text));
  std::int64_t calls = 0;
  for (std::string_view line : *lines) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 3 || !f[2].starts_with("call")) continue;
    Result<std::int64_t> n = parseNumber(f[0]);
    if (!n) return fail(fmt::format("failed to get number of active calls. Error {}", n.error().text));
    calls = *n;
  }
  return calls;
}

Result<ContainerStatus> containerStatus(LXC& lxc, const ContInfo& c) {
  Result<std::int64_t> calls = getActiveCalls(lxc, c.name);
  if (!calls) return std::unexpected(calls.error());

  CommandResult r = lxc.ExecCommand(c.name, {"df", "/"}, CommandKind::Measuring);
  if (r.error) return fail(fmt::format("failed to get the used storage space. Error {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to get the used storage space. Command returned non-zero exit code: {}",
                            r.returnCode));

  // Only the line after the heading is looked at:
  // "Filesystem 1K-blocks Used Available Use% Mounted-on".
  std::int64_t usedStorage = 0;
  Result<std::vector<std::string_view>> lines = lineViews(r.output);
  if (!lines) return fail(fmt::format("failed to get the used storage space. Error {}", lines.error().text));
  if (lines->size() >= 2) {
    std::vector<std::string_view> f = fields((*lines)[1]);
    if (f.size() >= 6 && f[5] == "/") {
      std::string_view use = f[4];
      if (use.ends_with('%')) use.remove_suffix(1);
      Result<std::int64_t> n = parseNumber(use);
      if (!n) return fail(fmt::format("failed to get the used storage space. Error {}", n.error().text));
      usedStorage = *n;
    }
  }
  return ContainerStatus{*calls == 0 && usedStorage < 100, *calls, usedStorage};
}
