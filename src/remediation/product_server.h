#pragma once

class ProcessRunner;
class Output;

/// The host's product server, "quarnel-server.service": stopped before the
/// run's first restart, started again at its end if this run stopped it.
class HostService {
 public:
  HostService(ProcessRunner& runner, Output& out) : runner(runner), out(out) {}

  void stopQuarnelServer();
  // Returns false when the start ran and failed (already printed).
  bool startQuarnelServer();

  bool isActive() const { return quarnelServiceIsActive; }

 private:
  ProcessRunner& runner;
  Output& out;
  bool quarnelServiceIsActive = true;  // false once this run has stopped the service
};
