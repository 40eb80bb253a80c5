// Whether a descriptor is the journal stream JOURNAL_STREAM names.
#include "platform/journal_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "fakes/temp_tree.h"
#include "platform/unique_fd.h"

namespace {

TEST(JournalStreamTest, MatchesOnlyTheNamedStream) {
  TempTree tree;
  tree.File("/stream", "");
  // An ordinary file can play the stream, since the cases turn on the device and inode numbers
  // that fstat reports.
  UniqueFd file(::open(tree.Real("/stream").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  struct stat st;
  ASSERT_EQ(::fstat(file.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  // Owns both ends until the test ends; the write end is an open descriptor with an inode other
  // than the file's.
  UniqueFd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);

  // Only the exact form "device:inode" in plain digits matches. For device 2049 and inode 77 that
  // is "2049:77", while "204977", "2049: 77" and "+2049:77" do not.
  struct {
    const char* name;
    std::optional<std::string> variable;
    int fd;
    bool want;
  } cases[] = {
      {"the file's stream", dev + ":" + ino, file.get(), true},
      {"unset", std::nullopt, file.get(), false},
      {"empty", "", file.get(), false},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), file.get(), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, file.get(), false},
      // The variable inherited, the output redirected elsewhere.
      {"another descriptor", dev + ":" + ino, pipeWrite.get(), false},
      {"a closed descriptor", dev + ":" + ino, -1, false},
      {"no colon", dev + ino, file.get(), false},
      {"no device", ":" + ino, file.get(), false},
      {"no inode", dev + ":", file.get(), false},
      {"more after the inode", dev + ":" + ino + ":", file.get(), false},
      {"a blank", dev + ": " + ino, file.get(), false},
      {"a sign", "+" + dev + ":" + ino, file.get(), false},
      {"not numbers", "abc:def", file.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    // Stands in for the environment, so the process's own stays untouched. An unset variable is a
    // null pointer, an empty one is "".
    auto getenv = [&](const char* name) -> const char* {
      asked = name;
      return c.variable ? c.variable->c_str() : nullptr;
    };
    EXPECT_EQ(isJournalStream(c.fd, getenv), c.want);
    // Holds for the closed descriptor too: the variable is looked up in every case.
    EXPECT_EQ(asked, "JOURNAL_STREAM");
  }
}

}  // namespace
