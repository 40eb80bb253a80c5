#pragma once
// A command run by the LXD daemon: its request, its streams and their output,
// all on the loop of its operation's listener, which runs on the caller's
// thread only while the caller waits. Nothing here starts a thread, and
// nothing needs a lock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "lxd/lxc.h"
#include "lxd/lxd_operation.h"
#include "lxd/lxd_transport.h"
#include "lxd/size_limits.h"
#include "wait_limits.h"

class LxdClient;

// Keeps a stream's text up to a limit. Past it the rest is dropped, and the
// text is refused: a tenant's command that writes without end must not take
// the host's memory, all of it locked, while the host is short of it.
class KeptText final : public OutputSink {
 public:
  explicit KeptText(std::size_t limit) : limit(limit) {}
  bool Write(std::string_view part) override;
  // Why the text is not kept, once it is over the limit.
  [[nodiscard]] std::optional<Error> Refusal() const;
  // The whole text, or why it was not kept.
  [[nodiscard]] Result<std::string> Take();

 private:
  const std::size_t limit;
  std::string text;
  bool over = false;
};

// One output stream of a command, read to the daemon's end marker whenever
// its loop runs, so the command is held up only while nobody waits. Each
// part goes to the sink as it arrives, read into one block that is reused.
class ExecStream {
 public:
  // `name` is for messages: "standard output". Reading starts at once.
  // `enough` is called once the sink wants no more.
  ExecStream(std::unique_ptr<WsConnection> conn, std::string name, OutputSink& sink, std::function<void()> enough);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // Runs `loop` until this stream's end marker.
  // Ends when the marker has come.
  // Fails with BrokenStream when the stream broke before the marker, as the
  // text would then be incomplete; with DeadlineExceeded when no data has
  // come for `silence` (from the later of the last data and this call), or
  // the marker has not come by `until` (`total` after the command's end, as
  // the message says): a stalled output never ends, and one that trickles
  // must not hold the run either; and with the loop's own error (Cancelled)
  // when its run fails.
  // The caller may assume, when it ends, that the sink has had the whole
  // output and the connection is closed.
  [[nodiscard]] Result<void> WaitWhileData(IoLoop& loop, std::chrono::milliseconds silence, Deadline until,
                                           std::chrono::milliseconds total);

 private:
  // The daemon sends each read of the command's pipe as one message, of up
  // to 128 KiB: one read takes a whole one.
  static constexpr std::size_t kBlockBytes = 128 << 10;

  void read();
  void onPart(Result<WsPart> part);

  std::unique_ptr<WsConnection> conn;
  const std::string name;
  OutputSink& sink;
  std::function<void()> enough;
  // Not zeroed: a short output touches only the pages it fills.
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  std::optional<Error> broken;
  bool ended = false;
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();
};

// What a command wrote, each text or why it could not be kept. Standard
// output handed to a sink of the caller's is not kept here: empty.
struct ExecOutput {
  Result<std::string> out = std::string();
  Result<std::string> err = std::string();
};

// One command in a container: its operation, which owns the event listener,
// and its control and output streams. Used from one thread.
class ExecSession {
 public:
  // Sends the command and connects its streams; standard input gets its end
  // at once. Standard output goes to `out` as it arrives, else it is kept as
  // standard error always is, each up to `keep` bytes. Fails with the
  // request's or a stream's error.
  [[nodiscard]] static Result<ExecSession> Start(LxdClient& client, std::string_view container,
                                                 const std::vector<std::string>& command, OutputSink* out = nullptr,
                                                 std::size_t keep = kMaxCommandOutputBytes);

  // Waits for the command's end by `deadline` while its output arrives.
  // Fails with DeadlineExceeded when it is still running then: the command
  // is killed, and its end awaited for up to `silence` more. A command whose
  // kept output passes its limit is killed at once.
  [[nodiscard]] Result<Operation> Wait(Deadline deadline, std::chrono::milliseconds silence);

  // Why an output is not kept, once one is over its limit: the command's
  // result then counts for nothing.
  [[nodiscard]] std::optional<Error> OverLimit() const;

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
  // Owned apart from the session, which moves: the streams write to them.
  std::unique_ptr<KeptText> keptOut, keptErr;
  std::unique_ptr<ExecStream> out, err;
};
