#include "platform/shared_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/write_all.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace shared_file {

namespace {

// Fresh random names to try before giving up: one is in use only when a file
// is there under it already, left by a run killed in the middle or made by
// another user who writes in DIR.
constexpr int kTempNameTries = 16;

// DIR itself, not a link in its place: whoever owns the directory above it
// (the node exporter's user, for /var/lib/prometheus/node-exporter) could
// point one anywhere, and root would write there.
Result<UniqueFd> openDir(const std::string& dir, std::string_view what) {
  // A slash at the end would have the link followed all the same.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(fmt::format("{} is a symbolic link, which is not followed", dir));
  return opFailed(what, dir, err);
}

// mkostemp's exclusive creation, relative to the directory's descriptor.
Result<UniqueFd> createTemp(int dirFd, const std::string& dir, std::string_view name, std::string& tempName) {
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) < 0) return opFailed("create a temporary file in", dir, errno);
    tempName = fmt::format(".{}.{:016x}", name, bits);
    UniqueFd fd(::openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return fd;
    if (errno != EEXIST) return opFailed("create a temporary file in", dir, errno);
  }
  return opFailed("create a temporary file in", dir, EEXIST);
}

}  // namespace

Result<void> Replace(const std::string& dir, std::string_view name, std::string_view text) {
  Result<UniqueFd> dirFd = openDir(dir, "create a temporary file in");
  if (!dirFd) return std::unexpected(dirFd.error());
  std::string tempName;
  Result<UniqueFd> fd = createTemp(dirFd->get(), dir, name, tempName);
  if (!fd) return std::unexpected(fd.error());
  std::string temp = fmt::format("{}/{}", dir, tempName);
  // 0600 until the text is complete.
  Result<void> written = writeAll(fd->get(), text, temp);
  if (written && ::fchmod(fd->get(), 0644) != 0) written = opFailed("chmod", temp, errno);
  // Synced before the rename, so a crash of the host leaves the old file or
  // the whole new one, never an empty one under the name.
  if (written && ::fsync(fd->get()) != 0) written = opFailed("fsync", temp, errno);
  if (written && ::close(fd->release()) != 0) written = opFailed("close", temp, errno);
  if (written && ::renameat(dirFd->get(), tempName.c_str(), dirFd->get(), std::string(name).c_str()) != 0)
    written = opFailed("rename", temp, errno);
  if (!written) {
    ::unlinkat(dirFd->get(), tempName.c_str(), 0);
    return written;
  }
  // And the rename itself, so that after a crash the name holds the new file.
  if (::fsync(dirFd->get()) != 0) return opFailed("fsync", dir, errno);
  return {};
}

Result<std::optional<std::string>> Read(const std::string& dir, std::string_view name, std::size_t maxBytes) {
  Result<UniqueFd> dirFd = openDir(dir, "open");
  if (!dirFd) return std::unexpected(dirFd.error());
  std::string path = fmt::format("{}/{}", dir, name);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  UniqueFd fd(::openat(dirFd->get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return fail(fmt::format("{} is a symbolic link, which is not followed", path));
    return opFailed("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return opFailed("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", path));
  // One byte more than allowed tells a file that is too large.
  std::vector<char> buf(maxBytes + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return opFailed("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return fail(fmt::format("{} is larger than {} bytes", path, maxBytes));
  return std::string(buf.data(), got);
}

}  // namespace shared_file
