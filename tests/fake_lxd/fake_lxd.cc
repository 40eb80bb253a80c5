// The fake daemon's server: its scripted behaviours (operations and their
// ends, events, exec output, restarts) and the public setters. The HTTP and
// WebSocket sessions are in fake_lxd_http.cc and fake_lxd_websocket.cc.
#include "fake_lxd/fake_lxd_server.h"

// The code goes into "error_code" while "status_code" stays 0. The HTTP status is not part of the
// envelope, so callers pass it separately, as in reply(404, errorReply(404, ...)).
std::string errorReply(int code, std::string_view text) {
  return json::serialize(json::object{{"type", "error"}, {"status", ""}, {"status_code", 0}, {"operation", ""},
                                      {"error_code", code}, {"error", text}, {"metadata", nullptr}}) + "\n";
}

// The socket is bound and the first accept queued before the thread starts. Otherwise run() could
// find no work and return at once, and a client could connect before anything listened.
FakeLxd::Server::Server() {
  char tmpl[] = "/tmp/fake-lxd.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  socketPath = dir + "/unix.socket";
  acceptor.emplace(*ioc, asio::local::stream_protocol::endpoint(socketPath));
  accept();
  thread = std::thread([this] { ioc->run(); });
}

// The order matters. The loop is stopped and joined first, so no handler runs during the teardown.
// Then the shared references to operations and sessions go, while the io_context their sockets and
// timers belong to still exists. Sessions hold a reference to this Server, so the last of them
// must be destroyed here, before its members are.
FakeLxd::Server::~Server() {
  ioc->stop();
  thread.join();
  acceptor.reset();
  {
    Lock lock(mu);
    ops.clear();
    listeners.clear();
    pendingStops.clear();
    parked.clear();
  }
  ioc.reset();  // destroys the sessions still waiting on a handler
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Each accepted connection queues the next accept. An error, such as the one from closing the
// acceptor, ends the chain, and restart() begins a new one on its new socket.
void FakeLxd::Server::accept() {
  acceptor->async_accept([this](const error_code& ec, Socket sock) {
    if (ec) return;
    startHttpSession(*this, std::move(sock));
    accept();
  });
}

// The counter also feeds the stream secrets in exec(), so ids are unique but not consecutive: if
// an exec with four streams gets id 1, its secrets take 2 to 5 and the next operation is 6.
std::string FakeLxd::Server::newId() {
  return fmt::format("00000000-0000-4000-8000-{:012x}", ++counter);
}

// Sends the operation as it stands now to every registered listener, so callers set its status and
// metadata first. A listener still within its registration delay misses the event for good;
// nothing is kept for it.
void FakeLxd::Server::broadcast(const Op& op) {
  if (op.script.noEvents) return;
  std::erase_if(listeners, [](const auto& w) { return w.expired(); });
  for (const auto& w : listeners) {
    auto l = w.lock();
    if (!l || !wsRegistered(*l)) continue;
    // The noise precedes the real event. The made-up operation with status 200 would end the wait
    // of a client that looked at the status without comparing the id.
    if (eventNoise) {
      wsSend(*l, {Out::Kind::Text, "{not json"});
      wsSend(*l, {Out::Kind::Text, eventText(json::object{{"message", "noise"}}, "logging")});
      json::object other = op.toJson();
      other["id"] = "ffffffff-0000-4000-8000-000000000000";
      other["status_code"] = 200;
      wsSend(*l, {Out::Kind::Text, eventText(other)});
      wsSend(*l, {Out::Kind::Text, eventText(json::value("not an operation"))});
      if (largeEventBytes > 0)
        wsSend(*l, {Out::Kind::Text,
                 eventText(json::object{{"message", std::string(largeEventBytes, 'n')}, {"level", "debug"}},
                           "logging")});
    }
    wsSend(*l, {Out::Kind::Text, eventText(op.toJson())});
  }
}

// Forgets operations, parked sessions and connections, but keeps the containers and the scripts.
// Timers already running still fire, so what they may still do is decided by flags on the
// operation, not by its absence from the map.
void FakeLxd::Server::restart(ms away) {
  ++restartCount;
  error_code ignored;
  acceptor->close(ignored);  // refused from now on, as a daemon that is down
  for (const auto& w : listeners)
    if (auto l = w.lock()) wsSend(*l, {Out::Kind::Drop});
  listeners.clear();
  for (auto& [id, op] : ops) {
    // A pending state change holds its own reference to the operation, so clearing the map does
    // not stop it. Its completion checks this flag, and does nothing unless the change was
    // scripted to survive.
    op->forgotten = true;
    // Waiters own their HTTP sessions. Releasing them unanswered lets those sessions end once
    // their sockets are closed below.
    op->waiters.clear();
    for (auto& [name, stream] : op->streams)
      if (auto s = stream.lock()) wsSend(*s, {Out::Kind::Drop});
  }
  ops.clear();
  pendingStops.clear();
  parked.clear();
  // Parked sessions can still be reached here although the parked set is already empty, because
  // the handler of their pending wait owns them too.
  for (const auto& w : std::exchange(httpSessions, {}))
    if (auto h = w.lock()) httpDrop(*h);
  auto t = std::make_shared<asio::steady_timer>(*ioc, away);
  // The handler captures the timer itself, which keeps it alive until it fires. The other one-shot
  // timers here do the same.
  t->async_wait([this, t](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    ::unlink(socketPath.c_str());
    // The unlink has to come first: closing a Unix socket leaves its file in place, and binding to
    // an existing path fails.
    acceptor.emplace(*ioc, asio::local::stream_protocol::endpoint(socketPath));
    accept();
  });
}

// Unlike restart(), this leaves the entries in the list. broadcast() removes them once their
// sessions are gone.
void FakeLxd::Server::cutEventStreams() {
  for (const auto& w : listeners)
    if (auto l = w.lock()) wsSend(*l, {Out::Kind::Drop});
}

// Status and error are set before the event and the waiters, since both report the operation's
// current JSON. A script with noEvents suppresses the event but still has its waiters answered.
// The list is emptied before the calls, so each waiter is called once.
void FakeLxd::Server::finish(const std::shared_ptr<Op>& op, int statusCode, const std::string& err) {
  op->statusCode = statusCode;
  op->err = err;
  broadcast(*op);
  if (statusCode >= 200)
    for (auto& waiter : std::exchange(op->waiters, {})) waiter();
}

// Starts the command when 0, 1 and 2 are connected. A stream the script left out has no secret and
// is not waited for: with "2" omitted, 0 and 1 are enough. The control stream is never waited for.
void FakeLxd::Server::streamConnected(const std::shared_ptr<Op>& op) {
  if (op->started) return;
  for (const char* s : {"0", "1", "2"})
    if (op->secrets.contains(s) && !op->streams.contains(s)) return;
  // Set before the run time begins, so that later connections do not start the command again and
  // the connect window in exec() no longer fails the operation.
  op->started = true;
  auto t = std::make_shared<asio::steady_timer>(*ioc, op->script.runTime);
  t->async_wait([this, t, op](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    startCommand(op);
  });
}

// Chooses what the output waits for: a kill, nothing, or the end of standard input. In the first
// case no timer is set, and the operation stays open until killCommand().
void FakeLxd::Server::startCommand(const std::shared_ptr<Op>& op) {
  if (op->script.runsUntilKilled) {
    op->awaitsKill = true;
    return;
  }
  if (!op->script.readsStdin || op->stdinEnded) return produceOutput(op);
  // Weak: the operation holds this callback.
  op->onStdinEnd = [this, weak = std::weak_ptr<Op>(op)] {
    if (auto o = weak.lock()) produceOutput(o);
  };
  // The fallback when no end of input comes. Emptying the callback before running it makes the
  // output happen once. If "abc" had arrived by then, the output is "stdin:abc|no eof".
  auto t = std::make_shared<asio::steady_timer>(*ioc, std::chrono::seconds(2));
  t->async_wait([this, t, op](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    if (op->onStdinEnd) std::exchange(op->onStdinEnd, nullptr)();
  });
}

// Ends only a command that startCommand() left waiting for a kill; a call at another time, or a
// second one, does nothing. The script is rewritten so that produceOutput() takes its ordinary
// path with empty output: 137 becomes the raw JSON "137" and then the "return" value.
void FakeLxd::Server::killCommand(const std::shared_ptr<Op>& op, int returnCode) {
  if (!op->awaitsKill || op->statusCode >= 200) return;
  op->awaitsKill = false;
  op->script.runsUntilKilled = false;
  // Left set, this would make the output "stdin:..." instead of empty.
  op->script.readsStdin = false;
  op->script.stdoutData.clear();
  op->script.stderrData.clear();
  op->script.returnJson = std::to_string(returnCode);
  produceOutput(op);
}

// Plays the script's output and ends the operation. Ordinarily the data is queued first and the
// operation ends after it. With finishBeforeOutput, streamsStallAfterEnd or trickleBytes the
// operation ends first, and the streams follow in their own way.
void FakeLxd::Server::produceOutput(const std::shared_ptr<Op>& op) {
  const FakeExec& script = op->script;
  std::string out = script.readsStdin
                        ? "stdin:" + op->stdinData + (op->stdinEnded ? "|eof" : "|no eof")
                        : script.stdoutData;
  // Null when the stream was never connected or its session is gone. Callers then skip it, so a
  // missing stream does not hold up the others.
  auto stream = [&](const char* name) -> std::shared_ptr<WsSession> {
    auto it = op->streams.find(name);
    return it == op->streams.end() ? nullptr : it->second.lock();
  };
  auto setReturn = [op] {
    if (op->script.returnJson) op->metadata["return"] = json::parse(*op->script.returnJson);
  };
  // The container's status changes before the operation is finished, so a client that reads the
  // state on the final event sees the new one. Ordinarily an update carrying "return" precedes the
  // final event.
  auto end = [this, op, setReturn] {
    if (op->script.statusAfter) containers[op->container] = *op->script.statusAfter;
    if (!op->script.finalEventFirst) {
      setReturn();
      broadcast(*op);
      finish(op, op->script.statusCode, op->script.err);
    } else {
      setReturn();
      finish(op, op->script.statusCode, op->script.err);
      op->statusCode = 103;  // the late update as LXD sends it
      broadcast(*op);
      // Restored so that later reads, and the checks for a status of 200 or more, still see a
      // finished operation.
      op->statusCode = op->script.statusCode;
    }
    for (const char* name : {"0", "1", "2"}) {
      auto it = op->streams.find(name);
      if (auto s = it == op->streams.end() ? nullptr : it->second.lock()) wsSend(*s, {Out::Kind::Drop});
    }
  };
  if (script.finishBeforeOutput || script.streamsStallAfterEnd) {
    if (script.statusAfter) containers[op->container] = *script.statusAfter;
    setReturn();
    finish(op, script.statusCode, script.err);
  }
  if (script.trickleBytes > 0) {
    if (script.statusAfter) containers[op->container] = *script.statusAfter;
    setReturn();
    finish(op, script.statusCode, script.err);
    if (auto control = stream("control")) wsSend(*control, {Out::Kind::Drop});
    // An empty text message is the end marker, so standard error is complete at once while
    // standard output is still arriving.
    if (auto s = stream("2")) wsSend(*s, {Out::Kind::Text, ""});
    if (auto s = stream("1")) trickle(s, script.trickleEvery, script.trickleBytes);
    return;
  }
  if (auto control = stream("control")) wsSend(*control, {Out::Kind::Drop});  // the main process exited
  if (script.streamsStallAfterEnd) {
    // Half the size, rounded down: five bytes of output send two. Neither an end marker nor a drop
    // follows, so the client must stop reading on its own.
    if (auto s = stream("1")) wsSend(*s, {Out::Kind::Binary, out.substr(0, out.size() / 2)});
    if (auto s = stream("2"))
      wsSend(*s, {Out::Kind::Binary, script.stderrData.substr(0, script.stderrData.size() / 2)});
    return;
  }
  // Cut before the output is queued, so these listeners do not get the final event, which is sent
  // only after the output.
  if (script.dropEvents) cutEventStreams();
  // The operation ends once both outputs have gone out, as LXD's does.
  auto pending = std::make_shared<int>(2);
  auto flushed = [pending, end, before = script.finishBeforeOutput] {
    if (--*pending == 0 && !before) end();
  };
  auto send = [&](const char* name, const std::string& data, bool cut) {
    auto s = stream(name);
    if (!s) return flushed();
    // With the default chunk of 65536, 100000 bytes go out as 65536 and 34464. A cut halves the
    // limit to 50000 and drops the stream instead of sending the end marker. Empty data sends the
    // end marker alone. The chunk must be above 0, or the loop would not advance.
    std::size_t limit = cut ? data.size() / 2 : data.size();
    for (std::size_t at = 0; at < limit; at += script.chunk)
      wsSend(*s, {Out::Kind::Binary, data.substr(at, std::min(script.chunk, limit - at))});
    if (cut) {
      wsSend(*s, {Out::Kind::Drop});
    } else {
      wsSend(*s, {Out::Kind::Text, ""});
    }
    // Queued behind the data, so the count goes down when the output has been sent and not when it
    // was merely queued.
    wsSend(*s, {Out::Kind::Call, "", flushed});
  };
  send("1", out, script.dropStdout);
  send("2", script.stderrData, false);
  // In this mode end() is not run, so the data streams are closed here.
  if (script.finishBeforeOutput)
    for (const char* name : {"0", "1", "2"})
      if (auto s = stream(name)) wsSend(*s, {Out::Kind::Drop});
}

// Sends one byte per timer step: with 3 left, three dots go out, then the end marker one interval
// after the last. The stream is held weakly so that the timer chain does not keep a closed session
// alive.
void FakeLxd::Server::trickle(std::weak_ptr<WsSession> stream, std::chrono::milliseconds every, int left) {
  auto s = stream.lock();
  if (!s) return;  // the client has closed it
  if (left == 0) return wsSend(*s, {Out::Kind::Text, ""});
  wsSend(*s, {Out::Kind::Binary, "."});
  auto t = std::make_shared<asio::steady_timer>(*ioc, every);
  t->async_wait([this, t, stream, every, left](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    trickle(stream, every, left - 1);
  });
}

FakeLxd::FakeLxd() : server(std::make_unique<Server>()) {}
FakeLxd::~FakeLxd() = default;

const std::string& FakeLxd::socketPath() const { return server->socketPath; }

// The setters lock because the daemon's thread reads the same fields while it answers requests.
void FakeLxd::setExtensions(std::vector<std::string> extensions) {
  Lock lock(server->mu);
  server->extensions = std::move(extensions);
}
void FakeLxd::setServerPidJson(std::optional<std::string> rawJson) {
  Lock lock(server->mu);
  server->serverPidJson = std::move(rawJson);
}
void FakeLxd::addContainer(const std::string& name, int statusCode) {
  Lock lock(server->mu);
  server->containers[name] = statusCode;
}
// Returns 0 for a name that was not added.
int FakeLxd::containerStatus(const std::string& name) {
  Lock lock(server->mu);
  auto it = server->containers.find(name);
  return it == server->containers.end() ? 0 : it->second;
}
// The joined key, such as "web1 stop force", must match the one stateChange() builds.
void FakeLxd::setStateChange(const std::string& name, const std::string& action, FakeStateChange change) {
  Lock lock(server->mu);
  server->stateChanges[name + " " + action] = std::move(change);
}
void FakeLxd::setIgnoresStopSignal(const std::string& name, bool on) {
  Lock lock(server->mu);
  if (on)
    server->ignoresStop.insert(name);
  else
    server->ignoresStop.erase(name);
}
void FakeLxd::setUnresponsive(bool on) {
  Lock lock(server->mu);
  server->unresponsive = on;
}
// exec() copies the script into its operation, so replacing an entry affects later requests and
// not a command already under way.
void FakeLxd::setExec(const std::string& key, FakeExec exec) {
  Lock lock(server->mu);
  server->execs[key] = std::move(exec);
}
// Entries are appended and the first match wins, so a second reply for the same key does not
// replace the first.
void FakeLxd::setReply(const std::string& key, FakeRawReply reply) {
  Lock lock(server->mu);
  server->replies.emplace_back(key, std::move(reply));
}
void FakeLxd::setPings(std::chrono::milliseconds interval, int missedPongLimit) {
  Lock lock(server->mu);
  server->pingInterval = interval;
  server->missedPongLimit = missedPongLimit;
}
void FakeLxd::setRegistrationDelay(std::chrono::milliseconds delay) {
  Lock lock(server->mu);
  server->registrationDelay = delay;
}
void FakeLxd::setEventNoise(bool on, std::size_t largeEventBytes) {
  Lock lock(server->mu);
  server->eventNoise = on;
  server->largeEventBytes = largeEventBytes;
}
void FakeLxd::setOversizedEvents(std::uint64_t bytes) {
  Lock lock(server->mu);
  server->oversizedEventBytes = bytes;
}
void FakeLxd::setEventCutOnStateChange(bool on) {
  Lock lock(server->mu);
  server->cutEventsOnStateChange = on;
}
void FakeLxd::setStreamPings(std::chrono::milliseconds interval) {
  Lock lock(server->mu);
  server->streamPingInterval = interval;
}
void FakeLxd::setOperationReads(std::chrono::milliseconds delay, bool stale) {
  Lock lock(server->mu);
  server->opReadDelay = delay;
  server->staleOpReads = stale;
}
std::vector<std::string> FakeLxd::requests() {
  Lock lock(server->mu);
  return server->log;
}
void FakeLxd::clearRequests() {
  Lock lock(server->mu);
  server->log.clear();
}
int FakeLxd::pongsReceived() { return server->pongs.load(); }
int FakeLxd::listenersDropped() {
  Lock lock(server->mu);
  return server->dropped;
}
// Both steps share one deadline of five seconds. While a restart keeps the socket closed the probe
// cannot connect, and the result is false at once.
bool FakeLxd::waitIdle() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A connection accepted but not yet given its session holds a descriptor
  // the count does not show. Connections are accepted in order: once a probe
  // connected now is served (it sends nothing, so its session ends at once),
  // every earlier one has its session.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", server->socketPath.c_str());
    // Shutting down the writing side gives the session an end of file instead of a request, so it
    // ends without a reply.
    bool served = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::shutdown(fd, SHUT_WR) == 0;
    while (served) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        served = false;
        break;
      }
      char c;
      // Zero means the daemon has closed its end. An error counts as served too, and a byte
      // received is ignored.
      if (::read(fd, &c, 1) <= 0) break;  // closed by the daemon: served
    }
    ::close(fd);
    if (!served) return false;
  }
  while (server->liveSessions.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
void FakeLxd::lieInNextStateRead(const std::string& name, int statusCode) {
  Lock lock(server->mu);
  server->stateLies[name] = statusCode;
}
// The key has no "force" part: "web1 stop" matches forced stops too.
void FakeLxd::restartOnStateChange(const std::string& key, std::chrono::milliseconds away, bool changeSurvives) {
  Lock lock(server->mu);
  server->restarts[key] = {away, changeSurvives};
}
void FakeLxd::setEventDrops(std::chrono::milliseconds after) {
  Lock lock(server->mu);
  server->eventDropAfter = after;
}
void FakeLxd::setStaleWaits(bool on) {
  Lock lock(server->mu);
  server->staleWaits = on;
}
// The call runs with the server's lock held and on its only thread, so nothing else is served
// until it returns.
void FakeLxd::onRequest(const std::string& key, std::function<void()> call) {
  Lock lock(server->mu);
  server->requestHooks.emplace_back(key, std::move(call));
}
bool FakeLxd::waitDueChanges() {
  Lock lock(server->mu);
  // The earliest due time decides. With one change overdue and another due in a minute, this
  // returns once the first has been applied. A change's entry is removed under the same lock that
  // applies it, so no half-done change is seen.
  return server->changeApplied.wait_for(lock, std::chrono::seconds(5), [this] {
    return server->changesDue.empty() || *server->changesDue.begin() > std::chrono::steady_clock::now();
  });
}
int FakeLxd::restarts() {
  Lock lock(server->mu);
  return server->restartCount;
}
