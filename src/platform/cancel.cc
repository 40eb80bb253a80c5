#include "platform/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// Made before main runs, so a signal handler installed later never has to
// create anything.
struct CancelState {
  CancelState() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelState() {
    if (fd >= 0) ::close(fd);
  }
  std::atomic<bool> requested{false};
  const int fd;
};

CancelState& state() {
  static CancelState s;
  return s;
}

// Forces construction during static initialisation, before any handler runs.
[[maybe_unused]] const CancelState& early = state();

}  // namespace

void requestCancel() noexcept {
  CancelState& s = state();
  int savedErrno = errno;  // a handler must not disturb the interrupted code's errno
  s.requested.store(true);
  if (s.fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.fd, &one, sizeof one);
  }
  errno = savedErrno;
}

bool cancelRequested() noexcept { return state().requested.load(); }

int cancelFd() noexcept { return state().fd; }

void clearCancel() noexcept {
  CancelState& s = state();
  s.requested.store(false);
  if (s.fd >= 0) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(s.fd, &count, sizeof count);
  }
}
