#pragma once
// A background operation of the LXD daemon and its wait, after the daemon's
// Go client: the event listener is opened before the request that creates the
// operation, and the operation is read once more after the listener is
// registered, as events from before that never come.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "error.h"
#include "platform/lxd_api.h"
#include "platform/lxd_transport.h"

class LxdClient;

// The daemon's operation events, read on a thread of its own. A read is
// pending all the time, so the daemon's pings are answered and it keeps the
// listener.
class EventListener {
 public:
  explicit EventListener(std::unique_ptr<WsConnection> conn);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Nothing when the stream cannot be opened; the wait then tries once more.
  static std::unique_ptr<EventListener> Open(LxdClient& client);

  // Events of other operations are passed over from now on.
  void Follow(const std::string& id);

  // The daemon delivers only events after it registered the listener, which
  // it shows with its first ping.
  [[nodiscard]] bool Registered();

  // Waits for the followed operation's final event. Returns nothing, early,
  // when registration shows up while `registeredBefore` is false, so the
  // caller can read the operation once more, and when `deadline` passes.
  // Fails when the stream breaks.
  [[nodiscard]] Result<std::optional<Operation>> Wait(bool registeredBefore, std::optional<Deadline> deadline);

 private:
  void markRegistered();
  void run();
  // Reads until the stream ends, and says why it did.
  Error readEvents();

  std::unique_ptr<WsConnection> conn;
  std::mutex mu;
  std::condition_variable cv;
  bool registered = false;
  std::optional<Error> ended;
  std::string target;
  std::map<std::string, Operation> finished;  // before Follow, of any operation
  std::jthread reader;
};

class LxdOperation {
 public:
  // `listener` was opened before the request that returned `op`, or is empty
  // if that failed. `listening` tells that it was registered before `op`
  // could have ended, so every event of it will come.
  LxdOperation(LxdClient& client, Operation op, std::unique_ptr<EventListener> listener, bool listening);

  // The operation as last received.
  const Operation& Get() const { return op; }

  // Waits until the operation is finished; fails with its "err" text
  // (Refused), and with DeadlineExceeded once `deadline` passes. A broken event stream is opened
  // anew: it does not end the operation.
  [[nodiscard]] Result<Operation> Wait(std::optional<Deadline> deadline = std::nullopt);

 private:
  LxdClient& client;
  Operation op;
  std::unique_ptr<EventListener> listener;
  bool listening;
};
