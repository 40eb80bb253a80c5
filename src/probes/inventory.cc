#include "probes/inventory.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/output.h"
#include "platform/cancel.h"
#include "lxd/lxc.h"
#include "probes/host_fs.h"
#include "probes/tenant.h"
#include "probes/swap.h"

namespace {

// Asterisk's UDP sockets in the container, counted as lines of the listing
// that name it. A failure is only reported: the count is an extra.
void countAstPorts(ContInfo& info, LXC& lxc, Output& out) {
  AsteriskSocketCounter counter;
  CommandResult r = lxc.ExecCommandInto(info.name, {"ss", "-anupH"}, CommandKind::Measuring, counter);
  if (cancelRequested()) return;  // the run ends: a count cut short is not a failure to report
  // "Error" without a colon, and no line end of its own, are the report's old
  // wording: kept as they are.
  if (r.error) {
    out.Print(fmt::format("WARNING: Failed to get the Asterisk open ports for container '{}'. Error {}", info.name,
                          r.error->text));
    return;
  }
  if (r.returnCode != 0) {
    out.Print(fmt::format("WARNING: Command for Asterisk open ports in container '{}' returned non-zero exit code: {}",
                          info.name, r.returnCode));
    return;
  }
  info.astPorts = counter.End();
}

}  // namespace

Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart, const HostFs& fs,
                           LXC& lxc, Output& out) {
  Result<std::vector<std::string>> names = layout.listContainers(fs);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (cancelRequested()) return interrupted();
    ContInfo info{.name = name};
    // A container that stops on its own after the listing takes its cgroup
    // with it, a normal race on a busy host: it holds no swap, so it is left
    // out. Any other failure to read still ends the inventory.
    Result<std::vector<std::string>> pids = layout.containerPids(fs, name);
    if (!pids && !fs.Exists(layout.containerCgroup(name))) continue;
    if (!pids)
      return wrap(pids.error(),
                  fmt::format("failed to get list of PID for container '{}'. Error: {}", name, pids.error().text));
    info.pids = std::move(*pids);
    Result<void> swap = getContainerSWAP(fs, layout, info);
    if (!swap && !fs.Exists(layout.containerCgroup(name))) continue;
    if (!swap)
      return wrap(swap.error(),
                  fmt::format("failed to get SWAP for container '{}'. Error: {}", name, swap.error().text));
    // On cgroup v1 a container without processes is not running: nothing to ask.
    if (astRestart && (layout.cgroupVersion() == CgroupVersion::v2 || !info.pids.empty()))
      countAstPorts(info, lxc, out);
    containers.push_back(std::move(info));
  }
  return {};
}
