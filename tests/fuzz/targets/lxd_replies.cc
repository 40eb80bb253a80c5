// The daemon's replies, operations and events, turned into structs: a daemon
// that restarts or misbehaves may send anything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lxd/lxd_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the HTTP status; the rest is the body.
  constexpr int statuses[8] = {200, 200, 202, 202, 404, 500, 400, 101};
  HttpReply reply{statuses[data[0] & 7], std::string(reinterpret_cast<const char*>(data + 1), size - 1)};

  Result<ServerInfo> info = parseServerInfo(reply);
  if (!info && info.error().text.empty()) std::abort();
  Result<std::int64_t> state = parseInstanceStatusCode(reply);
  if (!state && state.error().text.empty()) std::abort();
  Result<Operation> op = parseOperation(reply);
  if (op ? op->id.empty() : op.error().text.empty()) std::abort();
  // The same text as an event message.
  std::optional<Operation> event = parseOperationEvent(reply.body);
  if (event && event->id.empty()) std::abort();
  return 0;
}
