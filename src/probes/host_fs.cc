#include "probes/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "probes/line_reader.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

Error opError(std::string_view op, std::string_view path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, sysErrorText(err))};
}

// Reads once, retrying interruptions; -1 with errno set on failure.
ssize_t readSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

constexpr std::size_t chunkSize = 64 * 1024;

}  // namespace

bool HostFs::Exists(std::string_view path) const {
  struct stat st;
  return ::stat(Real(path).c_str(), &st) == 0 || errno != ENOENT;
}

bool HostFs::Writable(std::string_view path) const { return ::access(Real(path).c_str(), W_OK) == 0; }

Result<std::string> HostFs::ReadFile(std::string_view path) const {
  UniqueFd fd(::open(Real(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(opError("open", path, errno));
  std::string content;
  for (;;) {
    std::size_t had = content.size();
    content.resize(had + chunkSize);
    ssize_t n = readSome(fd.get(), content.data() + had, chunkSize);
    if (n < 0) return std::unexpected(opError("read", path, errno));
    content.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return content;
  }
}

Result<std::vector<std::string>> HostFs::ReadLines(std::string_view path) const {
  UniqueFd fd(::open(Real(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(opError("open", path, errno));
  return readLinesFrom(path, [&](char* buf, std::size_t size) -> Result<std::size_t> {
    ssize_t n = readSome(fd.get(), buf, size);
    if (n < 0) return std::unexpected(opError("read", path, errno));
    return static_cast<std::size_t>(n);
  });
}

Result<std::vector<std::string>> readLinesFrom(std::string_view path, const ReadChunk& read, std::size_t maxLine) {
  std::vector<std::string> lines;
  // Holds at most the start of one line plus one read: a line that cannot
  // fit fails the reading before more of it is read. A read takes chunkSize,
  // as long as the product's longest line and its "\n"; with a smaller limit,
  // that limit's longest line and its "\n": clearing 64 KiB for each read
  // made fuzzing with small texts slow. However small a read, the buffer
  // grows to hold a line's start plus the next read, so a line with its
  // "\r\n" still fits.
  const std::size_t readSize = std::min(chunkSize, maxLine + 1);
  std::string buf;
  bool atEnd = false;
  for (;;) {
    std::string_view rest = buf;
    LineScan s;
    while ((s = scanLine(rest, atEnd, maxLine)).kind == LineScan::Line) {
      lines.emplace_back(s.line);
      rest.remove_prefix(s.advance);
    }
    if (s.kind == LineScan::TooLong)
      return fail(fmt::format("read {}: {}", path, tooLongLine(lines.size() + 1, maxLine).text));
    if (s.kind != LineScan::NeedMore) return lines;
    buf.erase(0, buf.size() - rest.size());
    std::size_t had = buf.size();
    buf.resize(had + readSize);
    Result<std::size_t> n = read(buf.data() + had, readSize);
    if (!n) return std::unexpected(std::move(n.error()));
    buf.resize(had + *n);
    atEnd = *n == 0;
  }
}

Result<std::vector<DirEntry>> HostFs::ListDir(std::string_view path) const {
  // Closed on every way out, so no descriptor outlives the listing.
  std::unique_ptr<DIR, DirCloser> owner(::opendir(Real(path).c_str()));
  DIR* dir = owner.get();
  if (!dir) return std::unexpected(opError("open", path, errno));
  std::vector<DirEntry> entries;
  std::optional<Error> failure;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) failure = opError("readdir", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing: not there any more
      std::string full(path);
      if (!full.ends_with('/')) full += '/';
      failure = opError("lstat", full + std::string(name), errno);
      break;
    }
    entries.push_back(DirEntry{std::string(name), S_ISDIR(st.st_mode)});
  }
  if (failure) return std::unexpected(std::move(*failure));
  return entries;
}
