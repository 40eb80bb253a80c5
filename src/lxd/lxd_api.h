#pragma once
// The LXD REST API's JSON, turned into plain structs in this one place so the
// adaptor never sees the JSON library.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lxd/lxd_status.h"
#include "lxd/lxd_transport.h"

struct ServerInfo {
  std::vector<std::string> apiExtensions{};
  std::optional<std::int64_t> serverPid{};  // "environment" → "server_pid"
};

struct Operation {
  std::string id{};
  std::int64_t statusCode = 0;
  std::string err{};
  std::map<std::string, std::string> fds{};  // exec stream name → secret
  // "return" when it is a JSON number, truncated toward zero; absent when it
  // is missing, not a number, or outside the 64-bit range.
  std::optional<std::int64_t> returnValue{};

  bool finished() const { return lxd::isFinal(statusCode); }
};

// Each reply is checked for the daemon's error envelope first: an error reply
// fails with its "error" text.
[[nodiscard]] Result<ServerInfo> parseServerInfo(const HttpReply& reply);
[[nodiscard]] Result<std::int64_t> parseInstanceStatusCode(const HttpReply& reply);
[[nodiscard]] Result<Operation> parseOperation(const HttpReply& reply);

// From the operation list (GET /1.0/operations?recursion=1): the ids of the
// task operations not yet ended (a stop, a start) that act on the instance
// `resource` ("/1.0/instances/NAME"). Exec operations are not tasks.
[[nodiscard]] Result<std::vector<std::string>> parseTasksOn(const HttpReply& reply, std::string_view resource);

// The Operation of an "operation" event; nothing for other events and for
// messages that do not parse.
[[nodiscard]] std::optional<Operation> parseOperationEvent(std::string_view message);

std::string stateChangeBody(std::string_view action, std::int64_t timeout, bool force, bool stateful);
std::string execBody(const std::vector<std::string>& command);
