#include "platform/lxd_operation.h"

#include <chrono>
#include <utility>

#include "platform/cancel.h"
#include "platform/exception_error.h"
#include "platform/lxd_client.h"

namespace {

// How often one wait opens the event stream again after it broke.
constexpr int kEventReopenings = 5;

}  // namespace

EventListener::EventListener(std::unique_ptr<WsConnection> c) : conn(std::move(c)) {
  conn->OnPing([this] { markRegistered(); });
  reader = threadSharingHold([this] { run(); });
}

EventListener::~EventListener() {
  conn->Interrupt();
  reader.join();
  conn->Close();
}

std::unique_ptr<EventListener> EventListener::Open(LxdClient& client) {
  Result<std::unique_ptr<WsConnection>> ws = client.GetEvents();
  if (!ws) return nullptr;
  return std::make_unique<EventListener>(std::move(*ws));
}

void EventListener::Follow(const std::string& id) {
  std::lock_guard lock(mu);
  target = id;
  std::erase_if(finished, [&](const auto& kv) { return kv.first != id; });
}

bool EventListener::Registered() {
  std::lock_guard lock(mu);
  return registered;
}

Result<std::optional<Operation>> EventListener::Wait(bool registeredBefore, std::optional<Deadline> deadline) {
  std::unique_lock lock(mu);
  auto ready = [&] { return finished.contains(target) || ended || (registered && !registeredBefore); };
  if (!deadline)
    cv.wait(lock, ready);
  else if (!cv.wait_until(lock, *deadline, ready))
    return std::optional<Operation>();
  if (auto it = finished.find(target); it != finished.end()) return it->second;
  if (ended) return std::unexpected(*ended);
  return std::optional<Operation>();
}

void EventListener::markRegistered() {
  std::lock_guard lock(mu);
  if (!registered) {
    registered = true;
    cv.notify_all();
  }
}

void EventListener::run() {
  Error end;
  try {
    end = readEvents();
  } catch (...) {
    // An exception here would end the process: the stream ends instead.
    end = exceptionError("event stream: ");
  }
  std::lock_guard lock(mu);
  ended = std::move(end);
  cv.notify_all();
}

Error EventListener::readEvents() {
  for (;;) {
    Result<WsMessage> m = conn->Read();
    if (!m) return m.error();
    if (m->kind == WsMessage::Kind::Close) return Error{"the daemon closed the event stream", ErrorKind::BrokenStream};
    std::optional<Operation> op = parseOperationEvent(m->data);
    std::lock_guard lock(mu);
    registered = true;  // a message also shows the listener is there
    // Events arrive in no fixed order: the first final one stands, and later
    // updates never replace it.
    if (op && op->finished() && (target.empty() || op->id == target) && !finished.contains(op->id))
      finished.emplace(op->id, std::move(*op));
    cv.notify_all();
  }
}

LxdOperation::LxdOperation(LxdClient& client, Operation op, std::unique_ptr<EventListener> listener, bool listening)
    : client(client), op(std::move(op)), listener(std::move(listener)), listening(listening) {}

Result<Operation> LxdOperation::Wait(std::optional<Deadline> deadline) {
  auto done = [this](Operation finished) -> Result<Operation> {
    op = finished;
    if (!finished.err.empty()) return fail(ErrorKind::Refused, finished.err);
    return finished;
  };
  if (op.finished()) return done(op);
  if (!listener) {
    Result<std::unique_ptr<WsConnection>> ws = client.GetEvents();
    if (!ws) return std::unexpected(ws.error());
    listener = std::make_unique<EventListener>(std::move(*ws));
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
      Result<Operation> current = client.GetOperation(op.id);
      if (!current) return std::unexpected(current.error());
      if (current->finished()) return done(std::move(*current));
    }
    Result<std::optional<Operation>> final = listener->Wait(registered, deadline);
    if (!final) {
      // A broken stream does not end the operation: giving up here would
      // leave a stop going on in the daemon behind a forced stop and a
      // report of failure. Listen anew and read the operation again; a
      // daemon that is gone fails the reopening.
      if (cancelActive() || ++reopened > kEventReopenings) return std::unexpected(final.error());
      listener.reset();
      // A daemon restarted meanwhile no longer knows the operation: the read
      // (which waits for the daemon to be back) says so before a new
      // listener is asked for.
      Result<Operation> current = client.GetOperation(op.id);
      if (!current) return std::unexpected(current.error());
      if (current->finished()) return done(std::move(*current));
      Result<std::unique_ptr<WsConnection>> ws = client.GetEvents();
      if (!ws) return std::unexpected(final.error());
      listener = std::make_unique<EventListener>(std::move(*ws));
      listener->Follow(op.id);
      registered = false;
      read = true;
      continue;
    }
    if (*final) return done(std::move(**final));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return fail(ErrorKind::DeadlineExceeded, "timed out");
    read = true;  // registered just now
  }
}
