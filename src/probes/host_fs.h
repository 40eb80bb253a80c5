#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "probes/line_reader.h"

struct DirEntry {
  std::string name;
  bool isDir = false;  // of the entry itself, symbolic links not followed
};

/// The host's file system under a root prefix: "" for the binary, a temporary
/// tree in tests. Error texts name the path as asked, without the root.
class HostFs {
 public:
  explicit HostFs(std::string root = {}) : root(std::move(root)) {}

  // Plain concatenation: std::filesystem::path's operator/ drops the left side
  // when the right side is absolute, which would silently read the real host.
  std::string Real(std::string_view path) const { return root + std::string(path); }

  // Only "no such file or directory" means absent; EACCES or ENOTDIR still mean
  // something is there.
  bool Exists(std::string_view path) const;
  // Whether this process may write to it (a socket: may connect to it).
  bool Writable(std::string_view path) const;

  [[nodiscard]] Result<std::string> ReadFile(std::string_view path) const;
  // A file that cannot be read whole, up to its end, is an error: a read
  // error or a line over maxLineLength ("read <path>: ...").
  [[nodiscard]] Result<std::vector<std::string>> ReadLines(std::string_view path) const;
  // Entries in the order the file system yields them, "." and ".." left out.
  [[nodiscard]] Result<std::vector<DirEntry>> ListDir(std::string_view path) const;

 private:
  std::string root;
};

// Puts up to `size` bytes into `buf` and says how many, 0 at the end.
using ReadChunk = std::function<Result<std::size_t>(char* buf, std::size_t size)>;

// HostFs::ReadLines on the bytes `read` yields, however it cuts them; its
// errors pass through as they are, and `path` names the text in the others.
// `maxLine` as in line_reader.h: smaller only for fuzzing.
[[nodiscard]] Result<std::vector<std::string>> readLinesFrom(std::string_view path, const ReadChunk& read,
                                                             std::size_t maxLine = maxLineLength);
