#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "error.h"

class ProcessRunner;
class Output;
class RunRecord;

/// The host's product server, "quarnel-server.service": stopped before the
/// run's first restart, started again at its end if this run stopped it.
/// Prints its own failures: a failed stop is a warning, a failed start an
/// error.
class ProductServer {
 public:
  ProductServer(ProcessRunner& runner, Output& out, RunRecord& record) : runner(runner), out(out), record(record) {}

  // Called once this run has stopped the server, with the time its stop
  // began in seconds since the epoch, before the run goes on: the entry
  // writes it to the metrics, so that a fleet sees the server down while the
  // run is still going.
  using StoppedHook = std::function<void(double stoppedAt)>;
  void onStopped(StoppedHook hook) { stoppedHook = std::move(hook); }

  // Does nothing once this run has stopped it.
  void stop();
  // Returns false when the start ran and failed (already printed).
  [[nodiscard]] bool startAgain();

  bool stoppedByThisRun() const { return stopped; }

  // How long the server was down by this run's doing, for the run's metrics:
  // from the start of its stop to the end of its start again, or until now
  // while it stays down. Zero when this run never stopped it.
  std::chrono::nanoseconds downtime() const;

 private:
  ProcessRunner& runner;
  Output& out;
  RunRecord& record;
  StoppedHook stoppedHook;
  bool stopped = false;
  std::chrono::steady_clock::time_point stopBegan{};
  std::chrono::steady_clock::time_point startEnded{};
  bool startedAgain = false;
};

// Starts the product server on the host, whoever stopped it: the run's end
// and the recovery after a run that died. The error is the report's text.
[[nodiscard]] Result<void> startProductServer(ProcessRunner& runner);
