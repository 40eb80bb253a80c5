#include "platform/record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/write_all.h"
#include "platform/sys_error.h"

namespace record_store {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kAsideSuffix = ".unreadable";

std::string pathOf(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<void> syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return opFailed("open", dir, errno);
  if (::fsync(fd.get()) != 0) return opFailed("fsync", dir, errno);
  return {};
}

}  // namespace

Result<void> MakeDir(const std::string& dir) {
  // Each missing level in turn, as mkdir -p does.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = dir.find('/', slash + 1);
    std::string level = dir.substr(0, slash);
    if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return opFailed("mkdir", level, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return opFailed("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return opFailed("mkdir", dir, ENOTDIR);
  return {};
}

namespace {

struct Entry {
  std::string name;
  bool regular = false;  // a regular file, not a link to one
};

bool byName(const Entry& a, const Entry& b) { return a.name < b.name; }

// Every entry of the directory but "." and "..", and those whose names begin
// with a dot (a lock file being made), sorted by name.
Result<std::vector<Entry>> entries(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return std::vector<Entry>{};  // no run has kept a record here yet
    return opFailed("open", dir, errno);
  }
  std::vector<Entry> found;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    // One gone since the listing is no regular file either.
    bool regular = ::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    found.push_back(Entry{std::string(name), regular});
    errno = 0;
  }
  if (errno != 0) return opFailed("read", dir, errno);
  std::sort(found.begin(), found.end(), byName);
  return found;
}

// The names runs give their records, "run-PID-TIME": letters, digits and
// dashes after "run-". What is kept beside them has a dot in its name
// (NAME.lock, NAME.tmp, NAME.unreadable), and so has most of what an editor
// or an operator leaves there (NAME~ is refused as well).
bool isRecordName(std::string_view name) {
  constexpr std::string_view prefix = "run-";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool isRecord(const Entry& e) { return e.regular && isRecordName(e.name); }

}  // namespace

Result<std::vector<std::string>> List(const std::string& dir) {
  Result<std::vector<Entry>> all = entries(dir);
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> names;
  for (const Entry& e : *all)
    if (isRecord(e)) names.push_back(e.name);
  return names;
}

Result<std::vector<std::string>> LocksWithoutRecord(const std::string& dir) {
  Result<std::vector<Entry>> all = entries(dir);
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> names;
  for (const Entry& e : *all) {
    if (!e.regular || !endsWith(e.name, kLockSuffix)) continue;
    std::string record = e.name.substr(0, e.name.size() - kLockSuffix.size());
    // Nothing at all under the record's name: Remove would take whatever is there.
    if (isRecordName(record) && !std::binary_search(all->begin(), all->end(), Entry{record}, byName))
      names.push_back(record);
  }
  return names;
}

bool Exists(const std::string& dir, const std::string& name) {
  struct stat st {};
  return ::lstat(pathOf(dir, name).c_str(), &st) == 0 || errno != ENOENT;
}

namespace {

// LOCK_EX without waiting: false when another process holds it.
Result<bool> lockNow(int fd, const std::string& path) {
  if (beforeLockForTests) beforeLockForTests();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return opFailed("lock", path, errno);
  }
}

// A new lock file is locked under a temporary name and only then linked to
// its own, so that one found under its name is held, or was left by a
// process that is gone. Made under its name and locked after, it was free
// for a moment, in which a recovery could take its live run for dead and
// remove it; the run then locked a file without a name. (One lock on the
// directory for the life of each run and each recovery would close the gap
// too, but a run would then wait for a recovery that is starting tenants.)
Result<std::optional<UniqueFd>> makeLocked(const std::string& dir, const std::string& lockName) {
  std::string path = pathOf(dir, lockName);
  // The dot keeps it out of every listing here.
  std::string temp = pathOf(dir, fmt::format(".{}.XXXXXX", lockName));
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // 0600
  if (fd.get() < 0) return opFailed("create a lock file in", dir, errno);
  Result<bool> locked = lockNow(fd.get(), temp);
  Result<std::optional<UniqueFd>> made = std::optional<UniqueFd>();
  if (!locked)
    made = std::unexpected(locked.error());
  else if (!*locked)
    made = opFailed("lock", temp, EWOULDBLOCK);  // no other process knows the file
  else if (::link(temp.c_str(), path.c_str()) == 0)
    made = std::optional<UniqueFd>(std::move(fd));
  else if (errno != EEXIST)
    made = opFailed("link", path, errno);
  // else another process made it first, and held it then
  ::unlink(temp.c_str());
  return made;
}

}  // namespace

Result<std::optional<UniqueFd>> TryLock(const std::string& dir, const std::string& name, bool create) {
  std::string lockName = name + std::string(kLockSuffix);
  std::string path = pathOf(dir, lockName);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0 && errno == ENOENT)
    return create ? makeLocked(dir, lockName) : Result<std::optional<UniqueFd>>(std::optional<UniqueFd>(UniqueFd()));
  if (fd.get() < 0) return opFailed("open", path, errno);
  Result<bool> locked = lockNow(fd.get(), path);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::optional<UniqueFd>();
  // Its holder may have removed it between the open and the lock, done with
  // the name: a lock on a file that lost it guards nothing, and this round
  // leaves the name alone, as if it were held.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0) return opFailed("stat", path, errno);
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return opFailed("stat", path, errno);
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::string> Read(const std::string& dir, const std::string& name) {
  std::string path = pathOf(dir, name);
  // Not blocking, so that a fifo put in its place cannot hold the run.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return opFailed("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opFailed("read", path, errno);
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxRecordBytes)
      return fail(fmt::format("read {}: larger than {} KiB", path, kMaxRecordBytes / 1024));
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> Write(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = pathOf(dir, name);
  std::string temp = path + std::string(kTempSuffix);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return opFailed("open", temp, errno);
  Result<void> written = writeAll(fd.get(), text, temp);
  if (written && ::fsync(fd.get()) != 0) written = opFailed("fsync", temp, errno);
  if (written && ::close(fd.release()) != 0) written = opFailed("close", temp, errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = opFailed("rename", temp, errno);
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return syncDir(dir);
}

Result<void> Clear(const std::string& dir, const std::string& name) {
  std::string path = pathOf(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return opFailed("remove", path, errno);
  return syncDir(dir);
}

Result<void> Remove(const std::string& dir, const std::string& name) {
  // The record first: a record without its lock file would look abandoned.
  for (std::string_view suffix : {std::string_view(), kLockSuffix}) {
    std::string path = pathOf(dir, name + std::string(suffix));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return opFailed("remove", path, errno);
  }
  return syncDir(dir);
}

Result<std::string> SetAside(const std::string& dir, const std::string& name) {
  std::string aside = name + std::string(kAsideSuffix);
  for (int n = 2;; ++n) {
    // A link never replaces an existing file, so an earlier one set aside is kept.
    if (::link(pathOf(dir, name).c_str(), pathOf(dir, aside).c_str()) == 0) break;
    if (errno != EEXIST || n > 1000) return opFailed("link", pathOf(dir, aside), errno);
    aside = fmt::format("{}{}.{}", name, kAsideSuffix, n);
  }
  if (Result<void> removed = Remove(dir, name); !removed) return std::unexpected(removed.error());
  return aside;
}

}  // namespace record_store
