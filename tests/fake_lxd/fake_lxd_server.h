#pragma once
// The fake daemon's inside, shared by its three parts: the server's state and
// scripted behaviours (fake_lxd.cc), its HTTP sessions with the routes
// (fake_lxd_http.cc), and its WebSocket sessions (fake_lxd_websocket.cc).
// Beast on one I/O thread. Configuration and records are shared with the
// test thread under one mutex; every handler takes it.
#include "fake_lxd/fake_lxd.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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

namespace fake_lxd_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Lock = std::unique_lock<std::mutex>;
using ms = std::chrono::milliseconds;

inline std::string unescape(std::string_view s) {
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

inline std::string statusName(int code) {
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

inline std::string syncReply(json::value meta) {
  return json::serialize(json::object{{"type", "sync"}, {"status", "Success"}, {"status_code", 200},
                                      {"operation", ""}, {"error_code", 0}, {"error", ""},
                                      {"metadata", std::move(meta)}}) + "\n";
}

struct Op;
class WsSession;
class HttpSession;

}  // namespace fake_lxd_server

// The three parts use these names unqualified, as the one file they were cut
// from did.
using namespace fake_lxd_server;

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
  std::multiset<std::chrono::steady_clock::time_point> changesDue;  // state changes under way, by their end
  std::condition_variable changeApplied;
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

namespace fake_lxd_server {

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

inline std::string asyncReply(const Op& op) {
  return json::serialize(json::object{{"type", "async"}, {"status", "Operation created"}, {"status_code", 100},
                                      {"operation", "/1.0/operations/" + op.id}, {"error_code", 0}, {"error", ""},
                                      {"metadata", op.toJson()}}) + "\n";
}

inline std::string eventText(json::value metadata, std::string_view type = "operation") {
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

// WebSocket sessions (fake_lxd_websocket.cc): an event listener, or one of
// an exec's streams.
enum class WsRole { Events, Stream };
// Accepts the upgrade `req` on `sock` and serves it until either end closes.
void startWebSocket(Server& server, Socket sock, WsRole role, std::string name, std::shared_ptr<Op> op,
                    http::request<http::string_body> req);
// What goes out on the session, in order. I/O thread only, with the server's
// mutex held.
void wsSend(WsSession& session, Out out);
// An event listener that is sent events.
bool wsRegistered(const WsSession& session);

// HTTP sessions (fake_lxd_http.cc): a connection's requests, routed and
// answered.
void startHttpSession(Server& server, Socket sock);
// A restart's end of the connection, answered or not.
void httpDrop(HttpSession& session);

}  // namespace fake_lxd_server
