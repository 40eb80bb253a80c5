#pragma once
// One process-wide request to give up: a signal handler asks for it, and every
// blocking wait on the LXD daemon (a reply, a stream read, an operation wait)
// and the pause between a stop and a start notice it at once and return,
// closing what they opened. The run then cleans up behind itself under a
// CancelHold, which a second signal cannot cut short.
#include <chrono>
#include <string>

#include "error.h"

// Async-signal-safe: sets flags and writes to an eventfd, nothing else.
// `signal` is the signal that asked, 0 for none.
void requestCancel(int signal = 0) noexcept;

// Whether a request was made, held or not: the run stops starting new work.
[[nodiscard]] bool cancelRequested() noexcept;

// Whether this thread's waits are to give up now: a request was made and
// this thread holds no CancelHold.
[[nodiscard]] bool cancelActive() noexcept;

// Whether a CancelHold is in place on this thread.
[[nodiscard]] bool cancelHeld() noexcept;

// The signal of the first request, 0 if none came from a signal.
[[nodiscard]] int cancelSignal() noexcept;

// "interrupted by SIGTERM", for the report.
std::string interruptionText();

// The error of work given up at a request: interruptionText(), of kind
// Cancelled.
std::unexpected<Error> interrupted();

// Becomes readable at the first request and stays readable, so a wait that
// starts later still sees it. -1 if the eventfd could not be made.
[[nodiscard]] int cancelFd() noexcept;

// Sleeps until `until`; false, early, once this thread's waits are to give
// up (cancelActive).
bool pauseUnlessCancelled(std::chrono::steady_clock::time_point until);

// Forgets an earlier request, so tests can cancel one call and go on.
void clearCancel() noexcept;

// While one exists, the waits of its thread do not give up: the clean-up
// after a request (a tenant started again, the product server started again)
// runs to its end. Per thread, so a wait elsewhere that began before the hold
// still gives up. The adaptor's waits all run on the caller's thread.
class CancelHold {
 public:
  CancelHold() noexcept;
  ~CancelHold();
  CancelHold(const CancelHold&) = delete;
  CancelHold& operator=(const CancelHold&) = delete;
};

// The error text of a wait that was given up.
inline constexpr const char* kInterrupted = "interrupted";

// SIGINT, SIGTERM and SIGHUP end the run in order: every wait gives up at
// once, what this run stopped is started again, and the report says so.
void endInOrderOnSignals();
