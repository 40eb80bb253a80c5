#include "lxd/exec_stream.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lxd/lxd_client.h"

using Clock = std::chrono::steady_clock;

bool KeptText::Write(std::string_view part) {
  if (over) return false;
  if (part.size() > limit - text.size()) {
    over = true;
    std::string().swap(text);  // given back at once: the rest is only read and dropped
    return false;
  }
  text.append(part);
  return true;
}

std::optional<Error> KeptText::Refusal() const {
  if (!over) return std::nullopt;
  return Error{fmt::format("more than {} of output, the limit of what is kept", sizeText(limit))};
}

Result<std::string> KeptText::Take() {
  if (std::optional<Error> refused = Refusal()) return std::unexpected(*refused);
  return std::move(text);
}

ExecStream::ExecStream(std::unique_ptr<WsConnection> c, std::string name, OutputSink& sink,
                       std::function<void()> enough)
    : conn(std::move(c)), name(std::move(name)), sink(sink), enough(std::move(enough)) {
  read();
}

// The connection goes first: its read may still be pending into the block.
ExecStream::~ExecStream() { conn.reset(); }

Result<void> ExecStream::WaitWhileData(IoLoop& loop, std::chrono::milliseconds silence, Deadline until,
                                       std::chrono::milliseconds total) {
  // Silence counts from the later of the last data and this call.
  const auto called = Clock::now();
  auto quietUntil = [&] { return std::max(lastData, called) + silence; };
  while (!ended) {
    Result<void> ran = loop.Run([this] { return ended; }, std::min(quietUntil(), until));
    if (ran) break;
    if (ran.error().kind != ErrorKind::DeadlineExceeded)
      return wrap(ran.error(), fmt::format("{} stream broken: {}", name, ran.error().text));
    const auto now = Clock::now();
    if (now >= until) {
      conn->Close();
      return fail(ErrorKind::DeadlineExceeded,
                  fmt::format("{} stream: not ended {} after the command ended", name, limitText(total)));
    }
    if (now < quietUntil()) continue;
    conn->Close();
    return fail(ErrorKind::DeadlineExceeded,
                fmt::format("{} stream: no data for {} after the command ended", name, limitText(silence)));
  }
  conn->Close();
  if (broken) return std::unexpected(*broken);
  return {};
}

void ExecStream::read() {
  conn->ReadPartAsync({block.get(), kBlockBytes}, [this](Result<WsPart> part) { onPart(std::move(part)); });
}

void ExecStream::onPart(Result<WsPart> part) {
  if (!part) {
    broken = Error{fmt::format("{} stream broken: {}", name, part.error().text), ErrorKind::BrokenStream};
    ended = true;
    return;
  }
  // The daemon ends a stream with an empty text message.
  if (part->kind != WsMessage::Kind::Binary) {
    ended = true;
    return;
  }
  // Read on when the sink wants no more, or the command would block on its
  // output until it is killed.
  if (!sink.Write(std::string_view(block.get(), part->size)) && enough) std::exchange(enough, nullptr)();
  lastData = Clock::now();
  read();
}

Result<ExecSession> ExecSession::Start(LxdClient& client, std::string_view container,
                                       const std::vector<std::string>& command, OutputSink* out, std::size_t keep) {
  Result<LxdOperation> op = client.ExecInstance(container, command);
  if (!op) return std::unexpected(op.error());
  ExecSession exec(std::move(*op));
  if (!out) exec.keptOut = std::make_unique<KeptText>(keep);
  exec.keptErr = std::make_unique<KeptText>(keep);
  // The daemon holds the command back until 0, 1 and 2 are connected, and
  // gives up 5 seconds after the request: nothing here waits on a stream.
  // An operation that has already ended takes no streams any more.
  const Operation& started = exec.operation.Get();
  std::function<void()> kill;
  for (std::string_view stream : {"control", "0", "1", "2"}) {
    if (started.finished()) break;
    auto secret = started.fds.find(std::string(stream));
    if (secret == started.fds.end()) continue;
    // Only stdin is written to; the others must not even answer pings.
    Result<std::unique_ptr<WsConnection>> ws = client.GetOperationWebsocket(
        started.id, secret->second, stream == "0" ? WsMode::Duplex : WsMode::ReadOnly, exec.operation.Loop());
    if (!ws) return std::unexpected(ws.error());
    if (stream == "control") {
      exec.control = std::move(*ws);
      // The daemon kills the command when its control stream closes. The
      // connection stays where it is while the session moves.
      kill = [control = exec.control.get()] { control->Close(); };
    } else if (stream == "0") {
      // Standard input is empty: its end goes out at once.
      Result<void> sent = (*ws)->WriteText("");
      (*ws)->Close();
      if (!sent) return std::unexpected(sent.error());
    } else if (stream == "1") {
      exec.out = std::make_unique<ExecStream>(std::move(*ws), "standard output", out ? *out : *exec.keptOut, kill);
    } else {
      exec.err = std::make_unique<ExecStream>(std::move(*ws), "standard error", *exec.keptErr, kill);
    }
  }
  return exec;
}

Result<Operation> ExecSession::Wait(Deadline deadline, std::chrono::milliseconds silence) {
  Result<Operation> finished = operation.Wait(deadline);
  if (!finished && finished.error().kind == ErrorKind::DeadlineExceeded) {
    // The daemon kills the command (SIGKILL) when its control stream closes;
    // the operation's end shows it is gone. A process the command left behind
    // holding its output would keep the operation open: that wait has a limit too.
    if (control) control->Close();
    (void)operation.Wait(Clock::now() + silence);
  }
  return finished;
}

std::optional<Error> ExecSession::OverLimit() const {
  if (keptOut)
    if (std::optional<Error> refused = keptOut->Refusal())
      return Error{fmt::format("failed to read standard output: {}", refused->text)};
  if (std::optional<Error> refused = keptErr->Refusal())
    return Error{fmt::format("failed to read standard error: {}", refused->text)};
  return std::nullopt;
}

Result<ExecOutput> ExecSession::Output(std::chrono::milliseconds silence, std::chrono::milliseconds total) {
  // One limit for both streams: each reads on while the other is waited for.
  const Deadline until = Clock::now() + total;
  for (ExecStream* stream : {out.get(), err.get()}) {
    if (!stream) continue;
    if (Result<void> ended = stream->WaitWhileData(*operation.Loop(), silence, until, total); !ended)
      return std::unexpected(ended.error());
  }
  ExecOutput output;
  if (keptOut) output.out = keptOut->Take();
  output.err = keptErr->Take();
  return output;
}
