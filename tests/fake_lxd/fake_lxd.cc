// The fake daemon's server: Beast on one I/O thread. Configuration and records
// are shared with the test thread under one mutex; every handler takes it.
#include "fake_lxd/fake_lxd.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Lock = std::unique_lock<std::mutex>;
using ms = std::chrono::milliseconds;

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string statusName(int code) {
  switch (code) {
    case 102: return "Stopped";
    case 103: return "Running";
    case 105: return "Pending";
    case 110: return "Frozen";
    case 200: return "Success";
    case 400: return "Failure";
    case 401: return "Cancelled";
    default: return "Unknown";
  }
}

std::string syncReply(json::value meta) {
  return json::serialize(json::object{{"type", "sync"}, {"status", "Success"}, {"status_code", 200},
                                      {"operation", ""}, {"error_code", 0}, {"error", ""},
                                      {"metadata", std::move(meta)}}) + "\n";
}

struct Op;
class WsSession;
class HttpSession;

}  // namespace

std::string errorReply(int code, std::string_view text) {
  return json::serialize(json::object{{"type", "error"}, {"status", ""}, {"status_code", 0}, {"operation", ""},
                                      {"error_code", code}, {"error", text}, {"metadata", nullptr}}) + "\n";
}

struct FakeLxd::Server {
  Server();
  ~Server();

  void accept();
  void broadcast(const Op& op);
  void cutEventStreams();
  void finish(const std::shared_ptr<Op>& op, int statusCode, const std::string& err);
  void startCommand(const std::shared_ptr<Op>& op);
  void produceOutput(const std::shared_ptr<Op>& op);
  void trickle(std::weak_ptr<WsSession> stream, std::chrono::milliseconds every, int left);
  void killCommand(const std::shared_ptr<Op>& op, int returnCode);
  void streamConnected(const std::shared_ptr<Op>& op);
  void restart(ms away);
  std::string newId();

  std::optional<asio::io_context> ioc{std::in_place, 1};
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  std::string dir, socketPath;
  std::thread thread;
  std::atomic<int> liveSessions{0};

  std::mutex mu;
  std::vector<std::string> extensions{"instances"};
  std::optional<std::string> serverPidJson{"4242"};
  std::map<std::string, int> containers;
  std::map<std::string, FakeStateChange> stateChanges;  // "name action"
  std::set<std::string> ignoresStop;
  std::map<std::string, std::vector<std::shared_ptr<Op>>> pendingStops;  // by container
  bool unresponsive = false;
  std::set<std::shared_ptr<void>> parked;  // sessions never answered
  std::map<std::string, FakeExec> execs;
  std::vector<std::pair<std::string, FakeRawReply>> replies;
  ms pingInterval{10000};
  int missedPongLimit = 3;
  ms registrationDelay{0};
  bool eventNoise = false;
  std::size_t largeEventBytes = 0;
  std::uint64_t oversizedEventBytes = 0;
  bool cutEventsOnStateChange = false;
  ms streamPingInterval{0};
  ms opReadDelay{0};
  bool staleOpReads = false;
  std::map<std::string, int> stateLies;                   // by container, once
  std::map<std::string, std::pair<ms, bool>> restarts;    // "name action": away, change survives; once
  ms eventDropAfter{0};
  bool staleWaits = false;
  std::vector<std::pair<std::string, std::function<void()>>> requestHooks;
  std::vector<std::weak_ptr<HttpSession>> httpSessions;  // dropped by a restart
  int restartCount = 0;
  std::vector<std::string> log;
  std::atomic<int> pongs{0};
  int dropped = 0;
  std::map<std::string, std::shared_ptr<Op>> ops;
  std::vector<std::weak_ptr<WsSession>> listeners;
  unsigned counter = 0;
};

namespace {

using Server = FakeLxd::Server;

struct Op {
  std::string id, cls, description, container;
  int statusCode = 103;
  std::string err;
  json::object metadata;
  json::object created;  // the operation as first replied, for stale reads
  FakeExec script;       // exec operations only
  std::map<std::string, std::string> secrets;
  std::map<std::string, std::weak_ptr<WsSession>> streams;
  bool started = false;
  std::string stdinData;
  bool stdinEnded = false;
  std::function<void()> onStdinEnd;
  bool awaitsKill = false;  // a command that runs until killed has started
  bool forgotten = false;        // a restart of the daemon lost it
  bool survivesRestart = false;  // its change goes on all the same
  std::vector<std::function<void()>> waiters;  // blocking waits for its end

  json::object toJson() const {
    json::array resources{json::string("/1.0/instances/" + container)};
    return json::object{{"id", id},
                        {"class", cls},
                        {"description", description},
                        {"created_at", "2026-01-01T00:00:00Z"},
                        {"updated_at", "2026-01-01T00:00:00Z"},
                        {"status", statusName(statusCode)},
                        {"status_code", statusCode},
                        {"resources", json::object{{"instances", resources}}},
                        {"metadata", metadata.empty() ? json::value(nullptr) : json::value(metadata)},
                        {"may_cancel", false},
                        {"err", err},
                        {"location", "none"}};
  }
};

std::string asyncReply(const Op& op) {
  return json::serialize(json::object{{"type", "async"}, {"status", "Operation created"}, {"status_code", 100},
                                      {"operation", "/1.0/operations/" + op.id}, {"error_code", 0}, {"error", ""},
                                      {"metadata", op.toJson()}}) + "\n";
}

std::string eventText(json::value metadata, std::string_view type = "operation") {
  return json::serialize(json::object{{"type", type}, {"timestamp", "2026-01-01T00:00:00Z"},
                                      {"metadata", std::move(metadata)}, {"location", "none"},
                                      {"project", "default"}}) + "\n";
}

// What goes out on a WebSocket, strictly in order. Raw bytes go straight to
// the socket, past the WebSocket's framing.
struct Out {
  enum class Kind { Text, Binary, Ping, Drop, Call, Raw } kind;
  std::string data{};
  std::function<void()> call{};
};

// Counts a session while its socket is open: declared as a session's first
// member, so it is destroyed after the socket is closed and waitIdle never
// sees a count of 0 with a descriptor still open.
class LiveSession {
 public:
  explicit LiveSession(std::atomic<int>& n) : n(n) { ++n; }
  ~LiveSession() { --n; }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

 private:
  std::atomic<int>& n;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  enum class Role { Events, Stream };

  WsSession(Server& s, Socket sock, Role role, std::string name, std::shared_ptr<Op> op)
      : live(s.liveSessions), server(s), ws(std::move(sock)), timer(ws.get_executor()), role(role),
        name(std::move(name)), op(std::move(op)) {}

  void Start(http::request<http::string_body> req) {
    upgrade = std::move(req);
    // LXD sends every message as one frame, however long.
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Runs inside a read on the I/O thread, which may already hold the mutex.
      if (kind != websocket::frame_type::pong) return;
      ++server.pongs;
      pongsPending = 0;
    });
    ws.async_accept(upgrade, [self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      self->read();
      self->afterAccept();
    });
  }

  // I/O thread only, with the server's mutex held.
  void Send(Out out) {
    if (closed) {
      if (out.kind == Out::Kind::Call) out.call();
      return;
    }
    queue.push_back(std::move(out));
    pump();
  }

  bool Registered() const { return registered && !closed; }

 private:
  void afterAccept() {
    Lock lock(server.mu);
    if (role == Role::Stream) {
      op->streams[name] = weak_from_this();
      Send({Out::Kind::Ping, "keepalive"});
      if (server.streamPingInterval.count() > 0) streamTick();
      server.streamConnected(op);
      return;
    }
    if (server.registrationDelay.count() == 0) return registerListener();
    timer.expires_after(server.registrationDelay);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      Lock lock(self->server.mu);
      self->registerListener();
    });
  }

  void registerListener() {
    if (closed) return;
    registered = true;
    server.listeners.push_back(weak_from_this());
    tick();
    if (server.eventDropAfter.count() > 0) {
      auto t = std::make_shared<asio::steady_timer>(ws.get_executor(), server.eventDropAfter);
      t->async_wait([t, weak = weak_from_this()](const error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        Lock lock(self->server.mu);
        self->Send({Out::Kind::Drop});
      });
    }
    if (std::uint64_t n = server.oversizedEventBytes; n > 64u << 20) {
      // A text frame's header with the 64-bit length, unmasked as a server's.
      std::string frame = "\x81\x7f";
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
      Send({Out::Kind::Raw, frame + R"({"type":"operation")"});
    } else if (n > 0) {
      Send({Out::Kind::Text, std::string(n, 'n')});
    }
  }

  // Like LXD: a listener whose pings go unanswered too often is dropped.
  void tick() {
    if (closed) return;
    if (pongsPending >= server.missedPongLimit) {
      ++server.dropped;
      Send({Out::Kind::Drop});
      return;
    }
    Send({Out::Kind::Ping, "keepalive"});
    ++pongsPending;
    timer.expires_after(server.pingInterval);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      Lock lock(self->server.mu);
      self->tick();
    });
  }

  // Exec streams: pings that need no answer, until the stream ends.
  void streamTick() {
    timer.expires_after(server.streamPingInterval);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      Lock lock(self->server.mu);
      if (self->closed) return;
      self->Send({Out::Kind::Ping, "keepalive"});
      self->streamTick();
    });
  }

  void read() {
    ws.async_read(in, [self = shared_from_this()](const error_code& ec, std::size_t) {
      Lock lock(self->server.mu);
      self->onRead(ec);
    });
  }

  void onRead(const error_code& ec) {
    bool isStdin = role == Role::Stream && name == "0";
    bool isControl = role == Role::Stream && name == "control";
    if (isControl && ec && op->awaitsKill) {
      server.log.push_back("CONTROL " + op->id + " closed");
      server.killCommand(op, 137);  // LXD kills the command when control closes
    }
    if (isControl && !ec) {
      std::string text = beast::buffers_to_string(in.data());
      server.log.push_back("CONTROL " + op->id + " " + text);
      error_code bad;
      json::value v = json::parse(text, bad);
      const json::object* o = bad ? nullptr : v.if_object();
      const json::value* command = o ? o->if_contains("command") : nullptr;
      const json::value* signal = o ? o->if_contains("signal") : nullptr;
      if (command && command->is_string() && command->get_string() == "signal" && signal && signal->is_int64())
        server.killCommand(op, 128 + static_cast<int>(signal->get_int64()));
    }
    if (ec) {
      // A close frame ends stdin as its end marker does.
      if (isStdin) endStdin();
      if (ec == websocket::error::closed) {
        closed = true;  // Beast already answered the close frame
        failQueue();
      } else {
        drop();
      }
      return;
    }
    if (isStdin) {
      if (ws.got_text())
        endStdin();
      else
        op->stdinData += beast::buffers_to_string(in.data());
    }
    in.clear();
    read();
  }

  void endStdin() {
    if (op->stdinEnded) return;
    op->stdinEnded = true;
    if (op->onStdinEnd) std::exchange(op->onStdinEnd, nullptr)();
  }

  void pump() {
    while (!writing && !queue.empty() && !closed) {
      Out& out = queue.front();
      switch (out.kind) {
        case Out::Kind::Call: {
          auto call = std::move(out.call);
          queue.pop_front();
          call();
          break;
        }
        case Out::Kind::Drop:
          queue.pop_front();
          drop();
          break;
        case Out::Kind::Ping:
          writing = true;
          ws.async_ping(websocket::ping_data(out.data.c_str()), [self = shared_from_this()](const error_code& ec) {
            self->written(ec);
          });
          break;
        case Out::Kind::Raw:
          writing = true;
          asio::async_write(beast::get_lowest_layer(ws), asio::buffer(out.data),
                            [self = shared_from_this()](const error_code& ec, std::size_t) { self->written(ec); });
          break;
        case Out::Kind::Text:
        case Out::Kind::Binary:
          writing = true;
          ws.text(out.kind == Out::Kind::Text);
          ws.async_write(asio::buffer(out.data), [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->written(ec);
          });
          break;
      }
    }
  }

  void written(const error_code& ec) {
    Lock lock(server.mu);
    writing = false;
    queue.pop_front();
    if (ec) return drop();
    pump();
  }

  // Closes the socket without a close frame, as LXD does.
  void drop() {
    if (!closed) {
      closed = true;
      error_code ignored;
      beast::get_lowest_layer(ws).shutdown(Socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).close(ignored);
    }
    timer.cancel();
    failQueue();
  }

  // Calls still run, so whoever waits for this stream's end goes on.
  void failQueue() {
    timer.cancel();
    std::deque<Out> rest;
    rest.swap(queue);
    if (writing && !rest.empty()) {
      queue.push_back(std::move(rest.front()));  // the write in flight pops it
      rest.pop_front();
    }
    for (auto& out : rest)
      if (out.kind == Out::Kind::Call) out.call();
  }

  LiveSession live;
  Server& server;
  websocket::stream<Socket> ws;
  asio::steady_timer timer;
  const Role role;
  const std::string name;
  std::shared_ptr<Op> op;
  http::request<http::string_body> upgrade;
  beast::flat_buffer in;
  std::deque<Out> queue;
  bool writing = false, closed = false, registered = false;
  int pongsPending = 0;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server& s, Socket sock)
      : live(s.liveSessions), server(s), sock(std::move(sock)), timer(this->sock.get_executor()) {
    parser.body_limit(boost::none);
  }

  void Start() {
    std::erase_if(server.httpSessions, [](const auto& w) { return w.expired(); });
    server.httpSessions.push_back(weak_from_this());
    http::async_read(sock, buffer, parser, [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return;
      Lock lock(self->server.mu);
      self->route(self->parser.release());
    });
  }

 private:
  void route(http::request<http::string_body> req) {
    const std::string target(req.target());
    const std::string method(req.method_string());
    bool upgrade = websocket::is_upgrade(req);
    server.log.push_back(upgrade ? "WS " + target
                                 : req.body().empty() ? method + " " + target
                                                      : method + " " + target + " " + req.body());
    for (const auto& [k, call] : server.requestHooks)
      if (((upgrade ? "WS" : method) + " " + target).starts_with(k)) call();
    if (req[http::field::host].empty())
      return reply(400, "Bad Request: missing required Host header", "text/plain");
    if (server.unresponsive) return park();
    const std::string key = (upgrade ? "WS" : method) + " " + target;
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
      bool known = coll == "/1.0/containers/" ||
                   std::find(server.extensions.begin(), server.extensions.end(), "instances") !=
                       server.extensions.end();
      std::string rest = path.substr(coll.size());
      auto slash = rest.find('/');
      if (!known || slash == std::string::npos) break;
      std::string name = unescape(rest.substr(0, slash));
      std::string what = rest.substr(slash);
      auto c = server.containers.find(name);
      if (what == "/state" && method == "GET") {
        if (c == server.containers.end()) return reply(404, errorReply(404, "Instance not found"));
        int code = c->second;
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
    if (method == "GET" && path.starts_with("/1.0/operations/") && path.ends_with("/wait")) {
      constexpr std::size_t prefix = std::string_view("/1.0/operations/").size();
      auto op = server.ops.find(unescape(path.substr(prefix, path.size() - prefix - 5)));
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
      return waitFor(op->second, query.starts_with("timeout=") ? std::atoi(query.c_str() + 8) : -1);
    }
    if (method == "GET" && path.starts_with("/1.0/operations/")) {
      auto op = server.ops.find(unescape(path.substr(std::string_view("/1.0/operations/").size())));
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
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
    auto answered = std::make_shared<bool>(false);
    // The operation holds its waiters: a weak reference back, or an
    // operation that never ends would keep them and itself for ever.
    auto answer = [self = shared_from_this(), weak = std::weak_ptr<Op>(op), answered] {
      if (std::exchange(*answered, true)) return;
      self->timer.cancel();  // or the session, its socket with it, would outlive the answer
      if (std::shared_ptr<Op> op = weak.lock()) self->reply(200, syncReply(op->toJson()));
    };
    op->waiters.push_back(answer);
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
    if (server.serverPidJson) env["server_pid"] = json::parse(*server.serverPidJson);
    reply(200, syncReply(json::object{{"config", json::object{}}, {"api_extensions", ext},
                                      {"api_status", "stable"}, {"api_version", "1.0"}, {"auth", "trusted"},
                                      {"public", false}, {"environment", env}}));
  }

  std::shared_ptr<Op> newOp(std::string cls, std::string description, const std::string& container) {
    auto op = std::make_shared<Op>();
    op->id = server.newId();
    op->cls = std::move(cls);
    op->description = std::move(description);
    op->container = container;
    server.ops[op->id] = op;
    return op;
  }

  void stateChange(const std::string& name, const std::string& body) {
    auto c = server.containers.find(name);
    if (c == server.containers.end()) return reply(404, errorReply(404, "Instance not found"));
    error_code ec;
    json::value v = json::parse(body, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* action = obj ? obj->if_contains("action") : nullptr;
    std::string act = action && action->is_string() ? std::string(action->get_string()) : "";
    if (act != "start" && act != "stop") return reply(400, errorReply(400, "Unknown action: '" + act + "'"));

    auto op = newOp("task", act == "start" ? "Starting instance" : "Stopping instance", name);
    const json::value* forceValue = obj->if_contains("force");
    bool force = forceValue && forceValue->is_bool() && forceValue->get_bool();
    const json::value* timeoutValue = obj->if_contains("timeout");
    std::int64_t timeout = timeoutValue && timeoutValue->is_int64() ? timeoutValue->get_int64() : -1;
    if (act == "stop" && !force && timeout != 0 && server.ignoresStop.contains(name) && c->second == 103)
      return stopIgnored(name, timeout);
    FakeStateChange change;
    auto scripted = force ? server.stateChanges.find(name + " stop force") : server.stateChanges.end();
    if (scripted == server.stateChanges.end()) scripted = server.stateChanges.find(name + " " + act);
    bool isScripted = scripted != server.stateChanges.end();
    if (isScripted) change = scripted->second;
    auto complete = [&server = server, op, act, name, change, isScripted] {
      if (op->forgotten && !op->survivesRestart) return;
      int& status = server.containers[name];
      if (isScripted) {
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
    if (change.finishedInReply) {
      complete();
      op->created = op->toJson();
      return reply(202, asyncReply(*op));
    }
    op->created = op->toJson();
    std::function<void()> then;
    if (auto r = server.restarts.find(name + " " + act); r != server.restarts.end()) {
      op->survivesRestart = r->second.second;
      then = [&server = server, away = r->second.first] { server.restart(away); };
      server.restarts.erase(r);
    }
    reply(202, asyncReply(*op), "application/json", std::nullopt, std::move(then));
    server.broadcast(*op);
    if (server.cutEventsOnStateChange) server.cutEventStreams();
    auto t = std::make_shared<asio::steady_timer>(sock.get_executor(), change.duration);
    t->async_wait([t, complete, &server = server](const error_code& e) {
      if (e) return;
      Lock lock(server.mu);
      complete();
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
      server.finish(op, 400, "Failed shutting down instance, status is \"Running\": shutting down the container failed");
    });
  }

  void exec(const std::string& name, const std::string& body) {
    error_code ec;
    json::value v = json::parse(body, ec);
    const json::object* obj = ec ? nullptr : v.if_object();
    const json::value* cmd = obj ? obj->if_contains("command") : nullptr;
    if (!cmd || !cmd->is_array()) return reply(400, errorReply(400, "bad exec request"));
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
      op->secrets[stream] = fmt::format("{:064x}", ++server.counter);
      fds[stream] = op->secrets[stream];
    }
    op->metadata = json::object{{"command", cmd->get_array()}, {"environment", json::object{}},
                                {"fds", fds}, {"interactive", false}};
    op->created = op->toJson();
    if (script.finishedInReply) {
      if (script.returnJson) op->metadata["return"] = json::parse(*script.returnJson);
      op->statusCode = script.statusCode;
      op->err = script.err;
      if (script.statusAfter) c->second = *script.statusAfter;
      return reply(202, asyncReply(*op));
    }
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
        if (op->started || op->statusCode >= 200) return;
        server.finish(op, 400, "Timed out waiting for websockets to connect");
        for (auto& [name, stream] : op->streams)
          if (auto s = stream.lock()) s->Send({Out::Kind::Drop});
      });
    }
  }

  void routeWebSocket(http::request<http::string_body> req, const std::string& path, const std::string& query) {
    if (path == "/1.0/events") {
      auto s = std::make_shared<WsSession>(server, std::move(sock), WsSession::Role::Events, "", nullptr);
      return s->Start(std::move(req));
    }
    constexpr std::string_view prefix = "/1.0/operations/";
    if (path.starts_with(prefix) && path.ends_with("/websocket")) {
      std::string id = unescape(path.substr(prefix.size(), path.size() - prefix.size() - 10));
      auto op = server.ops.find(id);
      if (op == server.ops.end()) return reply(404, errorReply(404, "Operation not found"));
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

  void connectStream(http::request<http::string_body> req, const std::shared_ptr<Op>& op, const std::string& query,
                     std::size_t logAt) {
    if (op->statusCode >= 200) return reply(500, errorReply(500, "Only running operations can be connected"));
    std::string secret = query.starts_with("secret=") ? unescape(query.substr(7)) : "";
    for (const auto& [stream, sec] : op->secrets)
      if (sec == secret && !op->streams.contains(stream)) {
        server.log[logAt] += " [" + stream + "]";
        auto s = std::make_shared<WsSession>(server, std::move(sock), WsSession::Role::Stream, stream, op);
        return s->Start(std::move(req));
      }
    reply(500, errorReply(500, "permission denied"));
  }

  // LXD sends bodies above about 2 KiB chunked. With `announced`, the
  // Content-Length says that whatever the body's size, and the connection
  // is closed after the body.
  void reply(int status, std::string body, std::string contentType = "application/json",
             std::optional<std::uint64_t> announced = std::nullopt, std::function<void()> then = nullptr) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, contentType);
    if (announced) {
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
    if (res->body().size() > 2048)
      res->chunked(true);
    else
      res->prepare_payload();
    http::async_write(sock, *res, [self = shared_from_this(), res, then](const error_code&, std::size_t) {
      error_code ignored;
      self->sock.shutdown(Socket::shutdown_both, ignored);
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

  LiveSession live;
  Server& server;
  Socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
};

}  // namespace

FakeLxd::Server::Server() {
  char tmpl[] = "/tmp/fake-lxd.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  socketPath = dir + "/unix.socket";
  acceptor.emplace(*ioc, asio::local::stream_protocol::endpoint(socketPath));
  accept();
  thread = std::thread([this] { ioc->run(); });
}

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

void FakeLxd::Server::accept() {
  acceptor->async_accept([this](const error_code& ec, Socket sock) {
    if (ec) return;
    std::make_shared<HttpSession>(*this, std::move(sock))->Start();
    accept();
  });
}

std::string FakeLxd::Server::newId() {
  return fmt::format("00000000-0000-4000-8000-{:012x}", ++counter);
}

void FakeLxd::Server::broadcast(const Op& op) {
  if (op.script.noEvents) return;
  std::erase_if(listeners, [](const auto& w) { return w.expired(); });
  for (const auto& w : listeners) {
    auto l = w.lock();
    if (!l || !l->Registered()) continue;
    if (eventNoise) {
      l->Send({Out::Kind::Text, "{not json"});
      l->Send({Out::Kind::Text, eventText(json::object{{"message", "noise"}}, "logging")});
      json::object other = op.toJson();
      other["id"] = "ffffffff-0000-4000-8000-000000000000";
      other["status_code"] = 200;
      l->Send({Out::Kind::Text, eventText(other)});
      l->Send({Out::Kind::Text, eventText(json::value("not an operation"))});
      if (largeEventBytes > 0)
        l->Send({Out::Kind::Text,
                 eventText(json::object{{"message", std::string(largeEventBytes, 'n')}, {"level", "debug"}},
                           "logging")});
    }
    l->Send({Out::Kind::Text, eventText(op.toJson())});
  }
}

void FakeLxd::Server::restart(ms away) {
  ++restartCount;
  error_code ignored;
  acceptor->close(ignored);  // refused from now on, as a daemon that is down
  for (const auto& w : listeners)
    if (auto l = w.lock()) l->Send({Out::Kind::Drop});
  listeners.clear();
  for (auto& [id, op] : ops) {
    op->forgotten = true;
    op->waiters.clear();
    for (auto& [name, stream] : op->streams)
      if (auto s = stream.lock()) s->Send({Out::Kind::Drop});
  }
  ops.clear();
  pendingStops.clear();
  parked.clear();
  for (const auto& w : std::exchange(httpSessions, {}))
    if (auto h = w.lock()) h->Drop();
  auto t = std::make_shared<asio::steady_timer>(*ioc, away);
  t->async_wait([this, t](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    ::unlink(socketPath.c_str());
    acceptor.emplace(*ioc, asio::local::stream_protocol::endpoint(socketPath));
    accept();
  });
}

void FakeLxd::Server::cutEventStreams() {
  for (const auto& w : listeners)
    if (auto l = w.lock()) l->Send({Out::Kind::Drop});
}

void FakeLxd::Server::finish(const std::shared_ptr<Op>& op, int statusCode, const std::string& err) {
  op->statusCode = statusCode;
  op->err = err;
  broadcast(*op);
  if (statusCode >= 200)
    for (auto& waiter : std::exchange(op->waiters, {})) waiter();
}

void FakeLxd::Server::streamConnected(const std::shared_ptr<Op>& op) {
  if (op->started) return;
  for (const char* s : {"0", "1", "2"})
    if (op->secrets.contains(s) && !op->streams.contains(s)) return;
  op->started = true;
  auto t = std::make_shared<asio::steady_timer>(*ioc, op->script.runTime);
  t->async_wait([this, t, op](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    startCommand(op);
  });
}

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
  auto t = std::make_shared<asio::steady_timer>(*ioc, std::chrono::seconds(2));
  t->async_wait([this, t, op](const error_code& ec) {
    if (ec) return;
    Lock lock(mu);
    if (op->onStdinEnd) std::exchange(op->onStdinEnd, nullptr)();
  });
}

void FakeLxd::Server::killCommand(const std::shared_ptr<Op>& op, int returnCode) {
  if (!op->awaitsKill || op->statusCode >= 200) return;
  op->awaitsKill = false;
  op->script.runsUntilKilled = false;
  op->script.readsStdin = false;
  op->script.stdoutData.clear();
  op->script.stderrData.clear();
  op->script.returnJson = std::to_string(returnCode);
  produceOutput(op);
}

void FakeLxd::Server::produceOutput(const std::shared_ptr<Op>& op) {
  const FakeExec& script = op->script;
  std::string out = script.readsStdin
                        ? "stdin:" + op->stdinData + (op->stdinEnded ? "|eof" : "|no eof")
                        : script.stdoutData;
  auto stream = [&](const char* name) -> std::shared_ptr<WsSession> {
    auto it = op->streams.find(name);
    return it == op->streams.end() ? nullptr : it->second.lock();
  };
  auto setReturn = [op] {
    if (op->script.returnJson) op->metadata["return"] = json::parse(*op->script.returnJson);
  };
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
      op->statusCode = op->script.statusCode;
    }
    for (const char* name : {"0", "1", "2"}) {
      auto it = op->streams.find(name);
      if (auto s = it == op->streams.end() ? nullptr : it->second.lock()) s->Send({Out::Kind::Drop});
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
    if (auto control = stream("control")) control->Send({Out::Kind::Drop});
    if (auto s = stream("2")) s->Send({Out::Kind::Text, ""});
    if (auto s = stream("1")) trickle(s, script.trickleEvery, script.trickleBytes);
    return;
  }
  if (auto control = stream("control")) control->Send({Out::Kind::Drop});  // the main process exited
  if (script.streamsStallAfterEnd) {
    if (auto s = stream("1")) s->Send({Out::Kind::Binary, out.substr(0, out.size() / 2)});
    if (auto s = stream("2")) s->Send({Out::Kind::Binary, script.stderrData.substr(0, script.stderrData.size() / 2)});
    return;
  }
  if (script.dropEvents) cutEventStreams();
  // The operation ends once both outputs have gone out, as LXD's does.
  auto pending = std::make_shared<int>(2);
  auto flushed = [pending, end, before = script.finishBeforeOutput] {
    if (--*pending == 0 && !before) end();
  };
  auto send = [&](const char* name, const std::string& data, bool cut) {
    auto s = stream(name);
    if (!s) return flushed();
    std::size_t limit = cut ? data.size() / 2 : data.size();
    for (std::size_t at = 0; at < limit; at += script.chunk)
      s->Send({Out::Kind::Binary, data.substr(at, std::min(script.chunk, limit - at))});
    if (cut) {
      s->Send({Out::Kind::Drop});
    } else {
      s->Send({Out::Kind::Text, ""});
    }
    s->Send({Out::Kind::Call, "", flushed});
  };
  send("1", out, script.dropStdout);
  send("2", script.stderrData, false);
  if (script.finishBeforeOutput)
    for (const char* name : {"0", "1", "2"})
      if (auto s = stream(name)) s->Send({Out::Kind::Drop});
}

void FakeLxd::Server::trickle(std::weak_ptr<WsSession> stream, std::chrono::milliseconds every, int left) {
  auto s = stream.lock();
  if (!s) return;  // the client has closed it
  if (left == 0) return s->Send({Out::Kind::Text, ""});
  s->Send({Out::Kind::Binary, "."});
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
int FakeLxd::containerStatus(const std::string& name) {
  Lock lock(server->mu);
  auto it = server->containers.find(name);
  return it == server->containers.end() ? 0 : it->second;
}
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
void FakeLxd::setExec(const std::string& key, FakeExec exec) {
  Lock lock(server->mu);
  server->execs[key] = std::move(exec);
}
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
void FakeLxd::onRequest(const std::string& key, std::function<void()> call) {
  Lock lock(server->mu);
  server->requestHooks.emplace_back(key, std::move(call));
}
int FakeLxd::restarts() {
  Lock lock(server->mu);
  return server->restartCount;
}
