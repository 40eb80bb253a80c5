#pragma once
#include <unistd.h>

#include <utility>

// Owns a file descriptor and closes it on every way out, so no descriptor
// outlives the call that opened it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  // Hands the descriptor to another owner.
  [[nodiscard]] int release() { return std::exchange(fd, -1); }
  void reset(int newFd = -1) {
    if (fd >= 0) ::close(fd);
    fd = newFd;
  }

 private:
  int fd = -1;
};
