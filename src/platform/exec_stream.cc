#include "platform/exec_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "platform/lxd_client.h"
#include "sys_error.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHugePage = 2 << 20;

// Asks for huge pages under the whole 2 MiB pages inside [p, p + size): a
// large output otherwise costs a page fault every 4 KiB, each one dear on a
// virtual machine. Only a request: without it the memory works the same.
void preferHugePages(char* p, std::size_t size) {
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A block of `size` bytes aligned to `size` (a power of two), or nullptr.
char* mapAligned(std::size_t size) {
  void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(p);
  auto aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (std::uintptr_t tail = aligned + size; tail < start + 2 * size) ::munmap(reinterpret_cast<void*>(tail), start + 2 * size - tail);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

ExecStream::ExecStream(std::unique_ptr<WsConnection> c, std::string name) : conn(std::move(c)), name(std::move(name)) {
  read();
}

ExecStream::~ExecStream() {
  conn.reset();
  release();
}

Result<void> ExecStream::WaitWhileData(IoLoop& loop, std::chrono::milliseconds silence, Deadline until,
                                       std::chrono::milliseconds total) {
  // Silence counts from the later of the last data and this call.
  const auto called = Clock::now();
  auto quietUntil = [&] { return std::max(lastData, called) + silence; };
  while (!ended) {
    Result<void> ran = loop.Run([this] { return ended; }, std::min(quietUntil(), until));
    if (ran) break;
    if (ran.error().kind != ErrorKind::DeadlineExceeded)
      return fail(ran.error().kind, fmt::format("{} stream broken: {}", name, ran.error().text));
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

Result<std::string> ExecStream::Take() {
  if (lost) return fail(fmt::format("output not kept: {}", sysErrorText(lost)));
  std::string text;
  // The length is what was copied, not the size handed in: libstdc++ 12
  // hands in the grown capacity instead of `total` (GCC bug 109703), which
  // made outputs of 16 to 29 bytes come back with junk at their end.
  text.resize_and_overwrite(total, [this](char* out, std::size_t) {
    preferHugePages(out, total);
    std::size_t copied = 0;
    for (const Block& b : blocks) {
      std::memcpy(out + copied, b.data, b.used);
      copied += b.used;
      ::munmap(b.data, kBlock);
    }
    blocks.clear();
    return copied;
  });
  return text;
}

ExecStream::Block* ExecStream::room() {
  if (lost) return nullptr;
  if (blocks.empty() || blocks.back().used == kBlock) {
    // Room for the entry first: a mapping is never left without one.
    if (blocks.size() == blocks.capacity()) blocks.reserve(std::max<std::size_t>(16, 2 * blocks.size()));
    // Not prefaulted: that would stall the reads, and the daemon's sending
    // with them, on every new block; the faults spread over the reads instead.
    char* p = mapAligned(kBlock);
    if (!p) {
      lost = errno;
      return nullptr;
    }
    preferHugePages(p, kBlock);
    blocks.push_back({p, 0});
  }
  return &blocks.back();
}

void ExecStream::read() {
  Block* b = room();
  // Read on regardless when memory ran out, or the command would block for ever.
  std::span<char> into = b ? std::span<char>(b->data + b->used, kBlock - b->used) : std::span<char>(scratch);
  conn->ReadPartAsync(into, [this, intoBlock = b != nullptr](Result<WsPart> part) { onPart(std::move(part), intoBlock); });
}

void ExecStream::onPart(Result<WsPart> part, bool intoBlock) {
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
  if (intoBlock) {
    blocks.back().used += part->size;
    total += part->size;
  }
  lastData = Clock::now();
  read();
}

void ExecStream::release() {
  for (const Block& b : blocks) ::munmap(b.data, kBlock);
  blocks.clear();
}

Result<ExecSession> ExecSession::Start(LxdClient& client, std::string_view container,
                                       const std::vector<std::string>& command) {
  Result<LxdOperation> op = client.ExecInstance(container, command);
  if (!op) return std::unexpected(op.error());
  ExecSession exec(std::move(*op));
  // The daemon holds the command back until 0, 1 and 2 are connected, and
  // gives up 5 seconds after the request: nothing here waits on a stream.
  // An operation that has already ended takes no streams any more.
  const Operation& started = exec.operation.Get();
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
    } else if (stream == "0") {
      // Standard input is empty: its end goes out at once.
      Result<void> sent = (*ws)->WriteText("");
      (*ws)->Close();
      if (!sent) return std::unexpected(sent.error());
    } else if (stream == "1") {
      exec.out = std::make_unique<ExecStream>(std::move(*ws), "standard output");
    } else {
      exec.err = std::make_unique<ExecStream>(std::move(*ws), "standard error");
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

Result<ExecOutput> ExecSession::Output(std::chrono::milliseconds silence, std::chrono::milliseconds total) {
  // One limit for both streams: each reads on while the other is waited for.
  const Deadline until = Clock::now() + total;
  for (ExecStream* stream : {out.get(), err.get()}) {
    if (!stream) continue;
    if (Result<void> ended = stream->WaitWhileData(*operation.Loop(), silence, until, total); !ended)
      return std::unexpected(ended.error());
  }
  ExecOutput output;
  if (out) output.out = out->Take();
  if (err) output.err = err->Take();
  return output;
}
