#include "platform/record_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/lock_rival.h"
#include "fakes/temp_tree.h"

namespace {

struct Store {
  TempTree tree;
  std::string dir = tree.root + "/state";
  std::string lockPath = dir + "/run-1.lock";
  // A lock held by another process: flock counts each open file apart.
  std::optional<UniqueFd> other;

  Store() { EXPECT_TRUE(record_store::MakeDir(dir)); }
  void make(const std::string& name) { tree.File("/state/" + name, ""); }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// What TryLock handed back, in words.
std::string verdict(Store& s, const Result<std::optional<UniqueFd>>& lock) {
  if (!lock) return "error: " + lock.error().text;
  if (!*lock) return "held by another";
  if ((*lock)->get() < 0) return "free, no lock file";
  struct stat held {}, named {};
  if (::fstat((*lock)->get(), &held) != 0 || ::stat(s.lockPath.c_str(), &named) != 0 || held.st_ino != named.st_ino)
    return "locked a file that is not the lock file";
  Result<std::optional<UniqueFd>> again = record_store::TryLock(s.dir, "run-1");
  return again && !*again ? "locked" : "locked, but not exclusively";
}

TEST(RecordStoreTest, TryLockTakesOnlyTheFileItsNameStillNames) {
  struct Case {
    const char* what;
    std::function<void(Store&)> setUp;
    // Another process's step between the open and the lock.
    std::function<void(Store&)> rival;
    bool create;
    std::string want;
    std::vector<std::string> files;
  } cases[] = {
      {"a new name", [](Store&) {}, nullptr, true, "locked", {"run-1.lock"}},
      {"a lock file left by a run that is gone", [](Store& s) { s.make("run-1.lock"); }, nullptr, false, "locked",
       {"run-1.lock"}},
      {"a lock file a live run holds",
       [](Store& s) { s.other = *record_store::TryLock(s.dir, "run-1"); },
       nullptr, true, "held by another", {"run-1.lock"}},
      {"no lock file, none made", [](Store&) {}, nullptr, false, "free, no lock file", {}},
      // Its owner, done with it, removes it and lets go: what is locked then
      // has no name, and guards nothing.
      {"removed between the open and the lock", [](Store& s) { s.make("run-1.lock"); },
       [](Store& s) { s.tree.Remove("/state/run-1.lock"); }, false, "held by another", {}},
      {"made anew between the open and the lock", [](Store& s) { s.make("run-1.lock"); },
       [](Store& s) {
         s.tree.Remove("/state/run-1.lock");
         s.other = *record_store::TryLock(s.dir, "run-1");
       },
       true, "held by another", {"run-1.lock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    c.setUp(s);
    LockRival rival([&] {
      if (c.rival) c.rival(s);
    });
    Result<std::optional<UniqueFd>> lock = record_store::TryLock(s.dir, "run-1", c.create);
    EXPECT_EQ(verdict(s, lock), c.want);
    // Nothing else is left behind, a file made on the way included.
    EXPECT_EQ(s.files(), c.files);
  }
}

// What is a record, and which lock files stand alone, among what runs and
// people leave in the directory.
TEST(RecordStoreTest, OnlyRegularFilesNamedAsRunsNameThemAreRecords) {
  Store s;
  const std::string run = "run-4242-1797390012000000000";  // as a run names its record
  for (const std::string& name : {run, run + ".lock", std::string("run-old"), std::string("run-9-9.lock"),
                                  std::string("run-7-8.lock"), std::string("backup.lock"), std::string("run-1-2.tmp"),
                                  std::string("run-1-2.unreadable"), std::string("run-1-2.unreadable.2"),
                                  std::string("run-1-2~"), std::string(".run-1-2.lock.Ab12Cd"), std::string("run-")})
    s.make(name);
  s.tree.Dir("/state/backup");
  s.tree.Dir("/state/run-3-4");
  s.tree.Symlink(s.dir + "/" + run, "/state/run-5-6");
  s.tree.Symlink(s.dir + "/run-9-9.lock", "/state/run-5-6.lock");
  ASSERT_EQ(::mkfifo((s.dir + "/run-7-8").c_str(), 0600), 0);

  Result<std::vector<std::string>> records = record_store::List(s.dir);
  ASSERT_TRUE(records) << records.error().text;
  EXPECT_EQ(*records, (std::vector<std::string>{run, "run-old"}));
  Result<std::vector<std::string>> alone = record_store::LocksWithoutRecord(s.dir);
  ASSERT_TRUE(alone) << alone.error().text;
  EXPECT_EQ(*alone, std::vector<std::string>{"run-9-9"});
}

}  // namespace
