#pragma once
// An LXD daemon inside the test process: a server on a Unix socket in a
// temporary directory, speaking the parts of the REST API and its WebSockets
// that the adaptor uses, with containers that have a state, exec replies
// scripted per container and command, a log of every request, and switches
// for the daemon's odd behaviour and for faults. Point LXD_SOCKET at
// socketPath() and use LocalLXC as in production.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct FakeError {
  int code = 400;  // HTTP status and "error_code"
  std::string text{};
};

// How one command behaves when run by exec.
struct FakeExec {
  std::string stdoutData{};
  std::string stderrData{};
  // "return" as raw JSON ("3", "2.0", "\"x\""); nothing leaves it out.
  std::optional<std::string> returnJson = "0";
  int statusCode = 200;  // of the finished operation
  std::string err{};
  std::optional<FakeError> refuse{};       // the exec request itself gets this error reply
  std::vector<std::string> omitFds{};      // stream names left out of "fds"
  std::chrono::milliseconds runTime{0};    // from the streams' connection to the output
  std::size_t chunk = 64 * 1024;           // largest binary message
  // The output is "stdin:" + what arrived on stream 0 + "|eof" once its end
  // arrived, or + "|no eof" if none came within two seconds.
  bool readsStdin = false;
  bool finishBeforeOutput = false;  // operation finished and announced before any output is sent
  bool finalEventFirst = false;     // the final event goes out before the update carrying "return"
  bool noEvents = false;            // no event of this operation is sent at all
  bool dropStdout = false;          // stream 1 is cut after half its data, without an end marker
  bool dropEvents = false;          // event streams are cut while the command runs
  // The daemon's 5-second wait for the streams, shortened: when 0, 1 and 2 are
  // not all connected this long after the request, the operation fails with
  // "Timed out waiting for websockets to connect" and refuses later streams.
  std::optional<std::chrono::milliseconds> connectWindow{};
  std::chrono::milliseconds acceptDelay{0};  // each stream's handshake is answered this late
  bool finishedInReply = false;              // the exec reply already shows the operation finished
  std::optional<int> statusAfter{};          // the container's status once the command has ended
  // The command never ends by itself (a deadlocked program): a signal message
  // on the control stream ends it with 128 + the signal, closing the control
  // stream with 137, as LXD does for the command's main process.
  bool runsUntilKilled = false;
  // The operation ends, with its "return", while streams 1 and 2 have sent
  // half their data and then nothing more: no end marker, no close.
  bool streamsStallAfterEnd = false;
  // The operation ends, with its "return", and then standard output sends
  // one byte every `trickleEvery`, `trickleBytes` in all, before its end
  // marker; standard error ends at once.
  std::chrono::milliseconds trickleEvery{0};
  int trickleBytes = 0;
};

// How a state change operation ends; without one it succeeds like LXD's.
// Scripted for "start", "stop", or "stop force" (forced stops only; "stop"
// covers both). A scripted success changes the container's status too.
struct FakeStateChange {
  int statusCode = 200;
  std::string err{};
  std::chrono::milliseconds duration{0};
  bool finishedInReply = false;  // the request's reply already shows the operation finished
  bool noEffect = false;         // a success that leaves the container's status as it was
  std::optional<int> statusAfter{};  // the container's status once the change ends, whatever its outcome
};

struct FakeRawReply {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  bool cutShort = false;  // the connection closes before the announced body is complete
  bool neverAnswered = false;  // the request is read and nothing is ever sent back
  // The Content-Length announced whatever the body's size (1 TiB, 2^62; the
  // body's own for a long body not chunked); the body goes out and the
  // connection is closed. Without it, bodies over 2 KiB come chunked.
  std::optional<std::uint64_t> announcedLength{};
};

// LXD's reply to a request it refuses: the error envelope with `code` as
// "error_code" and `text` as "error", for scripted replies.
std::string errorReply(int code, std::string_view text);

class FakeLxd {
 public:
  FakeLxd();   // serving at once
  ~FakeLxd();  // closes every connection, removes the temporary directory
  FakeLxd(const FakeLxd&) = delete;
  FakeLxd& operator=(const FakeLxd&) = delete;

  const std::string& socketPath() const;

  // Server information. Defaults: {"instances"} and server_pid 4242.
  void setExtensions(std::vector<std::string> extensions);
  void setServerPidJson(std::optional<std::string> rawJson);  // nothing: no "server_pid"

  // Containers by name with their status code (102 stopped, 103 running, 110 frozen).
  void addContainer(const std::string& name, int statusCode = 103);
  int containerStatus(const std::string& name);
  void setStateChange(const std::string& name, const std::string& action, FakeStateChange change);
  // The container's init ignores the stop signal, as LXD meets it: a normal
  // stop with "timeout" -1 stays under way until a forced stop ends it (with
  // success); one with N > 0 seconds fails after them with LXD's text and the
  // container still running.
  void setIgnoresStopSignal(const std::string& name, bool on);

  // Keyed "name: arg1 arg2 ..."; an unscripted command succeeds with no output.
  void setExec(const std::string& key, FakeExec exec);

  // Every request from now on is read and never answered (a daemon that hangs).
  void setUnresponsive(bool on);

  // Every request whose "METHOD target" equals the key, or starts with it when
  // the key ends in "*", gets this reply instead.
  void setReply(const std::string& key, FakeRawReply reply);

  // Event streams: pings every `interval`, and a listener that leaves
  // `missedPongLimit` pings in a row unanswered is dropped (LXD: 10 s and 3).
  void setPings(std::chrono::milliseconds interval, int missedPongLimit);
  // Listeners are registered, and see events, only this long after the handshake.
  void setRegistrationDelay(std::chrono::milliseconds delay);
  // Before each event: invalid JSON, a logging event, other operations' events,
  // and, when `largeEventBytes` is not 0, a logging event about that large.
  void setEventNoise(bool on, std::size_t largeEventBytes = 0);
  // Every event stream sends, right after its listener is registered (after
  // the first ping), a text message of `bytes` (0: none). Up to 64 MiB it is
  // sent whole; a larger one is only announced: its frame header and a few
  // bytes go out.
  void setOversizedEvents(std::uint64_t bytes);
  // Every event stream is cut (without a close frame) right after a state
  // change's operation is created, while the change is under way.
  void setEventCutOnStateChange(bool on);
  // Exec streams get a ping this often (LXD: every 10 s); 0: one after the
  // handshake only.
  void setStreamPings(std::chrono::milliseconds interval);
  // Operation reads answer late, and with the operation as it was created.
  void setOperationReads(std::chrono::milliseconds delay, bool stale);
  // The next state read of `name` answers `statusCode` whatever the
  // container's status; once.
  void lieInNextStateRead(const std::string& name, int statusCode);
  // Right after its reply to the next state change keyed `key` ("web1
  // start", "web1 stop"), the daemon restarts: every connection drops, it
  // refuses connections for `away`, and it has forgotten every operation.
  // The change goes on without its operation when `changeSurvives` (a
  // container's own shutdown does), and is lost otherwise. Once.
  void restartOnStateChange(const std::string& key, std::chrono::milliseconds away, bool changeSurvives);
  // Every event stream is dropped, without a close frame, this long after
  // its listener was registered; 0: never.
  void setEventDrops(std::chrono::milliseconds after);
  // The daemon's blocking wait answers at once whatever its timeout, with
  // the operation as it was created.
  void setStaleWaits(bool on);
  // `call` runs on the daemon's thread when a request whose "METHOD target"
  // starts with `key` arrives, before it is answered.
  void onRequest(const std::string& key, std::function<void()> call);
  // Waits until every state change whose scripted duration is up has taken
  // effect; those still within theirs stay under way. False after 5 s.
  bool waitDueChanges();
  // How many restarts the daemon went through (each listens on a new socket).
  int restarts();

  // "GET /1.0", "PUT /1.0/instances/web1/state {...}", "WS /1.0/events?type=operation",
  // "WS /1.0/operations/<id>/websocket?secret=<secret> [control]",
  // "CONTROL <id> {...}" (a message on an exec's control stream), "CONTROL <id>
  // closed" (control closed under a command that runs until killed), ...
  std::vector<std::string> requests();
  void clearRequests();
  int pongsReceived();
  int listenersDropped();
  // Waits until no connection is open on the daemon's side; false after 5 s.
  bool waitIdle();

  struct Server;

 private:
  std::unique_ptr<Server> server;
};
