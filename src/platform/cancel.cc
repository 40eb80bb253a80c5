/*
 * Keeps one process-wide cancel request as an atomic flag, the first signal's number and an
 * eventfd, so code can test for it or poll on it. The signal handler goes through requestCancel,
 * and waits then ask cancelActive, which a hold on the calling thread masks. Waiting does not
 * drain the eventfd; clearCancel does.
 */
#include "platform/cancel.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace {

// Made before main runs, so a signal handler installed later never has to
// create anything.
struct CancelState {
  CancelState() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelState() {
    if (fd >= 0) ::close(fd);
  }
  std::atomic<bool> requested{false};
  std::atomic<int> signal{0};
  const int fd;
};

CancelState& state() {
  static CancelState s;
  return s;
}

// Forces construction during static initialisation, before any handler runs.
[[maybe_unused]] const CancelState& early = state();

// A count rather than a flag, so nested holds last until the outermost one ends.
thread_local int holds = 0;

}  // namespace

void requestCancel(int signal) noexcept {
  CancelState& s = state();
  int savedErrno = errno;  // a handler must not disturb the interrupted code's errno
  int none = 0;
  // Stored before the flag, so whoever sees the flag also sees the signal. The exchange succeeds
  // only from 0: SIGTERM followed by SIGINT stays SIGTERM.
  if (signal != 0) s.signal.compare_exchange_strong(none, signal);
  s.requested.store(true);
  if (s.fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.fd, &one, sizeof one);
  }
  errno = savedErrno;
}

bool cancelRequested() noexcept { return state().requested.load(); }

bool cancelActive() noexcept { return state().requested.load() && holds == 0; }

bool cancelHeld() noexcept { return holds > 0; }

int cancelSignal() noexcept { return state().signal.load(); }

std::string interruptionText() {
  int sig = cancelSignal();
  const char* name = sig != 0 ? ::sigabbrev_np(sig) : nullptr;
  return name ? std::string("interrupted by SIG") + name : std::string(kInterrupted);
}

std::unexpected<Error> interrupted() { return fail(ErrorKind::Cancelled, interruptionText()); }

int cancelFd() noexcept { return state().fd; }

bool pauseUnlessCancelled(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (cancelActive()) return false;
    // Rounded up: 0.4 ms left becomes 1, where truncating to 0 would return before `until`.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // The descriptor stays readable once a request came: under a hold, plain sleep.
    pollfd p{cancelFd(), POLLIN, 0};
    if (cancelRequested() || p.fd < 0)
      std::this_thread::sleep_for(left);
    else
      (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void clearCancel() noexcept {
  CancelState& s = state();
  s.requested.store(false);
  s.signal.store(0);
  if (s.fd >= 0) {
    std::uint64_t count;
    // One read resets the counter to 0 however many requests added to it; with none pending,
    // EFD_NONBLOCK makes it fail instead of block.
    [[maybe_unused]] ssize_t n = ::read(s.fd, &count, sizeof count);
  }
}

CancelHold::CancelHold() noexcept { ++holds; }

CancelHold::~CancelHold() { --holds; }

void endInOrderOnSignals() {
  struct sigaction stop {};
  stop.sa_handler = [](int sig) { requestCancel(sig); };
  ::sigemptyset(&stop.sa_mask);
  // poll is not restarted even so: it fails with EINTR, and the loop in pauseUnlessCancelled
  // checks the flag again.
  stop.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &stop, nullptr);
}
