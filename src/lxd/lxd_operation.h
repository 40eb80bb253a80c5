#pragma once
// A background operation of the LXD daemon and its wait, after the daemon's
// Go client: the event listener is opened before the request that creates the
// operation, and the operation is read once more after the listener is
// registered, as events from before that never come.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "lxd/lxd_api.h"
#include "lxd/lxd_transport.h"

class LxdClient;

// The daemon's operation events, read on an IoLoop: they arrive only while
// the loop runs, on its thread, which is the only one that may use it. Its
// read is pending from the start, so the daemon's pings are answered
// whenever the loop runs and it keeps the listener.
class EventListener {
 public:
  explicit EventListener(std::unique_ptr<WsConnection> conn);
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Events of other operations are passed over from now on.
  void Follow(const std::string& id);

  // The daemon delivers only events after it registered the listener, which
  // it shows with its first ping or message.
  [[nodiscard]] bool Registered() const { return registered; }

  // Runs `loop` until the followed operation's final event.
  // Ends with that event's operation; with nothing, early, when the
  // registration shows while `registeredBefore` is false, so the caller can
  // read the operation once more; and with nothing when `deadline` passes.
  // Fails with the stream's error when it breaks or the daemon closes it,
  // and with the loop's (Cancelled) when cancellation ends the run.
  // The caller may assume that an operation it gets has finished.
  [[nodiscard]] Result<std::optional<Operation>> Wait(IoLoop& loop, bool registeredBefore,
                                                      std::optional<Deadline> deadline);

 private:
  void read();
  void onMessage(Result<WsMessage> m);

  std::unique_ptr<WsConnection> conn;
  bool registered = false;
  std::optional<Error> ended;
  std::string target;
  std::map<std::string, Operation> finished;  // before Follow, of any operation
};

// An operation with the listener that was opened before its request. Used
// from one thread.
class LxdOperation {
 public:
  // `listener` was opened on `loop` before the request that returned `op`,
  // or is empty if that failed. `listening` tells that it was registered
  // before `op` could have ended, so every event of it will come.
  LxdOperation(LxdClient& client, Operation op, std::shared_ptr<IoLoop> loop, std::unique_ptr<EventListener> listener,
               bool listening);
  LxdOperation(LxdOperation&&) noexcept;
  ~LxdOperation();

  // The operation as last received.
  const Operation& Get() const { return op; }

  // The loop its listener runs on, for connections that are to progress
  // during its wait (an exec's output streams).
  const std::shared_ptr<IoLoop>& Loop() const { return loop; }

  // Waits until the operation is finished, by its events. A broken event
  // stream is opened anew: it does not end the operation. With a deadline
  // and `readStep`, events that cannot be had are no end either: the
  // operation is then followed by the daemon's own wait, in steps of up to
  // that long.
  // Ends with the operation as it finished.
  // Fails with its "err" text (Refused) when it failed, with DeadlineExceeded
  // once `deadline` passes, and with Cancelled when cancellation ends the
  // wait.
  // The caller may assume, once it ends with the operation or Refused, that
  // Get() is the operation as it finished.
  [[nodiscard]] Result<Operation> Wait(std::optional<Deadline> deadline = std::nullopt,
                                       std::optional<std::chrono::seconds> readStep = std::nullopt);

 private:
  // How the wait by events ended: the operation's end, or the error that
  // ends the wait. `lost`: the error is the events' own (they could not be
  // had, or broke once too often), and reads may take over.
  struct EventsEnd {
    Result<Operation> result;
    bool lost = false;
  };

  // Follows the operation by its events, reading it whenever the listener
  // may have missed its end: after the listener's registration shows, and
  // after a broken stream, which is opened anew up to a few times.
  EventsEnd waitByEvents(std::optional<Deadline> deadline);
  // Follows the operation by the daemon's own wait, in steps of up to
  // `step`, until its end or `deadline` (DeadlineExceeded).
  Result<Operation> followByReads(Deadline deadline, std::chrono::seconds step);
  // A new listener, following the operation.
  Result<void> listen();
  // The operation's end, kept; Refused with its "err" text when it failed.
  Result<Operation> ended(Operation finished);

  LxdClient* client;
  Operation op;
  std::shared_ptr<IoLoop> loop;
  std::unique_ptr<EventListener> listener;
  bool listening;
};
