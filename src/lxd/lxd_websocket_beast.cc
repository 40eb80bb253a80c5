// WebSockets on the LXD daemon's Unix socket, with Boost.Beast.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include <fmt/format.h>

#include "lxd/beast_io.h"
#include "lxd/exception_error.h"
#include "lxd/size_limits.h"

namespace {

using namespace beast_io;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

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

// The end of a connection that Beast ends (the peer's close frame answered,
// or a failed read: a message over its limit, a broken frame) gives it up at
// once. Beast's own teardown would read on until the daemon closes, which one
// that sends a huge message does only once it has sent it all.
template <class Handler>
void async_teardown(beast::role_type, StreamSocket& s, Handler&& handler) {
  error_code ignored;
  s.sock.shutdown(Socket::shutdown_both, ignored);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

class BeastWs : public WsConnection {
 public:
  BeastWs(std::string what, WaitLimit handshakeLimit, std::shared_ptr<BeastLoop> owner)
      : what(std::move(what)), handshakeLimit(handshakeLimit), owner(std::move(owner)) {}

  Result<void> Open(const std::string& socketPath, std::string_view target, WsMode mode, bool retry) {
    auto deadline = Clock::now() + handshakeLimit;
    auto abort = [this] { dropSocket(); };
    const asio::local::stream_protocol::endpoint endpoint(socketPath);
    for (;;) {
      Ended connected =
          loop.Await([&](auto done) { ws.next_layer().sock.async_connect(endpoint, done); }, abort, deadline);
      if (connected.stop != Stop::None || !retry || !daemonAway(connected.ec) ||
          Clock::now() + kDaemonAwayPause >= deadline) {
        if (Result<void> r = finish(connected, "connect"); !r) return r;
        break;
      }
      dropSocket();
      if (!loop.Pause(kDaemonAwayPause)) return interrupted();
    }

    // Beast's default is the same 16 MiB; set here so that it is ours and
    // named in the message. A frame that announces more fails the read with
    // its header, before anything is stored.
    ws.read_message_max(kMaxMessageBytes);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, kUserAgent); }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && pingHandler) pingHandler();
    });
    websocket::response_type res;
    Ended shaken = loop.Await([&](auto done) { ws.async_handshake(res, kHost, target, done); }, abort, deadline);
    if (shaken.stop == Stop::None && shaken.ec == websocket::error::upgrade_declined)
      return fail(res.result_int() == 404 ? ErrorKind::NotFound : ErrorKind::Refused,
                  fmt::format("{}: handshake refused: {}", what, replyText(res.result_int(), res.body())));
    if (shaken.stop == Stop::None && shaken.ec == http::error::body_limit)
      return fail(fmt::format("{}: the daemon's reply is larger than {}", what, sizeText(kMaxHandshakeReplyBytes)));
    if (Result<void> r = finish(shaken, "handshake"); !r) return r;
    ws.next_layer().discardWrites = mode == WsMode::ReadOnly;
    return {};
  }

  void ReadAsync(std::function<void(Result<WsMessage>)> done) override {
    if (Result<void> r = usable(); !r) return post<WsMessage>(std::move(done), std::unexpected(r.error()));
    startRead(std::move(done));
  }

  void ReadPartAsync(std::span<char> into, std::function<void(Result<WsPart>)> done) override {
    if (Result<void> r = usable(); !r) return post<WsPart>(std::move(done), std::unexpected(r.error()));
    startReadPart(into, std::move(done));
  }

  Result<void> WriteText(std::string_view text) override {
    return guarded([&]() -> Result<void> {
      if (ws.next_layer().discardWrites) return fail(fmt::format("{}: write: the stream is read-only", what));
      ws.text(true);
      Ended written = loop.Await([&](auto done) { ws.async_write(asio::buffer(text.data(), text.size()), done); },
                                 [this] { dropSocket(); }, std::nullopt);
      return finish(written, "write");
    });
  }

  void OnPing(std::function<void()> handler) override { pingHandler = std::move(handler); }

  void Close() override { dropSocket(); }

 private:
  // Closes the socket; a read still pending completes without calling its
  // `done`, which may be gone by then.
  void dropSocket() {
    alive = std::make_shared<char>();
    error_code ignored;
    ws.next_layer().sock.close(ignored);
  }

  Result<void> usable() {
    if (loop.broken || givenUp) return fail(fmt::format("{}: given up after an earlier failure", what));
    return {};
  }

  // Runs one blocking call; an exception out of it (a failed allocation)
  // gives the connection up, as the loop it escaped from must not run again.
  template <class Call>
  auto guarded(Call call) -> decltype(call()) {
    try {
      if (Result<void> r = usable(); !r) return std::unexpected(r.error());
      return call();
    } catch (...) {
      givenUp = true;
      return std::unexpected(exceptionError("{}: ", what));
    }
  }

  // The result of an ended read: true for data, false for the peer's close frame.
  Result<bool> readEnd(const error_code& ec) {
    if (!ec) return true;
    if (ec == websocket::error::closed) return false;
    if (ec == websocket::error::message_too_big)
      return fail(fmt::format("{}: the daemon's message is larger than {}", what, sizeText(kMaxMessageBytes)));
    if (Result<void> r = finish(Ended{Stop::None, ec}, "read"); !r) return std::unexpected(r.error());
    return true;
  }

  // The completion of a read: calls `done` unless the connection was closed
  // or destroyed meanwhile.
  template <class T, class Convert>
  auto completion(std::function<void(Result<T>)> done, Convert convert) {
    return [alive = std::weak_ptr<char>(alive), done = std::move(done), convert](const error_code& ec,
                                                                                      std::size_t n) {
      if (alive.expired()) return;
      done(convert(ec, n));
    };
  }

  void startRead(std::function<void(Result<WsMessage>)> done) {
    ws.async_read(buffer, completion<WsMessage>(std::move(done), [this](const error_code& ec, std::size_t) {
      Result<bool> got = readEnd(ec);
      if (!got) return Result<WsMessage>(std::unexpected(got.error()));
      if (!*got) return Result<WsMessage>(WsMessage{WsMessage::Kind::Close, {}});
      WsMessage m{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                  beast::buffers_to_string(buffer.data())};
      buffer.clear();
      return Result<WsMessage>(std::move(m));
    }));
  }

  void startReadPart(std::span<char> into, std::function<void(Result<WsPart>)> done) {
    // With nothing buffered, Beast reads a frame's payload straight from the
    // socket into `into`.
    ws.async_read_some(asio::buffer(into.data(), into.size()),
                       completion<WsPart>(std::move(done), [this](const error_code& ec, std::size_t n) {
                         Result<bool> got = readEnd(ec);
                         if (!got) return Result<WsPart>(std::unexpected(got.error()));
                         if (!*got) return Result<WsPart>(WsPart{WsMessage::Kind::Close, 0});
                         return Result<WsPart>(
                             WsPart{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, n});
                       }));
  }

  // A read that cannot start ends inside the loop all the same, as the
  // caller expects.
  template <class T>
  void post(std::function<void(Result<T>)> done, Result<T> result) {
    asio::post(loop.ioc, [alive = std::weak_ptr<char>(alive), done = std::move(done), result]() {
      if (!alive.expired()) done(result);
    });
  }

  Result<void> finish(const Ended& ended, std::string_view stage) {
    if (ended.stop == Stop::Cancel) return interrupted();
    if (ended.stop == Stop::Deadline)
      return fail(ErrorKind::DeadlineExceeded,
                  fmt::format("{}: {}: timed out after {}", what, stage, limitText(handshakeLimit)));
    if (ended.ec)
      return fail(ErrorKind::BrokenStream, fmt::format("{}: {}: {}", what, stage, reason(ended.ec)));
    return {};
  }

  const std::string what;
  const WaitLimit handshakeLimit;
  // Declared before the stream, so that the loop outlives it.
  const std::shared_ptr<BeastLoop> owner;
  Loop& loop = owner->loop;
  websocket::stream<StreamSocket> ws{loop.ioc};
  beast::flat_buffer buffer;
  std::function<void()> pingHandler;
  // Replaced when the socket is closed: completions of reads started before
  // then hold the old one and see it gone.
  std::shared_ptr<char> alive = std::make_shared<char>();
  bool givenUp = false;  // an exception left a call unfinished
};

}  // namespace

Result<void> BeastLoop::Run(const std::function<bool()>& done, std::optional<Deadline> deadline) {
  try {
    if (loop.broken) return fail("event loop: given up after an earlier failure");
    Stop stop = loop.RunUntil(done, deadline);
    if (done()) return {};
    if (stop == Stop::Cancel) return interrupted();
    if (stop == Stop::Deadline) return fail(ErrorKind::DeadlineExceeded, "timed out");
    return fail("event loop: nothing left to wait for");
  } catch (...) {
    return std::unexpected(exceptionError("event loop: "));
  }
}

Result<void> BeastLoop::Poll() {
  try {
    if (loop.broken) return fail("event loop: given up after an earlier failure");
    loop.Poll();
    return {};
  } catch (...) {
    return std::unexpected(exceptionError("event loop: "));
  }
}

Result<std::unique_ptr<WsConnection>> beast_io::openWebSocket(const std::string& socketPath, std::string_view target,
                                                              WsMode mode, std::string what, WaitLimit limit,
                                                              bool retry, std::shared_ptr<IoLoop> loop) {
  try {
    // Only a loop of this transport's own can run its connections.
    auto owner = std::dynamic_pointer_cast<BeastLoop>(std::move(loop));
    if (!owner) return fail(fmt::format("{}: not a loop of this transport", what));
    auto ws = std::make_unique<BeastWs>(what, limit, std::move(owner));
    if (Result<void> r = ws->Open(socketPath, target, mode, retry); !r) return std::unexpected(r.error());
    return std::unique_ptr<WsConnection>(std::move(ws));
  } catch (...) {
    return std::unexpected(exceptionError("{}: ", what));
  }
}
