#pragma once
// How much the run reads from the LXD daemon and keeps of a tenant's output. It runs when the
// host is short of memory and may have stopped the product server: a reply
// or message that announces a huge size (a broken or hostile daemon, a
// corrupted stream) must fail its call, not take the memory it asks for or
// end the run before the clean-up starts what it stopped. Each limit is far
// above anything the daemon sends for these calls.
#include <cstdint>
#include <string>

#include <fmt/format.h>

// A size as messages give it: "16 MiB", "64 KiB", "100 bytes".
inline std::string sizeText(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// The body of one HTTP reply. The largest the daemon sends for the calls the
// run makes is the server information (GET /1.0), about 10 KB with its 318
// API extensions; an operation, a state read or an exec reply that echoes a
// long command line stay within a few KB. A reply over it is refused at its
// header when it announces its length, and once this much has arrived when
// it comes chunked.
inline constexpr std::uint64_t kMaxReplyBytes = 16 << 20;

// One WebSocket message, whatever it carries: an operation event (a few KB,
// one JSON object), or one message of a command's output (the daemon sends
// each read of the command's pipe as one message: 64 KiB seen, at most
// 128 KiB). Per message, not per stream: a command's output comes in many
// messages and is read in parts, as long as it is. A frame that announces
// more is refused at its header.
inline constexpr std::uint64_t kMaxMessageBytes = 16 << 20;

// Not ours to set: the reply to a WebSocket handshake is read by Beast's own
// parser with its default limit for response bodies (Boost 1.81), which it
// offers no way to change. Only a refusal has a body (a JSON error, 100
// bytes or so); the size is kept here for the message that names it.
inline constexpr std::uint64_t kMaxHandshakeReplyBytes = 8 << 20;

// What is kept of one output of a command in a tenant (rasterisk's call
// count, df, the tenant's systemctl): a few lines each, a few KB with the
// longest error a tenant's tools print. The tenant's binaries are the
// tenant's: one that writes without end would otherwise have the run take
// the host's memory, locked, while the host is short of it. Past this the
// rest is read and dropped, and the call fails; its caller then treats the
// tenant as it treats any command that failed (not restarted, or a warning).
// The socket listing, which runs to tens of MiB on a busy tenant, is counted
// as it arrives and never kept.
inline constexpr std::uint64_t kMaxCommandOutputBytes = 1 << 20;
