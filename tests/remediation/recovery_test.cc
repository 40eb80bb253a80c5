/*
 * Checks recoverLeftovers, which starts again what an earlier run stopped and did not bring back,
 * working from the record files that runs leave in a state directory. A typical test builds a host
 * of fakes, writes a record or a lock file as a dead or live run would leave it, and runs the
 * recovery. It then compares the order of the starts in the call log, the exact report text and
 * the files that remain. A record's lock decides whether its run counts as alive, so some tests
 * hold that lock or act at the moment it is taken. The record is also the state between tries:
 * steps that succeed leave it, and steps that fail stay for another recovery.
 */
#include "remediation/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_lxd/fake_lxd.h"
#include "fakes/fake_host.h"
#include "fakes/lock_rival.h"
#include "lxd/local_lxc.h"
#include "lxd/lxd_status.h"
#include "platform/record_store.h"
#include "remediation/run_record.h"

namespace {

using Kind = StoppedStep::Kind;

// Its boot id equals the one in Recovery::place, so the report has no line about a restarted host.
// The process id and start time are also written out in heading(), so a change here needs the same
// change there.
const RecordHeader deadRun{"boot-1", 777, "2026-12-16 10:00:00 UTC"};
// The order matters: the container comes before the norvad inside it, and the tests expect the
// starts in this same order. The product server runs on the host, so its step has an empty name.
const std::vector<StoppedStep> allThree{
    {Kind::Container, "web1"}, {Kind::Norvad, "web1"}, {Kind::ProductServer, ""}};
// The form in which the call log shows the command. The key for a canned reply to the same command
// has no "exec " in front, as in AFailedStepStaysOnTheRecordForTheNextTry.
const std::string norvadStart = "exec web1: /bin/systemctl start norvad";

// A plain struct, not a gtest fixture, so that a test with a table of cases can build a fresh host
// and state directory for each case, and nothing left by one case reaches the next.
struct Recovery : FakeHost {
  // Uses tree from the FakeHost base, which is constructed first. It must stay declared above
  // place, because members are initialised in order of declaration and place copies this path.
  std::string dir = tree.root + "/var/lib/quarnel-swap-checker";
  RecordPlace place{dir, "boot-1"};

  // EXPECT and not ASSERT, because gtest's fatal assertions return from the function they are in
  // and cannot be used in a constructor.
  Recovery() { EXPECT_TRUE(record_store::MakeDir(dir)); }
  // With the adaptor against the fake daemon.
  explicit Recovery(LXC& other) : FakeHost(other) { EXPECT_TRUE(record_store::MakeDir(dir)); }
  // Writes the file without taking its lock, which is what makes its run look dead. A failed
  // ASSERT here returns from leave() alone; the calling test goes on and is marked as failed.
  void leave(const std::string& name, const std::string& text) { ASSERT_TRUE(record_store::Write(dir, name, text)); }
  // Reduces the result to its ok flag; tests that need the list of killed runs call
  // recoverLeftovers themselves. The name "run-own" stands for the run doing the recovery and
  // matches no file that a test leaves.
  bool recover(bool dryRun = false) {
    return recoverLeftovers(place, "run-own", dryRun, RecoverySeams{host.lxc, runner, out, progress}).ok;
  }
  // Sorted because directory_iterator gives entries in no specified order. Lock files, directories
  // and links are listed too, so a comparison with this list also catches anything left over.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The line that opens the report on each usable record. It fits only records whose header has
  // deadRun's process id and start time, whatever their boot id.
  std::string heading(const std::string& name) {
    return "RECOVERY: run 777 of quarnel-swap-checker, started 2026-12-16 10:00:00 UTC, ended before it started "
           "again what it had stopped (" + dir + "/" + name + ")\n";
  }
};

// The log shows "settle web1" before "start web1": a container operation that may still be going
// on is waited for before the start. That wait is not announced in the report.
TEST(RecoveryTest, StartsAgainWhatADeadRunLeftStoppedInOrder) {
  Recovery r;
  r.leave("run-old", formatRecord(deadRun, allThree));
  EXPECT_TRUE(r.recover());
  EXPECT_EQ(r.log.calls, (std::vector<std::string>{"settle web1", "start web1", norvadStart, serverStart}));
  EXPECT_EQ(r.out.text, r.heading("run-old") +
                            "RECOVERY: starting container web1 again ...Done\n"
                            "RECOVERY: starting norvad in container web1 again ...Done\n"
                            "RECOVERY: starting quarnel-server.service again ...Done\n"
                            "RECOVERY: done; the record is removed\n");
  // One status before each step and one for the outcome, so three steps give four entries.
  EXPECT_EQ(r.progress.statuses,
            (std::vector<std::string>{"recovering: starting container web1",
                                      "recovering: starting norvad in container web1",
                                      "recovering: starting quarnel-server.service",
                                      "recovered: everything started again"}));
  EXPECT_EQ(r.files(), std::vector<std::string>{});  // the lock file made for it is gone too
}

TEST(RecoveryTest, SaysWhenTheHostRestartedSinceThatRun) {
  Recovery r;
  // Only the boot id differs from deadRun: "boot-0" against the "boot-1" of the place. That adds
  // one line to the report, and the server is started all the same.
  r.leave("run-old", formatRecord(RecordHeader{"boot-0", 777, deadRun.started}, {{Kind::ProductServer, ""}}));
  EXPECT_TRUE(r.recover());
  EXPECT_EQ(r.out.text, r.heading("run-old") +
                            "RECOVERY: the host has restarted since that run\n"
                            "RECOVERY: starting quarnel-server.service again ...Done\n"
                            "RECOVERY: done; the record is removed\n");
}

TEST(RecoveryTest, LeavesTheRecordOfALiveRunAlone) {
  Recovery r;
  std::string text = formatRecord(deadRun, allThree);
  r.leave("run-alive", text);
  Result<std::optional<UniqueFd>> held = record_store::TryLock(r.dir, "run-alive");  // as its run holds it
  // Two separate questions: held is true when the call itself did not fail, and *held is true when
  // the lock was obtained. The descriptor stays in scope to the end of the test, so the lock is
  // still held while the recovery runs.
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(r.recover());
  EXPECT_EQ(r.log.calls, std::vector<std::string>{});
  EXPECT_EQ(r.out.text, "");
  EXPECT_EQ(record_store::Read(r.dir, "run-alive"), text);
}

// One failure does not stop the rest: with the container and norvad both failing, the server is
// still started. Only that step leaves the record, and the result is false because two steps
// remain.
TEST(RecoveryTest, AFailedStepStaysOnTheRecordForTheNextTry) {
  Recovery r;
  r.leave("run-old", formatRecord(deadRun, allThree));
  r.lxc.startErrors["web1"] = Error{"error while starting container: no space left on device"};
  r.lxc.replies["web1: /bin/systemctl start norvad"] = {{-1, "", Error{"not connected to LXD"}}};
  EXPECT_FALSE(r.recover());
  EXPECT_EQ(r.out.text, r.heading("run-old") +
                            "RECOVERY: starting container web1 again ...Error: container web1 was not started again: "
                            "error while starting container: no space left on device\n"
                            "RECOVERY: starting norvad in container web1 again ...Error: failed to start norvad. "
                            "Error: not connected to LXD\n"
                            "RECOVERY: starting quarnel-server.service again ...Done\n"
                            "RECOVERY: not finished; the record stays for the next run\n");
  EXPECT_EQ(r.progress.statuses,
            (std::vector<std::string>{"recovering: starting container web1",
                                      "recovering: starting norvad in container web1",
                                      "recovering: starting quarnel-server.service",
                                      "recovery not finished: see the report"}));
  // Read back through the parser, which shows that the shortened record is still a valid one and
  // that the remaining steps keep their order.
  Result<std::string> kept = record_store::Read(r.dir, "run-old");
  ASSERT_TRUE(kept);
  Result<ParsedRecord> parsed = parseRecord(*kept);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->steps, (std::vector<StoppedStep>{{Kind::Container, "web1"}, {Kind::Norvad, "web1"}}));

  // The next try starts only what is left, and finishes.
  r.lxc.startErrors.clear();
  // Without its canned reply the norvad start succeeds in the fake, as it does in the first test.
  r.lxc.replies.clear();
  r.log.calls.clear();
  EXPECT_TRUE(r.recover());
  // No server start here: that step succeeded in the first try and was taken off the record, so it
  // is not repeated.
  EXPECT_EQ(r.log.calls, (std::vector<std::string>{"settle web1", "start web1", norvadStart}));
  EXPECT_EQ(r.files(), std::vector<std::string>{});
}

// A stop the dead run left under way that does not end in time: no start
// that the stop would undo, and the container stays on the record.
TEST(RecoveryTest, AStopStillUnderWayIsNotRacedByTheStart) {
  Recovery r;
  r.leave("run-old", formatRecord(deadRun, {{Kind::Container, "web1"}}));
  r.lxc.settleErrors["web1"] = Error{"operation 4b1d on the container is still under way after 1 min"};
  EXPECT_FALSE(r.recover());
  // The failed wait ends the step, so "start web1" never reaches the log.
  EXPECT_EQ(r.log.calls, std::vector<std::string>{"settle web1"});
  EXPECT_EQ(r.out.text, r.heading("run-old") +
                            "RECOVERY: starting container web1 again ...Error: container web1 was not started again: "
                            "operation 4b1d on the container is still under way after 1 min\n"
                            "RECOVERY: not finished; the record stays for the next run\n");
  // The lock file stays for as long as the record does; when a record is finished, both go.
  EXPECT_EQ(r.files(), (std::vector<std::string>{"run-old", "run-old.lock"}));
}

// A step that can no longer apply is said once and taken off the record, and
// the rest of the record is put back as usual. The adaptor against the fake
// daemon, which answers for a deleted container and a stopped one as LXD does.
TEST(RecoveryTest, AStepThatCannotApplyAnyMoreIsTakenOffTheRecord) {
  const std::string gone = "not possible: the container no longer exists; taken off the record\n";
  struct Case {
    const char* what;
    StoppedStep step;
    std::string want;
  };
  // No container called "deleted" is ever added to the daemon, so both steps that name it meet a
  // missing container. "big" exists but is stopped, which makes its norvad step unneeded instead
  // of impossible. None of the three counts as a failure, so the recovery still returns true.
  const std::vector<Case> cases{
      {"a deleted container", {Kind::Container, "deleted"}, "RECOVERY: starting container deleted again ..." + gone},
      {"a deleted container's norvad", {Kind::Norvad, "deleted"},
       "RECOVERY: starting norvad in container deleted again ..." + gone},
      {"a stopped container's norvad", {Kind::Norvad, "big"},
       "RECOVERY: starting norvad in container big again ...not needed: the container is stopped, and norvad "
       "starts when it boots; taken off the record\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order of these locals matters: the adaptor talks to the daemon's socket and the host is
    // given the adaptor by reference, so they must be destroyed in the reverse order, host first.
    FakeLxd daemon;
    daemon.addContainer("big", lxd::Stopped);  // stopped by hand since
    LocalLXC lxc(daemon.socketPath());
    ASSERT_TRUE(lxc.Connect());
    Recovery r(lxc);
    // The server step after the one under test shows that dropping a step does not end the work on
    // the record.
    r.leave("run-old", formatRecord(deadRun, {c.step, {Kind::ProductServer, ""}}));
    EXPECT_TRUE(r.recover());
    EXPECT_EQ(r.out.text, r.heading("run-old") + c.want +
                              "RECOVERY: starting quarnel-server.service again ...Done\n"
                              "RECOVERY: done; the record is removed\n");
    EXPECT_EQ(r.files(), std::vector<std::string>{});
    EXPECT_EQ(daemon.containerStatus("big"), lxd::Stopped);  // not started on the record's word
    // Said once: the next recovery has nothing left to say.
    r.out.text.clear();
    EXPECT_TRUE(r.recover());
    EXPECT_EQ(r.out.text, "");
  }
}

// The runs whose metrics the recovery writes in their place: those killed,
// not one that ended in order and left what it could not start.
TEST(RecoveryTest, TellsWhichRunsWereKilled) {
  const std::vector<StoppedStep> server{{Kind::ProductServer, ""}};
  struct Case {
    const char* what;
    RecordNotes notes;
    // An empty list means that the run is not reported as killed. A list holding nullopt means
    // that it is reported, but with no known time for the server's stop.
    std::vector<std::optional<double>> wantKilled;  // each one's serverStoppedAt
  } cases[] = {
      {"killed with the product server down", {.serverStoppedAt = 1797415260.5}, {1797415260.5}},
      {"killed, an older record without the time", {}, {std::nullopt}},
      {"ended in order", {.serverStoppedAt = 1797415260.5, .endAccountedFor = true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recovery r;
    r.leave("run-old", formatRecord(deadRun, server, c.notes));
    // Taken just before and after the call, so that recoveredAt can be checked against a range, as
    // its exact value cannot be known. It is in seconds since the epoch, like these two.
    double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Recovered got = recoverLeftovers(r.place, "run-own", false, RecoverySeams{r.lxc, r.runner, r.out});
    double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(got.ok);
    // The server is started in all three cases; the notes decide only whether the run is listed as
    // killed.
    EXPECT_EQ(r.log.calls, std::vector<std::string>{serverStart});
    // Fatal on purpose: with unequal sizes the loop below could index past the end of wantKilled.
    ASSERT_EQ(got.killed.size(), c.wantKilled.size());
    for (std::size_t i = 0; i < got.killed.size(); ++i) {
      EXPECT_EQ(got.killed[i].started, deadRun.started);
      EXPECT_EQ(got.killed[i].serverStoppedAt, c.wantKilled[i]);
      EXPECT_GE(got.killed[i].recoveredAt, before);
      EXPECT_LE(got.killed[i].recoveredAt, after);
    }
  }
}

// A record that stays after a recovery in part says that its run's end is
// accounted for, and no longer holds the time of a server started since.
TEST(RecoveryTest, AKilledRunIsReportedOnceAcrossTries) {
  Recovery r;
  r.leave("run-old", formatRecord(deadRun, allThree, {.serverStoppedAt = 1797415260.5}));
  // Only the container start fails. Norvad and the server come up, so the container is the one
  // step left on the record.
  r.lxc.startErrors["web1"] = Error{"boom"};
  EXPECT_EQ(recoverLeftovers(r.place, "run-own", false, RecoverySeams{r.lxc, r.runner, r.out}).killed.size(), 1u);
  Result<std::string> kept = record_store::Read(r.dir, "run-old");
  ASSERT_TRUE(kept);
  Result<ParsedRecord> parsed = parseRecord(*kept);
  ASSERT_TRUE(parsed);
  // Compares the notes as a whole: endAccountedFor is now set and serverStoppedAt, 1797415260.5
  // before, is empty.
  EXPECT_EQ(parsed->notes, RecordNotes{.endAccountedFor = true});
  EXPECT_EQ(parsed->steps, (std::vector<StoppedStep>{{Kind::Container, "web1"}}));

  r.lxc.startErrors.clear();
  Recovered next = recoverLeftovers(r.place, "run-own", false, RecoverySeams{r.lxc, r.runner, r.out});
  EXPECT_TRUE(next.ok);
  // The container starts this time and the record goes, but endAccountedFor, written by the first
  // try, keeps the run from being listed a second time.
  EXPECT_EQ(next.killed.size(), 0u);
  EXPECT_EQ(r.files(), std::vector<std::string>{});
}

// A dry run returns true although the steps are still to be done. Not even "settle web1" is
// logged, so the container is not waited for either.
TEST(RecoveryTest, DryRunTellsWhatItWouldStartAndChangesNothing) {
  Recovery r;
  std::string text = formatRecord(deadRun, allThree);
  r.leave("run-old", text);
  EXPECT_TRUE(r.recover(true));
  EXPECT_EQ(r.log.calls, std::vector<std::string>{});
  EXPECT_EQ(r.out.text, r.heading("run-old") +
                            "RECOVERY: would start container web1 again\n"
                            "RECOVERY: would start norvad in container web1 again\n"
                            "RECOVERY: would start quarnel-server.service again\n"
                            "RECOVERY: dry run: nothing was started and the record stays\n");
  EXPECT_EQ(r.files(), std::vector<std::string>{"run-old"});  // no lock file made either
}

// A record that cannot be trusted starts nothing: it is set aside for the
// operator, and the next one is still recovered.
TEST(RecoveryTest, UnusableRecordsAreSetAsideAndNothingIsStarted) {
  std::string good = formatRecord(deadRun, allThree);
  struct Case {
    const char* what;
    std::string text;
    std::string why;
  };
  const std::vector<Case> cases{
      {"empty", "", "the file is empty"},
      {"cut off", good.substr(0, good.size() - 5), "the last line is cut off"},
      {"cut before the steps", good.substr(0, good.find("pid")), "the header is incomplete"},
      {"another version", "quarnel-swap-checker record 2\nboot b\npid 1\nstarted s\n",
       "line 1: not a record this version writes"},
      {"garbage", std::string("\x7f" "ELF\x02\x01\n", 7), "line 1: not a record this version writes"},
      {"an unknown step", good + "stopped asterisk in web1\n", "line 11: not a step this version records"},
      {"a name with a blank", good + "stopped container web1 ; rm\n", "line 11: not a step this version records"},
      {"a name with a slash", good + "stopped container ../x\n", "line 11: not a step this version records"},
      {"a step before the header", "quarnel-swap-checker record 1\nstopped container web1\n",
       "line 2: the boot id, process id and start time come first"},
      {"oversized", good + std::string(70 * 1024, '#') + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recovery r;
    r.leave("run-bad", c.text);
    r.leave("run-good", formatRecord(deadRun, {{Kind::ProductServer, ""}}));
    // False because of run-bad alone: run-good is recovered in full, as the report and the call
    // log show.
    EXPECT_FALSE(r.recover());
    // An empty why marks the oversized case, whose message contains the directory and so can be
    // built only once the Recovery exists.
    std::string why = c.why.empty() ? fmt::format("read {}/run-bad: larger than 64 KiB", r.dir) : c.why;
    EXPECT_EQ(r.out.text, fmt::format("RECOVERY: the record {0}/run-bad cannot be used: {1}; nothing was started; "
                                      "it is kept as {0}/run-bad.unreadable\n",
                                      r.dir, why) +
                              r.heading("run-good") +
                              "RECOVERY: starting quarnel-server.service again ...Done\n"
                              "RECOVERY: done; the record is removed\n");
    EXPECT_EQ(r.log.calls, std::vector<std::string>{serverStart});
    EXPECT_EQ(r.files(), std::vector<std::string>{"run-bad.unreadable"});
    // The same size as before shows that the file is kept whole, the oversized one included, and
    // not cut to the read limit.
    EXPECT_EQ(std::filesystem::file_size(r.dir + "/run-bad.unreadable"), c.text.size());
  }
}

// When the name is taken, the file gets a further ".2" and the earlier one keeps its content. The
// recovery does not treat the earlier ".unreadable" file as a record either, or it would have been
// renamed too.
TEST(RecoveryTest, AnEarlierFileSetAsideIsKept) {
  Recovery r;
  r.leave("run-bad.unreadable", "first");
  r.leave("run-bad", "second");
  EXPECT_FALSE(r.recover());
  EXPECT_EQ(r.files(), (std::vector<std::string>{"run-bad.unreadable", "run-bad.unreadable.2"}));
  EXPECT_EQ(record_store::Read(r.dir, "run-bad.unreadable"), "first");
}

// Neither lock file has a record beside it. What separates them is the lock: nobody holds
// run-dead's, so it is removed, while run-alive's is held and stays. Nothing is reported for
// either.
TEST(RecoveryTest, LockFilesOfRunsKilledWithNothingOnRecordGo) {
  Recovery r;
  r.leave("run-dead.lock", "");
  r.leave("run-alive.lock", "");
  Result<std::optional<UniqueFd>> held = record_store::TryLock(r.dir, "run-alive");
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(r.recover());
  EXPECT_EQ(r.out.text, "");
  EXPECT_EQ(r.files(), std::vector<std::string>{"run-alive.lock"});
}

// A recovery (the unit's, a hand-run one, another run's) that comes while a
// run has made its lock file and not yet locked it must not take that run
// for dead: neither then, nor once the run has something on its record.
TEST(RecoveryTest, ARunBetweenMakingItsLockAndTakingItIsNotTakenForDead) {
  Recovery r;
  // The callback runs a whole recovery inside Claim(), in the gap between making the lock file and
  // locking it.
  LockRival rival([&] { EXPECT_TRUE(r.recover()); });
  r.record.Claim();
  // Without this check the test could pass with the callback never run, and so without having
  // tried the gap at all.
  ASSERT_TRUE(rival.fired);
  r.record.Stopping({Kind::ProductServer, ""});
  EXPECT_TRUE(r.recover());
  EXPECT_EQ(r.log.calls, std::vector<std::string>{});
  EXPECT_EQ(r.out.text, "");
  EXPECT_EQ(r.warnings.text, "");
  // The run is still alive here, so its record and its lock file both outlast the second recovery.
  EXPECT_EQ(r.files(), (std::vector<std::string>{"run-test", "run-test.lock"}));
}

// A run that writes its record and is killed after a recovery saw its lock
// file alone: the record, found once the lock is taken, stays for the next
// recovery instead of going with the lock file.
TEST(RecoveryTest, ARecordWrittenAfterItsLockFileWasSeenAloneIsKept) {
  Recovery r;
  r.leave("run-dead.lock", "");
  std::string text = formatRecord(deadRun, {{Kind::ProductServer, ""}});
  // Here the recovery is the one taking the lock, and the callback plays the run that gets its
  // record written just before. The recovery has to look for a record again once it holds the
  // lock.
  LockRival killedRun([&] { r.leave("run-dead", text); });
  EXPECT_TRUE(r.recover());
  ASSERT_TRUE(killedRun.fired);
  EXPECT_EQ(r.out.text, "");
  EXPECT_EQ(record_store::Read(r.dir, "run-dead"), text);

  // The next recovery starts what it lists.
  EXPECT_TRUE(r.recover());
  // The log is empty up to this second recovery, so the one server start in it belongs to this
  // one.
  EXPECT_EQ(r.log.calls, std::vector<std::string>{serverStart});
  EXPECT_EQ(r.files(), std::vector<std::string>{});
}

// Whatever else is in the state directory (an operator's backup, an
// editor's copy, a link) is neither recovered, nor set aside, nor a
// failure; the record beside it is recovered as ever.
TEST(RecoveryTest, WhatIsNotARecordIsLeftAlone) {
  // Relative to the root of the fake tree and naming the same directory as r.dir, which already
  // includes that root. The tree's own calls take this form, while leave() adds r.dir itself.
  const std::string under = "/var/lib/quarnel-swap-checker/";
  const std::string asRecord = formatRecord(deadRun, allThree);
  struct Case {
    const char* what;
    // Takes the Recovery as an argument because the table is built before any host exists; the
    // loop makes one for each case and hands it in.
    std::function<void(Recovery&)> make;
    std::string left;  // the entry, as it stays
  } cases[] = {
      {"a directory", [&](Recovery& r) { r.tree.Dir(under + "backup"); }, "backup"},
      {"a directory with a record's name", [&](Recovery& r) { r.tree.Dir(under + "run-12-34"); }, "run-12-34"},
      {"a fifo with a record's name",
       [](Recovery& r) { ASSERT_EQ(::mkfifo((r.dir + "/run-12-34").c_str(), 0600), 0); }, "run-12-34"},
      {"a link to a record",
       [&](Recovery& r) {
         // The target holds a valid record with all three steps. If the link were followed, the
         // container and norvad would be started too, and the call log would have more than the
         // one server start.
         r.tree.File("/elsewhere/run-12-34", asRecord);
         r.tree.Symlink(r.tree.Real("/elsewhere/run-12-34"), under + "run-12-34");
       },
       "run-12-34"},
      {"an editor's copy of a record", [&](Recovery& r) { r.leave("run-old~", asRecord); }, "run-old~"},
      {"a copy made by hand", [&](Recovery& r) { r.leave("run-old.bak", asRecord); }, "run-old.bak"},
      {"an operator's notes", [](Recovery& r) { r.leave("NOTES", "moved the old records to backup/\n"); }, "NOTES"},
      {"a file named like a lock file", [](Recovery& r) { r.leave("backup.lock", ""); }, "backup.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recovery r;
    c.make(r);
    r.leave("run-old", formatRecord(deadRun, {{Kind::ProductServer, ""}}));
    EXPECT_TRUE(r.recover());
    EXPECT_EQ(r.log.calls, std::vector<std::string>{serverStart});
    EXPECT_EQ(r.out.text, r.heading("run-old") +
                              "RECOVERY: starting quarnel-server.service again ...Done\n"
                              "RECOVERY: done; the record is removed\n");
    // Only the foreign entry remains: run-old and the lock file made for it are gone, and nothing
    // was renamed to ".unreadable".
    EXPECT_EQ(r.files(), std::vector<std::string>{c.left});
  }
}

// Uses FakeHost directly because Recovery's constructor would create the state directory. A
// missing directory counts as success and prints nothing.
TEST(RecoveryTest, NoStateDirectoryYetIsNothingToRecover) {
  FakeHost h;
  EXPECT_TRUE(recoverLeftovers(RecordPlace{h.tree.root + "/var/lib/none", "b"}, "", false,
                               RecoverySeams{h.lxc, h.runner, h.out})
                  .ok);
  EXPECT_EQ(h.out.text, "");
}

}  // namespace
