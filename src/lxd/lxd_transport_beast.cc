// HTTP requests on the LXD daemon's Unix socket, with Boost.Beast; the
// WebSockets are in lxd_websocket_beast.cc.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <atomic>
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
      Loop loop;
      if (!loop.Pause(kDaemonAwayPause)) return fail(ErrorKind::Cancelled, interruptionText());
    }
  }

  // The Loop of one attempt dies with it, so an exception out of one of its
  // operations (a failed allocation) leaves nothing behind that runs again.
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
      if (stop == Stop::Cancel) return fail(ErrorKind::Cancelled, interruptionText());
      if (stop == Stop::Deadline)
        return fail(ErrorKind::DeadlineExceeded, fmt::format("{}: no reply within {}", what, limitText(requestLimit)));
      if (ec == http::error::body_limit)
        return fail(fmt::format("{}: the daemon's reply is larger than {}", what, sizeText(kMaxReplyBytes)));
      if (ec) return fail(ErrorKind::BrokenStream, fmt::format("{}: {}: {}", what, stage, reason(ec)));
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
    // Ours rather than Beast's default (8 MiB for a response), so that the
    // message can name it. A length over it that the header announces is
    // refused with the header, before any storage for the body is reserved;
    // a chunked body, once that much of it has arrived.
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxReplyBytes);
    done = false;
    http::async_read_header(sock, buffer, parser, [&](const error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    stop = loop.Run(done, abort, deadline);
    // A daemon going down (SIGTERM) may still take a connection and then
    // drop it unanswered. A read asks for nothing to be done, so it is sent
    // again like one the daemon refused; anything else may have been done.
    away = stop == Stop::None && method == "GET" &&
           (ec == asio::error::eof || ec == asio::error::connection_reset || ec == http::error::end_of_stream);
    if (Result<void> r = finish(stop, ec, "reading reply"); !r) return std::unexpected(r.error());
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

  const std::string socketPath;
  const WaitLimit requestLimit;
  const WaitLimit handshakeLimit;
  std::atomic<bool> answered{false};  // the daemon has answered a request
};

}  // namespace

std::unique_ptr<LxdTransport> makeUnixSocketTransport(std::string socketPath, WaitLimit requestLimit,
                                                      WaitLimit handshakeLimit) {
  return std::make_unique<UnixSocketTransport>(std::move(socketPath), requestLimit, handshakeLimit);
}
