#pragma once
// A command run by the LXD daemon: its request, its streams and their output,
// all on the loop of its operation's listener, which runs on the caller's
// thread only while the caller waits. Nothing here starts a thread, and
// nothing needs a lock.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/lxd_operation.h"
#include "platform/lxd_transport.h"
#include "wait_limits.h"

class LxdClient;

// One output stream of a command, read to the daemon's end marker whenever
// its loop runs, so the command is held up only while nobody waits. The
// stream owns its text.
class ExecStream {
 public:
  // `name` is for messages: "standard output". Reading starts at once.
  ExecStream(std::unique_ptr<WsConnection> conn, std::string name);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // Runs `loop` until the end marker. An error if the stream broke before
  // it, since the text would then be incomplete, and as for a broken stream
  // (DeadlineExceeded) once no data has come for `silence`, or the end has
  // not come by `until`, `total` after the command's end: a stalled output
  // never ends, and one that trickles must not hold the run either.
  [[nodiscard]] Result<void> WaitWhileData(IoLoop& loop, std::chrono::milliseconds silence, Deadline until,
                                           std::chrono::milliseconds total);

  // The whole text, at most once. A large text's whole pages move into the
  // string instead of being copied, and what is copied is given back as it
  // goes: a large output is never held twice.
  [[nodiscard]] Result<std::string> Take();

 private:
  // The text starts this far into its first page, as glibc's allocator
  // places a large allocation in a mapping of its own: the string's whole
  // pages then line up with the text's, and Take can move them.
  static constexpr std::size_t kLead = 16;
  // From this size on a text's pages move. glibc maps any allocation this
  // large on its own, so the pages moved in share a mapping with nothing.
  static constexpr std::size_t kMoveFrom = std::size_t{32} << 20;

  void read();
  void onPart(Result<WsPart> part, bool intoText);
  // The free room at the end of the text, empty when no more could be mapped.
  std::span<char> room();
  bool grow();
  // Copies the text's bytes [from, to) to `out` + from, unmapping each 2 MiB
  // of the mapping behind them once copied.
  void copyOut(char* out, std::size_t from, std::size_t to, std::size_t& released);
  // Unmaps the text's mappings from `from` on; the bytes before it are
  // already given back, and may hold other mappings by now.
  void release(std::size_t from = 0);

  std::unique_ptr<WsConnection> conn;
  const std::string name;
  // The text lives at base + kLead, in mappings whose bounds are 2 MiB-aligned.
  char* base = nullptr;
  std::size_t mapped = 0;
  std::size_t total = 0;
  int lost = 0;  // errno of a failed mapping: the rest is read and dropped
  std::array<char, 4096> scratch{};
  std::optional<Error> broken;
  bool ended = false;
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
};

// What a command wrote, each text or why it could not be kept.
struct ExecOutput {
  Result<std::string> out = std::string();
  Result<std::string> err = std::string();
};

// One command in a container: its operation, which owns the event listener,
// and its control and output streams. Used from one thread.
class ExecSession {
 public:
  // Sends the command and connects its streams; standard input gets its end
  // at once. Fails with the request's or a stream's error.
  [[nodiscard]] static Result<ExecSession> Start(LxdClient& client, std::string_view container,
                                                 const std::vector<std::string>& command);

  // Waits for the command's end by `deadline` while its output arrives.
  // Fails with DeadlineExceeded when it is still running then: the command
  // is killed, and its end awaited for up to `silence` more.
  [[nodiscard]] Result<Operation> Wait(Deadline deadline, std::chrono::milliseconds silence);

  // After Wait: the output to each stream's end marker, which the daemon may
  // send after the command's end, for as long as data keeps coming within
  // `silence`, and for `total` at most in all. Fails as
  // ExecStream::WaitWhileData does.
  [[nodiscard]] Result<ExecOutput> Output(std::chrono::milliseconds silence, std::chrono::milliseconds total);

 private:
  explicit ExecSession(LxdOperation operation) : operation(std::move(operation)) {}

  LxdOperation operation;
  // The daemon sends only pings here and closes it when the command exits;
  // closing it ourselves earlier kills the command. Nothing reads it: the
  // pings would go unanswered anyway.
  std::unique_ptr<WsConnection> control;
  std::unique_ptr<ExecStream> out, err;
};
