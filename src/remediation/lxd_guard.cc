#include "remediation/lxd_guard.h"

#include <fmt/format.h>

#include <string_view>

#include "platform/output.h"
#include "lxd/lxc.h"
#include "platform/process_runner.h"
#include "platform/systemctl.h"
#include "probes/host_fs.h"
#include "probes/line_reader.h"
#include "remediation/product_server.h"

Outcome runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun, Host& host) {
  Result<std::int64_t> pid = host.lxc.GetServerPid();
  if (!pid)
    return Outcome{wrap(pid.error(), fmt::format("failed to get LXD server PID: {}", pid.error().text)).error()};

  // A number cannot name another file; a PID of 0 or below names a status
  // file that does not exist, which the open reports like any other.
  std::string fname = fmt::format("/proc/{}/status", *pid);
  Result<std::vector<std::string>> lines = host.fs.ReadLines(fname);
  // "ststus" and "Error" without a colon are the report's old wording, which
  // operators' log searches may rely on: kept as they are.
  if (!lines)
    return Outcome{wrap(lines.error(), fmt::format("failed to open the LXD process ststus file {}. Error {}", fname,
                                                   lines.error().text))
                       .error()};

  std::int64_t rss = 0;
  for (const std::string& line : *lines) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2 || f[0] != "VmRSS:") continue;
    // The kernel's "kB" are KiB; the unit field is not looked at.
    Result<std::int64_t> figure = parseNumber(f[1]);
    if (!figure)
      return Outcome{wrap(figure.error(),
                          fmt::format("failed to get the LXD process RSS consumption. Error {}", figure.error().text))
                         .error()};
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

  host.progress.Status("restarting LXD");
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
