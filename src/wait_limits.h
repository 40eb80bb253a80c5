#pragma once
// How long the run waits for anything outside itself. It runs when the host is
// short of memory and may have stopped the product server: a hung tenant,
// daemon or host command must not keep it, or the server, waiting for ever.
// main passes the defaults; tests pass short ones.
#include <chrono>
#include <string>

#include <fmt/format.h>

using WaitLimit = std::chrono::milliseconds;

// A limit as messages give it: "30 s", "5 min", "250 ms".
inline std::string limitText(WaitLimit limit) {
  auto ms = limit.count();
  if (ms != 0 && ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  if (ms != 0 && ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// What a command run inside a container is for, which sets its limit.
enum class CommandKind {
  Measuring,  // rasterisk, df, ss: read-only and quick on a healthy tenant
  Service,    // systemctl stop/start/restart of a tenant's service
};

struct LxdLimits {
  // A healthy tenant answers within a second; rasterisk on a deadlocked
  // Asterisk never does.
  WaitLimit measuringCommand = std::chrono::seconds(30);
  // A service's own stop timeout (systemd's default is 90 s) fits well inside.
  WaitLimit serviceCommand = std::chrono::minutes(5);
  // A clean shutdown takes seconds; an init that ignores the signal never
  // ends it, and the forced stop takes over.
  WaitLimit normalStop = std::chrono::minutes(3);
  // A forced stop or a start of a container: seconds, even on a loaded host.
  WaitLimit forcedStopOrStart = std::chrono::minutes(5);
  // Any other request, an operation read, a stream handshake: the daemon
  // answers these at once when it is alive.
  WaitLimit request = std::chrono::seconds(60);
  // Output still arriving after the command's operation has ended.
  WaitLimit streamEndSilence = std::chrono::seconds(30);
  // All of that output, however it arrives: the daemon sends what it holds in
  // a second or two, while a process the command left behind can trickle a
  // byte now and then for ever, each one restarting the silence above. When
  // it passes, the command fails (DeadlineExceeded).
  WaitLimit streamEndTotal = std::chrono::seconds(60);
  // A WebSocket's handshake (within `request` when that is less): the daemon
  // drops exec streams not connected within 5 seconds of the request, so a
  // longer wait could never help. When it passes, the stream's call fails.
  WaitLimit streamHandshake = std::chrono::seconds(5);
  // The wait for an earlier change of a container, for each one the daemon
  // has under way on it: a start or stop waits so when this process left one
  // of its own unfollowed (a cancellation, a limit), and the clean-up's
  // settle always. A tenant's clean shutdown takes a few seconds; one that
  // ignores the signal never ends.
  // Ends when the change has ended, or the daemon no longer knows it.
  // Fails once this has passed with the change still under way: the start
  // or stop is then not sent, and the settle names the operation.
  // The caller may assume, once it ends, that what it sends next does not
  // meet an earlier change of the container still going on.
  WaitLimit settleEarlierChange = std::chrono::seconds(60);
};

// Pauses: how soon the run asks again where an answer did not do, and the
// one fixed pause of a restart. Fixed, not given by main or tests: each is
// far inside the limit of the wait around it, and keeps a loop from asking a
// daemon, and spending CPU, as fast as it can on a host short of both. Each
// ends early when the run is asked to stop (outside a CancelHold).
//
// A request, or a stream's handshake, sent again while the daemon is away:
// being restarted (a snap refresh), it refuses connections, or answers a
// request with 503.
inline constexpr WaitLimit kDaemonAwayPause = std::chrono::milliseconds(250);
// Between two sends of a container's start or stop that may have been lost
// with a daemon that went down and up again.
inline constexpr WaitLimit kResendPause = std::chrono::milliseconds(500);
// The least time from one of the daemon's own waits on an operation to the
// next: a wait of 0 s, or a daemon that ignores the timeout, answers at once.
inline constexpr WaitLimit kOperationWaitPause = std::chrono::seconds(1);
// Between a container's stop and its start, a fixed part of its restart,
// which lets the host take back what the stopped container held before the
// start asks for memory again.
inline constexpr std::chrono::seconds kStopStartPause{5};

struct RunnerLimits {
  // A host systemctl: the product server's own stop or start, an LXD reload.
  WaitLimit command = std::chrono::minutes(5);
  // Between SIGTERM and SIGKILL for a host command over its limit.
  WaitLimit killGrace = std::chrono::seconds(10);
};

struct OutputLimits {
  // The report waits for its reader as any command's output does, but only the
  // report waits: the run and its clean-up have ended by then. Once a signal
  // has asked the run to stop, whoever sent it (an operator's Ctrl-C, systemd
  // stopping the unit) wants the process gone, and a reader that is stuck (a
  // pager left on its first page, a terminal paused with Ctrl-S, a hung
  // journal stream) may never take the rest: the report then gets this long,
  // counted from the signal or from the run's end if that is later, and what
  // is not written by then is dropped. A reader that is alive takes a report's
  // few KB in well under a second, even on a loaded host.
  WaitLimit drainAfterCancel = std::chrono::seconds(5);
};
