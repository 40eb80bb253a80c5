#include "output.h"

#include <cerrno>
#include <unistd.h>

void FdOutput::Print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stdout must not stop the run halfway through a restart
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}
