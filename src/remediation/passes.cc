#include "remediation/passes.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/output.h"
#include "platform/cancel.h"
#include "probes/swap.h"
#include "remediation/product_server.h"
#include "remediation/restart.h"
#include "saturating.h"

namespace {

// Percent of the host's swap in use. A host without swap has nothing to free,
// so its ratio is 0 rather than the not-a-number of 0/0, which would make the
// pass restart a tenant for nothing.
double usageRatio(const SwapFigures& swap) {
  if (swap.total == 0) return 0;
  return static_cast<double>(swap.used) / static_cast<double>(swap.total) * 100;
}

// Truncates toward zero. The limit is not range-checked, so the difference can
// be out of the integer range or not a number, where a plain conversion is
// undefined: those saturate, and not-a-number frees nothing.
std::int64_t truncateKiB(double kib) {
  if (std::isnan(kib)) return 0;
  if (kib >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (kib < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(kib);
}

void printStatus(Output& out, const char* which, const SwapFigures& swap) {
  out.Print(fmt::format("The {} status: Total={} KiB, Used={} KiB, Usage ratio={:.2f}%\n", which, swap.total,
                        swap.used, usageRatio(swap)));
}

Error swapError(const Error& e) { return Error{fmt::format("failed to get the swap usage info. Error: {}", e.text)}; }

void count(Result<RestartAttempt> attempt, const ContInfo& c, RunTally& tally) {
  if (!attempt) {
    ++tally.failed;
  } else if (*attempt == RestartAttempt::Declined) {
    ++tally.declined;
  } else {
    ++tally.restarted;
    tally.freedKiB = saturatingAdd(tally.freedKiB, c.swap);
  }
}

// One container's restart in a pass's report: its line, the attempt, and
// "Done" or the error. The status tells of the attempt while it takes, and
// after it of the run's count while the product server is down. True when
// the attempt ended well, declined included.
bool restartInPass(ContInfo& c, const QuarnelSwapConf& conf, Host& host, RunTally& tally, Outcome& outcome) {
  host.out.Print(fmt::format("Restart container {} ...", c.name));
  host.progress.Status(fmt::format("checking container {}", c.name));
  Result<RestartAttempt> r = restartIfPossible(c, conf, host);
  count(r, c, tally);
  if (!conf.dryRun && host.server.stoppedByThisRun())
    host.progress.Status(fmt::format("product server stopped; {} restarted", tally.restarted));
  if (!r) {
    host.out.Print(fmt::format("Error: {}\n", r.error().text));
    outcome.failedAndReported = true;
    return false;
  }
  host.out.Print("Done\n");
  c.restarted = true;
  return true;
}

}  // namespace

Outcome runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally) {
  host.out.Print(fmt::format("INFO: Restarting containers until swap usage will be {:.2f}%\n", conf.maxTotal));
  Result<SwapFigures> swap = swapStatus(host.fs);
  if (!swap) return Outcome{swapError(swap.error()), false};
  printStatus(host.out, "current", *swap);
  tally.swapBefore = *swap;
  // An equal ratio is not under the limit: the pass goes on. A host without
  // swap has nothing to free whatever the limit, even one of 0 or below.
  if (swap->total == 0 || conf.maxTotal > usageRatio(*swap)) {
    host.out.Print("No need to free the swap memory.\n");
    return Outcome{};
  }

  std::int64_t toBeFreed = truncateKiB(static_cast<double>(swap->used) -
                                       conf.maxTotal / 100 * static_cast<double>(swap->total));
  host.out.Print(fmt::format("To be freed: {} KiB\n", toBeFreed));

  Outcome outcome;
  std::int64_t n = 0;
  for (ContInfo& c : containers) {
    if (cancelRequested()) break;  // interrupted: no further attempt begins
    if (restartInPass(c, conf, host, tally, outcome)) {
      ++n;
      toBeFreed = saturatingSub(toBeFreed, c.swap);
    }
    // Tested after the attempt, so the first entry is always tried.
    if (toBeFreed <= 0) break;
  }
  host.out.Print(fmt::format("Number of restarted containers: {}\n", n));
  if (conf.dryRun || cancelRequested()) return outcome;

  swap = swapStatus(host.fs);
  if (!swap) {
    outcome.error = swapError(swap.error());
    return outcome;
  }
  printStatus(host.out, "final", *swap);
  tally.swapAfter = *swap;
  return outcome;
}

Outcome runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally) {
  host.out.Print(
      fmt::format("INFO: Restarting containers that use swap memory of more than {} KiB\n", conf.maxCont));
  Outcome outcome;
  std::int64_t n = 0;
  for (ContInfo& c : containers) {
    if (cancelRequested()) break;
    if (c.restarted || c.swap <= conf.maxCont) continue;
    if (restartInPass(c, conf, host, tally, outcome)) ++n;
  }
  host.out.Print(fmt::format("Number of restarted containers: {}\n", n));
  if (outcome.failedAndReported) outcome.error = Error{"some containers were not restarted."};
  return outcome;
}

Outcome runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf, Host& host) {
  host.out.Print(fmt::format("INFO: Restarting Asterisk services that have more than {} UDP ports open.\n",
                             conf.astPortsMax));
  Outcome outcome;
  std::int64_t n = 0;
  for (const ContInfo& c : containers) {
    if (cancelRequested()) break;
    if (c.restarted || c.astPorts <= conf.astPortsMax) continue;
    host.out.Print(fmt::format("Restart Asterisk in container {} ({} ports open)...", c.name, c.astPorts));
    host.progress.Status(fmt::format("restarting Asterisk in {}", c.name));
    if (Result<void> r = restartAstIfPossible(c, conf, host); !r) {
      host.out.Print(fmt::format("Error: {}\n", r.error().text));
      outcome.failedAndReported = true;
      continue;
    }
    // Asterisk alone was restarted: the container stays unmarked.
    host.out.Print("Done\n");
    ++n;
  }
  host.out.Print(fmt::format("Number of restarted Asterisk services: {}\n", n));
  return outcome;
}

Outcome runPass(Pass pass, Containers& containers, const QuarnelSwapConf& conf, Host& host, RunTally& tally) {
  switch (pass) {
    case Pass::SystemSwap:
      return runSystemSwapFree(containers, conf, host, tally);
    case Pass::ContainerSwap:
      return runContainerSwapFree(containers, conf, host, tally);
    case Pass::AsteriskPorts:
      return runAstPortsFree(containers, conf, host);
  }
  return Outcome{};
}
