#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "build_info.h"
#include "cli/command_line.h"
#include "cli/real_phases.h"
#include "cli/run.h"
#include "host.h"
#include "output.h"
#include "platform/cancel.h"
#include "platform/local_lxc.h"
#include "platform/process_runner.h"
#include "platform/sleeper.h"
#include "probes/host_fs.h"
#include "remediation/product_server.h"

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe to `head`, a lost ssh session)
  // must not kill the run between a container's stop and its start.
  std::signal(SIGPIPE, SIG_IGN);

  // Made first, so ended last: on every way out of main their destructors
  // wait for the reader to take the report, after the run and its clean-up,
  // and at most OutputLimits' bound once a signal asked the run to stop.
  FdOutput out(1, OutputLimits{});
  FdOutput err(2, OutputLimits{});
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  CommandLine commandLine = readCommandLine(args);
  if (std::holds_alternative<HelpRequest>(commandLine)) {
    err.Print(usage(program));
    return 0;
  }
  if (const auto* bad = std::get_if<CommandLineError>(&commandLine)) {
    err.Print(bad->text + "\n" + usage(program));
    return 2;
  }
  Options& options = std::get<Options>(commandLine);

  std::optional<CleanUpMode> mode = cleanUpMode(options.mode);
  if (!mode) {
    out.Print("ERROR: wrong 'mode' value\n");
    return 1;
  }
  options.conf.mode = *mode;

  if (options.showVer) {
    out.Print(fmt::format("Quarnel Manager Swap memory checker.\nVersion: GIT commit: {}, Buildtime: {}\n",
                          build_info::commit, build_info::buildtime));
    return 0;
  }

  // SIGINT, SIGTERM and SIGHUP end the run in order: every wait gives up at
  // once, what this run stopped is started again, and the report says so.
  struct sigaction stop {};
  stop.sa_handler = [](int sig) { requestCancel(sig); };
  ::sigemptyset(&stop.sa_mask);
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);

  HostFs fs("");
  LocalLXC lxc(lxdSocketPath(std::getenv("LXD_SOCKET"), std::getenv("LXD_DIR"), ::access(kSnapLxdSocket, W_OK) == 0),
               LxdLimits{});
  PosixProcessRunner runner{RunnerLimits{}};
  RealSleeper sleeper;
  ProductServer server(runner, out);
  Host host{fs, lxc, runner, sleeper, out, server};
  RealRunPhases phases(host);

  if (Result<void> connected = lxc.InitLXC(); !connected) {
    out.Print("ERROR: " + connected.error().text + "\n");
    return 1;
  }

  Outcome outcome = Run(options.conf, phases, out);
  if (outcome.error) out.Print("ERROR: " + outcome.error->text + "\n");
  return outcome.error || outcome.failedAndReported ? 1 : 0;
}
