#pragma once
// A scratch directory tree standing for the host's root file system, removed
// with everything in it. Tests build the files a step reads under it and hand
// `root` to HostFs, so nothing reads or writes the real host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "error.h"

class TempTree {
 public:
  TempTree() {
    char name[] = "/tmp/qsc-test-XXXXXX";
    if (::mkdtemp(name)) root = name;
    else ADD_FAILURE() << "mkdtemp failed";
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Paths are absolute as the host sees them; parents are created as needed.
  void File(std::string_view path, std::string_view content) {
    Dir(std::filesystem::path(Real(path)).parent_path().string().substr(root.size()));
    std::ofstream f(Real(path), std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) ADD_FAILURE() << "cannot write " << path;
  }
  void Dir(std::string_view path) {
    std::error_code ec;
    std::filesystem::create_directories(Real(path), ec);
    if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
  }
  void Symlink(std::string_view target, std::string_view path) {
    Dir(std::filesystem::path(Real(path)).parent_path().string().substr(root.size()));
    std::error_code ec;
    std::filesystem::create_symlink(target, Real(path), ec);
    if (ec) ADD_FAILURE() << "cannot link " << path << ": " << ec.message();
  }
  void Remove(std::string_view path) {
    std::error_code ec;
    std::filesystem::remove(Real(path), ec);
  }
  void RemoveAll(std::string_view path) {
    std::error_code ec;
    std::filesystem::remove_all(Real(path), ec);
  }
  std::string Real(std::string_view path) const { return root + std::string(path); }

  std::string root;
};

// The error text of a result, so a table can hold expected errors.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "<no error>" : r.error().text;
}

// The whole content of a file; empty if it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace detail {
// Entries of a directory, "." and ".." not counted; -1 if it cannot be listed.
inline int entriesIn(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? -1 : n;
}
}  // namespace detail

// This process's open descriptors and threads, to show a call left none
// behind. The descriptor the listing itself holds open is counted, the same
// each time.
inline int openDescriptorCount() { return detail::entriesIn("/proc/self/fd"); }
inline int threadCount() { return detail::entriesIn("/proc/self/task"); }

// This process's open descriptors with what each refers to, one per line, in
// order: a difference names the descriptor left open. The one the listing
// itself holds open is left out.
inline std::string openDescriptors() {
  std::error_code ec;
  std::vector<std::pair<int, std::string>> fds;
  const std::filesystem::path self = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    auto target = std::filesystem::read_symlink(it->path(), linkError);
    if (linkError || target == self) continue;
    fds.emplace_back(std::stoi(it->path().filename().string()), target.string());
  }
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const auto& [fd, target] : fds) out += std::to_string(fd) + " -> " + target + "\n";
  return out;
}
