#include "probes/inventory.h"

#include <fmt/format.h>

#include <algorithm>

#include "output.h"
#include "platform/cancel.h"
#include "platform/lxc.h"
#include "probes/host_fs.h"
#include "probes/line_reader.h"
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

// Unlike the call count, reading stops at a line too long to read and the
// lines before it count: the count only decides whether Asterisk is
// restarted, and one too low restarts less, never more.
std::size_t AsteriskSocketCounter::countLines(std::string_view data, bool atEnd) {
  std::size_t used = 0;
  for (;;) {
    LineScan s = scanLine(data.substr(used), atEnd);
    if (s.kind == LineScan::TooLong) stopped = true;
    if (s.kind != LineScan::Line) return used;
    if (s.line.find("asterisk") != std::string_view::npos) ++count;
    used += s.advance;
  }
}

// Always reads on: ended early, ss would report a failure for a count that
// stands.
bool AsteriskSocketCounter::Write(std::string_view part) {
  if (stopped) return true;
  if (!partial.empty()) {
    // The begun line is completed from the part, never held longer than a
    // line may be with its line end: one longer is too long to count.
    constexpr std::size_t kMaxHeld = maxLineLength + 2;
    std::size_t nl = part.find('\n');
    std::size_t take = std::min(nl == std::string_view::npos ? part.size() : nl + 1, kMaxHeld - partial.size());
    partial.append(part.substr(0, take));
    part.remove_prefix(take);
    if (countLines(partial, false) == 0) return true;  // still not complete, and the part used up
    partial.clear();
  }
  std::size_t used = countLines(part, false);
  if (!stopped) partial.assign(part.substr(used));
  return true;
}

std::int64_t AsteriskSocketCounter::End() {
  if (!stopped && !partial.empty()) countLines(partial, true);
  partial.clear();
  stopped = true;
  return count;
}

std::int64_t countAsteriskSockets(std::string_view listing) {
  AsteriskSocketCounter counter;
  counter.Write(listing);
  return counter.End();
}

Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart, const HostFs& fs,
                           LXC& lxc, Output& out) {
  Result<std::vector<std::string>> names = layout.listContainers(fs);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (cancelRequested()) return fail(interruptionText());
    ContInfo info{.name = name};
    // A container that stops on its own after the listing takes its cgroup
    // with it, a normal race on a busy host: it holds no swap, so it is left
    // out. Any other failure to read still ends the inventory.
    Result<std::vector<std::string>> pids = layout.containerPids(fs, name);
    if (!pids && !fs.Exists(layout.containerCgroup(name))) continue;
    if (!pids)
      return fail(fmt::format("failed to get list of PID for container '{}'. Error: {}", name, pids.error().text));
    info.pids = std::move(*pids);
    Result<void> swap = getContainerSWAP(fs, layout, info);
    if (!swap && !fs.Exists(layout.containerCgroup(name))) continue;
    if (!swap)
      return fail(fmt::format("failed to get SWAP for container '{}'. Error: {}", name, swap.error().text));
    // On cgroup v1 a container without processes is not running: nothing to ask.
    if (astRestart && (layout.cgroupVersion() == CgroupVersion::v2 || !info.pids.empty()))
      countAstPorts(info, lxc, out);
    containers.push_back(std::move(info));
  }
  return {};
}
