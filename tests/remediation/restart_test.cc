/*
 * Checks the two restart entry points, restartIfPossible for a whole container and
 * restartAstIfPossible for Asterisk alone, against a scripted fake host. A test sets the replies
 * and errors that commands will give, makes the call, then compares the log of calls, the printed
 * text and the result. Measuring comes first, then the product server's stop, then the work in the
 * container; startAgain() is a separate step that a test takes itself. The cancel request lives
 * outside the fake host, so a test that makes one must also clear it.
 */
#include "remediation/restart.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "platform/cancel.h"
#include "probes/inventory.h"
#include "remediation/run_record.h"

namespace {

const std::string dfHeading = "Filesystem     1K-blocks   Used Available Use% Mounted on\n";
// A reply is keyed by container and command, as in "web1: df /"; the call log shows the same text
// after "exec ". The key must match the command to the letter, or the scripted reply goes unused.
std::string callsKey(const std::string& name) { return name + ": rasterisk -x core show channels count"; }
std::string dfKey(const std::string& name) { return name + ": df /"; }

// A fake host with tenants that answer the eligibility questions.
struct Seams : FakeHost {
  // "0 active calls" and 42% make a container eligible.
  void container(const std::string& name, const std::string& calls, const std::string& use) {
    // Assignment replaces the list of replies for the key, so a second call for the same container
    // overrides the first instead of queueing behind it.
    lxc.replies[callsKey(name)] = {{0, calls, std::nullopt}};
    // The block counts stay fixed while the Use% text varies: 378 of 378 + 522 is 42%, yet busy()
    // passes 100% and the refusal prints 100%. The percentage is thus read from its column, not
    // worked out from the counts.
    lxc.replies[dfKey(name)] = {{0, dfHeading + "/dev/sda1 900 378 522 " + use + " /", std::nullopt}};
  }
  void eligible(const std::string& name = "web1") { container(name, "0 active calls", "42%"); }
  // Both answers turn bad at once, so a refusal here does not show which of the two caused it.
  void busy(const std::string& name = "web1") { container(name, "2 active calls", "100%"); }
};

const ContInfo web1{.name = "web1"};

// Force changes the verdict, not the path: a forced restart of a busy container still measures
// first and gives the same log as an eligible one. In the container that is norvad's stop, the
// plain stop, a pause of 5 s and the start.
TEST(RestartIfPossibleTest, RestartsAnEligibleOrForcedContainer) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    Seams s;
    force ? s.busy() : s.eligible();
    ASSERT_TRUE(restartIfPossible(web1, QuarnelSwapConf{.force = force}, s.host));
    EXPECT_EQ(s.log.calls, concat({measureCalls("web1"), {serverStop}, restartCalls("web1")}));
    EXPECT_EQ(s.out.text, "");
    // The restart leaves the product server down even on success; startAgain() brings it back
    // later, so several restarts can share one stop.
    EXPECT_TRUE(s.server.stoppedByThisRun());
  }
}

// A refusal is a successful result with a printed message, not an error. A dry run prints the same
// text, so the verdict comes before the dry run has any effect.
TEST(RestartIfPossibleTest, DeclinesWithoutForce) {
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun);
    Seams s;
    s.busy();
    ASSERT_TRUE(restartIfPossible(web1, QuarnelSwapConf{.dryRun = dryRun}, s.host));
    EXPECT_EQ(s.log.calls, measureCalls("web1"));
    EXPECT_EQ(s.out.text, "container can not be restarted. Active calls: 2, Used Disk Space: 100% \n");
  }
}

// A dry run still measures, then returns success in silence. The fourth pairing, busy without
// force, prints a refusal and belongs to DeclinesWithoutForce.
TEST(RestartIfPossibleTest, DryRunDoesNothing) {
  struct {
    bool eligible;
    bool force;
  } cases[] = {{true, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "eligible=" << c.eligible << " force=" << c.force);
    Seams s;
    c.eligible ? s.eligible() : s.busy();
    ASSERT_TRUE(restartIfPossible(web1, QuarnelSwapConf{.dryRun = true, .force = c.force}, s.host));
    EXPECT_EQ(s.log.calls, measureCalls("web1"));
    EXPECT_EQ(s.out.text, "");
    EXPECT_FALSE(s.server.stoppedByThisRun());
  }
}

// Force overrides an unfavourable answer, not a missing one. When df exits with 1 the call fails
// before anything is stopped, and the error goes to the caller without being printed.
TEST(RestartIfPossibleTest, MeasurementErrorWinsOverForce) {
  Seams s;
  s.lxc.reply(dfKey("web1"), {1, "", std::nullopt});
  Result<RestartAttempt> r = restartIfPossible(web1, QuarnelSwapConf{.force = true}, s.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to get the used storage space. Command returned non-zero exit code: 1");
  EXPECT_EQ(s.log.calls, measureCalls("web1"));
  EXPECT_EQ(s.out.text, "");
}

// Stopping norvad is best effort: whatever the failure, the container is still stopped and
// started, the result is a success, and the log equals that of a restart without trouble.
TEST(RestartIfPossibleTest, FailedNorvadStopIsAWarning) {
  struct {
    CommandResult reply;
    std::string want;
  } cases[] = {
      {{5, "", std::nullopt}, "\nWARNING: failed to stop norvad. Command returned non-zero exit code: 5"},
      // Standard error fails the stop even with exit code 0.
      {{0, "", Error{"Warning: norvad.service changed on disk.\n"}},
       "\nWARNING: failed to stop norvad. Error: Warning: norvad.service changed on disk.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Seams s;
    s.eligible();
    // A command with no scripted reply succeeds: the first test leaves this stop unscripted and
    // sees no warning.
    s.lxc.reply("web1: /bin/systemctl stop norvad", c.reply);
    ASSERT_TRUE(restartIfPossible(web1, QuarnelSwapConf{}, s.host));
    EXPECT_EQ(s.log.calls, concat({measureCalls("web1"), {serverStop}, restartCalls("web1")}));
    EXPECT_EQ(s.out.text, c.want);
  }
}

// The plain stop is tried first; its failure is printed and answered with a forced one. Once that
// succeeds the restart carries on as usual, pause and start included, and counts as a success.
TEST(RestartIfPossibleTest, ForcedStopAfterAFailedStop) {
  Seams s;
  s.eligible();
  // Stop errors are keyed by container and force flag, so this one fails the plain stop and lets
  // the forced one through.
  s.lxc.stopErrors["web1 force=false"] = Error{"timeout"};
  ASSERT_TRUE(restartIfPossible(web1, QuarnelSwapConf{}, s.host));
  EXPECT_EQ(s.log.calls, concat({measureCalls("web1"),
                                 {serverStop, "exec web1: /bin/systemctl stop norvad", "stop web1 force=false",
                                  "stop web1 force=true", "sleep 5s", "start web1"}}));
  EXPECT_EQ(s.out.text, "\nfailed to stop container. Error: timeout.\nTrying to stop it forcibly.");
}

TEST(RestartIfPossibleTest, BothStopsFailing) {
  using K = StoppedStep::Kind;
  // Two failed stops leave the container's state unknown: it stays on the
  // record, and so does a norvad that did not start.
  const std::vector<StoppedStep> containerLeft{{K::Container, "web1"}, {K::ProductServer, ""}};
  // The latest stop comes first: server, norvad and container were stopped in that order and are
  // listed in reverse. The product server is on both lists because nothing here calls
  // startAgain().
  const std::vector<StoppedStep> bothLeft{{K::Container, "web1"}, {K::Norvad, "web1"}, {K::ProductServer, ""}};
  struct {
    CommandResult norvadStart;
    std::string wantPrinted;
    std::vector<StoppedStep> wantOnRecord;
  } cases[] = {
      {{0, "", std::nullopt}, "", containerLeft},
      {{3, "", std::nullopt}, "\nERROR: failed to start norvad. Command returned non-zero exit code: 3", bothLeft},
      {{1, "", Error{"Failed to start norvad.service.\n"}},
       "\nERROR: failed to start norvad. Error: Failed to start norvad.service.\n", bothLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantPrinted);
    Seams s;
    s.eligible();
    s.lxc.stopErrors["web1 force=false"] = Error{"timeout"};
    // The line break inside the error shows that the text is passed on unchanged.
    s.lxc.stopErrors["web1 force=true"] = Error{"Failed to kill\ncontainer"};
    s.lxc.reply("web1: /bin/systemctl start norvad", c.norvadStart);
    Result<RestartAttempt> r = restartIfPossible(web1, QuarnelSwapConf{}, s.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Failed to stop container web1 forcibly. Error: Failed to kill\ncontainer");
    // No pause and no start.
    EXPECT_EQ(s.log.calls, concat({measureCalls("web1"),
                                   {serverStop, "exec web1: /bin/systemctl stop norvad", "stop web1 force=false",
                                    "stop web1 force=true", "exec web1: /bin/systemctl start norvad"}}));
    // A failed start of norvad is only printed; the returned error stays that of the forced stop.
    EXPECT_EQ(s.out.text,
              "\nfailed to stop container. Error: timeout.\nTrying to stop it forcibly." + c.wantPrinted);
    EXPECT_EQ(s.record.Pending(), c.wantOnRecord);
  }
}

// The start's error is returned and not printed, and the start is not tried again: the log is the
// same as for a restart that works.
TEST(RestartIfPossibleTest, FailedStartIsTheResult) {
  Seams s;
  s.eligible();
  s.lxc.startErrors["web1"] = Error{"Failed to run: zfs mount"};
  Result<RestartAttempt> r = restartIfPossible(web1, QuarnelSwapConf{}, s.host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to start container. Error: Failed to run: zfs mount");
  EXPECT_EQ(s.log.calls, concat({measureCalls("web1"), {serverStop}, restartCalls("web1")}));
  EXPECT_EQ(s.out.text, "");
  // The product server stays stopped until the run's end, also after a failed restart.
  EXPECT_TRUE(s.server.stoppedByThisRun());
}

// The first restart stops the server and the later ones find it down, so three containers give one
// serverStop and, after the last of them, one serverStart.
TEST(RestartIfPossibleTest, ProductServerStoppedOnceAcrossRestarts) {
  Seams s;
  for (std::string name : {"web1", "web2", "web3"}) {
    s.eligible(name);
    ASSERT_TRUE(restartIfPossible(ContInfo{.name = name}, QuarnelSwapConf{}, s.host));
  }
  EXPECT_TRUE(s.server.startAgain());
  EXPECT_EQ(s.log.calls, concat({measureCalls("web1"), {serverStop}, restartCalls("web1"), measureCalls("web2"),
                                 restartCalls("web2"), measureCalls("web3"), restartCalls("web3"), {serverStart}}));
  EXPECT_EQ(s.out.text, "");
}

// The warning opens a new line; the restart goes on after it.
TEST(RestartIfPossibleTest, ProductServerStopRetriedUntilItSucceeds) {
  // The final line break comes from the command's output, which is appended as it is.
  const std::string warning =
      "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 1. Output: busy\n";
  const RunOutput failed{"busy\n", Error{"exit status 1"}};
  struct {
    std::vector<RunOutput> stops;  // successive results; the last repeats
    std::vector<std::string> want;
    std::string wantPrinted;
  } cases[] = {
      {{failed},
       concat({measureCalls("web1"), {serverStop}, restartCalls("web1"), measureCalls("web2"), {serverStop},
               restartCalls("web2")}),
       warning + warning},
      {{failed, RunOutput{}},
       concat({measureCalls("web1"), {serverStop}, restartCalls("web1"), measureCalls("web2"), {serverStop},
               restartCalls("web2"), {serverStart}}),
       warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stops.size());
    Seams s;
    // Replies queue up: the first container meets the first result, the second container the next
    // one or, with a single entry, the same failure again.
    for (const RunOutput& r : c.stops) s.runner.reply("/bin/systemctl stop quarnel-server.service", r);
    for (std::string name : {"web1", "web2"}) {
      s.eligible(name);
      ASSERT_TRUE(restartIfPossible(ContInfo{.name = name}, QuarnelSwapConf{}, s.host));
    }
    // Only a stop that succeeded is undone. With {failed} alone both stops fail, so there is
    // nothing to start and the call still returns true; with {failed, RunOutput{}} the second stop
    // works and serverStart ends the log.
    EXPECT_TRUE(s.server.startAgain());
    EXPECT_EQ(s.log.calls, c.want);
    EXPECT_EQ(s.out.text, c.wantPrinted);
  }
}

// Only the count of calls decides here, and without force it must be exactly 0: -1 is refused just
// like 2. The refusal again precedes the dry run, so 2 calls without force print the same line in
// both modes, while a dry run that would go ahead prints nothing.
TEST(RestartAstIfPossibleTest, DeclinesForcesAndDryRuns) {
  struct {
    std::string calls;
    bool force;
    bool dryRun;
    bool restarted;
    std::string wantPrinted;
  } cases[] = {
      {"0 active calls", false, false, true, ""},
      {"2 active calls", false, false, false, "asterisk can not be restarted. Active calls: 2\n"},
      {"-1 active calls", false, false, false, "asterisk can not be restarted. Active calls: -1\n"},
      {"2 active calls", false, true, false, "asterisk can not be restarted. Active calls: 2\n"},
      {"2 active calls", true, false, true, ""},
      {"2 active calls", true, true, false, ""},
      {"0 active calls", false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.calls << " force=" << c.force << " dryRun=" << c.dryRun);
    Seams s;
    s.lxc.reply(callsKey("web1"), {0, c.calls, std::nullopt});
    ASSERT_TRUE(restartAstIfPossible(web1, QuarnelSwapConf{.dryRun = c.dryRun, .force = c.force}, s.host));
    // Neither the disk, nor norvad, nor the product server is touched.
    std::vector<std::string> want = {"exec " + callsKey("web1")};
    if (c.restarted) want.push_back("exec web1: /bin/systemctl restart asterisk");
    EXPECT_EQ(s.log.calls, want);
    EXPECT_EQ(s.out.text, c.wantPrinted);
    EXPECT_FALSE(s.server.stoppedByThisRun());
  }
}

// Force is on, yet a failed count still fails the call. For the restart command an error text
// takes precedence over the exit code: the second message does not mention code 5, while the
// first, with no such text, quotes code 1 and the output.
TEST(RestartAstIfPossibleTest, Failures) {
  struct {
    CommandResult calls;
    CommandResult restart;
    std::string want;
  } cases[] = {
      {{0, "0 active calls", std::nullopt},
       {1, "Job for asterisk.service failed.", std::nullopt},
       "Failed to restart Asterisk in container web1. Command returned non-zero exit code: 1. Output: Job for "
       "asterisk.service failed."},
      {{0, "0 active calls", std::nullopt},
       {5, "", Error{"Failed to restart asterisk.service: Unit asterisk.service not found.\n"}},
       "Failed to restart Asterisk in container web1. Error: Failed to restart asterisk.service: Unit "
       "asterisk.service not found.\n"},
      {{1, "", Error{"rasterisk: not found\n"}},
       {},
       "failed to get number of active calls. Error rasterisk: not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Seams s;
    s.lxc.reply(callsKey("web1"), c.calls);
    s.lxc.reply("web1: /bin/systemctl restart asterisk", c.restart);
    Result<void> r = restartAstIfPossible(web1, QuarnelSwapConf{.force = true}, s.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(s.out.text, "");
  }
}

// Drops the RestartAttempt and keeps the error whole, so both entry points yield one type and a
// single comparison serves them.
Result<void> withoutValue(const Result<RestartAttempt>& r) {
  return r ? Result<void>() : Result<void>(std::unexpected(r.error()));
}

// A failure that a restart passes on keeps the kind it had where it arose,
// under the restart's own words: a caller can still tell a limit that passed
// from a refusal.
TEST(RestartKindsTest, AFailurePassedOnKeepsItsKind) {
  // The setups capture this by reference, so it has to be declared ahead of the cases and outlive
  // them.
  const Error overLimit{"the command did not finish within 1 min", ErrorKind::DeadlineExceeded};
  struct {
    const char* what;
    std::function<void(Seams&)> setup;
    bool asterisk;  // restartAstIfPossible, else restartIfPossible
    Error want;
  } cases[] = {
      {"a count of calls over its limit", [&](Seams& s) { s.lxc.reply(callsKey("web1"), {-1, "", overLimit}); },
       false, {"failed to get number of active calls. Error the command did not finish within 1 min",
               ErrorKind::DeadlineExceeded}},
      {"a disk use cut short",
       [](Seams& s) {
         s.eligible();
         // Assignment drops the healthy df reply that eligible() put there, which leaves the
         // broken stream as the only answer.
         s.lxc.replies[dfKey("web1")] = {{-1, "", Error{"stdout stream broken: reset", ErrorKind::BrokenStream}}};
       },
       false, {"failed to get the used storage space. Error stdout stream broken: reset", ErrorKind::BrokenStream}},
      {"a forced stop refused",
       [](Seams& s) {
         s.eligible();
         // The two stops fail with different kinds, and the forced stop's is expected: Refused
         // belongs to the failure that is returned, DeadlineExceeded to the one that was followed
         // by another attempt.
         s.lxc.stopErrors["web1 force=false"] = Error{"timeout", ErrorKind::DeadlineExceeded};
         s.lxc.stopErrors["web1 force=true"] = Error{"Failed to kill", ErrorKind::Refused};
       },
       false, {"Failed to stop container web1 forcibly. Error: Failed to kill", ErrorKind::Refused}},
      {"a start over its limit",
       [](Seams& s) {
         s.eligible();
         s.lxc.startErrors["web1"] = Error{"the start did not finish within 2 min", ErrorKind::DeadlineExceeded};
       },
       false,
       {"failed to start container. Error: the start did not finish within 2 min", ErrorKind::DeadlineExceeded}},
      {"an Asterisk restart over its limit",
       [&](Seams& s) {
         // The count must read 0 here, since the call below uses no force and a refusal would
         // return success.
         s.eligible();
         s.lxc.reply("web1: /bin/systemctl restart asterisk", {-1, "", overLimit});
       },
       true, {"Failed to restart Asterisk in container web1. Error: the command did not finish within 1 min",
              ErrorKind::DeadlineExceeded}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seams s;
    c.setup(s);
    Result<void> r = c.asterisk ? restartAstIfPossible(web1, QuarnelSwapConf{}, s.host)
                                : withoutValue(restartIfPossible(web1, QuarnelSwapConf{}, s.host));
    EXPECT_EQ(r, Result<void>(std::unexpected(c.want)));
  }
}

// A restart given up at a signal fails as Cancelled, also when what it put
// back first failed too: the run tells an interruption by its kind.
TEST(RestartKindsTest, AnInterruptionIsCancelled) {
  // Each case asks for the cancel right after one named command has answered. After the measuring
  // nothing has been stopped yet; after norvad's stop, norvad is started again before the call
  // gives up.
  struct {
    const char* what;
    std::string cancelAfter;  // the command after which the signal comes
    // With no value the start of norvad succeeds. When it fails, its text is added after a
    // semicolon, but the kind stays Cancelled and does not become DeadlineExceeded.
    std::optional<CommandResult> norvadStart;  // the put-back's answer, when scripted
    bool asterisk;
    Error want;
  } cases[] = {
      {"after the measuring", dfKey("web1"), std::nullopt, false, {"interrupted by SIGTERM", ErrorKind::Cancelled}},
      {"after the stop of norvad", "web1: /bin/systemctl stop norvad", std::nullopt, false,
       {"interrupted by SIGTERM", ErrorKind::Cancelled}},
      {"with a failed put-back", "web1: /bin/systemctl stop norvad",
       CommandResult{-1, "", Error{"the command did not finish within 2 min", ErrorKind::DeadlineExceeded}}, false,
       {"interrupted by SIGTERM; in container web1: failed to start norvad. Error: the command did not "
        "finish within 2 min",
        ErrorKind::Cancelled}},
      {"during the Asterisk restart", "web1: /bin/systemctl restart asterisk", std::nullopt, true,
       {"interrupted by SIGTERM", ErrorKind::Cancelled}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seams s;
    s.eligible();
    if (c.norvadStart) s.lxc.reply("web1: /bin/systemctl start norvad", *c.norvadStart);
    std::string after = c.cancelAfter;
    s.lxc.afterExec = [after](const std::string& key) {
      // The hook gets the key without the log's "exec " prefix, so it compares directly with the
      // keys used for replies.
      if (key == after) requestCancel(SIGTERM);
    };
    Result<void> r = c.asterisk ? restartAstIfPossible(web1, QuarnelSwapConf{}, s.host)
                                : withoutValue(restartIfPossible(web1, QuarnelSwapConf{}, s.host));
    // The request would outlast this fake host and cancel the next case from the start.
    clearCancel();
    EXPECT_EQ(r, Result<void>(std::unexpected(c.want)));
  }
}

}  // namespace
