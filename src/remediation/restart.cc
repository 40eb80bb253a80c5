#include "remediation/restart.h"

#include <fmt/format.h>

#include <chrono>

#include "output.h"
#include "platform/host_service.h"
#include "platform/lxc.h"
#include "platform/sleeper.h"
#include "platform/systemctl.h"
#include "probes/inventory.h"
#include "remediation/eligibility.h"

// What a pass prints before calling these stays open: everything printed here
// continues that line, and the pass closes it with "Done" or the error.

Result<void> restartIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host) {
  Result<ContainerStatus> st = containerStatus(host.lxc, c);
  if (!st) return std::unexpected(st.error());
  if (!st->status && !conf.force) {
    host.out.Print(fmt::format("container can not be restarted. Active calls: {}, Used Disk Space: {}% \n",
                               st->calls, st->usedStorage));
    return {};
  }
  if (conf.dryRun) return {};

  host.server.stopQuarnelServer();  // reports its own failure; the restart goes on regardless

  if (Result<void> r = stopNorvad(host.lxc, c.Name); !r)
    host.out.Print(fmt::format("\nWARNING: {}", r.error().text));

  if (Result<void> r = host.lxc.StopContainer(c.Name, false); !r) {
    host.out.Print(
        fmt::format("\nfailed to stop container. Error: {}.\nTrying to stop it forcibly.", r.error().text));
    if (Result<void> forced = host.lxc.StopContainer(c.Name, true); !forced) {
      // The container keeps running as the manager left it: give it its companion service back.
      if (Result<void> s = startNorvad(host.lxc, c.Name); !s)
        host.out.Print(fmt::format("\nERROR: {}", s.error().text));
      return fail(fmt::format("Failed to stop container {} forcibly. Error: {}", c.Name, forced.error().text));
    }
  }

  host.sleeper.Sleep(std::chrono::seconds(5));

  if (Result<void> r = host.lxc.StartContainer(c.Name); !r)
    return fail(fmt::format("failed to start container. Error: {}", r.error().text));
  return {};
}

Result<void> restartAstIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host) {
  Result<std::int64_t> calls = getActiveCalls(host.lxc, c.Name);
  if (!calls) return std::unexpected(calls.error());
  if (*calls != 0 && !conf.force) {
    host.out.Print(fmt::format("asterisk can not be restarted. Active calls: {}\n", *calls));
    return {};
  }
  if (conf.dryRun) return {};

  CommandResult r = systemctl::run(host.lxc, c.Name, systemctl::asteriskRestart);
  if (r.error)
    return fail(fmt::format("Failed to restart Asterisk in container {}. Error: {}", c.Name, r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format(
        "Failed to restart Asterisk in container {}. Command returned non-zero exit code: {}. Output: {}", c.Name,
        r.returnCode, r.output));
  return {};
}

Result<void> stopNorvad(LXC& lxc, const std::string& containerName) {
  CommandResult r = systemctl::run(lxc, containerName, systemctl::norvadStop);
  if (r.error) return fail(fmt::format("failed to stop norvad. Error: {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to stop norvad. Command returned non-zero exit code: {}", r.returnCode));
  return {};
}

Result<void> startNorvad(LXC& lxc, const std::string& containerName) {
  CommandResult r = systemctl::run(lxc, containerName, systemctl::norvadStart);
  if (r.error) return fail(fmt::format("failed to start norvad. Error: {}", r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format("failed to start norvad. Command returned non-zero exit code: {}", r.returnCode));
  return {};
}
