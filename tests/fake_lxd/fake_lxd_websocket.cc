// The fake daemon's WebSockets: event listeners, with their pings and
// registration, and an exec's streams, with their output and control.
#include "fake_lxd/fake_lxd_server.h"

namespace fake_lxd_server {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  using Role = WsRole;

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
    later(server.registrationDelay, [](WsSession& self) { self.registerListener(); });
  }

  // Runs `then` with the server's mutex held once `wait` has passed, unless
  // the session's timer is cancelled or set again first.
  template <class Then>
  void later(ms wait, Then then) {
    timer.expires_after(wait);
    timer.async_wait([self = shared_from_this(), then](const error_code& ec) {
      if (ec) return;
      Lock lock(self->server.mu);
      then(*self);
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
    later(server.pingInterval, [](WsSession& self) { self.tick(); });
  }

  // Exec streams: pings that need no answer, until the stream ends.
  void streamTick() {
    later(server.streamPingInterval, [](WsSession& self) {
      if (self.closed) return;
      self.Send({Out::Kind::Ping, "keepalive"});
      self.streamTick();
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

void startWebSocket(Server& server, Socket sock, WsRole role, std::string name, std::shared_ptr<Op> op,
                    http::request<http::string_body> req) {
  auto s = std::make_shared<WsSession>(server, std::move(sock), role, std::move(name), std::move(op));
  s->Start(std::move(req));
}

void wsSend(WsSession& session, Out out) { session.Send(std::move(out)); }

bool wsRegistered(const WsSession& session) { return session.Registered(); }

}  // namespace fake_lxd_server
