#include "remediation/lxd_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "output.h"
#include "platform/lxc.h"
#include "platform/process_runner.h"
#include "platform/systemctl.h"
#include "probes/host_fs.h"
#include "probes/line_reader.h"
#include "quote.h"
#include "remediation/product_server.h"

namespace {

// The PID is the daemon's reply and becomes part of a path: only a decimal
// integer may pass, so that no "..", "self" or "/" can make it name another
// file. A negative or zero PID names a status file that does not exist, which
// the open reports like any other missing file.
bool isDecimalPid(std::string_view pid) {
  if (pid.starts_with('-')) pid.remove_prefix(1);
  return !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

Outcome runLxdRestart(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun, Host& host) {
  Result<std::string> pid = host.lxc.GetServerPid();
  if (!pid) return Outcome{Error{fmt::format("failed to get LXD server PID: {}", pid.error().text)}, false};
  if (!isDecimalPid(*pid))
    return Outcome{Error{fmt::format("failed to get LXD server PID: not a process ID: {}", quoted(*pid))}, false};

  std::string fname = "/proc/" + *pid + "/status";
  Result<std::vector<std::string>> lines = host.fs.ReadLines(fname);
  // "ststus" and "Error" without a colon are the report's old wording, which
  // operators' log searches may rely on: kept as they are.
  if (!lines)
    return Outcome{
        Error{fmt::format("failed to open the LXD process ststus file {}. Error {}", fname, lines.error().text)},
        false};

  std::int64_t rss = 0;
  for (const std::string& line : *lines) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2 || f[0] != "VmRSS:") continue;
    // The kernel's "kB" are KiB; the unit field is not looked at.
    Result<std::int64_t> figure = parseNumber(f[1]);
    if (!figure)
      return Outcome{
          Error{fmt::format("failed to get the LXD process RSS consumption. Error {}", figure.error().text)}, false};
    rss = *figure;
    break;
  }
  if (rss <= lxdResMax) return Outcome{};

  host.out.Print(fmt::format(
      "INFO: The LXD service uses {} KiB of RSS memory. It is more than the configured limit of {} KiB. "
      "Restarting of LXD...",
      rss, lxdResMax));
  if (dryRun) {
    host.out.Print("Done\n");
    return Outcome{};
  }

  // A failed stop is only a warning (printed by the service control): the
  // daemon still needs its memory back.
  host.server.stop();
  RunOutput r = systemctl::run(host.runner, restart);
  if (r.error) {
    host.out.Print(fmt::format("\nERROR: Failed to restart LXD service {}. Error: {}. Output: {}", restart.unit,
                               r.error->text, r.output));
    host.out.Print("\nERROR: LXD restart failed\n");
    return Outcome{std::nullopt, true};
  }
  host.out.Print("Done\n");
  return Outcome{};
}
