#pragma once
// What the two halves of the transport share: a connection's own event loop
// and the texts of its failures. Only lxd_transport_beast.cc and
// lxd_websocket_beast.cc include it, so Boost stays out of every other file.
//
// A request runs its own small event loop; the WebSockets of one wait share
// one (BeastLoop). A blocking call runs its loop only until its one operation
// completes, which keeps the calls simple for the callers while a deadline or
// the process-wide cancellation can still close the socket under a pending
// operation; reads started asynchronously complete meanwhile, and inside
// IoLoop::Run. Everything runs on the caller's thread.
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "lxd/lxd_transport.h"
#include "platform/unique_fd.h"

namespace beast_io {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

// The daemon wants a Host header but ignores its value.
inline constexpr const char* kHost = "unix.socket";
inline constexpr const char* kUserAgent = "quarnel-swap-checker";

// A failure's text: "connection closed by the daemon", an errno text, or the library's.
std::string reason(const error_code& ec);
// The daemon's "error" text from a JSON error reply, or else the start of the body.
std::string replyText(int status, const std::string& body);

enum class Stop { None, Deadline, Cancel };

// How one operation of a blocking call ended: what stopped its wait, if
// anything did, and the operation's own error.
struct Ended {
  Stop stop = Stop::None;
  error_code ec;
};

// An event loop, run on the calling thread.
class Loop {
 public:
  Loop() {
    // The watcher owns a duplicate, so closing it leaves the shared eventfd
    // open; a duplicate it could not take is closed here.
    if (int fd = cancelFd(); fd >= 0)
      if (UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); dup.get() >= 0) {
        error_code ec;
        cancelWatch.assign(dup.get(), ec);
        if (!ec) (void)dup.release();
      }
  }

  // Runs the loop until `done` is set by the handler of the operation just
  // started. When the deadline passes or cancellation is requested first,
  // `abort` closes the socket so that the operation completes with an error.
  // An exception out of the operation (a failed allocation) passes through
  // and leaves handlers pending that refer to this call: the loop must never
  // run again, and its owner gives its connection up.
  template <class Abort>
  Stop Run(const bool& done, Abort abort, std::optional<Clock::time_point> deadline) {
    return drive([&done] { return done; }, abort, deadline, true);
  }

  // Starts one operation with `start(handler)` and runs the loop until its
  // handler has run, as Run does.
  template <class Start, class Abort>
  Ended Await(Start start, Abort abort, std::optional<Clock::time_point> deadline) {
    bool done = false;
    Ended ended;
    start([&done, &ended](const error_code& ec, auto&&...) {
      ended.ec = ec;
      done = true;
    });
    ended.stop = Run(done, abort, deadline);
    return ended;
  }

  // Runs the loop until `done()` holds, the deadline passes or cancellation
  // is requested, whichever comes first; what is pending stays pending.
  template <class Done>
  Stop RunUntil(const Done& done, std::optional<Clock::time_point> deadline) {
    return drive(done, [] {}, deadline, false);
  }

  // Runs what is ready, without waiting.
  void Poll() {
    try {
      ioc.poll();
    } catch (...) {
      broken = true;
      throw;
    }
    ioc.restart();
  }

  // Waits `pause` while the loop's other completions run, as in any blocking
  // call of a connection on a shared loop; false when cancellation is
  // requested first. With nothing else on the loop, pauseUnlessCancelled
  // does the same without one.
  bool Pause(std::chrono::milliseconds pause) {
    asio::steady_timer t(ioc, pause);
    return Await([&t](auto done) { t.async_wait(done); }, [&t] { t.cancel(); }, std::nullopt).stop == Stop::None;
  }

  asio::io_context ioc{1};
  // An exception left handlers pending that refer to a call's stack.
  bool broken = false;

 private:
  // `toCompletion`: after a stop, runs on until `done()`, which the abort
  // brings about.
  template <class Done, class Abort>
  Stop drive(const Done& done, Abort abort, std::optional<Clock::time_point> deadline, bool toCompletion) {
    try {
      return driveOnce(done, abort, deadline, toCompletion);
    } catch (...) {
      broken = true;
      throw;
    }
  }

  template <class Done, class Abort>
  Stop driveOnce(const Done& done, Abort abort, std::optional<Clock::time_point> deadline, bool toCompletion) {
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
        if (!ec && !done() && stop == Stop::None) {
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
        if (!ec && !done() && stop == Stop::None) {
          stop = Stop::Deadline;
          abort();
        }
      });
    }
    while (!done() && (toCompletion || stop == Stop::None))
      if (ioc.run_one() == 0) break;  // nothing left to run
    if (watching) cancelWatch.cancel();
    if (timing) timer.cancel();
    while (watching || timing)
      if (ioc.run_one() == 0) break;
    ioc.restart();
    // What had arrived when the deadline's own completion ran (both ready in
    // one turn, as after the process was stopped past its deadline) still
    // counts: a result that has arrived wins over the clock. Only what is
    // ready runs; nothing more is waited for.
    if (stop == Stop::Deadline && !toCompletion) {
      while (!done() && ioc.poll_one() != 0) {
      }
      ioc.restart();
    }
    return stop;
  }

  asio::steady_timer timer{ioc};
  asio::posix::stream_descriptor cancelWatch{ioc};
};

// A daemon being restarted (a snap refresh) refuses connections, or has
// removed its socket; either way it did nothing with the request.
inline bool daemonAway(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == boost::system::errc::no_such_file_or_directory;
}

// The one IoLoop: a Loop that WebSockets share.
class BeastLoop final : public IoLoop {
 public:
  [[nodiscard]] Result<void> Run(const std::function<bool()>& done, std::optional<Deadline> deadline) override;
  [[nodiscard]] Result<void> Poll() override;
  Loop loop;
};

// A WebSocket on the daemon's socket and on `loop`, its handshake done within
// `limit`; `what` names it in messages. `retry`: a daemon that is away is
// waited for within the limit.
Result<std::unique_ptr<WsConnection>> openWebSocket(const std::string& socketPath, std::string_view target,
                                                    WsMode mode, std::string what, WaitLimit limit, bool retry,
                                                    std::shared_ptr<IoLoop> loop);

}  // namespace beast_io
