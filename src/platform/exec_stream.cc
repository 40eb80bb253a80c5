#include "platform/exec_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "platform/cancel.h"
#include "platform/exception_error.h"
#include "sys_error.h"
#include "wait_limits.h"

ExecStream::ExecStream(std::unique_ptr<WsConnection> c, std::string name)
    : conn(std::move(c)), name(std::move(name)), reader(threadSharingHold([this] { run(); })) {}

ExecStream::~ExecStream() {
  conn->Interrupt();
  if (reader.joinable()) reader.join();
  conn->Close();
  release();
}

Result<void> ExecStream::WaitWhileData(std::chrono::milliseconds silence) {
  {
    using Clock = std::chrono::steady_clock;
    // Silence counts from the later of the last data and this call.
    const auto called = Clock::now();
    auto quietUntil = [&] { return std::max(Clock::time_point(Clock::duration(lastData.load())), called) + silence; };
    std::unique_lock lock(mu);
    for (;;) {
      if (cv.wait_until(lock, quietUntil(), [this] { return ended; })) break;
      if (Clock::now() < quietUntil()) continue;
      lock.unlock();
      conn->Interrupt();
      if (reader.joinable()) reader.join();
      return fail(ErrorKind::DeadlineExceeded, fmt::format("{} stream: no data for {} after the command ended", name, limitText(silence)));
    }
  }
  if (reader.joinable()) reader.join();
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
    // Not prefaulted: that would stall this thread, and the daemon's sending
    // with it, on every new block; the faults spread over the reads instead.
    void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      lost = errno;
      return nullptr;
    }
    blocks.push_back({static_cast<char*>(p), 0});
  }
  return &blocks.back();
}

void ExecStream::run() {
  try {
    readToEnd();
  } catch (...) {
    // An exception here would end the process: the stream breaks instead.
    broken = exceptionError("{} stream broken: ", name);
  }
  std::lock_guard lock(mu);
  ended = true;
  cv.notify_all();
}

void ExecStream::readToEnd() {
  char scratch[4096];
  for (;;) {
    Block* b = room();
    // Read on regardless when memory ran out, or the command would block for ever.
    std::span<char> into = b ? std::span<char>(b->data + b->used, kBlock - b->used) : std::span<char>(scratch);
    Result<WsPart> part = conn->ReadPart(into);
    if (!part) {
      broken = Error{fmt::format("{} stream broken: {}", name, part.error().text), ErrorKind::BrokenStream};
      break;
    }
    // The daemon ends a stream with an empty text message.
    if (part->kind != WsMessage::Kind::Binary) break;
    if (b) {
      b->used += part->size;
      total += part->size;
    }
    lastData.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void ExecStream::release() {
  for (const Block& b : blocks) ::munmap(b.data, kBlock);
  blocks.clear();
}
