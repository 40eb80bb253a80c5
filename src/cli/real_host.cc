#include "cli/real_host.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "cli/run.h"
#include "cli/state_dir.h"
#include "platform/output.h"

RealHost::RealHost(Output& out, Output& err, bool dryRun, const MetricsSetting& metrics)
    : progress(std::getenv),
      fs(""),
      layout(detectHostLayout(fs)),
      lxc(layout.socket(fs, std::getenv), LxdLimits{}),
      runner(RunnerLimits{}),
      place{kStateDir, currentBootId(fs)},
      record(dryRun ? RunRecord() : RunRecord(place.dir, newRecordName(), newRecordHeader(place.bootId), err)),
      server(runner, out, record),
      host{fs, lxc, runner, sleeper, out, server, record, progress},
      steps(host, layout),
      out(out),
      err(err),
      dryRun(dryRun),
      metrics(metrics) {
  record.Claim();
  // A dry run never stops it.
  if (!metrics.dir.empty())
    server.onStopped([this](double stoppedAt) {
      writeServerStopped(this->metrics.dir, stoppedAt, this->metrics.build, this->err);
    });
}

int RealHost::run(const QuarnelSwapConf& conf) {
  Result<void> connected = lxc.Connect();
  // Before anything is measured: what a run that died left stopped is put
  // back first. Without LXD, the product server can still be.
  Recovered recovered = recoverLeftovers(place, record.Name(), dryRun, RecoverySeams{lxc, runner, out, progress});
  // In a killed run's place until this run writes its own: a fleet that
  // reads them meanwhile learns of the kill.
  if (!dryRun) writeKilledRunMetrics(metrics.dir, recovered.killed, metrics.build, err);
  if (!connected) {
    out.Print("ERROR: " + connected.error().text + "\n");
    progress.Status(endStatus(Outcome{connected.error()}, 0, dryRun));
    return 1;
  }

  Outcome outcome;
  try {
    outcome = Run(conf, steps, out);
  } catch (const std::exception& e) {
    // Nothing is meant to throw this far (a failed allocation may): what
    // the run has stopped is started again before it ends.
    outcome = Outcome{Error{fmt::format("the run failed: {}", e.what())}, true};
    putBackOwn(record, RecoverySeams{lxc, runner, out, progress});
  }
  if (outcome.error) out.Print("ERROR: " + outcome.error->text + "\n");
  // What the recovery before the run could not start is a failure of the run's too.
  if (!recovered.ok) outcome.failedAndReported = true;
  progress.Status(endStatus(outcome, steps.restarted(), dryRun));
  return outcome.error || outcome.failedAndReported ? 1 : 0;
}

RunFigures RealHost::figures() const { return RunFigures{server.downtime(), steps.figures()}; }
