// The fake daemon's HTTP side: each connection's request routed to the
// daemon's answer (server information, state reads and changes, execs,
// operation reads and waits, WebSocket upgrades), scripted replies, and the
// replies' framing.
#include "fake_lxd/fake_lxd_server.h"

namespace fake_lxd_server {

// Serves one request on one connection: reads it, routes it under the server's lock, answers and
// shuts the socket down. The session has no fixed owner. The handler of each pending read, write
// or timer holds a shared reference, and so do an operation's waiters and the parked set; when the
// last one goes, the connection closes. A WebSocket upgrade moves the socket on to another session
// instead.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& s, Socket sock)
      : live(s.liveSessions), server(s), sock(std::move(sock)), timer(this->sock.get_executor()) {
    // Beast limits the size of a request body by default and would fail the read of a larger one.
    parser.body_limit(boost::none);
  }

  // Separate from the constructor because weak_from_this() and shared_from_this() work only once a
  // shared_ptr owns the session. The server's list holds weak references, so it does not prolong a
  // session's life, and expired ones are cleared out at each new connection.
  void Start() {
    std::erase_if(server.httpSessions, [](const auto& w) { return w.expired(); });
    server.httpSessions.push_back(weak_from_this());
    http::async_read(sock, buffer, parser, [self = shared_from_this()](const error_code& ec, std::size_t) {
      // Without a complete request nothing is answered. Returning releases the last reference and
      // closes the connection, which is what the probe in waitIdle() waits for.
      if (ec) return;
      // Held for the whole of the routing. The methods below rely on it and do not lock again,
      // except in handlers that run later.
      Lock lock(self->server.mu);
      self->route(self->parser.release());
    });
  }

 private:
  // The order sets the precedence: the request is logged first, so that unanswered ones show up
  // too, then come the hooks, the Host check, the unresponsive switch and the scripted replies,
  // and only then the daemon's own answers.
  void route(http::request<http::string_body> req) {
    const std::string target(req.target());
    const std::string method(req.method_string());
    bool upgrade = websocket::is_upgrade(req);
    server.log.push_back(upgrade ? "WS " + target
                                 : req.body().empty() ? method + " " + target
                                                      : method + " " + target + " " + req.body());
    // A hook matches by prefix without a "*", so "GET /1.0" also runs for "GET /1.0/operations".
    // Every matching hook runs, while of the scripted replies below only the first is used.
    for (const auto& [k, call] : server.requestHooks)
      if (((upgrade ? "WS" : method) + " " + target).starts_with(k)) call();
    if (req[http::field::host].empty())
      return reply(400, "Bad Request: missing required Host header", "text/plain");
    if (server.unresponsive) return park();
    const std::string key = (upgrade ? "WS" : method) + " " + target;
    // "GET /1.0" matches only itself, "GET /1.0*" also "GET /1.0/operations". A reply cut short
    // announces 100 bytes more than it has: a body of 20 bytes promises 120, and the connection
    // closes with the client still waiting for the rest.
    for (const auto& [k, r] : server.replies)
      if (k == key || (k.ends_with('*') && key.starts_with(std::string_view(k).substr(0, k.size() - 1))))
        return r.neverAnswered ? park()
                               : reply(r.status, r.body, r.contentType,
                                       r.cutShort ? std::optional<std::uint64_t>(r.body.size() + 100)
                                                  : r.announcedLength);

    std::string path = target.substr(0, target.find('?'));
    std::string query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
    if (upgrade) return routeWebSocket(std::move(req), path, query);
    if (method == "GET" && path == "/1.0") return serverInfo();

    for (std::string coll : {"/1.0/instances/", "/1.0/containers/"}) {
      if (!path.starts_with(coll)) continue;
      // The older containers path always works, but the instances path exists only if that
      // extension is set. Without it the request falls through to the 404 at the end.
      bool known = coll == "/1.0/containers/" ||
                   std::find(server.extensions.begin(), server.extensions.end(), "instances") !=
                       server.extensions.end();
      std::string rest = path.substr(coll.size());
      auto slash = rest.find('/');
      if (!known || slash == std::string::npos) break;
      // Unescaped after the split, so an escaped slash within a name does not separate it from the
      // action. "web1/state" gives "web1" and "/state".
      std::string name = unescape(rest.substr(0, slash));
      std::string what = rest.substr(slash);
      auto c = server.containers.find(name);
      if (what == "/state" && method == "GET") {
        if (c == server.containers.end()) return reply(404, errorReply(404, "Instance not found"));
        int code = c->second;
        // Erased as it is used, so the next read tells the container's real status again.
        if (auto lie = server.stateLies.find(name); lie != server.stateLies.end()) {
          code = lie->second;
          server.stateLies.erase(lie);
        }
        return reply(200, syncReply(json::object{{"status", statusName(code)}, {"status_code", code}, {"pid", 0}}));
      }
      if (what == "/state" && method == "PUT") return stateChange(name, req.body());
      if (what == "/exec" && method == "POST") return exec(name, req.body());
      break;
    }
    // The operation list by status, as LXD answers it with recursion=1.
    if (method == "GET" && path == "/1.0/operations") {
      json::object byStatus;
      for (const auto& [id, op] : server.ops) {
        // The grouping follows the current status even when reads are stale: a finished operation
        // is then listed under its final status with the contents it was created with.
        json::object o = server.staleOpReads ? op->created : op->toJson();
        json::value& list = byStatus[json::string(statusName(op->statusCode))];
        if (!list.is_array()) list.emplace_array();
        list.get_array().push_back(std::move(o));
      }
      return reply(200, syncReply(std::move(byStatus)));
    }
    if (method == "GET" && path.starts_with("/1.0/operations/") && path.ends_with("/wait")) {
      constexpr std::size_t prefix = std::string_view("/1.0/operations/").size();
      // The 5 is the length of "/wait", which leaves the id alone.
      auto op = server.ops.find(unescape(path.substr(prefix, path.size() - prefix - 5)));
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
      // Without a timeout the value is -1, which waits until the operation ends. "timeout=10"
      // waits ten seconds at most, and "timeout=0" answers almost at once.
      return waitFor(op->second, query.starts_with("timeout=") ? std::atoi(query.c_str() + 8) : -1);
    }
    if (method == "GET" && path.starts_with("/1.0/operations/")) {
      auto op = server.ops.find(unescape(path.substr(std::string_view("/1.0/operations/").size())));
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
      // The operation is read when the answer is sent, so a delayed read shows changes made in the
      // meantime unless reads are stale. The lambda holds a plain this; the timer's handler keeps
      // the session alive for it.
      auto answer = [this, o = op->second] { reply(200, syncReply(server.staleOpReads ? o->created : o->toJson())); };
      if (server.opReadDelay.count() == 0) return answer();
      timer.expires_after(server.opReadDelay);
      timer.async_wait([self = shared_from_this(), answer](const error_code& ec) {
        if (ec) return;
        Lock lock(self->server.mu);
        answer();
      });
      return;
    }
    reply(404, errorReply(404, "not found"));
  }

  // Keeps the connection open without an answer until the client closes it.
  void park() {
    server.parked.insert(shared_from_this());
    // The wait asks only for readability, which the end of file from a closing client triggers as
    // well. The handler then removes the session from the parked set so that it can be destroyed.
    sock.async_wait(Socket::wait_read, [self = shared_from_this()](const error_code&) {
      Lock lock(self->server.mu);
      error_code ignored;
      self->sock.close(ignored);
      self->server.parked.erase(self);
    });
  }

  // The daemon's blocking wait: answers when the operation ends, or after
  // `seconds` with the operation as it is then.
  void waitFor(const std::shared_ptr<Op>& op, int seconds) {
    if (server.staleWaits) return reply(200, syncReply(op->created));
    if (op->statusCode >= 200) return reply(200, syncReply(op->toJson()));
    // Shared because the operation's waiter and the timer each hold their own copy of the lambda.
    // Whichever runs first answers, and the other finds the flag set.
    auto answered = std::make_shared<bool>(false);
    // The operation holds its waiters: a weak reference back, or an
    // operation that never ends would keep them and itself for ever.
    auto answer = [self = shared_from_this(), weak = std::weak_ptr<Op>(op), answered] {
      if (std::exchange(*answered, true)) return;
      self->timer.cancel();  // or the session, its socket with it, would outlive the answer
      if (std::shared_ptr<Op> op = weak.lock()) self->reply(200, syncReply(op->toJson()));
    };
    op->waiters.push_back(answer);
    // No timer for a negative timeout: only finish() answers then.
    if (seconds < 0) return;
    timer.expires_after(std::chrono::seconds(seconds));
    timer.async_wait([answer, &server = server](const error_code& ec) {
      if (ec) return;
      Lock lock(server.mu);
      answer();
    });
  }

  void serverInfo() {
    json::array ext;
    for (const auto& e : server.extensions) ext.emplace_back(e);
    json::object env{{"architectures", json::array{"x86_64"}}, {"driver", "lxc"}, {"server", "lxd"},
                     {"server_name", "fake"}, {"server_version", "5.0.2"}, {"storage", "dir"}};
    // Parsed from raw JSON, so a test can give the pid an unexpected type. Without a value the
    // field is missing altogether.
    if (server.serverPidJson) env["server_pid"] = json::parse(*server.serverPidJson);
    reply(200, syncReply(json::object{{"config", json::object{}}, {"api_extensions", ext},
                                      {"api_status", "stable"}, {"api_version", "1.0"}, {"auth", "trusted"},
                                      {"public", false}, {"environment", env}}));
  }

  // Enters the operation in the server's map at once, so that it can be found by id as soon as the
  // client knows it. Callers still have to fill in `created`, the snapshot that stale reads and
  // waits answer with.
  std::shared_ptr<Op> newOp(std::string cls, std::string description, const std::string& container) {
    auto op = std::make_shared<Op>();
    op->id = server.newId();
    op->cls = std::move(cls);
    op->description = std::move(description);
    op->container = container;
    server.ops[op->id] = op;
    return op;
  }

  // Validates the request, creates the operation and replies 202, then lets a timer apply the
  // change. The container's status stays as it is until that timer fires, even when the duration
  // is 0, unless the script finishes the operation in the reply.
  void stateChange(const std::string& name, const std::string& body) {
    auto c = server.containers.find(name);
    if (c == server.containers.end()) return reply(404, errorReply(404, "Instance not found"));
    error_code ec;
    json::value v = json::parse(body, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* action = obj ? obj->if_contains("action") : nullptr;
    // Invalid JSON, a body that is not an object and a missing or non-string action all end as an
    // empty action and get the 400 below. Past that check obj cannot be null.
    std::string act = action && action->is_string() ? std::string(action->get_string()) : "";
    if (act != "start" && act != "stop") return reply(400, errorReply(400, "Unknown action: '" + act + "'"));

    auto op = newOp("task", act == "start" ? "Starting instance" : "Stopping instance", name);
    const json::value* forceValue = obj->if_contains("force");
    bool force = forceValue && forceValue->is_bool() && forceValue->get_bool();
    const json::value* timeoutValue = obj->if_contains("timeout");
    // A missing timeout, or one that is not an integer, counts as -1, a wait without end.
    std::int64_t timeout = timeoutValue && timeoutValue->is_int64() ? timeoutValue->get_int64() : -1;
    // Only an unforced stop of a running container can be ignored. With a timeout of 0, or with
    // force, the stop goes the ordinary way.
    if (act == "stop" && !force && timeout != 0 && server.ignoresStop.contains(name) && c->second == 103)
      return stopIgnored(name, timeout);
    FakeStateChange change;
    // A forced stop looks for its own entry first and falls back to the one for "stop". A normal
    // stop never uses the forced entry.
    auto scripted = force ? server.stateChanges.find(name + " stop force") : server.stateChanges.end();
    if (scripted == server.stateChanges.end()) scripted = server.stateChanges.find(name + " " + act);
    bool isScripted = scripted != server.stateChanges.end();
    if (isScripted) change = scripted->second;
    // Captures the server and not the session, because the connection is usually gone when the
    // timer fires.
    auto complete = [&server = server, op, act, name, change, isScripted] {
      if (op->forgotten && !op->survivesRestart) return;
      int& status = server.containers[name];
      if (isScripted) {
        // statusAfter is applied last and whatever the outcome: with status code 400 and
        // statusAfter 102 the operation fails, yet the container is stopped.
        if (change.statusCode == 200 && !change.noEffect) status = act == "stop" ? 102 : 103;
        if (change.statusAfter) status = *change.statusAfter;
        server.finish(op, change.statusCode, change.err);
      } else if (act == "stop" && status == 102) {
        return server.finish(op, 400, "The instance is already stopped");
      } else if (act == "start" && status == 103) {
        return server.finish(op, 400, "The instance is already running");
      } else {
        status = act == "stop" ? 102 : 103;
        server.finish(op, 200, "");
      }
      // A stop that waited on an init ignoring the signal ends with the container.
      if (status == 102)
        for (auto& pending : std::exchange(server.pendingStops[name], {})) server.finish(pending, 200, "");
    };
    // Completed before the snapshot and the reply, so both show the operation finished. The
    // scripted duration plays no part here.
    if (change.finishedInReply) {
      complete();
      op->created = op->toJson();
      return reply(202, asyncReply(*op));
    }
    op->created = op->toJson();
    std::function<void()> then;
    if (auto r = server.restarts.find(name + " " + act); r != server.restarts.end()) {
      op->survivesRestart = r->second.second;
      // Passed on to reply(), which runs it once the write is over; restarting right here would
      // close this connection before the client had its answer.
      then = [&server = server, away = r->second.first] { server.restart(away); };
      server.restarts.erase(r);
    }
    reply(202, asyncReply(*op), "application/json", std::nullopt, std::move(then));
    server.broadcast(*op);
    if (server.cutEventsOnStateChange) server.cutEventStreams();
    auto due = std::chrono::steady_clock::now() + change.duration;
    // waitDueChanges() reads these times. The entry is made under the same lock as the rest of the
    // request, so a client that has the reply can count on it.
    server.changesDue.insert(due);
    auto t = std::make_shared<asio::steady_timer>(sock.get_executor(), change.duration);
    t->async_wait([t, complete, due, &server = server](const error_code& e) {
      if (e) return;
      Lock lock(server.mu);
      // Erased by iterator, so that only one entry goes if two changes share a due time.
      server.changesDue.erase(server.changesDue.find(due));
      complete();
      // Notified after the change has been applied, so a thread woken in waitDueChanges() finds
      // the new status in place.
      server.changeApplied.notify_all();
    });
  }

  // A normal stop of a container whose init ignores the signal.
  void stopIgnored(const std::string& name, std::int64_t timeout) {
    auto op = newOp("task", "Stopping instance", name);
    op->created = op->toJson();
    reply(202, asyncReply(*op));
    server.broadcast(*op);
    if (timeout < 0) {
      server.pendingStops[name].push_back(op);
      return;
    }
    auto t = std::make_shared<asio::steady_timer>(sock.get_executor(), std::chrono::seconds(timeout));
    t->async_wait([t, op, &server = server](const error_code& e) {
      if (e) return;
      Lock lock(server.mu);
      if (op->statusCode >= 200) return;
      server.finish(op, 400,
                    "Failed shutting down instance, status is \"Running\": shutting down the container failed");
    });
  }

  // The script's refusal is checked before the container, so it applies even to a container that
  // is missing or stopped. A command without a script gets the defaults of FakeExec: no output and
  // a return of 0.
  void exec(const std::string& name, const std::string& body) {
    error_code ec;
    json::value v = json::parse(body, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* cmd = obj ? obj->if_contains("command") : nullptr;
    if (!cmd || !cmd->is_array()) return reply(400, errorReply(400, "bad exec request"));
    // Builds the key used by setExec(): container "web1" with ["ls", "-l"] gives "web1: ls -l". An
    // argument that is not a string is added as its JSON text.
    std::string key = name + ":";
    for (const auto& arg : cmd->get_array())
      key += " " + (arg.is_string() ? std::string(arg.get_string()) : json::serialize(arg));
    FakeExec script;
    if (auto s = server.execs.find(key); s != server.execs.end()) script = s->second;
    if (script.refuse) return reply(script.refuse->code, errorReply(script.refuse->code, script.refuse->text));
    auto c = server.containers.find(name);
    if (c == server.containers.end()) return reply(404, errorReply(404, "Instance not found"));
    if (c->second == 110) return reply(400, errorReply(400, "Instance is frozen"));
    if (c->second != 103) return reply(400, errorReply(400, "Instance is not running"));

    auto op = newOp("websocket", "Executing command", name);
    op->script = script;
    json::object fds;
    for (const char* stream : {"0", "1", "2", "control"}) {
      if (std::find(script.omitFds.begin(), script.omitFds.end(), stream) != script.omitFds.end()) continue;
      // An omitted stream gets no secret, so it cannot be connected and streamConnected() does not
      // wait for it.
      op->secrets[stream] = fmt::format("{:064x}", ++server.counter);
      fds[stream] = op->secrets[stream];
    }
    op->metadata = json::object{{"command", cmd->get_array()}, {"environment", json::object{}},
                                {"fds", fds}, {"interactive", false}};
    op->created = op->toJson();
    // Finished without an event, and streams are refused from then on, as connectStream() turns
    // away operations with a status of 200 or more. The snapshot above was taken earlier, so stale
    // reads still show it unfinished.
    if (script.finishedInReply) {
      if (script.returnJson) op->metadata["return"] = json::parse(*script.returnJson);
      op->statusCode = script.statusCode;
      op->err = script.err;
      if (script.statusAfter) c->second = *script.statusAfter;
      return reply(202, asyncReply(*op));
    }
    // The event carries status 105 and goes out before the reply, which is built after the change
    // to 103. A client may thus hear of the operation before it knows the id.
    if (!script.noEvents) {
      op->statusCode = 105;
      server.broadcast(*op);
      op->statusCode = 103;
    }
    reply(202, asyncReply(*op));
    if (script.connectWindow) {
      auto t = std::make_shared<asio::steady_timer>(sock.get_executor(), *script.connectWindow);
      t->async_wait([t, op, &server = server](const error_code& e) {
        if (e) return;
        Lock lock(server.mu);
        // Nothing to do if the command has started or the operation has already ended. Otherwise
        // the failure also makes connectStream() refuse streams that come later, and those already
        // connected are dropped.
        if (op->started || op->statusCode >= 200) return;
        server.finish(op, 400, "Timed out waiting for websockets to connect");
        for (auto& [name, stream] : op->streams)
          if (auto s = stream.lock()) wsSend(*s, {Out::Kind::Drop});
      });
    }
  }

  void routeWebSocket(http::request<http::string_body> req, const std::string& path, const std::string& query) {
    if (path == "/1.0/events") {
      return startWebSocket(server, std::move(sock), WsRole::Events, "", nullptr, std::move(req));
    }
    constexpr std::string_view prefix = "/1.0/operations/";
    if (path.starts_with(prefix) && path.ends_with("/websocket")) {
      // The 10 is the length of "/websocket".
      std::string id = unescape(path.substr(prefix.size(), path.size() - prefix.size() - 10));
      auto op = server.ops.find(id);
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
      // Remembered now because other requests may be logged while the handshake is delayed, and
      // the stream's name has to be added to this request's line.
      std::size_t logAt = server.log.size() - 1;
      if (op->second->script.acceptDelay.count() == 0) return connectStream(std::move(req), op->second, query, logAt);
      timer.expires_after(op->second->script.acceptDelay);
      timer.async_wait([self = shared_from_this(), req = std::move(req), op = op->second, query, logAt](
                           const error_code& ec) mutable {
        if (ec) return;
        Lock lock(self->server.mu);
        self->connectStream(std::move(req), op, query, logAt);
      });
      return;
    }
    reply(404, errorReply(404, "not found"));
  }

  // The status is checked when the handshake is answered, so an operation that ended during the
  // delay refuses the stream. Each secret admits one connection: once its stream is connected, a
  // second attempt is answered with "permission denied".
  void connectStream(http::request<http::string_body> req, const std::shared_ptr<Op>& op, const std::string& query,
                     std::size_t logAt) {
    if (op->statusCode >= 200) return reply(500, errorReply(500, "Only running operations can be connected"));
    std::string secret = query.starts_with("secret=") ? unescape(query.substr(7)) : "";
    for (const auto& [stream, sec] : op->secrets)
      if (sec == secret && !op->streams.contains(stream)) {
        server.log[logAt] += " [" + stream + "]";
        // The socket moves to the WebSocket session, and this one ends without a reply of its own.
        return startWebSocket(server, std::move(sock), WsRole::Stream, stream, op, std::move(req));
      }
    reply(500, errorReply(500, "permission denied"));
  }

  // LXD sends bodies above about 2 KiB chunked. With `announced`, the
  // Content-Length says that whatever the body's size, and the connection
  // is closed after the body.
  void reply(int status, std::string body, std::string contentType = "application/json",
             std::optional<std::uint64_t> announced = std::nullopt, std::function<void()> then = nullptr) {
    // The asynchronous write refers to the response without copying it, so the handler shares
    // ownership until the write is done. The same holds for the serializer below.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, contentType);
    if (announced) {
      // Set by hand, since prepare_payload() would put in the body's real size. The shutdown after
      // the body is what shows the client that the rest will not come.
      res->set(http::field::content_length, std::to_string(*announced));
      res->body() = std::move(body);
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      http::async_write(sock, *sr, [self = shared_from_this(), res, sr](const error_code&, std::size_t) {
        error_code ignored;
        self->sock.shutdown(Socket::shutdown_both, ignored);
      });
      return;
    }
    res->body() = std::move(body);
    // A body of exactly 2048 bytes still goes out with a Content-Length; one byte more makes it
    // chunked.
    if (res->body().size() > 2048)
      res->chunked(true);
    else
      res->prepare_payload();
    http::async_write(sock, *res, [self = shared_from_this(), res, then](const error_code&, std::size_t) {
      error_code ignored;
      self->sock.shutdown(Socket::shutdown_both, ignored);
      // Runs even if the write failed, so a scripted restart takes place when the client has
      // already gone. The lock is taken anew because routing released it long before.
      if (then) {
        Lock lock(self->server.mu);
        then();
      }
    });
  }

 public:
  // A restart's end of the connection, answered or not.
  void Drop() {
    error_code ignored;
    timer.cancel();
    sock.close(ignored);
  }

 private:

  // Declared first and so destroyed last: the count that waitIdle() reads goes down only after the
  // socket is closed.
  LiveSession live;
  Server& server;
  Socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
};

void startHttpSession(Server& server, Socket sock) { std::make_shared<HttpSession>(server, std::move(sock))->Start(); }

void httpDrop(HttpSession& session) { session.Drop(); }

}  // namespace fake_lxd_server
