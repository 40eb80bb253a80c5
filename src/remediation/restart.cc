#include "remediation/restart.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/output.h"
#include "platform/cancel.h"
#include "lxd/lxc.h"
#include "platform/sleeper.h"
#include "remediation/tenant_units.h"
#include "probes/inventory.h"
#include "remediation/eligibility.h"
#include "remediation/product_server.h"
#include "remediation/recovery.h"
#include "remediation/run_record.h"

// What a pass prints before calling these stays open: everything printed here
// continues that line, and the pass closes it with "Done" or the error.

namespace {

StoppedStep containerStep(const ContInfo& c) { return StoppedStep{StoppedStep::Kind::Container, c.name}; }
StoppedStep norvadStep(const ContInfo& c) { return StoppedStep{StoppedStep::Kind::Norvad, c.name}; }

// Interrupted after this run stopped something of the container's, or while
// it was stopping it: what the record holds of it is started again before
// the run ends. The adaptor first waits for a stop still under way in the
// daemon. A container whose stop was not seen to end may still be running
// without its companion service, which is started again too (a no-op in a
// container that has just booted); after a stop seen to end, the service
// comes back with the container's boot.
std::unexpected<Error> putBackInterrupted(const ContInfo& c, Host& host, bool stopSeen) {
  host.progress.Status(fmt::format("interrupted: starting container {} again", c.name));
  Result<void> r = putBack(host.record, PutBackScope::Interrupted(c.name, stopSeen), &host.lxc, host.runner, host.out);
  return r ? interrupted() : std::unexpected(r.error());
}

}  // namespace

Result<RestartAttempt> restartIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host) {
  Result<ContainerStatus> st = containerStatus(host.lxc, c);
  // From here on a signal ends the attempt: the checks below say what has to
  // be put back first.
  if (cancelRequested()) return interrupted();
  if (!st) return std::unexpected(st.error());
  if (!st->restartable && !conf.force) {
    // The space before the line end is the report's old wording: kept as it is.
    host.out.Print(fmt::format("container can not be restarted. Active calls: {}, Used Disk Space: {}% \n",
                               st->calls, st->usedStorage));
    return RestartAttempt::Declined;
  }
  if (conf.dryRun) return RestartAttempt::Restarted;

  host.progress.Status(fmt::format("restarting container {}: stopping", c.name));
  host.server.stop();  // reports its own failure; the restart goes on regardless
  if (cancelRequested()) return interrupted();  // the run's end starts the server again

  host.record.Stopping(norvadStep(c));
  if (Result<void> r = runNorvad(host.lxc, c.name, systemctl::norvadStop); !r && !cancelRequested())
    host.out.Print(fmt::format("\nWARNING: {}", r.error().text));
  if (cancelRequested()) return putBackInterrupted(c, host, false);

  host.record.Stopping(containerStep(c));
  if (Result<void> r = host.lxc.StopContainer(c.name, false); !r) {
    if (cancelRequested()) return putBackInterrupted(c, host, false);
    host.out.Print(
        fmt::format("\nfailed to stop container. Error: {}.\nTrying to stop it forcibly.", r.error().text));
    if (Result<void> forced = host.lxc.StopContainer(c.name, true); !forced) {
      if (cancelRequested()) return putBackInterrupted(c, host, false);
      // The container keeps running as the manager left it: give it its companion service back.
      // It stays on the record: after two failed stops its state is not
      // known, and the recovery's start changes nothing in a running one.
      if (Result<void> s = runNorvad(host.lxc, c.name, systemctl::norvadStart); !s)
        host.out.Print(fmt::format("\nERROR: {}", s.error().text));
      else
        host.record.Started(norvadStep(c));
      return wrap(forced.error(),
                  fmt::format("Failed to stop container {} forcibly. Error: {}", c.name, forced.error().text));
    }
  }
  if (cancelRequested()) return putBackInterrupted(c, host, true);

  // The pause is the start's first step: the container is down by now.
  host.progress.Status(fmt::format("restarting container {}: starting", c.name));
  host.sleeper.Sleep(kStopStartPause);
  if (cancelRequested()) return putBackInterrupted(c, host, true);

  if (Result<void> r = host.lxc.StartContainer(c.name); !r) {
    // The start goes on in the daemon; the clean-up waits for it and makes sure.
    if (cancelRequested()) return putBackInterrupted(c, host, true);
    // Left on the record: the recovery after this run tries again.
    return wrap(r.error(), fmt::format("failed to start container. Error: {}", r.error().text));
  }
  // The container booted with its companion service.
  host.record.Started(containerStep(c));
  host.record.Started(norvadStep(c));
  return RestartAttempt::Restarted;
}

Result<void> restartAstIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host) {
  Result<std::int64_t> calls = getActiveCalls(host.lxc, c.name);
  if (cancelRequested()) return interrupted();
  if (!calls) return std::unexpected(calls.error());
  if (*calls != 0 && !conf.force) {
    host.out.Print(fmt::format("asterisk can not be restarted. Active calls: {}\n", *calls));
    return {};
  }
  if (conf.dryRun) return {};

  CommandResult r = systemctl::run(host.lxc, c.name, systemctl::asteriskRestart);
  // Cut short, the restart job goes on in the container's systemd.
  if (cancelRequested()) return interrupted();
  if (r.error)
    return wrap(*r.error,
                fmt::format("Failed to restart Asterisk in container {}. Error: {}", c.name, r.error->text));
  if (r.returnCode != 0)
    return fail(fmt::format(
        "Failed to restart Asterisk in container {}. Command returned non-zero exit code: {}. Output: {}", c.name,
        r.returnCode, r.output));
  return {};
}
