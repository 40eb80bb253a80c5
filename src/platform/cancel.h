#pragma once
// One process-wide request to give up: a signal handler asks for it, and every
// blocking wait on the LXD daemon (a reply, a stream read, an operation wait)
// notices it at once and returns an error, closing what it opened.

// Async-signal-safe: sets a flag and writes to an eventfd, nothing else.
void requestCancel() noexcept;

[[nodiscard]] bool cancelRequested() noexcept;

// Becomes readable at the first request and stays readable, so a wait that
// starts later still sees it. -1 if the eventfd could not be made.
[[nodiscard]] int cancelFd() noexcept;

// Forgets an earlier request, so tests can cancel one call and go on.
void clearCancel() noexcept;

// The error text of a wait that was given up.
inline constexpr const char* kInterrupted = "interrupted";
