#include "lxd/local_lxc.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "lxd/exception_error.h"
#include "lxd/exec_stream.h"
#include "lxd/lxd_client.h"
#include "lxd/lxd_status.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string statusText(std::int64_t code) {
  switch (code) {
    case lxd::Stopped: return "Stopped";
    case lxd::Running: return "Running";
    case lxd::Frozen: return "Frozen";
    default: return fmt::format("in state {}", code);
  }
}

// The daemon's own wait is asked for in steps that each end well inside one
// request's limit.
std::chrono::seconds readStep(const LxdLimits& limits) {
  return std::chrono::duration_cast<std::chrono::seconds>(limits.request / 2);
}

// Waits up to the settle limit for an operation whose wait was given up:
// false when it is still under way then.
Result<bool> settle(LxdClient& client, const std::string& id, const LxdLimits& limits) {
  Result<std::optional<Operation>> op =
      client.FollowOperation(id, Clock::now() + limits.settleEarlierChange, readStep(limits));
  if (!op) return std::unexpected(op.error());
  return !*op || (*op)->finished();  // the daemon no longer knows it, or it ended
}

// The one way to wait for an earlier change of a container: the daemon's own
// list of what it has under way on it, which holds the changes of this
// process and of one that is gone alike. Each is waited for up to the settle
// limit; the id of one still under way then, if any.
Result<std::optional<std::string>> stillUnderWay(LxdClient& client, const std::string& name,
                                                 const LxdLimits& limits) {
  Result<std::vector<std::string>> tasks = client.TasksOnInstance(name);
  if (!tasks) return wrap(tasks.error(), fmt::format("failed to read the daemon's operations: {}", tasks.error().text));
  for (const std::string& id : *tasks) {
    Result<bool> settled = settle(client, id, limits);
    if (!settled)
      return wrap(settled.error(), fmt::format("failed to wait for operation {}: {}", id, settled.error().text));
    if (!*settled) return std::optional<std::string>(id);
  }
  return std::optional<std::string>();
}

// A change that failed this way may not have reached the container, or may
// have been lost with a daemon that restarted: sent again if the container
// is not where it was to go.
bool mayBeLost(ErrorKind kind) { return kind == ErrorKind::NotFound || kind == ErrorKind::BrokenStream; }

// Such a change comes out as a broken stream: asking again may succeed. Its
// NotFound (an operation forgotten by a daemon that restarted, an instance
// it has not loaded yet) is not the container gone that the caller's
// NotFound means.
Error lostOrAsIs(const Error& e) {
  return mayBeLost(e.kind) ? Error{e.text, ErrorKind::BrokenStream} : e;
}

}  // namespace

LocalLXC::LocalLXC(std::string socketPath, LxdLimits limits) : socketPath(std::move(socketPath)), limits(limits) {}
LocalLXC::~LocalLXC() = default;

// Every public call below returns what could still throw under it (an
// allocation that fails) as its error: the run's clean-up, which starts again
// what it stopped, must get to run.

Result<void> LocalLXC::Connect() try {
  auto c = std::make_unique<LxdClient>(makeUnixSocketTransport(socketPath, limits.request, limits.streamHandshake));
  if (Result<ServerInfo> info = c->GetServer(); !info)
    return wrap(info.error(), fmt::format("failed to connect to LXD: {}", info.error().text));
  client = std::move(c);
  return {};
} catch (...) {
  return std::unexpected(exceptionError("failed to connect to LXD: "));
}

Result<std::int64_t> LocalLXC::GetServerPid() try {
  if (!client) return fail("failed to get LXD info: not connected to LXD");
  Result<ServerInfo> info = client->GetServer();
  if (!info) return wrap(info.error(), fmt::format("failed to get LXD info: {}", info.error().text));
  return info->serverPid.value_or(0);
} catch (...) {
  return std::unexpected(exceptionError("failed to get LXD info: "));
}

// The two changes of a container's state that a run asks for.
enum class StateAction { Start, Stop };

struct LocalLXC::StateChange {
  StateAction action;
  bool force;               // a stop that kills the container's processes
  std::int64_t doneStatus;  // the state in which nothing is to be done
  std::string_view requestFailed;
  std::string_view waitFailed;

  // The action as the daemon's API names it, and as the report says it.
  std::string_view text() const { return action == StateAction::Start ? "start" : "stop"; }
  // A stop that lets the container shut down within the daemon's own limit.
  bool normalStop() const { return action == StateAction::Stop && !force; }
};

Result<void> LocalLXC::StartContainer(const std::string& containerName) try {
  return changeState(containerName, {StateAction::Start, false, lxd::Running, "failed to start container: ",
                                     "error while starting container: "});
} catch (...) {
  return std::unexpected(exceptionError("failed to start container: "));
}

Result<void> LocalLXC::StopContainer(const std::string& containerName, bool force) try {
  return changeState(containerName, {StateAction::Stop, force, lxd::Stopped, "failed to stop container: ",
                                     "error while stopping container: "});
} catch (...) {
  return std::unexpected(exceptionError("failed to stop container: "));
}

Result<void> LocalLXC::settleUnsettled(const std::string& name, const StateChange& change) {
  if (unsettled.erase(name) == 0) return {};
  // Its outcome is not looked at: the state read that follows tells what it did.
  Result<std::optional<std::string>> busy = stillUnderWay(*client, name, limits);
  if (!busy) return wrap(busy.error(), fmt::format("{}{}", change.waitFailed, busy.error().text));
  // Still shown under way: the state decides. A container already where
  // this change goes may yet be taken away by the earlier change, which
  // this one could not undo; one that is not is sent on its way.
  if (*busy) {
    Result<std::int64_t> now = client->GetInstanceStatusCode(name);
    if (!now || *now == change.doneStatus)
      return fail(fmt::format("{}an earlier state change of the container is still under way after {} seconds",
                              change.waitFailed,
                              std::chrono::duration_cast<std::chrono::seconds>(limits.settleEarlierChange).count()));
  }
  return {};
}

Result<bool> LocalLXC::alreadyDone(const std::string& name, const StateChange& change) {
  Result<std::int64_t> code = stateCode(name);
  if (!code) return std::unexpected(code.error());
  // One read has been seen to say Running of a stopped container: a start
  // is left out only when a fresh read says Running too.
  if (*code == change.doneStatus && change.action == StateAction::Start) code = stateCode(name);
  if (!code) return std::unexpected(code.error());
  return *code == change.doneStatus;
}

Result<void> LocalLXC::changeState(const std::string& name, const StateChange& change) {
  if (!client) return fail("failed to get container state: not connected to LXD");
  if (Result<void> settled = settleUnsettled(name, change); !settled) return settled;
  Result<bool> done = alreadyDone(name, change);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  // A normal stop asks the daemon to give up on the container's own shutdown
  // after its limit: the daemon then fails the stop and keeps nothing under
  // way, so the forced stop that follows finds the container as it was (with
  // "timeout": -1 the stop would stay under way, and a daemon asked to shut
  // down meanwhile would wait for it). Our own wait allows one request more.
  std::int64_t timeoutSeconds =
      change.normalStop() ? std::chrono::ceil<std::chrono::seconds>(limits.normalStop).count() : -1;
  const WaitLimit limit = change.normalStop() ? WaitLimit(std::chrono::seconds(timeoutSeconds)) + limits.request
                                              : limits.forcedStopOrStart;
  const auto deadline = Clock::now() + limit;

  for (;;) {
    ErrorKind cause = ErrorKind::Unknown;
    Result<void> sent = sendChange(name, change, timeoutSeconds, deadline, limit, cause);
    if (sent || cancelActive()) return sent;
    // What the daemon did is read, not taken from its answer: a stop
    // reported failed has been seen to stop the container, and a start
    // lost with a daemon that restarted to leave it stopped.
    Result<std::int64_t> now = client->GetInstanceStatusCode(name);
    if (!now) return sent;
    if (*now == change.doneStatus) return {};
    if (!mayBeLost(cause) || Clock::now() + kResendPause >= deadline) return sent;
    if (!pauseUnlessCancelled(Clock::now() + kResendPause)) return sent;
    // A normal stop sent again asks the daemon for what is left of its limit.
    if (change.normalStop()) {
      auto left = deadline - Clock::now() - limits.request;
      timeoutSeconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
      if (timeoutSeconds < 1) return sent;
    }
  }
}

Result<void> LocalLXC::sendChange(const std::string& name, const StateChange& change, std::int64_t timeoutSeconds,
                                  Clock::time_point deadline, WaitLimit limit, ErrorKind& cause) {
  Result<LxdOperation> operation = client->UpdateInstanceState(name, change.text(), change.force, timeoutSeconds);
  if (!operation) {
    cause = operation.error().kind;
    return wrap(lostOrAsIs(operation.error()), fmt::format("{}{}", change.requestFailed, operation.error().text));
  }
  Result<Operation> finished = operation->Wait(deadline, readStep(limits));
  if (!finished) cause = finished.error().kind;
  bool timedOut = !finished && finished.error().kind == ErrorKind::DeadlineExceeded;
  // A normal stop over its limit is what the forced stop is for: that one
  // must not wait for it first.
  if (!finished && (cancelActive() || (timedOut && !change.normalStop()))) unsettled.insert(name);
  if (timedOut)
    return fail(fmt::format("{}the {} did not finish within {}", change.waitFailed, change.text(), limitText(limit)));
  if (!finished)
    return wrap(lostOrAsIs(finished.error()), fmt::format("{}{}", change.waitFailed, finished.error().text));
  // A cancelled or failed operation that gives no reason is still no success.
  if (finished->statusCode != lxd::Success)
    return fail(fmt::format("{}operation ended with status code {}", change.waitFailed, finished->statusCode));
  if (change.action == StateAction::Start) {
    // The daemon has been seen to report a start done that left the container stopped.
    Result<std::int64_t> now = stateCode(name);
    if (!now) return std::unexpected(now.error());
    if (*now != lxd::Running)
      return fail(fmt::format("{}the daemon reported the start done, but the container is {}", change.waitFailed,
                              statusText(*now)));
  }
  return {};
}

CommandResult LocalLXC::ExecCommand(const std::string& containerName, const std::vector<std::string>& command,
                                    CommandKind kind) try {
  return execCommand(containerName, command, kind, nullptr);
} catch (...) {
  return CommandResult{-1, "", exceptionError("failed to execute command in container '{}': ", containerName)};
}

CommandResult LocalLXC::ExecCommandInto(const std::string& containerName, const std::vector<std::string>& command,
                                        CommandKind kind, OutputSink& out) try {
  return execCommand(containerName, command, kind, &out);
} catch (...) {
  return CommandResult{-1, "", exceptionError("failed to execute command in container '{}': ", containerName)};
}

CommandResult LocalLXC::execCommand(const std::string& containerName, const std::vector<std::string>& command,
                                    CommandKind kind, OutputSink* out) {
  auto failed = [](std::unexpected<Error> e) { return CommandResult{-1, "", std::move(e).error()}; };
  auto execFailed = [&](const Error& e) {
    return failed(wrap(e, fmt::format("failed to execute command in container '{}': {}", containerName, e.text)));
  };
  if (!client) return execFailed(Error{"not connected to LXD"});

  const WaitLimit limit = kind == CommandKind::Service ? limits.serviceCommand : limits.measuringCommand;
  const auto deadline = Clock::now() + limit;
  Result<ExecSession> exec = ExecSession::Start(*client, containerName, command, out);
  if (!exec) return execFailed(exec.error());
  Result<Operation> finished = exec->Wait(deadline, limits.streamEndSilence);
  // Killed for it: its end says nothing of its own.
  if (std::optional<Error> over = exec->OverLimit()) return failed(std::unexpected(std::move(*over)));
  if (!finished && finished.error().kind == ErrorKind::DeadlineExceeded)
    return failed(fail(fmt::format("the command did not finish within {}", limitText(limit))));
  if (!finished)
    return failed(
        wrap(finished.error(), fmt::format("error while waiting for command completion: {}", finished.error().text)));
  if (finished->statusCode != lxd::Success)
    return failed(fail(fmt::format("command execution failed with status code {}", finished->statusCode)));
  std::int64_t returnCode = finished->returnValue.value_or(-1);

  Result<ExecOutput> output = exec->Output(limits.streamEndSilence, limits.streamEndTotal);
  if (!output)
    return failed(
        wrap(output.error(), fmt::format("error while waiting for command completion: {}", output.error().text)));
  if (!output->err)
    return failed(
        wrap(output->err.error(), fmt::format("failed to read standard error: {}", output->err.error().text)));
  if (!output->err->empty()) return CommandResult{returnCode, "", Error{std::move(*output->err)}};
  if (!output->out)
    return failed(
        wrap(output->out.error(), fmt::format("failed to read standard output: {}", output->out.error().text)));
  std::string text = std::move(*output->out);
  if (text.ends_with('\n')) text.pop_back();
  return CommandResult{returnCode, std::move(text), std::nullopt};
}

Result<void> LocalLXC::SettleContainer(const std::string& name) try {
  if (!client) return fail("failed to read the daemon's operations: not connected to LXD");
  Result<std::optional<std::string>> busy = stillUnderWay(*client, name, limits);
  if (!busy) return std::unexpected(busy.error());
  if (*busy)
    return fail(fmt::format("operation {} on the container is still under way after {}", **busy,
                            limitText(limits.settleEarlierChange)));
  return {};
} catch (...) {
  return std::unexpected(exceptionError("failed to read the daemon's operations: "));
}

// The kind stays: a container the daemon no longer has is a step that cannot
// apply any more.
Result<std::int64_t> LocalLXC::stateCode(const std::string& name) {
  Result<std::int64_t> code = client->GetInstanceStatusCode(name);
  if (!code) return wrap(code.error(), fmt::format("failed to get container state: {}", code.error().text));
  return code;
}

Result<bool> LocalLXC::ContainerStopped(const std::string& name) try {
  if (!client) return fail("failed to get container state: not connected to LXD");
  Result<std::int64_t> code = stateCode(name);
  if (!code) return std::unexpected(code.error());
  return *code == lxd::Stopped;
} catch (...) {
  return std::unexpected(exceptionError("failed to get container state: "));
}
