#include "remediation/product_server.h"

#include <fmt/format.h>

#include "platform/output.h"
#include "platform/process_runner.h"
#include "platform/systemctl.h"
#include "remediation/recovery.h"
#include "remediation/run_record.h"

namespace {
const StoppedStep kServer{StoppedStep::Kind::ProductServer, ""};
constexpr systemctl::HostInvocation quarnelServerStop{"stop", "quarnel-server.service"};
constexpr systemctl::HostInvocation quarnelServerStart{"start", "quarnel-server.service"};
}  // namespace

void ProductServer::stop() {
  if (stopped) return;
  record.Stopping(kServer);
  auto began = std::chrono::steady_clock::now();
  double beganAt = secondsSinceEpoch();
  RunOutput r = systemctl::run(runner, quarnelServerStop);
  // A systemctl ended by a signal (or by its time limit) leaves the stop job
  // going on in systemd: the service may well be down, so it is started again
  // at the end like one this run stopped. Starting a running unit changes
  // nothing.
  if (!r.error || r.error->kind == ErrorKind::Killed || r.error->kind == ErrorKind::DeadlineExceeded) {
    stopped = true;
    stopBegan = began;
    if (stoppedHook) stoppedHook(beganAt);
  }
  if (!r.error) return;
  // A stop that failed outright left the server running: off the record.
  if (!stopped) record.Started(kServer);
  // Otherwise the next restart tries again, and a service this run never
  // stopped is not started at the end.
  out.Print(fmt::format("\nWARNING: Failed to stop the quarnel-server service. Error: {}. Output: {}",
                        r.error->text, r.output));
}

bool ProductServer::startAgain() {
  if (!stopped) return true;
  if (!putBack(record, PutBackScope::RunEnd(), nullptr, runner, out)) return false;
  startedAgain = true;
  startEnded = std::chrono::steady_clock::now();
  return true;
}

std::chrono::nanoseconds ProductServer::downtime() const {
  if (!stopped) return std::chrono::nanoseconds(0);
  return (startedAgain ? startEnded : std::chrono::steady_clock::now()) - stopBegan;
}

Result<void> startProductServer(ProcessRunner& runner) {
  RunOutput r = systemctl::run(runner, quarnelServerStart);
  if (r.error)
    return wrap(*r.error, fmt::format("Failed to start the quarnel-server service. Error: {}. Output: {}",
                                      r.error->text, r.output));
  return {};
}
