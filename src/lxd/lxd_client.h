#pragma once
// Typed calls on the LXD daemon's REST API, after the daemon's own Go client:
// each sends one request over the transport and turns the reply into a plain
// struct. Calls that start an operation return it with the event listener
// that was opened before the request, ready to be waited for.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lxd/lxd_api.h"
#include "lxd/lxd_operation.h"
#include "lxd/lxd_transport.h"

class LxdClient {
 public:
  explicit LxdClient(std::unique_ptr<LxdTransport> transport);

  // GET /1.0. The latest reading sets the paths of later calls.
  [[nodiscard]] Result<ServerInfo> GetServer();
  // The instance's state code (102 stopped, 103 running, ...).
  [[nodiscard]] Result<std::int64_t> GetInstanceStatusCode(std::string_view name);
  // A start or stop; `timeoutSeconds` is how long a normal stop waits for
  // the container's own shutdown before it fails (-1: for ever). Not sent
  // once cancellation is requested (Cancelled); once sent, the change goes
  // on in the daemon whatever happens here, so its reply is read in any case
  // and the operation is known.
  [[nodiscard]] Result<LxdOperation> UpdateInstanceState(std::string_view name, std::string_view action, bool force,
                                                         std::int64_t timeoutSeconds = -1);
  // A command with its streams held back until they are connected (ExecSession
  // connects them).
  [[nodiscard]] Result<LxdOperation> ExecInstance(std::string_view name, const std::vector<std::string>& command);
  [[nodiscard]] Result<Operation> GetOperation(std::string_view id);
  // The daemon's own wait of up to `timeoutSeconds`; nothing when the daemon
  // no longer knows the operation.
  [[nodiscard]] Result<std::optional<Operation>> WaitOperation(std::string_view id, int timeoutSeconds);
  // WaitOperation in steps of up to `step`, until the operation ends, the
  // daemon no longer knows it (nothing), or `deadline` passes (the operation
  // as last read, still under way). A step the daemon answers early is
  // paced, so a daemon that ignores the timeout is not asked in a loop.
  [[nodiscard]] Result<std::optional<Operation>> FollowOperation(std::string_view id, Deadline deadline,
                                                                 std::chrono::seconds step);
  // The ids of the stops and starts of the instance that the daemon has
  // under way, whoever asked for them.
  [[nodiscard]] Result<std::vector<std::string>> TasksOnInstance(std::string_view name);

  // Operation events only: without a type a root client also gets every debug log line.
  [[nodiscard]] Result<std::unique_ptr<WsConnection>> GetEvents(const std::shared_ptr<IoLoop>& loop);
  [[nodiscard]] Result<std::unique_ptr<WsConnection>> GetOperationWebsocket(std::string_view id,
                                                                            std::string_view secret, WsMode mode,
                                                                            const std::shared_ptr<IoLoop>& loop);

 private:
  // One request and the parse of its reply, a transport failure passed on as it is.
  template <class T>
  Result<T> query(std::string_view method, const std::string& path, std::string_view body,
                  Result<T> (*parse)(const HttpReply&));
  std::string instancePath(std::string_view name) const;
  enum class Start {
    // A state change goes on in the daemon once asked for, and may end at
    // once: its request is not cut short by cancellation, and only a
    // listener registered before it is sure to see its end.
    StateChange,
    // A command is held back until its streams are connected: a listener
    // registered by the request's reply sees its end.
    Exec,
  };
  // Sends the request that starts an operation, its listener opened first.
  Result<LxdOperation> startOperation(std::string_view method, const std::string& path, std::string_view body,
                                      Start kind);

  std::unique_ptr<LxdTransport> transport;
  ServerInfo info;
};

// `text` percent-encoded so that it stays one path segment ("a b/c" → "a%20b%2Fc").
std::string escapePathSegment(std::string_view text);
