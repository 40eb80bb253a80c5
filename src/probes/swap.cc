#include "probes/swap.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "probes/host_fs.h"
#include "probes/line_reader.h"
#include "saturating.h"

namespace {

// The PID text ends up in a path: anything but digits could point the read
// at another file ("../..."), so such a text is passed over like a process
// that has gone.
bool isPidText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<void> getContainerSWAP(const HostFs& fs, const HostLayout& layout, ContInfo& info) {
  info.swap = 0;
  if (layout.cgroupVersion() == CgroupVersion::v2) {
    Result<std::string> content = fs.ReadFile(layout.containerCgroup(info.name) + "/memory.swap.current");
    if (!content) return std::unexpected(content.error());
    Result<std::int64_t> bytes = parseNumber(trimSpace(*content));
    if (!bytes) return std::unexpected(bytes.error());
    info.swap = *bytes / 1024;
    return {};
  }
  for (const std::string& pid : info.pids) {
    if (!isPidText(pid)) continue;
    Result<std::vector<std::string>> lines = fs.ReadLines("/proc/" + pid + "/status");
    if (!lines) {
      if (!fs.Exists("/proc/" + pid)) continue;  // the process has ended since the listing
      // Still there, yet unread: its swap would be left out of the sum unseen.
      return std::unexpected(lines.error());
    }
    for (const std::string& line : *lines) {
      std::vector<std::string_view> f = fields(line);
      if (f.size() < 2 || f[0] != "VmSwap:") continue;
      // The unit after the value is always kB.
      if (Result<std::int64_t> kib = parseNumber(f[1])) info.swap = saturatingAdd(info.swap, *kib);
    }
  }
  return {};
}

Result<SwapFigures> swapStatus(const HostFs& fs) {
  Result<std::vector<std::string>> lines = fs.ReadLines("/proc/meminfo");
  if (!lines) return std::unexpected(lines.error());
  // Every kernel writes both lines. Without one, or with figures no kernel
  // gives, a ratio would be made up: 100 % for a missing SwapFree, "no swap"
  // for a missing SwapTotal.
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> free;
  for (const std::string& line : *lines) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() != 3) continue;
    if (f[0] == "SwapTotal:") {
      Result<std::int64_t> n = parseNumber(f[1]);
      if (!n || *n < 0) return fail("failed to parse /proc/meminfo, SwapTotal");
      total = *n;
    } else if (f[0] == "SwapFree:") {
      Result<std::int64_t> n = parseNumber(f[1]);
      if (!n || *n < 0) return fail("failed to parse /proc/meminfo, SwapFree");
      free = *n;
    }
  }
  if (!total) return fail("failed to parse /proc/meminfo, no SwapTotal");
  if (!free) return fail("failed to parse /proc/meminfo, no SwapFree");
  if (*free > *total) return fail("failed to parse /proc/meminfo, SwapFree over SwapTotal");
  return SwapFigures{.total = *total, .used = *total - *free};
}
