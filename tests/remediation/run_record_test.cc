/*
 * Checks the record of what a run has stopped, both its text form and the file that outlives a
 * killed run. The first tests work on text with formatRecord and parseRecord; later ones drive a
 * RunRecord, mostly through a restart, and read its file back. A step goes on the record before
 * its stop command runs and comes off after the matching start. The tests call Claim() before the
 * first step, and once the last step is off the file is gone.
 */
#include "remediation/run_record.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/temp_tree.h"
#include "platform/cancel.h"
#include "platform/record_store.h"
#include "probes/inventory.h"
#include "remediation/restart.h"

namespace {

using Kind = StoppedStep::Kind;

TEST(RunRecordTest, WhatIsWrittenReadsBackTheSame) {
  RecordHeader h{"0b9e4c7e-2f43-4a8e-9d7e-3f6a1c2b5d11", 31337, "2026-12-16 11:08:20 UTC"};
  // The order of the steps survives both directions. The product server belongs to no container,
  // so its name is empty and its line carries none.
  std::vector<StoppedStep> steps{{Kind::Container, "tenant-a"}, {Kind::Norvad, "tenant-a"}, {Kind::ProductServer, ""}};
  std::string text = formatRecord(h, steps);
  // Plain enough for an operator's cat.
  EXPECT_NE(text.find("\nstopped container tenant-a\nstopped norvad in tenant-a\nstopped quarnel-server.service\n"),
            std::string::npos);
  Result<ParsedRecord> back = parseRecord(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->header.bootId, h.bootId);
  EXPECT_EQ(back->header.pid, h.pid);
  EXPECT_EQ(back->header.started, h.started);
  EXPECT_EQ(back->steps, steps);
}

// The notes a killed run's metrics come from: they read back, an older
// record without them still reads, and a note that does not read is left
// out rather than refusing the steps.
TEST(RunRecordTest, NotesReadBackAndNeverDecideWhatIsStarted) {
  RecordHeader h{"boot-1", 31337, "2026-12-16 11:08:20 UTC"};
  std::vector<StoppedStep> steps{{Kind::ProductServer, ""}};
  std::string older = formatRecord(h, steps);
  struct {
    const char* what;
    std::string text;
    // The fraction .25 is exact in binary and fits the three decimals written, so equality needs
    // no tolerance. In the last case "soon" is no number, and the field stays unset as if the note
    // were absent.
    RecordNotes want;
  } cases[] = {
      {"both", formatRecord(h, steps, {.serverStoppedAt = 1797420500.25, .endAccountedFor = true}),
       {.serverStoppedAt = 1797420500.25, .endAccountedFor = true}},
      {"none, as an older version wrote it", older, {}},
      {"a time that does not read", older + "# quarnel-server.service stopped at soon\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Result<ParsedRecord> back = parseRecord(c.text);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->notes, c.want);
    EXPECT_EQ(back->steps, steps);
  }
}

// A name the record cannot hold would let a container's name write lines of
// its own into it.
TEST(RunRecordTest, NamesWithAnythingButLxdCharactersAreNotRecorded) {
  for (std::string name : {"web1", "tenant-a.b_c"}) EXPECT_TRUE(recordableName(name)) << name;
  // The third name shows why: written after "stopped container ", its second line would read back
  // as a stop of the product server. Length is limited too, with 129 characters refused. The
  // vector type is spelled out because a braced list that mixes literals with a std::string has no
  // type to deduce.
  for (std::string name : std::vector<std::string>{"", "a b", "a\nstopped quarnel-server.service", "../x", "-x", ".x",
                                                   "a/b", std::string(129, 'a')})
    EXPECT_FALSE(recordableName(name)) << name;
}

// The record as the recovery would find it after a SIGKILL at each call of a
// restart: everything stopped and not yet started again is on it.
struct Snapshots : FakeHost {
  std::string dir = tree.root + "/var/lib/quarnel-swap-checker";
  std::vector<std::string> seen;
  Snapshots() {
    record.Claim();
    // Pairs each call with the file as it stood when the call was logged. The hook captures this,
    // so the object must not be copied or moved.
    log.onCall = [this](const std::string& call) { seen.push_back(call + " | " + onFile()); };
    lxc.replies["web1: rasterisk -x core show channels count"] = {{0, "0 active calls", std::nullopt}};
    lxc.replies["web1: df /"] = {
        {0, "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 900 378 522 42% /", std::nullopt}};
  }
  // Reads the file and not the RunRecord in memory, since a SIGKILL leaves only the file. No file
  // gives "-", and a failed read or parse gives "unreadable: " with its reason.
  std::string onFile() {
    if (!record_store::Exists(dir, "run-test")) return "-";
    Result<std::string> text = record_store::Read(dir, "run-test");
    Result<ParsedRecord> parsed = text ? parseRecord(*text) : Result<ParsedRecord>(std::unexpected(text.error()));
    if (!parsed) return "unreadable: " + parsed.error().text;
    std::vector<std::string> parts;
    for (const StoppedStep& s : parsed->steps)
      parts.push_back(s.kind == Kind::ProductServer
                          ? "server"
                          : (s.kind == Kind::Container ? "container " : "norvad ") + s.container);
    return fmt::format("{}", fmt::join(parts, ", "));
  }
};

// Each stop is already listed when its own command runs, so a kill at that point leaves too much
// on record, not too little. The container's start takes norvad off as well, with no command of
// norvad's own.
TEST(RunRecordTest, ARestartKeepsEveryStopOnRecordUntilItsStart) {
  Snapshots s;
  ASSERT_TRUE(restartIfPossible(ContInfo{.name = "web1"}, QuarnelSwapConf{}, s.host));
  ASSERT_TRUE(s.server.startAgain());
  EXPECT_EQ(s.seen, (std::vector<std::string>{
                        "exec web1: rasterisk -x core show channels count | -",
                        "exec web1: df / | -",
                        "run /bin/systemctl stop quarnel-server.service | server",
                        "exec web1: /bin/systemctl stop norvad | norvad web1, server",
                        "stop web1 force=false | container web1, norvad web1, server",
                        "sleep 5s | container web1, norvad web1, server",
                        "start web1 | container web1, norvad web1, server",
                        "run /bin/systemctl start quarnel-server.service | server",
                    }));
  EXPECT_EQ(s.onFile(), "-");
  EXPECT_EQ(s.warnings.text, "");
}

TEST(RunRecordTest, WhatFailedToStartStaysOnRecord) {
  Snapshots s;
  s.lxc.startErrors["web1"] = Error{"boom"};
  EXPECT_FALSE(restartIfPossible(ContInfo{.name = "web1"}, QuarnelSwapConf{}, s.host));
  ASSERT_TRUE(s.server.startAgain());
  // The server's start takes off its own step alone; the two behind the failed start stay for a
  // recovery to find.
  EXPECT_EQ(s.onFile(), "container web1, norvad web1");
}

// The record on file says when the product server was stopped while it is
// on it, and a run that ends with steps left marks them as left in order.
TEST(RunRecordTest, TheFileNotesTheServersStopAndAnOrderlyEnd) {
  TempTree tree;
  std::string dir = tree.root + "/state";
  auto notesOnFile = [&] {
    Result<std::string> text = record_store::Read(dir, "run-test");
    Result<ParsedRecord> parsed = text ? parseRecord(*text) : Result<ParsedRecord>(std::unexpected(text.error()));
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed ? parsed->notes : RecordNotes{};
  };
  StringOutput warnings;
  {
    // Built directly and not through a FakeHost, so that the inner block can end its life while
    // the directory and the warnings live on.
    RunRecord record(dir, "run-test", RecordHeader{"boot-1", 4242, "2026-12-16 11:00:00 UTC"}, warnings);
    record.Claim();
    // The two clock readings enclose the stop, so the noted time must lie between them.
    double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    record.Stopping({Kind::ProductServer, ""});
    double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    RecordNotes during = notesOnFile();
    ASSERT_TRUE(during.serverStoppedAt);
    EXPECT_GE(*during.serverStoppedAt, before - 0.001);  // written with three decimals
    EXPECT_LE(*during.serverStoppedAt, after + 0.001);
    EXPECT_FALSE(during.endAccountedFor);
    // A second step keeps the record from running empty when the server comes off; otherwise there
    // would be no file to read the notes from.
    record.Stopping({Kind::Container, "web1"});
    record.Started({Kind::ProductServer, ""});
    EXPECT_EQ(notesOnFile(), RecordNotes{});  // the server is off the record, and its time with it
  }
  // Destroying the record with web1 still on it is what sets endAccountedFor.
  EXPECT_EQ(notesOnFile(), RecordNotes{.endAccountedFor = true});
  EXPECT_EQ(warnings.text, "");
}

TEST(RunRecordTest, TheCleanUpAfterASignalTakesOffWhatItStarted) {
  Snapshots s;
  // The signal arrives in the pause, when server, norvad and container are all on record. The
  // clean-up starts the container, which clears its step and norvad's, and leaves the server to
  // startAgain().
  s.sleeper.during = [] { requestCancel(SIGTERM); };
  EXPECT_FALSE(restartIfPossible(ContInfo{.name = "web1"}, QuarnelSwapConf{}, s.host));
  clearCancel();
  EXPECT_EQ(s.onFile(), "server");
  ASSERT_TRUE(s.server.startAgain());
  EXPECT_EQ(s.onFile(), "-");
}

TEST(RunRecordTest, ARunThatCannotKeepItsRecordStillRestartsAndSaysWhy) {
  // A plain FakeHost, because Snapshots claims its record in the constructor, before a file could
  // be put in the way.
  FakeHost h;
  h.tree.File("/var/lib/quarnel-swap-checker", "a file where the directory should be");
  h.record.Claim();
  h.server.stop();
  // The stop goes ahead without a record, and the warning appears once for Claim() and the stop
  // together.
  EXPECT_EQ(h.log.calls, std::vector<std::string>{serverStop});
  EXPECT_EQ(h.warnings.text, fmt::format("WARNING: this run keeps no record of what it stops: mkdir {}/var/lib/"
                                         "quarnel-swap-checker: not a directory\n",
                                         h.tree.root));
}

}  // namespace
