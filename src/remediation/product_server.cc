#include "platform/host_service.h"

#include <fmt/format.h>

#include "output.h"
#include "platform/process_runner.h"
#include "platform/systemctl.h"

void HostService::stopQuarnelServer() {
  if (!quarnelServiceIsActive) return;
  RunOutput r = systemctl::run(runner, systemctl::quarnelServerStop);
  if (!r.error) {
    quarnelServiceIsActive = false;
    return;
  }
  // The flag stays set: the next restart tries again, and a service this run
  // never stopped is not started at the end.
  out.Print(fmt::format("\nWARNING: Failed to stop the quarnel-server service. Error: {}. Output: {}",
                        r.error->text, r.output));
}

bool HostService::startQuarnelServer() {
  if (quarnelServiceIsActive) return true;
  RunOutput r = systemctl::run(runner, systemctl::quarnelServerStart);
  if (!r.error) return true;
  out.Print(fmt::format("\nERROR: Failed to start the quarnel-server service. Error: {}. Output: {}",
                        r.error->text, r.output));
  return false;
}
