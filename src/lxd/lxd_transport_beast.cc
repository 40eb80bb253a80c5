// HTTP requests on the LXD daemon's Unix socket, with Boost.Beast; the
// WebSockets are in lxd_websocket_beast.cc.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>

#include <fmt/format.h>

#include "lxd/beast_io.h"
#include "lxd/exception_error.h"
#include "lxd/size_limits.h"
#include "platform/sys_error.h"

namespace beast = boost::beast;
namespace http = beast::http;

std::string beast_io::reason(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return "connection closed by the daemon";
  if (ec.category() == boost::system::system_category()) return sysErrorText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string beast_io::replyText(int status, const std::string& body) {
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

namespace {

using namespace beast_io;

http::request<http::string_body> requestFor(std::string_view method, std::string_view target,
                                            std::string_view jsonBody) {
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
  return req;
}

// A daemon going down (SIGTERM) may still take a connection and then drop
// it unanswered.
bool droppedUnanswered(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::end_of_stream;
}

// One attempt at a request: a connection and a loop of its own, which die
// with it, so that an exception out of one of its operations (a failed
// allocation) leaves nothing behind that runs again.
class Attempt {
 public:
  Attempt(std::string what, WaitLimit limit, Clock::time_point deadline)
      : what(std::move(what)), limit(limit), deadline(deadline) {}

  // Runs one step of the request, the operation that `start(socket,
  // handler)` begins, to its end; `last` then tells how it ended. Fails with
  // Cancelled, with DeadlineExceeded once the deadline has passed, and with
  // BrokenStream ("<what>: <stage>: <reason>") when the operation fails.
  template <class Start>
  Result<void> Step(std::string_view stage, Start start) {
    last = loop.Await([&](auto done) { start(sock, done); }, [this] {
      error_code ignored;
      sock.close(ignored);
    }, deadline);
    if (last.stop == Stop::Cancel) return interrupted();
    if (last.stop == Stop::Deadline)
      return fail(ErrorKind::DeadlineExceeded, fmt::format("{}: no reply within {}", what, limitText(limit)));
    if (last.ec == http::error::body_limit)
      return fail(fmt::format("{}: the daemon's reply is larger than {}", what, sizeText(kMaxReplyBytes)));
    if (last.ec) return fail(ErrorKind::BrokenStream, fmt::format("{}: {}: {}", what, stage, reason(last.ec)));
    return {};
  }

  // Whether the last step's operation ended by itself, and so `last.ec` is its own.
  [[nodiscard]] bool Completed() const { return last.stop == Stop::None; }

  Ended last;

 private:
  const std::string what;
  const WaitLimit limit;
  const Clock::time_point deadline;
  Loop loop;
  Socket sock{loop.ioc};
};

class UnixSocketTransport : public LxdTransport {
 public:
  UnixSocketTransport(std::string socketPath, WaitLimit requestLimit, WaitLimit handshakeLimit)
      : socketPath(std::move(socketPath)), requestLimit(requestLimit), handshakeLimit(handshakeLimit) {}

  Result<HttpReply> Request(std::string_view method, std::string_view target, std::string_view jsonBody) override {
    try {
      return requestUntilAnswered(method, target, jsonBody);
    } catch (...) {
      return std::unexpected(exceptionError("{} {} on {}: ", method, target, socketPath));
    }
  }

  std::shared_ptr<IoLoop> NewLoop() override { return std::make_shared<BeastLoop>(); }

  Result<std::unique_ptr<WsConnection>> OpenWebSocket(std::string_view target, WsMode mode,
                                                      std::shared_ptr<IoLoop> loop) override {
    // The query of an exec stream holds its secret, which stays out of messages.
    std::string_view shown = target.substr(0, target.find('?'));
    try {
      return openWebSocket(socketPath, target, mode, fmt::format("websocket {} on {}", shown, socketPath),
                           std::min(requestLimit, handshakeLimit), answered, std::move(loop));
    } catch (...) {
      return std::unexpected(exceptionError("websocket {} on {}: ", shown, socketPath));
    }
  }

 private:
  Result<HttpReply> requestUntilAnswered(std::string_view method, std::string_view target,
                                         std::string_view jsonBody) {
    const auto deadline = Clock::now() + requestLimit;
    for (;;) {
      bool away = false;
      Result<HttpReply> reply = requestOnce(method, target, jsonBody, deadline, away);
      // Once the daemon has answered, one that goes away, or answers 503
      // while it shuts down, is being restarted: it is waited for, within
      // the request's limit.
      if (reply && reply->status != 503) answered = true;
      bool again = answered && (away || (reply && reply->status == 503));
      if (!again || Clock::now() + kDaemonAwayPause >= deadline) return reply;
      if (!pauseUnlessCancelled(Clock::now() + kDaemonAwayPause)) return interrupted();
    }
  }

  Result<HttpReply> requestOnce(std::string_view method, std::string_view target, std::string_view jsonBody,
                                Clock::time_point deadline, bool& away) {
    Attempt at(fmt::format("{} {} on {}", method, target, socketPath), requestLimit, deadline);
    Result<void> connected = at.Step("connect", [&](Socket& sock, auto done) {
      sock.async_connect(asio::local::stream_protocol::endpoint(socketPath), done);
    });
    away = at.Completed() && daemonAway(at.last.ec);
    if (!connected) return std::unexpected(connected.error());

    const http::request<http::string_body> req = requestFor(method, target, jsonBody);
    if (Result<void> sent =
            at.Step("sending request", [&](Socket& sock, auto done) { http::async_write(sock, req, done); });
        !sent)
      return std::unexpected(sent.error());

    beast::flat_buffer buffer;
    // Ours rather than Beast's default (8 MiB for a response), so that the
    // message can name it. A length over it that the header announces is
    // refused with the header, before any storage for the body is reserved;
    // a chunked body, once that much of it has arrived.
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    Result<void> header = at.Step("reading reply", [&](Socket& sock, auto done) {
      http::async_read_header(sock, buffer, parser, done);
    });
    // A read asks for nothing to be done, so it is sent again like one the
    // daemon refused; anything else may have been done.
    away = at.Completed() && method == "GET" && droppedUnanswered(at.last.ec);
    if (!header) return std::unexpected(header.error());
    if (Result<void> body = at.Step("reading reply",
                                    [&](Socket& sock, auto done) { http::async_read(sock, buffer, parser, done); });
        !body)
      return std::unexpected(body.error());
    http::response<http::string_body>& res = parser.get();
    return HttpReply{static_cast<int>(res.result_int()), std::move(res.body())};
  }

  const std::string socketPath;
  const WaitLimit requestLimit;
  const WaitLimit handshakeLimit;
  // The daemon has answered a request. Plain: the transport, like every
  // call under it, is used from one thread.
  bool answered = false;
};

}  // namespace

std::unique_ptr<LxdTransport> makeUnixSocketTransport(std::string socketPath, WaitLimit requestLimit,
                                                      WaitLimit handshakeLimit) {
  return std::make_unique<UnixSocketTransport>(std::move(socketPath), requestLimit, handshakeLimit);
}
