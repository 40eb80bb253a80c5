// WebSockets on the LXD daemon's Unix socket, with Boost.Beast.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>

#include <fmt/format.h>

#include "platform/beast_io.h"
#include "platform/exception_error.h"
#include "size_limits.h"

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
// that sends a huge message does only once it has sent it all. The descriptor
// stays open until Close, so that Interrupt, from another thread, never meets
// its number given to something else.
template <class Handler>
void async_teardown(beast::role_type, StreamSocket& s, Handler&& handler) {
  error_code ignored;
  s.sock.shutdown(Socket::shutdown_both, ignored);
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

class BeastWs : public WsConnection {
 public:
  BeastWs(std::string what, WaitLimit handshakeLimit) : what(std::move(what)), handshakeLimit(handshakeLimit) {}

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
      if (!loop.Pause(kRetryPause)) return fail(ErrorKind::Cancelled, interruptionText());
    }
    fd = ws.next_layer().sock.native_handle();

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
    done = false;
    ws.async_handshake(res, kHost, target, [&](const error_code& e) {
      ec = e;
      done = true;
    });
    Stop stop = loop.Run(done, abort, deadline);
    if (stop == Stop::None && ec == websocket::error::upgrade_declined)
      return fail(res.result_int() == 404 ? ErrorKind::NotFound : ErrorKind::Refused,
                  fmt::format("{}: handshake refused: {}", what, replyText(res.result_int(), res.body())));
    if (stop == Stop::None && ec == http::error::body_limit)
      return fail(fmt::format("{}: the daemon's reply is larger than {}", what, sizeText(kMaxHandshakeReplyBytes)));
    if (Result<void> r = finish(stop, ec, "handshake"); !r) return r;
    ws.next_layer().discardWrites = mode == WsMode::ReadOnly;
    return {};
  }

  Result<WsMessage> Read() override {
    return guarded([&]() -> Result<WsMessage> {
      Result<bool> got = readOne([&](auto handler) { ws.async_read(buffer, handler); });
      if (!got) return std::unexpected(got.error());
      if (!*got) return WsMessage{WsMessage::Kind::Close, {}};
      WsMessage m{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                  beast::buffers_to_string(buffer.data())};
      buffer.clear();
      return m;
    });
  }

  Result<WsPart> ReadPart(std::span<char> into) override {
    return guarded([&]() -> Result<WsPart> {
      // With nothing buffered, Beast reads a frame's payload straight from
      // the socket into `into`.
      Result<bool> got =
          readOne([&](auto handler) { ws.async_read_some(asio::buffer(into.data(), into.size()), handler); });
      if (!got) return std::unexpected(got.error());
      if (!*got) return WsPart{WsMessage::Kind::Close, 0};
      return WsPart{ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, readSize};
    });
  }

  Result<void> WriteText(std::string_view text) override {
    return guarded([&]() -> Result<void> {
      if (ws.next_layer().discardWrites) return fail(fmt::format("{}: write: the stream is read-only", what));
      ws.text(true);
      bool done = false;
      error_code ec;
      ws.async_write(asio::buffer(text.data(), text.size()), [&](const error_code& e, std::size_t) {
        ec = e;
        done = true;
      });
      return finish(loop.Run(done, [this] { dropSocket(); }, std::nullopt), ec, "write");
    });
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

  // Runs one call; an exception out of it (a failed allocation) gives the
  // connection up, as the loop it escaped from must not run again.
  template <class Call>
  auto guarded(Call call) -> decltype(call()) {
    try {
      if (givenUp) return fail(fmt::format("{}: given up after an earlier failure", what));
      return call();
    } catch (...) {
      givenUp = true;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return std::unexpected(exceptionError("{}: ", what));
    }
  }

  // Runs one read started by `start`: true for data, false for the peer's close frame.
  template <class Start>
  Result<bool> readOne(Start start) {
    if (interrupted) return fail(ErrorKind::BrokenStream, fmt::format("{}: read: connection closed", what));
    bool done = false;
    error_code ec;
    start([&](const error_code& e, std::size_t n) {
      ec = e;
      readSize = n;
      done = true;
    });
    Stop stop = loop.Run(done, [this] { dropSocket(); }, std::nullopt);
    if (stop == Stop::None && ec == websocket::error::closed) return false;
    if (stop == Stop::None && ec == websocket::error::message_too_big)
      return fail(fmt::format("{}: the daemon's message is larger than {}", what, sizeText(kMaxMessageBytes)));
    if (stop == Stop::None && ec && interrupted)
      return fail(ErrorKind::BrokenStream, fmt::format("{}: read: connection closed", what));
    if (Result<void> r = finish(stop, ec, "read"); !r) return std::unexpected(r.error());
    return true;
  }

  Result<void> finish(Stop stop, const error_code& ec, std::string_view stage) {
    if (stop == Stop::Cancel) return fail(ErrorKind::Cancelled, interruptionText());
    if (stop == Stop::Deadline)
      return fail(ErrorKind::DeadlineExceeded,
                  fmt::format("{}: {}: timed out after {}", what, stage, limitText(handshakeLimit)));
    if (ec) return fail(ErrorKind::BrokenStream, fmt::format("{}: {}: {}", what, stage, reason(ec)));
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
  bool givenUp = false;      // an exception left the loop unusable
};

}  // namespace

Result<std::unique_ptr<WsConnection>> beast_io::openWebSocket(const std::string& socketPath, std::string_view target,
                                                              WsMode mode, std::string what, WaitLimit limit,
                                                              bool retry) {
  try {
    auto ws = std::make_unique<BeastWs>(what, limit);
    if (Result<void> r = ws->Open(socketPath, target, mode, retry); !r) return std::unexpected(r.error());
    return std::unique_ptr<WsConnection>(std::move(ws));
  } catch (...) {
    // The connection, its loop with it, is gone already.
    return std::unexpected(exceptionError("{}: ", what));
  }
}
