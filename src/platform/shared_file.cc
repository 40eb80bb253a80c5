#include "platform/shared_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/write_all.h"
#include "sys_error.h"
#include "unique_fd.h"

namespace shared_file {

Result<void> Replace(const std::string& dir, std::string_view name, std::string_view text) {
  std::string path = fmt::format("{}/{}", dir, name);
  std::string temp = fmt::format("{}/.{}.XXXXXX", dir, name);
  // O_EXCL on a fresh name, 0600 until the text is complete.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return opFailed("create a temporary file in", dir, errno);
  Result<void> written = writeAll(fd.get(), text, temp);
  if (written && ::fchmod(fd.get(), 0644) != 0) written = opFailed("chmod", temp, errno);
  // Synced before the rename, so a crash of the host leaves the old file or
  // the whole new one, never an empty one under the name.
  if (written && ::fsync(fd.get()) != 0) written = opFailed("fsync", temp, errno);
  if (written && ::close(fd.release()) != 0) written = opFailed("close", temp, errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = opFailed("rename", temp, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace shared_file
