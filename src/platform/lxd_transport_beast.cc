// HTTP and WebSocket on the LXD daemon's Unix socket, with Boost.Beast. The
// only product file that sees Asio or Beast.
//
// Every connection runs its own small event loop, and each blocking call runs
// it only until its one operation completes. That keeps the calls simple and
// synchronous for the callers while still letting a deadline or the
// process-wide cancellation close the socket under a pending operation.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/lxd_transport.h"
#include "sys_error.h"
#include "wait_limits.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// The daemon wants a Host header but ignores its value.
constexpr const char* kHost = "unix.socket";
constexpr const char* kUserAgent = "quarnel-swap-checker";
// The daemon drops exec streams not connected within 5 seconds: a handshake
// never needs longer.
constexpr WaitLimit kHandshakeLimit = std::chrono::seconds(5);
// How often a request is sent again while the daemon is away.
constexpr auto kRetryPause = std::chrono::milliseconds(250);

// A daemon being restarted (a snap refresh) refuses connections, or answers
// 503 while it shuts down; either way it did nothing with the request.
bool daemonAway(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory;
}

std::string reason(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return "connection closed by the daemon";
  if (ec.category() == boost::system::system_category()) return sysErrorText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The daemon's "error" text from a JSON error reply, or else the start of the body.
std::string replyText(int status, const std::string& body) {
  error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec)
    if (const auto* obj = v.if_object())
      if (const auto* err = obj->if_contains("error"))
        if (const auto* text = err->if_string(); text && !text->empty())
          return fmt::format("status {}: {}", status, std::string_view(*text));
  std::string first = body.substr(0, body.find('\n'));
  if (first.size() > 200) first.resize(200);
  return first.empty() ? fmt::format("status {}", status) : fmt::format("status {}: {}", status, first);
}

// The socket under a WebSocket, able to swallow every write once the
// handshake is done, for streams the peer never reads.
class StreamSocket {
 public:
  using executor_type = Socket::executor_type;
  explicit StreamSocket(asio::io_context& ioc) : sock(ioc) {}

  executor_type get_executor() noexcept { return sock.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    sock.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (!discardWrites) return sock.async_write_some(buffers, std::forward<Handler>(handler));
    std::size_t size = asio::buffer_size(buffers);
    asio::post(sock.get_executor(), [h = std::forward<Handler>(handler), size]() mutable { h(error_code{}, size); });
  }

  Socket sock;
  bool discardWrites = false;
};

void beast_close_socket(StreamSocket& s) {
  error_code ignored;
  s.sock.close(ignored);
}

template <class Handler>
void async_teardown(beast::role_type role, StreamSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.sock, std::forward<Handler>(handler));
}

enum class Stop { None, Deadline, Cancel };

// A connection's own event loop.
class Loop {
 public:
  Loop() {
    // The watcher owns a duplicate, so closing it leaves the shared eventfd open.
    if (int fd = cancelFd(); fd >= 0)
      if (int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); dup >= 0) cancelWatch.assign(dup);
  }

  // Runs the loop until `done` is set by the handler of the operation just
  // started. When the deadline passes or cancellation is requested first,
  // `abort` closes the socket so that the operation completes with an error.
  template <class Abort>
  Stop Run(const bool& done, Abort abort, std::optional<Clock::time_point> deadline) {
    Stop stop = Stop::None;
    bool watching = false, timing = false;
    // A wait that starts after the request never begins, however fast the
    // daemon would have been. Under a hold (the clean-up after a request)
    // nothing is watched: a further signal must not cut the clean-up short.
    if (cancelActive()) {
      stop = Stop::Cancel;
      abort();
    } else if (cancelWatch.is_open() && !cancelHeld()) {
      watching = true;
      cancelWatch.async_wait(asio::posix::descriptor_base::wait_read, [&](const error_code& ec) {
        watching = false;
        if (!ec && !done && stop == Stop::None) {
          stop = Stop::Cancel;
          abort();
        }
      });
    }
    if (deadline && stop == Stop::None) {
      timing = true;
      timer.expires_at(*deadline);
      timer.async_wait([&](const error_code& ec) {
        timing = false;
        if (!ec && !done && stop == Stop::None) {
          stop = Stop::Deadline;
          abort();
        }
      });
    }
    while (!done)
      if (ioc.run_one() == 0) break;  // nothing left to run: cannot happen while the operation is pending
    if (watching) cancelWatch.cancel();
    if (timing) timer.cancel();
    while (watching || timing)
      if (ioc.run_one() == 0) break;
    ioc.restart();
    return stop;
  }

  // Waits `pause`; false when cancellation is requested first.
  bool Pause(std::chrono::milliseconds pause) {
    asio::steady_timer t(ioc, pause);
    bool done = false;
    t.async_wait([&](const error_code&) { done = true; });
    Stop stop = Run(done, [&t] { t.cancel(); }, std::nullopt);
    return stop == Stop::None;
  }

  asio::io_context ioc{1};

 private:
  asio::steady_timer timer{ioc};
  asio::posix::stream_descriptor cancelWatch{ioc};
};

class BeastWs : public WsConnection {
 public:
  BeastWs(std::string what, WaitLimit handshakeLimit) : what(std::move(what)), handshakeLimit(handshakeLimit) {}

  // `retry`: a daemon that is away is waited for until the limit.
  Result<void> Open(const std::string& socketPath, std::string_view target, WsMode mode, bool retry) {
    auto deadline = Clock::now() + handshakeLimit;
    auto abort = [this] {
      error_code ignored;
      ws.next_layer().sock.close(ignored);
    };
    bool done = false;
    error_code ec;
    for (;;) {
      done = false;
      ws.next_layer().sock.async_connect(asio::local::stream_protocol::endpoint(socketPath),
                                         [&](const error_code& e) {
                                           ec = e;
                                           done = true;
                                         });
      Stop stop = loop.Run(done, abort, deadline);
      if (stop != Stop::None || !retry || !daemonAway(ec) || Clock::now() + kRetryPause >= deadline) {
        if (Result<void> r = finish(stop, ec, "connect"); !r) return r;
        break;
      }
      error_code ignored;
      ws.next_layer().sock.close(ignored);
      if (!loop.Pause(kRetryPause)) return fail(interruptionText());
    }
    fd = ws.next_layer().sock.native_handle();

    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, kUserAgent); }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && pingHandler) pingHandler();
    });
    websocket::response_type res;
    done = false;
    ws.async_handshake(res, kHost, target, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    Stop stop = loop.Run(done, abort, deadline);
    if (stop == Stop::None && ec == websocket::error::upgrade_declined)
      return fail(fmt::format("{}: handshake refused: {}", what, replyText(res.result_int(), res.body())));
    if (Result<void> r = finish(stop, ec, "handshake"); !r) return r;
    ws.next_layer().discardWrites = mode == WsMode::ReadOnly;
    return {};
  }

  Result<WsMessage> Read(std::optional<Deadline> deadline) override {
    Result<bool> got = readOne([&](auto handler) { ws.async_read(buffer, handler); }, deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return WsMessage{WsMessage::Kind::Close, {}};
    WsMessage m{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                beast::buffers_to_string(buffer.data())};
    buffer.clear();
    return m;
  }

  Result<WsPart> ReadPart(std::span<char> into, std::optional<Deadline> deadline) override {
    // With nothing buffered, Beast reads a frame's payload straight from the
    // socket into `into`.
    Result<bool> got = readOne([&](auto handler) { ws.async_read_some(asio::buffer(into.data(), into.size()), handler); },
                               deadline);
    if (!got) return std::unexpected(got.error());
    if (!*got) return WsPart{WsMessage::Kind::Close, 0, true};
    return WsPart{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, readSize, ws.is_message_done()};
  }

  Result<void> WriteText(std::string_view text) override {
    if (ws.next_layer().discardWrites) return fail(fmt::format("{}: write: the stream is read-only", what));
    ws.text(true);
    bool done = false;
    error_code ec;
    ws.async_write(asio::buffer(text.data(), text.size()), [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    return finish(loop.Run(done, [this] { dropSocket(); }, std::nullopt), ec, "write");
  }

  void OnPing(std::function<void()> handler) override { pingHandler = std::move(handler); }

  void Interrupt() override {
    interrupted = true;
    // Wakes a read pending on another thread; the descriptor stays valid
    // because Close is never called while a read is pending.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void Close() override { dropSocket(); }

 private:
  void dropSocket() {
    error_code ignored;
    ws.next_layer().sock.close(ignored);
  }

  // Runs one read started by `start`: true for data, false for the peer's close frame.
  template <class Start>
  Result<bool> readOne(Start start, std::optional<Deadline> deadline) {
    if (interrupted) return fail(fmt::format("{}: read: connection closed", what));
    bool done = false;
    error_code ec;
    start([&](const error_code& e, std::size_t n) {
      ec = e;
      readSize = n;
      done = true;
    });
    Stop stop = loop.Run(done, [this] { dropSocket(); }, deadline);
    if (stop == Stop::None && ec == websocket::error::closed) return false;
    if (stop == Stop::None && ec && interrupted) return fail(fmt::format("{}: read: connection closed", what));
    if (Result<void> r = finish(stop, ec, "read"); !r) return std::unexpected(r.error());
    return true;
  }

  Result<void> finish(Stop stop, const error_code& ec, std::string_view stage) {
    if (stop == Stop::Cancel) return fail(interruptionText());
    if (stop == Stop::Deadline && stage == "read") return fail(fmt::format("{}: read: {}", what, kTimedOut));
    if (stop == Stop::Deadline)
      return fail(fmt::format("{}: {}: timed out after {}", what, stage, limitText(handshakeLimit)));
    if (ec) return fail(fmt::format("{}: {}: {}", what, stage, reason(ec)));
    return {};
  }

  const std::string what;
  const WaitLimit handshakeLimit;
  Loop loop;
  websocket::stream<StreamSocket> ws{loop.ioc};
  beast::flat_buffer buffer;
  std::function<void()> pingHandler;
  std::atomic<bool> interrupted{false};
  int fd = -1;
  std::size_t readSize = 0;  // of the last read
};

class UnixSocketTransport : public LxdTransport {
 public:
  UnixSocketTransport(std::string socketPath, WaitLimit requestLimit)
      : socketPath(std::move(socketPath)), requestLimit(requestLimit) {}

  Result<HttpReply> Request(std::string_view method, std::string_view target, std::string_view jsonBody) override {
    const auto deadline = Clock::now() + requestLimit;
    for (;;) {
      bool away = false;
      Result<HttpReply> reply = requestOnce(method, target, jsonBody, deadline, away);
      // Once the daemon has answered, one that goes away is being restarted:
      // it is waited for, within the request's limit.
      if (reply && reply->status != 503) answered = true;
      bool again = answered && (away || (reply && reply->status == 503));
      if (!again || Clock::now() + kRetryPause >= deadline) return reply;
      Loop loop;
      if (!loop.Pause(kRetryPause)) return fail(interruptionText());
    }
  }

  Result<HttpReply> requestOnce(std::string_view method, std::string_view target, std::string_view jsonBody,
                                Clock::time_point deadline, bool& away) {
    const std::string what = fmt::format("{} {} on {}", method, target, socketPath);
    Loop loop;
    Socket sock(loop.ioc);
    auto abort = [&sock] {
      error_code ignored;
      sock.close(ignored);
    };
    auto finish = [&](Stop stop, const error_code& ec, std::string_view stage) -> Result<void> {
      if (stop == Stop::Cancel) return fail(interruptionText());
      if (stop == Stop::Deadline) return fail(fmt::format("{}: no reply within {}", what, limitText(requestLimit)));
      if (ec) return fail(fmt::format("{}: {}: {}", what, stage, reason(ec)));
      return {};
    };
    bool done = false;
    error_code ec;

    sock.async_connect(asio::local::stream_protocol::endpoint(socketPath), [&](const error_code& e) {
      ec = e;
      done = true;
    });
    Stop stop = loop.Run(done, abort, deadline);
    away = stop == Stop::None && daemonAway(ec);
    if (Result<void> r = finish(stop, ec, "connect"); !r) return std::unexpected(r.error());

    http::request<http::string_body> req;
    req.method_string(beast::string_view(method.data(), method.size()));
    req.target(beast::string_view(target.data(), target.size()));
    req.version(11);
    req.set(http::field::host, kHost);
    req.set(http::field::user_agent, kUserAgent);
    // Each request has a connection of its own.
    req.set(http::field::connection, "close");
    if (!jsonBody.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body().assign(jsonBody.data(), jsonBody.size());
    }
    req.prepare_payload();
    done = false;
    http::async_write(sock, req, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (Result<void> r = finish(loop.Run(done, abort, deadline), ec, "sending request"); !r)
      return std::unexpected(r.error());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    done = false;
    http::async_read_header(sock, buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (Result<void> r = finish(loop.Run(done, abort, deadline), ec, "reading reply"); !r)
      return std::unexpected(r.error());
    done = false;
    http::async_read(sock, buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    if (Result<void> r = finish(loop.Run(done, abort, deadline), ec, "reading reply"); !r)
      return std::unexpected(r.error());
    http::response<http::string_body>& res = parser.get();
    return HttpReply{static_cast<int>(res.result_int()), std::move(res.body())};
  }

  Result<std::unique_ptr<WsConnection>> OpenWebSocket(std::string_view target, WsMode mode) override {
    // The query of an exec stream holds its secret, which stays out of messages.
    std::string_view shown = target.substr(0, target.find('?'));
    auto ws = std::make_unique<BeastWs>(fmt::format("websocket {} on {}", shown, socketPath),
                                        std::min(kHandshakeLimit, requestLimit));
    if (Result<void> r = ws->Open(socketPath, target, mode, answered); !r) return std::unexpected(r.error());
    return std::unique_ptr<WsConnection>(std::move(ws));
  }

 private:
  const std::string socketPath;
  const WaitLimit requestLimit;
  std::atomic<bool> answered{false};  // the daemon has answered a request
};

}  // namespace

std::unique_ptr<LxdTransport> makeUnixSocketTransport(std::string socketPath, WaitLimit requestLimit) {
  return std::make_unique<UnixSocketTransport>(std::move(socketPath), requestLimit);
}
