#include "lxd/lxd_operation.h"

#include <chrono>
#include <utility>

#include "platform/cancel.h"
#include "lxd/lxd_client.h"

namespace {

// How often one wait opens the event stream again after it broke.
constexpr int kEventReopenings = 5;

}  // namespace

EventListener::EventListener(std::unique_ptr<WsConnection> c) : conn(std::move(c)) {
  conn->OnPing([this] { registered = true; });
  read();
}

void EventListener::Follow(const std::string& id) {
  target = id;
  std::erase_if(finished, [&](const auto& kv) { return kv.first != id; });
}

Result<std::optional<Operation>> EventListener::Wait(IoLoop& loop, bool registeredBefore,
                                                     std::optional<Deadline> deadline) {
  Result<void> ran = loop.Run(
      [&] { return finished.contains(target) || ended || (registered && !registeredBefore); }, deadline);
  if (auto it = finished.find(target); it != finished.end()) return it->second;
  if (ended) return std::unexpected(*ended);
  if (!ran && ran.error().kind != ErrorKind::DeadlineExceeded) return std::unexpected(ran.error());
  return std::optional<Operation>();
}

void EventListener::read() {
  conn->ReadAsync([this](Result<WsMessage> m) { onMessage(std::move(m)); });
}

void EventListener::onMessage(Result<WsMessage> m) {
  if (!m) {
    ended = m.error();
    return;
  }
  if (m->kind == WsMessage::Kind::Close) {
    ended = Error{"the daemon closed the event stream", ErrorKind::BrokenStream};
    return;
  }
  registered = true;  // a message also shows the listener is there
  // Events arrive in no fixed order: the first final one stands, and later
  // updates never replace it.
  std::optional<Operation> op = parseOperationEvent(m->data);
  if (op && op->finished() && (target.empty() || op->id == target) && !finished.contains(op->id))
    finished.emplace(op->id, std::move(*op));
  read();
}

LxdOperation::LxdOperation(LxdClient& client, Operation op, std::shared_ptr<IoLoop> loop,
                           std::unique_ptr<EventListener> listener, bool listening)
    : client(&client), op(std::move(op)), loop(std::move(loop)), listener(std::move(listener)), listening(listening) {}
LxdOperation::LxdOperation(LxdOperation&&) noexcept = default;
LxdOperation::~LxdOperation() = default;

Result<Operation> LxdOperation::Wait(std::optional<Deadline> deadline, std::optional<std::chrono::seconds> readStep) {
  if (op.finished()) return ended(op);
  EventsEnd byEvents = waitByEvents(deadline);
  if (!byEvents.lost) {
    if (!byEvents.result) return std::unexpected(byEvents.result.error());
    return ended(std::move(*byEvents.result));
  }
  // Events that cannot be had end the wait, or, with a read step, leave the
  // operation to be followed by reading it until the deadline: a stop given
  // up on here would be followed by a forced stop that kills a tenant whose
  // clean shutdown is still going on.
  if (!deadline || !readStep || cancelActive()) return std::unexpected(byEvents.result.error());
  listener.reset();  // broken, or in the middle of a message it cannot take
  Result<Operation> byReads = followByReads(*deadline, *readStep);
  if (!byReads) return std::unexpected(byReads.error());
  return ended(std::move(*byReads));
}

Result<Operation> LxdOperation::ended(Operation finished) {
  op = finished;
  if (!finished.err.empty()) return fail(ErrorKind::Refused, finished.err);
  return finished;
}

Result<void> LxdOperation::listen() {
  Result<std::unique_ptr<WsConnection>> ws = client->GetEvents(loop);
  if (!ws) return std::unexpected(ws.error());
  listener = std::make_unique<EventListener>(std::move(*ws));
  listener->Follow(op.id);
  return {};
}

LxdOperation::EventsEnd LxdOperation::waitByEvents(std::optional<Deadline> deadline) {
  auto lost = [](const Error& failed) { return EventsEnd{std::unexpected(failed), true}; };
  if (!listener) {
    if (Result<void> r = listen(); !r) return lost(r.error());
    listening = false;
  }
  listener->Follow(op.id);
  // Whatever ended before the listener was registered shows in a read made
  // after registration.
  bool registered = listening;
  bool read = !listening;
  int reopened = 0;
  for (;;) {
    if (read) {
      registered = listener->Registered();
      Result<Operation> current = client->GetOperation(op.id);
      if (!current || current->finished()) return {std::move(current)};
    }
    Result<std::optional<Operation>> final = listener->Wait(*loop, registered, deadline);
    if (final && *final) return {std::move(**final)};
    if (final) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        return {fail(ErrorKind::DeadlineExceeded, "timed out")};
      read = true;  // registered just now
      continue;
    }
    // A broken stream does not end the operation: giving up here would
    // leave a stop going on in the daemon behind a forced stop and a report
    // of failure. Listen anew and read the operation again; a daemon that is
    // gone fails the reopening.
    if (final.error().kind == ErrorKind::Cancelled || cancelActive()) return {std::unexpected(final.error())};
    if (++reopened > kEventReopenings) return lost(final.error());
    listener.reset();
    // A daemon restarted meanwhile no longer knows the operation: the read
    // (which waits for the daemon to be back) says so before a new listener
    // is asked for.
    Result<Operation> current = client->GetOperation(op.id);
    if (!current || current->finished()) return {std::move(current)};
    if (!listen()) return lost(final.error());
    registered = false;
    read = true;
  }
}

Result<Operation> LxdOperation::followByReads(Deadline deadline, std::chrono::seconds step) {
  Result<std::optional<Operation>> read = client->FollowOperation(op.id, deadline, step);
  if (!read) return std::unexpected(read.error());
  if (!*read) {
    // Forgotten (a daemon restarted meanwhile): its own answer says so.
    Result<Operation> gone = client->GetOperation(op.id);
    if (!gone) return std::unexpected(gone.error());
    read = std::optional<Operation>(std::move(*gone));
  }
  if (!(*read)->finished()) return fail(ErrorKind::DeadlineExceeded, "timed out");
  return std::move(**read);
}
