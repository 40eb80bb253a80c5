// quarnel-swap-checker-recover: starts again what a run of the checker that
// has ended (killed, crashed) left stopped, from the records in the state
// directory. The service runs it after every run (ExecStopPost=), so a tenant
// and the product server are not left down until the next timer run. It
// takes no options; records of runs still alive are left to them.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "cli/run_state.h"
#include "output.h"
#include "platform/cancel.h"
#include "platform/local_lxc.h"
#include "platform/memory_lock.h"
#include "platform/process_runner.h"
#include "probes/host_fs.h"
#include "remediation/recovery.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  (void)lockMemory();
  FdOutput out(1);
  FdOutput err(2);
  if (argc > 1) {
    err.Print(fmt::format("{}: takes no arguments\nUsage: {}\n", argv[0], argv[0]));
    return 2;
  }

  // As in the checker: a signal ends waits in order, but never cuts the
  // start of what was stopped short (the steps run under a hold).
  struct sigaction stop {};
  stop.sa_handler = [](int sig) { requestCancel(sig); };
  ::sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);

  HostFs fs("");
  LocalLXC lxc(lxdSocketPath(std::getenv("LXD_SOCKET"), std::getenv("LXD_DIR"), ::access(kSnapLxdSocket, W_OK) == 0),
               LxdLimits{});
  PosixProcessRunner runner{RunnerLimits{}};
  Result<void> connected = lxc.InitLXC();
  bool recovered = recoverLeftovers(RecordPlace{kStateDir, currentBootId(fs)}, "", false, RecoverySeams{lxc, runner, out});
  // Only worth saying where it mattered: a record whose tenant could not be started.
  if (!recovered && !connected) out.Print("ERROR: " + connected.error().text + "\n");
  return recovered ? 0 : 1;
}
