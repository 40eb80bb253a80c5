/*
 * Sends each request over one transport and hands the reply to its parser, passing transport
 * failures on unchanged. GetServer belongs first, because the extensions it stores choose the path
 * prefix of the instance calls. Starts and stops and commands share startOperation, which tries to
 * open an event listener, sends the request, and returns the operation with its loop and listener.
 * Operations can also be followed without events, through repeated waits on the daemon.
 */
#include "lxd/lxd_client.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

#include "platform/cancel.h"

namespace {

std::string operationPath(std::string_view id) { return "/1.0/operations/" + escapePathSegment(id); }

}  // namespace

std::string escapePathSegment(std::string_view text) {
  // Works on bytes, and the unsigned type matters: isalnum is undefined for negative values. In
  // the default C locale a UTF-8 "é" becomes "%C3%A9".
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

LxdClient::LxdClient(std::unique_ptr<LxdTransport> transport) : transport(std::move(transport)) {}

template <class T>
Result<T> LxdClient::query(std::string_view method, const std::string& path, std::string_view body,
                           Result<T> (*parse)(const HttpReply&)) {
  Result<HttpReply> reply = transport->Request(method, path, body);
  if (!reply) return std::unexpected(reply.error());
  // Replies of any status reach the parser, since the daemon's error text is in the body.
  return parse(*reply);
}

std::string LxdClient::instancePath(std::string_view name) const {
  // Until GetServer has succeeded the extension list is empty, so paths use "containers".
  bool instances = std::ranges::find(info.apiExtensions, "instances") != info.apiExtensions.end();
  return fmt::format("/1.0/{}/{}", instances ? "instances" : "containers", escapePathSegment(name));
}

Result<ServerInfo> LxdClient::GetServer() {
  Result<ServerInfo> got = query<ServerInfo>("GET", "/1.0", "", parseServerInfo);
  // A failed reading keeps the extensions of the last good one, so paths do not change under later
  // calls.
  if (got) info = *got;
  return got;
}

Result<std::int64_t> LxdClient::GetInstanceStatusCode(std::string_view name) {
  return query<std::int64_t>("GET", instancePath(name) + "/state", "", parseInstanceStatusCode);
}

Result<LxdOperation> LxdClient::startOperation(std::string_view method, const std::string& path,
                                               std::string_view body, Start kind) {
  std::shared_ptr<IoLoop> loop = transport->NewLoop();
  // Without a listener the wait opens one and reads the operation once more.
  std::unique_ptr<EventListener> listener;
  if (Result<std::unique_ptr<WsConnection>> ws = GetEvents(loop); ws)
    listener = std::make_unique<EventListener>(std::move(*ws));
  // A ping that has come by now shows the registration.
  auto registered = [&] { return listener && loop->Poll() && listener->Registered(); };
  // Asked before the request is sent. A ping that comes later does not count, because the change
  // may have ended before the listener was registered.
  bool listening = kind == Start::StateChange && registered();
  // The last point at which cancellation stops a state change: nothing has been asked of the
  // daemon yet.
  if (cancelActive()) return interrupted();
  // The lambda limits the hold to the request and its reply; it is released on return, before
  // anyone waits for the operation. Commands take no hold.
  Result<Operation> op = [&] {
    std::optional<CancelHold> hold;
    if (kind == Start::StateChange) hold.emplace();
    return query<Operation>(method, path, body, parseOperation);
  }();
  if (!op) return std::unexpected(op.error());
  // For a command the question comes after the reply, which gives the ping more time to arrive.
  if (kind == Start::Exec) listening = registered();
  return LxdOperation(*this, std::move(*op), std::move(loop), std::move(listener), listening);
}

Result<LxdOperation> LxdClient::UpdateInstanceState(std::string_view name, std::string_view action, bool force,
                                                    std::int64_t timeoutSeconds) {
  return startOperation("PUT", instancePath(name) + "/state", stateChangeBody(action, timeoutSeconds, force, false),
                        Start::StateChange);
}

Result<LxdOperation> LxdClient::ExecInstance(std::string_view name, const std::vector<std::string>& command) {
  return startOperation("POST", instancePath(name) + "/exec", execBody(command), Start::Exec);
}

Result<Operation> LxdClient::GetOperation(std::string_view id) {
  return query<Operation>("GET", operationPath(id), "", parseOperation);
}

// Three outcomes: an error, an empty optional, or the operation, which may still be running. The
// 404 is tested before parsing, as parseOperation would turn it into a NotFound error.
Result<std::optional<Operation>> LxdClient::WaitOperation(std::string_view id, int timeoutSeconds) {
  Result<HttpReply> reply =
      transport->Request("GET", fmt::format("{}/wait?timeout={}", operationPath(id), timeoutSeconds), "");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 404) return std::optional<Operation>();  // ended long enough ago to be forgotten
  Result<Operation> op = parseOperation(*reply);
  if (!op) return std::unexpected(op.error());
  return std::optional<Operation>(std::move(*op));
}

Result<std::optional<Operation>> LxdClient::FollowOperation(std::string_view id, Deadline deadline,
                                                            std::chrono::seconds step) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto asked = Clock::now();
    // Whole seconds, rounded down: with 3.7 s left and a step of 10 s, the wait is 3 s. A deadline
    // already passed gives 0 instead of a negative timeout, so the operation is still read once.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(deadline - asked), std::chrono::seconds(0));
    Result<std::optional<Operation>> op = WaitOperation(id, static_cast<int>(std::min(left, step).count()));
    // The order counts: the error and the empty optional must be ruled out before the operation is
    // looked at.
    if (!op || !*op || (*op)->finished() || Clock::now() >= deadline) return op;
    // Asked again no sooner than a pause after the last time.
    if (!pauseUnlessCancelled(std::min(asked + kOperationWaitPause, deadline)))
      return interrupted();
  }
}

Result<std::vector<std::string>> LxdClient::TasksOnInstance(std::string_view name) {
  Result<HttpReply> reply = transport->Request("GET", "/1.0/operations?recursion=1", "");
  if (!reply) return std::unexpected(reply.error());
  // The daemon's whole list is fetched and filtered here. The match is on exact text, so the path
  // must have the prefix and escaping that the daemon uses in its resources.
  return parseTasksOn(*reply, instancePath(name));
}

Result<std::unique_ptr<WsConnection>> LxdClient::GetEvents(const std::shared_ptr<IoLoop>& loop) {
  return transport->OpenWebSocket("/1.0/events?type=operation", WsMode::Duplex, loop);
}

Result<std::unique_ptr<WsConnection>> LxdClient::GetOperationWebsocket(std::string_view id, std::string_view secret,
                                                                       WsMode mode,
                                                                       const std::shared_ptr<IoLoop>& loop) {
  // The secret is escaped too, though it is in the query: a "&" in it would otherwise start a new
  // parameter, and is sent as "%26".
  return transport->OpenWebSocket(fmt::format("{}/websocket?secret={}", operationPath(id), escapePathSegment(secret)),
                                  mode, loop);
}
