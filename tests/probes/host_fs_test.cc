/*
 * Runs HostFs against a directory tree built anew for each test, to pin down how it answers for
 * directories, regular files, symbolic links and paths that lead nowhere. The fixture fills the
 * tree, HostFs is rooted in it, and the tests ask with paths as they read on the host, such as /f.
 * Error texts are compared whole, since they must carry the path as asked and not the real one
 * below the root.
 */
#include "probes/host_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/temp_tree.h"

namespace {

class HostFsTest : public ::testing::Test {
 protected:
  HostFsTest() {
    tree.Dir("/d");
    tree.File("/f", "content");
    // A link's target is resolved from the real root of the file system, not from the tree's, so
    // it is given as a real path; the link's own place is given relative to the tree.
    tree.Symlink(tree.Real("/d"), "/link-to-dir");
    tree.Symlink(tree.Real("/f"), "/link-to-file");
    tree.Symlink(tree.Real("/gone"), "/dangling");
  }
  // Declared before fs, whose initializer reads tree.root: members are initialized in order of
  // declaration.
  TempTree tree;
  HostFs fs{tree.root};
};

TEST_F(HostFsTest, OnlyNoSuchFileMeansAbsent) {
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/d", true},
      {"/f", true},
      {"/missing", false},
      {"/d/missing", false},
      {"/f/child", true},  // ENOTDIR: something is there
      {"/link-to-dir", true},
      {"/dangling", false},  // the link is followed to nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs.Exists(c.path), c.want);
  }
}

TEST_F(HostFsTest, ReadFileReturnsTheWholeContent) {
  std::string big(200000, 'a');
  // A NUL in the middle shows that the content is not cut where a C string would end.
  big[70000] = '\0';
  big += "\nend";
  tree.File("/big", big);
  Result<std::string> got = fs.ReadFile("/big");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, big);
}

TEST_F(HostFsTest, ErrorsNameTheOperationAndThePathAsAsked) {
  struct {
    std::string what;
    std::string got;
    std::string want;
  } cases[] = {
      {"ReadFile missing", errorText(fs.ReadFile("/missing")), "open /missing: no such file or directory"},
      {"ReadFile not a dir", errorText(fs.ReadFile("/f/x")), "open /f/x: not a directory"},
      {"ReadFile of a directory", errorText(fs.ReadFile("/d")), "read /d: is a directory"},
      {"ReadLines missing", errorText(fs.ReadLines("/missing")), "open /missing: no such file or directory"},
      {"ListDir missing", errorText(fs.ListDir("/missing/")), "open /missing/: no such file or directory"},
      {"ListDir of a file", errorText(fs.ListDir("/f")), "open /f: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// The lines before a failed read are not the file: the reader says so.
TEST_F(HostFsTest, ReadLinesFailsOnAReadError) {
  // open works, read gives EISDIR
  EXPECT_EQ(errorText(fs.ReadLines("/d")), "read /d: is a directory");
}

TEST_F(HostFsTest, ListDirGivesEachEntryKindWithoutFollowingLinks) {
  // An entry one level down, which must not show up below: listing / does not descend into /d.
  tree.File("/d/x", "");
  Result<std::vector<DirEntry>> got = fs.ListDir("/");
  ASSERT_TRUE(got) << got.error().text;
  std::vector<std::pair<std::string, bool>> kinds;
  for (const DirEntry& e : *got) kinds.emplace_back(e.name, e.isDir);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, bool>>{{"d", true},
                                                              {"dangling", false},
                                                              {"f", false},
                                                              {"link-to-dir", false},
                                                              {"link-to-file", false}}));

  // Made after the listing above, which would otherwise hold it too.
  tree.Dir("/empty");
  Result<std::vector<DirEntry>> empty = fs.ListDir("/empty");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
}

}  // namespace
