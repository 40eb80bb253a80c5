#pragma once
#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "error.h"
#include "platform/sys_error.h"

// A failed system call on a file, as "OP PATH: the system's text".
[[nodiscard]] inline std::unexpected<Error> opFailed(std::string_view op, const std::string& path, int err) {
  return fail(fmt::format("{} {}: {}", op, path, sysErrorText(err)));
}

// Writes all of `text` to `fd`, going on after a short write or a signal;
// the error names `path`.
[[nodiscard]] inline Result<void> writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return opFailed("write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
