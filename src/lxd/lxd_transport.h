#pragma once
// The request layer under the LXD adaptor: HTTP requests and WebSockets on the
// daemon's Unix socket. Kept free of Boost so the adaptor and its users build
// quickly; the one implementation lives in lxd_transport_beast.cc.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "wait_limits.h"

struct HttpReply {
  int status = 0;
  std::string body{};
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data{};  // empty for Close
};

// A point in time by which a wait gives up.
using Deadline = std::chrono::steady_clock::time_point;

// A part of a data message read straight into the caller's storage.
struct WsPart {
  WsMessage::Kind kind = WsMessage::Kind::Binary;
  std::size_t size = 0;  // bytes placed; 0 for Close
};

// An event loop that the WebSockets of one wait share (an operation's
// listener, an exec's streams). It runs only inside Run, or inside a blocking
// call of one of its connections, on the calling thread: every completion
// runs there, one at a time, so nothing its connections touch needs a lock.
// Used from one thread at a time.
class IoLoop {
 public:
  virtual ~IoLoop() = default;
  // Runs the loop's completions until `done()` holds; it is checked first
  // and after each completion. Fails with DeadlineExceeded once `deadline`
  // passes, and with Cancelled (interruptionText()) at once when cancellation is
  // requested and this thread holds no CancelHold. The reads pending on its
  // connections stay pending either way. Fails too when nothing left pending
  // could make `done()` hold, and after an exception out of a completion (a
  // failed allocation), from which the loop never runs again.
  [[nodiscard]] virtual Result<void> Run(const std::function<bool()>& done, std::optional<Deadline> deadline) = 0;
  // Runs the completions that are ready, without waiting.
  [[nodiscard]] virtual Result<void> Poll() = 0;
};

/// One WebSocket connection, on an IoLoop, used from that loop's thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Starts a read of the next data message; it ends inside a later
  // IoLoop::Run, where `done` gets the result. The daemon's pings are
  // answered while it is pending. A close frame from the peer comes back as
  // Kind::Close; a connection that ends without one, or any other failure,
  // as an error. One read at a time. A connection destroyed or closed with a
  // read pending never calls its `done`.
  virtual void ReadAsync(std::function<void(Result<WsMessage>)> done) = 0;
  // As ReadAsync, but places the next part of a message in `into` (not
  // empty) with no copy in between, for large outputs; `into` stays valid
  // until `done` is called.
  virtual void ReadPartAsync(std::span<char> into, std::function<void(Result<WsPart>)> done) = 0;
  [[nodiscard]] virtual Result<void> WriteText(std::string_view text) = 0;
  // Called inside the loop for every ping the peer sends.
  virtual void OnPing(std::function<void()> handler) = 0;
  // Drops the connection without a closing handshake.
  virtual void Close() = 0;
};

enum class WsMode {
  Duplex,
  // Nothing is ever written after the handshake, so the peer's pings go
  // unanswered: LXD never reads its exec output streams, and a pong written
  // to one it has just closed would break the read of its last messages.
  ReadOnly,
};

/// Abstract so the adaptor can be tested without a daemon.
class LxdTransport {
 public:
  virtual ~LxdTransport() = default;
  // One request on a connection of its own, which is closed afterwards.
  [[nodiscard]] virtual Result<HttpReply> Request(std::string_view method, std::string_view target,
                                                  std::string_view jsonBody) = 0;
  // A loop for WebSockets to share.
  [[nodiscard]] virtual std::shared_ptr<IoLoop> NewLoop() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<WsConnection>> OpenWebSocket(std::string_view target, WsMode mode,
                                                                            std::shared_ptr<IoLoop> loop) = 0;
};

// The transport on the daemon's socket at `socketPath`.
// A request ends with the daemon's whole reply, whatever its status; a
// stream's handshake, with the connection open.
// Fails with Cancelled (interruptionText()) at once when requestCancel() is
// called, in any of its waits; with DeadlineExceeded once `requestLimit`
// has passed without the whole reply, and for a handshake that or
// `handshakeLimit`, whichever is less; with a text naming the size limit
// (size_limits.h) for a reply or message over it; and with an error for a
// failed allocation: nothing in it throws.
// The caller may assume that a daemon being restarted is waited for within
// those limits: once the daemon has answered, a request it refuses the
// connection for, or answers with 503, is sent again, and so is a read (GET)
// that it drops unanswered.
std::unique_ptr<LxdTransport> makeUnixSocketTransport(std::string socketPath,
                                                      WaitLimit requestLimit = LxdLimits{}.request,
                                                      WaitLimit handshakeLimit = LxdLimits{}.streamHandshake);
