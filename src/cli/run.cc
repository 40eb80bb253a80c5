#include "cli/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/output.h"
#include "platform/cancel.h"

namespace {

// Where a step's error reaches the report.
enum class ErrorGoes {
  // Printed at once as "ERROR: ..."; the run goes on, and ends with status 1.
  OnTheSpot,
  // The run's own error, which the entry prints last; a later one replaces it.
  ToTheEnd,
};

struct Step {
  bool runs;
  ErrorGoes errorGoes;
  std::function<Outcome()> run;
};

// The one rule by which every step's outcome joins the run's.
void fold(Outcome& run, Outcome step, ErrorGoes errorGoes, Output& out) {
  run.failedAndReported = run.failedAndReported || step.failedAndReported;
  if (!step.error) return;
  if (errorGoes == ErrorGoes::ToTheEnd) {
    run.error = std::move(step.error);
    return;
  }
  // Interrupted, the run's report ends with the interruption instead.
  if (!cancelRequested()) out.Print("ERROR: " + step.error->text + "\n");
  run.failedAndReported = true;
}

}  // namespace

Outcome Run(QuarnelSwapConf conf, RunSteps& steps, Output& out) {
  if (conf.mode == CleanUpMode::SystemCleanup)
    out.Print(fmt::format("Maximum allowed swap memory usage: {:.2f}%\n", conf.maxTotal));
  else
    out.Print(fmt::format("Maximum allowed swap memory space for a container: {} KiB\n", conf.maxCont));

  HostLayout layout = steps.hostLayout();
  if (!layout.found()) return Outcome{Error{"LXD is not detected."}};

  Containers containers;
  if (Result<void> gathered = steps.takeInventory(containers, layout, conf.astRestart); !gathered)
    return Outcome{gathered.error()};
  // Interrupted before anything was changed: nothing to put back.
  if (cancelRequested()) return Outcome{interrupted().error()};

  // Stable, so that equal figures keep the order of the cgroup listing and the
  // report reads the same from one run to the next.
  std::stable_sort(containers.begin(), containers.end(),
                   [](const ContInfo& a, const ContInfo& b) { return a.swap > b.swap; });

  // "kiB" and the two spaces are the listing's old wording: kept as they are.
  if (conf.verbose)
    for (const ContInfo& c : containers) out.Print(fmt::format("Container={}  Swap={} kiB\n", c.name, c.swap));

  // The passes and the guard, in order; each folds into the run's result by
  // the one rule of fold(). From here on the product server may have been
  // stopped, so every way on reaches the start at the end. A signal ends the
  // sequence after the step it came in, which has put back what it changed.
  const Step sequence[] = {
      // The container pass still runs after it: its limit protects the host on
      // its own. The swap figures that could not be read are worth telling.
      {conf.mode == CleanUpMode::SystemCleanup, ErrorGoes::OnTheSpot,
       [&] { return steps.runPass(Pass::SystemSwap, containers, conf); }},
      {true, ErrorGoes::ToTheEnd, [&] { return steps.runPass(Pass::ContainerSwap, containers, conf); }},
      {conf.astRestart, ErrorGoes::OnTheSpot, [&] { return steps.runPass(Pass::AsteriskPorts, containers, conf); }},
      // A guard that succeeds says nothing about the containers, so it leaves
      // the container pass's error standing; one that fails replaces it.
      {conf.lxdRestart, ErrorGoes::ToTheEnd,
       [&] { return steps.runLxdGuard(conf.lxdResMax, layout.guard(), conf.dryRun); }},
  };
  Outcome result;
  for (const Step& step : sequence)
    if (step.runs && !cancelRequested()) fold(result, step.run(), step.errorGoes, out);

  if (cancelRequested()) result = Outcome{interrupted().error(), true};
  if (!conf.dryRun) {
    CancelHold hold;  // the product server is started again whatever signal comes
    if (!steps.startServerAgain()) result.failedAndReported = true;
  }
  // A signal during that start ended nothing, but the run was still asked to
  // stop: the report and the status say so like any other interruption.
  if (cancelRequested() && !result.error) result = Outcome{interrupted().error(), true};
  return result;
}

std::string endStatus(const Outcome& outcome, std::int64_t restarted, bool dryRun) {
  if (outcome.error) {
    // A status is one short line; the report has the whole text.
    constexpr std::size_t kMostBytes = 100;
    std::string_view reason = outcome.error->text;
    reason = reason.substr(0, reason.find('\n'));
    if (reason.size() <= kMostBytes) return fmt::format("failed: {}", reason);
    std::size_t cut = kMostBytes;
    // Not inside a UTF-8 sequence: back to the start of the character.
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("failed: {}...", reason.substr(0, cut));
  }
  if (outcome.failedAndReported) return "failed: see the report";
  if (dryRun) return fmt::format("done: dry run, {} would be restarted", restarted);
  return fmt::format("done: {} restarted", restarted);
}
