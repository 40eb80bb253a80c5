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
// A string of capacity C asks glibc for C + 1 bytes, which it maps with a
// 16-byte header, rounding up by 8 more to 16 and then to whole pages: a
// capacity of N x 2 MiB - 33 fills exactly N huge pages.
constexpr std::size_t kAllocatorBytes = 33;

std::uintptr_t address(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Bytes from `p` to the next 2 MiB bound.
std::size_t toNextHugePage(const char* p) { return kHugePage - address(p) % kHugePage; }

// Asks for huge pages under the whole 2 MiB pages inside [p, p + size): a
// large output otherwise costs a page fault every 4 KiB, each one dear on a
// virtual machine. Only a request: without it the memory works the same.
void preferHugePages(char* p, std::size_t size) {
  auto begin = (address(p) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (address(p) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `size` bytes (a multiple of 2 MiB) aligned to 2 MiB, or nullptr.
char* mapAligned(std::size_t size) {
  void* p = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto start = address(static_cast<char*>(p));
  auto aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (auto tail = aligned + size; tail < start + size + kHugePage)
    ::munmap(reinterpret_cast<void*>(tail), start + size + kHugePage - tail);
  return reinterpret_cast<char*>(aligned);
}

// Moves the pages of [from, from + size) to `to` (page-aligned, size a
// multiple of the page) by their page tables, leaving a hole behind: no byte
// is copied. One move may not cross a mapping's bound, and the text's
// mappings end on 2 MiB bounds. The bytes moved: fewer where the kernel
// refused, the rest then still at `from`.
std::size_t movePages(char* from, char* to, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    std::size_t piece = std::min(size - done, toNextHugePage(from + done));
    if (::mremap(from + done, piece, piece, MREMAP_MAYMOVE | MREMAP_FIXED, to + done) == MAP_FAILED) break;
    done += piece;
  }
  return done;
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
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string text;
  if (total >= kMoveFrom) {
    // A capacity that makes glibc map whole huge pages, which the kernel
    // (from Linux 6.7) places on a 2 MiB bound like the text's: its huge
    // pages then move whole. Elsewhere they are split as they move, still
    // not copied.
    std::size_t whole = (total + kAllocatorBytes + kHugePage - 1) / kHugePage * kHugePage;
    text.reserve(whole - kAllocatorBytes);
  }
  std::size_t released = 0;
  // The length is what was copied, not the size handed in: libstdc++ 12
  // hands in the grown capacity instead of `total` (GCC bug 109703), which
  // made outputs of 16 to 29 bytes come back with junk at their end.
  text.resize_and_overwrite(total, [&](char* out, std::size_t) {
    // For the pages copied into; moved ones keep their own request.
    preferHugePages(out, total);
    std::size_t copied = 0;
    if (total >= kMoveFrom && address(out) % page == kLead) {
      // The string's first page holds the allocator's own bytes: copied up
      // to its end, the whole pages after it moved.
      copied = page - kLead;
      copyOut(out, 0, copied, released);
      std::size_t moved = movePages(base + page, out + copied, (total - copied) / page * page);
      // Never unmapped again: what moved left a hole that may be mapped anew.
      ::munmap(base, page);
      released = page + moved;
      copied += moved;
    }
    copyOut(out, copied, total, released);
    return total;
  });
  release(released);
  return text;
}

void ExecStream::copyOut(char* out, std::size_t from, std::size_t to, std::size_t& released) {
  while (from < to) {
    const char* at = base + kLead + from;
    std::size_t piece = std::min(to - from, toNextHugePage(at));
    std::memcpy(out + from, at, piece);
    from += piece;
    if (std::size_t done = (kLead + from) / kHugePage * kHugePage; done > released) {
      ::munmap(base + released, done - released);
      released = done;
    }
  }
}

std::span<char> ExecStream::room() {
  if (lost) return {};
  if (mapped <= kLead + total && !grow()) return {};
  return {base + kLead + total, mapped - kLead - total};
}

bool ExecStream::grow() {
  // A quarter more each time, in whole huge pages: few moves, and little
  // mapped beyond the text. Not prefaulted: that would stall the reads, and
  // the daemon's sending with them; the faults spread over the reads instead.
  std::size_t size = mapped + std::max(kHugePage, mapped / 4 / kHugePage * kHugePage);
  if (base && ::mremap(base, mapped, size, 0) != MAP_FAILED) {
    preferHugePages(base + mapped, size - mapped);
    mapped = size;
    return true;
  }
  // No room after it: the text moves to a new place by its page tables.
  char* p = mapAligned(size);
  if (!p) {
    lost = errno;
    return false;
  }
  preferHugePages(p, size);
  if (base) {
    std::size_t moved = movePages(base, p, mapped);
    if (moved < mapped) {
      std::memcpy(p + moved, base + moved, mapped - moved);
      ::munmap(base + moved, mapped - moved);
    }
  }
  base = p;
  mapped = size;
  return true;
}

void ExecStream::read() {
  std::span<char> into = room();
  const bool intoText = !into.empty();
  // Read on regardless when memory ran out, or the command would block for ever.
  if (!intoText) into = scratch;
  conn->ReadPartAsync(into, [this, intoText](Result<WsPart> part) { onPart(std::move(part), intoText); });
}

void ExecStream::onPart(Result<WsPart> part, bool intoText) {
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
  if (intoText) total += part->size;
  lastData = Clock::now();
  read();
}

void ExecStream::release(std::size_t from) {
  if (base && from < mapped) ::munmap(base + from, mapped - from);
  base = nullptr;
  mapped = 0;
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
