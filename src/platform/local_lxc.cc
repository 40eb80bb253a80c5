#include "platform/local_lxc.h"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/exec_stream.h"
#include "platform/lxd_client.h"
#include "platform/lxd_operation.h"

namespace {

constexpr const char* kDebianSocket = "/var/lib/lxd/unix.socket";
// How long a start or stop waits for this process's earlier change of the
// same container that a cancellation left unfollowed (a clean shutdown of a
// tenant takes a few seconds; one that ignores the signal never ends).
constexpr int kSettleSeconds = 60;

}  // namespace

std::string lxdSocketPath(const char* lxdSocket, const char* lxdDir, bool snapSocketWritable) {
  if (lxdSocket && *lxdSocket) return lxdSocket;
  if (lxdDir && *lxdDir) return (std::filesystem::path(lxdDir) / "unix.socket").lexically_normal().string();
  if (snapSocketWritable) return kSnapLxdSocket;
  return kDebianSocket;
}

LocalLXC::LocalLXC(std::string socketPath) : socketPath(std::move(socketPath)) {}
LocalLXC::~LocalLXC() = default;

Result<void> LocalLXC::InitLXC() {
  auto c = std::make_unique<LxdClient>(makeUnixSocketTransport(socketPath));
  if (Result<ServerInfo> info = c->GetServer(); !info)
    return fail(fmt::format("failed to connect to LXD: {}", info.error().text));
  client = std::move(c);
  return {};
}

Result<std::string> LocalLXC::GetServerPid() {
  if (!client) return fail("failed to get LXD info: not connected to LXD");
  Result<ServerInfo> info = client->GetServer();
  if (!info) return fail(fmt::format("failed to get LXD info: {}", info.error().text));
  return std::to_string(info->serverPid.value_or(0));
}

struct LocalLXC::StateChange {
  std::int64_t doneStatus;  // the state in which nothing is to be done
  std::string_view action;
  std::string_view requestFailed;
  std::string_view waitFailed;
};

Result<void> LocalLXC::StartContainer(const std::string& containerName) {
  return changeState(containerName, {103, "start", "failed to start container: ", "error while starting container: "},
                     false);
}

Result<void> LocalLXC::StopContainer(const std::string& containerName, bool force) {
  return changeState(containerName, {102, "stop", "failed to stop container: ", "error while stopping container: "},
                     force);
}

Result<void> LocalLXC::changeState(const std::string& name, const StateChange& change, bool force) {
  if (!client) return fail("failed to get container state: not connected to LXD");
  if (auto pending = unsettled.find(name); pending != unsettled.end()) {
    // Its outcome is not looked at: the state read that follows tells what it did.
    Result<std::optional<Operation>> settled = client->WaitOperation(pending->second, kSettleSeconds);
    unsettled.erase(pending);
    if (!settled) return fail(fmt::format("{}{}", change.waitFailed, settled.error().text));
    if (*settled && !(*settled)->finished())
      return fail(fmt::format("{}an earlier state change of the container is still under way after {} seconds",
                              change.waitFailed, kSettleSeconds));
  }
  Result<std::int64_t> code = client->GetInstanceStatusCode(name);
  if (!code) return fail(fmt::format("failed to get container state: {}", code.error().text));
  if (*code == change.doneStatus) return {};

  std::unique_ptr<EventListener> listener = EventListener::Open(*client);
  bool listening = listener && listener->Registered();
  Result<Operation> op = fail(interruptionText());
  if (!cancelActive()) {
    // Once sent, the change goes on in the daemon whatever happens here: its
    // reply is read in any case, so the operation is known and can be
    // waited for before the next change of this container.
    CancelHold hold;
    op = client->UpdateInstanceState(name, change.action, force);
  }
  if (!op) return fail(fmt::format("{}{}", change.requestFailed, op.error().text));
  LxdOperation operation(*client, std::move(*op), std::move(listener), listening);
  Result<Operation> finished = operation.Wait();
  if (!finished && cancelActive()) unsettled[name] = operation.Get().id;
  if (!finished) return fail(fmt::format("{}{}", change.waitFailed, finished.error().text));
  // A cancelled or failed operation that gives no reason is still no success.
  if (finished->statusCode != 200)
    return fail(fmt::format("{}operation ended with status code {}", change.waitFailed, finished->statusCode));
  return {};
}

CommandResult LocalLXC::ExecCommand(const std::string& containerName, const std::vector<std::string>& command) {
  auto failed = [](std::string text) { return CommandResult{-1, "", Error{std::move(text)}}; };
  auto execFailed = [&](const Error& e) {
    return failed(fmt::format("failed to execute command in container '{}': {}", containerName, e.text));
  };
  if (!client) return execFailed(Error{"not connected to LXD"});

  std::unique_ptr<EventListener> listener = EventListener::Open(*client);
  Result<Operation> op = client->ExecInstance(containerName, command);
  if (!op) return execFailed(op.error());
  // The command cannot have ended before its streams are connected.
  bool listening = listener && listener->Registered();
  LxdOperation operation(*client, std::move(*op), std::move(listener), listening);

  // The daemon holds the command back until 0, 1 and 2 are connected, and
  // gives up 5 seconds after the request: nothing here waits on a stream.
  // An operation that has already ended takes no streams any more.
  std::unique_ptr<WsConnection> control;
  std::optional<ExecStream> out, err;
  const Operation& started = operation.Get();
  for (std::string_view stream : {"control", "0", "1", "2"}) {
    if (started.finished()) break;
    auto secret = started.fds.find(std::string(stream));
    if (secret == started.fds.end()) continue;
    // Only stdin is written to; the others must not even answer pings.
    Result<std::unique_ptr<WsConnection>> ws = client->GetOperationWebsocket(
        started.id, secret->second, stream == "0" ? WsMode::Duplex : WsMode::ReadOnly);
    if (!ws) return execFailed(ws.error());
    if (stream == "control") {
      // The daemon sends only pings here and closes it when the command
      // exits; closing it ourselves earlier would kill the command. Nothing
      // needs to read it: the pings would go unanswered anyway.
      control = std::move(*ws);
    } else if (stream == "0") {
      // Standard input is empty: its end goes out at once.
      Result<void> sent = (*ws)->WriteText("");
      (*ws)->Close();
      if (!sent) return execFailed(sent.error());
    } else if (stream == "1") {
      out.emplace(std::move(*ws), "standard output");
    } else {
      err.emplace(std::move(*ws), "standard error");
    }
  }

  Result<Operation> finished = operation.Wait();
  if (!finished) return failed(fmt::format("error while waiting for command completion: {}", finished.error().text));
  if (finished->statusCode != 200)
    return failed(fmt::format("command execution failed with status code {}", finished->statusCode));
  std::int64_t returnCode = finished->returnValue.value_or(-1);

  // The daemon may report the end before the last output arrives.
  for (std::optional<ExecStream>* stream : {&out, &err}) {
    if (!*stream) continue;
    Result<void> ended = (*stream)->Wait();
    if (!ended) return failed(fmt::format("error while waiting for command completion: {}", ended.error().text));
  }
  if (err) {
    Result<std::string> text = err->Take();
    if (!text) return failed(fmt::format("failed to read standard error: {}", text.error().text));
    if (!text->empty()) return CommandResult{returnCode, "", Error{std::move(*text)}};
  }
  std::string text;
  if (out) {
    Result<std::string> taken = out->Take();
    if (!taken) return failed(fmt::format("failed to read standard output: {}", taken.error().text));
    text = std::move(*taken);
  }
  if (text.ends_with('\n')) text.pop_back();
  return CommandResult{returnCode, std::move(text), std::nullopt};
}
