/*
 * Runs the whole swap clean-up sequence against scripted steps and checks three results: the exact
 * text printed, the returned Outcome, and the closing status line. A test fills in the fields of a
 * FakeSteps, hands it to Run together with the same StringOutput the fake writes to, and compares
 * that text with the expected markers. The containers travel through one list that the inventory
 * step fills and the passes receive by reference, so a change made by one pass is visible to the
 * next. A signal arriving during the run is simulated through the shared cancel state, which has
 * to be cleared afterwards. The status line is tested separately, from hand-built outcomes.
 */
#include "cli/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include "fakes/layouts.h"
#include "fakes/report_text.h"
#include "platform/output.h"
#include "platform/cancel.h"

namespace {

// Scripted steps. Each one prints a marker into the run's own output, so one
// string shows the order of the steps and of what Run prints between them.
class FakeSteps : public RunSteps {
 public:
  explicit FakeSteps(Output& out) : out(out) {}

  // A default-constructed HostLayout in its place stands for a host where LXD is not detected,
  // which makes Run return right after asking for the layout.
  HostLayout layout = snapV2;
  Containers found{};  // what takeInventory appends, in listing order
  std::optional<Error> gatherError{};
  // What the passes and the guard hand back. Left at their defaults they carry no error and no
  // failure, so a test sets just the one it is about.
  Outcome system{}, container{}, asterisk{}, guard{};
  bool startOk = true;
  int signalDuringStart = 0;  // a signal that arrives while the product server starts

  HostLayout hostLayout() override {
    out.Print("<env>");
    return layout;
  }
  Result<void> takeInventory(Containers& containers, const HostLayout& l, bool astRestart) override {
    out.Print(fmt::format("<gather {} ast={}>", l.daemon(), astRestart));
    containers.insert(containers.end(), found.begin(), found.end());
    // The error comes after the append, so a failed inventory still leaves containers in the
    // caller's list.
    if (gatherError) return std::unexpected(*gatherError);
    return {};
  }
  Outcome runPass(Pass pass, Containers& containers, const QuarnelSwapConf&) override {
    switch (pass) {
      case Pass::SystemSwap:
        out.Print(fmt::format("<system {}>", names(containers)));
        // The mark is set after the marker is printed, so the system marker shows the list as it
        // arrived and the star first appears in the next pass: "<system b d c a>", then
        // "<container b* d c a>".
        if (!containers.empty()) containers.front().restarted = true;  // as a pass marks in place
        return system;
      case Pass::ContainerSwap:
        out.Print(fmt::format("<container {}>", names(containers)));
        return container;
      case Pass::AsteriskPorts:
        out.Print(fmt::format("<asterisk {}>", names(containers)));
        return asterisk;
    }
    return Outcome{};
  }
  Outcome runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) override {
    // The action and unit are printed because they depend on the layout: the snap layout gives
    // "reload snap.lxd.daemon.service", lxd3 gives "restart lxd.service".
    out.Print(fmt::format("<guard {} {} {} dry={}>", lxdResMax, restart.action, restart.unit, dryRun));
    return guard;
  }
  bool startServerAgain() override {
    out.Print("<start>");
    // Zero means no signal. The request goes into the cancel state outside this object, so a test
    // that sets the field must call clearCancel after Run.
    if (signalDuringStart) requestCancel(signalDuringStart);
    return startOk;
  }

 private:
  // Joins the names with blanks and puts a star after a restarted container. An empty list gives
  // an empty string, hence markers such as "<system >".
  static std::string names(const Containers& containers) {
    std::vector<std::string> v;
    for (const ContInfo& c : containers) v.push_back(c.name + (c.restarted ? "*" : ""));
    return fmt::format("{}", fmt::join(v, " "));
  }

  // Held by reference, so the Output must outlive the steps; the tests declare it first.
  Output& out;
};

// Turns a missing error into a fixed text, so the tables can hold one string for both cases and a
// mismatch prints readably.
std::string errorText(const Outcome& o) { return o.error ? o.error->text : "(none)"; }

TEST(RunTest, SystemModeRunsEveryStepInOrder) {
  StringOutput out;
  FakeSteps steps(out);
  // Listed out of swap order on purpose, with b and d tied at 30, so the expected b, d, c, a needs
  // both the descending sort and a stable tie.
  steps.found = {{.name = "a", .swap = 10}, {.name = "b", .swap = 30}, {.name = "c", .swap = 20},
                  {.name = "d", .swap = 30}};
  QuarnelSwapConf conf{.verbose = true, .maxTotal = 90.5, .lxdRestart = true, .lxdResMax = 1000,
                       .astRestart = true};

  // The leading :: is needed: a TEST body is a member of a class derived from testing::Test, which
  // has a Run of its own that plain name lookup would find first.
  Outcome result = ::Run(conf, steps, out);

  // Largest swap first; equal figures keep the listing's order. The passes
  // share one inventory: the container pass sees the system pass's mark.
  EXPECT_EQ(out.text,
            "Maximum allowed swap memory usage: 90.50%\n"
            "<env><gather snap LXD ast=true>"
            "Container=b  Swap=30 kiB\n"
            "Container=d  Swap=30 kiB\n"
            "Container=c  Swap=20 kiB\n"
            "Container=a  Swap=10 kiB\n"
            "<system b d c a><container b* d c a><asterisk b* d c a>"
            "<guard 1000 reload snap.lxd.daemon.service dry=false><start>");
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.failedAndReported);
}

TEST(RunTest, ContainerModeSkipsTheSystemPass) {
  StringOutput out;
  FakeSteps steps(out);
  steps.layout = lxd3;
  steps.found = {{.name = "web1", .swap = 5}};
  // verbose stays off, so no "Container=" line is expected, and lxdResMax is not set, so the guard
  // marker shows the default 512000.
  QuarnelSwapConf conf{.maxTotal = 50, .maxCont = -1, .mode = CleanUpMode::ContainerCleanup, .lxdRestart = true};

  Outcome result = ::Run(conf, steps, out);

  EXPECT_EQ(out.text,
            containerLimitLine(-1) +
            "<env><gather LXD 3 outside the snap ast=false><container web1>"
            "<guard 512000 restart lxd.service dry=false><start>");
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.failedAndReported);
}

TEST(RunTest, LimitLine) {
  // The figure is printed with two decimals and is not clamped, as -3 shows. 0.125 is exact in
  // binary and lies halfway between 0.12 and 0.13; the tie goes to the even digit, giving 0.12.
  struct {
    QuarnelSwapConf conf;
    std::string want;
  } cases[] = {
      {{}, "Maximum allowed swap memory usage: 80.00%\n"},
      {{.maxTotal = 0.125}, "Maximum allowed swap memory usage: 0.12%\n"},
      {{.maxTotal = -3}, "Maximum allowed swap memory usage: -3.00%\n"},
      {{.mode = CleanUpMode::ContainerCleanup}, containerLimitLine(100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StringOutput out;
    FakeSteps steps(out);
    steps.layout = HostLayout();  // stop right after the line
    (void)::Run(c.conf, steps, out);
    // The first '<' belongs to the "<env>" marker, so the cut leaves just what Run printed before
    // its first step.
    EXPECT_EQ(out.text.substr(0, out.text.find('<')), c.want);
  }
}

// Nothing can have stopped the product server yet, so it is not started.
TEST(RunTest, EarlyReturnsLeaveTheServerAlone) {
  struct {
    std::string_view name;
    std::function<void(FakeSteps&)> setup;
    std::string_view wantOut;
    std::string_view wantError;
  } cases[] = {
      {"no LXD", [](FakeSteps& p) { p.layout = HostLayout(); }, "<env>", "LXD is not detected."},
      {"inventory fails",
       [](FakeSteps& p) {
         // web1 reaches the list before the error does, yet no "Container=web1" line is expected
         // even with verbose on: a failed inventory is not listed.
         p.found = {{.name = "web1"}};
         p.gatherError = Error{"failed to get SWAP for container 'web2'. Error: open x: permission denied"};
       },
       "<env><gather snap LXD ast=true>", "failed to get SWAP for container 'web2'. Error: open x: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringOutput out;
    FakeSteps steps(out);
    c.setup(steps);
    // The guard and the Asterisk pass are switched on so that their markers would show up if Run
    // went on after the early return.
    Outcome result = ::Run(QuarnelSwapConf{.verbose = true, .lxdRestart = true, .astRestart = true}, steps, out);
    EXPECT_EQ(out.text, "Maximum allowed swap memory usage: 80.00%\n" + std::string(c.wantOut));
    EXPECT_EQ(errorText(result), c.wantError);
    // The error is returned for the caller to report and was not printed here, so
    // failedAndReported stays false.
    EXPECT_FALSE(result.failedAndReported);
  }
}

// Shows how the step outcomes merge into one. Errors from the container pass and the guard are
// returned, the guard's winning when both fail; a system pass error, a failedAndReported from a
// step that ran, or a failed start just sets failedAndReported.
TEST(RunTest, Results) {
  const Error notRestarted{"some containers were not restarted."};
  const Error noPid{"failed to get LXD server PID: x"};
  struct {
    std::string_view name;
    std::function<void(FakeSteps&, QuarnelSwapConf&)> setup;
    std::string_view wantError;
    bool wantFailed;
    int wantStarts;
  } cases[] = {
      {"all well", [](FakeSteps&, QuarnelSwapConf&) {}, "(none)", false, 1},
      {"container pass fails", [&](FakeSteps& p, QuarnelSwapConf&) { p.container.error = notRestarted; },
       "some containers were not restarted.", false, 1},
      // A guard that succeeds says nothing about the containers.
      {"container pass fails, guard succeeds",
       [&](FakeSteps& p, QuarnelSwapConf& c) {
         c.lxdRestart = true;
         p.container.error = notRestarted;
       },
       "some containers were not restarted.", false, 1},
      {"container pass fails, guard fails",
       [&](FakeSteps& p, QuarnelSwapConf& c) {
         // The guard runs only with lxdRestart on; without it the scripted guard error would have
         // no effect, as a later case checks.
         c.lxdRestart = true;
         p.container.error = notRestarted;
         p.guard.error = noPid;
       },
       "failed to get LXD server PID: x", false, 1},
      {"guard fails",
       [&](FakeSteps& p, QuarnelSwapConf& c) {
         c.lxdRestart = true;
         p.guard.error = noPid;
       },
       "failed to get LXD server PID: x", false, 1},
      {"guard's error ignored when the guard is off", [&](FakeSteps& p, QuarnelSwapConf&) { p.guard.error = noPid; },
       "(none)", false, 1},
      {"reload fails",
       [](FakeSteps& p, QuarnelSwapConf& c) {
         c.lxdRestart = true;
         p.guard.failedAndReported = true;
       },
       "(none)", true, 1},
      {"a system pass attempt fails", [](FakeSteps& p, QuarnelSwapConf&) { p.system.failedAndReported = true; },
       "(none)", true, 1},
      {"swap figures unreadable", [](FakeSteps& p, QuarnelSwapConf&) { p.system.error = Error{"x"}; }, "(none)",
       true, 1},
      {"container mode: no system pass",
       [](FakeSteps& p, QuarnelSwapConf& c) {
         c.mode = CleanUpMode::ContainerCleanup;
         // Both failures are scripted but must not reach the result, since container mode does not
         // call the system pass.
         p.system.error = Error{"x"};
         p.system.failedAndReported = true;
       },
       "(none)", false, 1},
      {"a container pass attempt fails",
       [](FakeSteps& p, QuarnelSwapConf&) { p.container.failedAndReported = true; }, "(none)", true, 1},
      {"an Asterisk attempt fails",
       [](FakeSteps& p, QuarnelSwapConf& c) {
         c.astRestart = true;
         p.asterisk.failedAndReported = true;
       },
       "(none)", true, 1},
      {"server start fails", [](FakeSteps& p, QuarnelSwapConf&) { p.startOk = false; }, "(none)", true, 1},
      {"dry run: no start",
       [&](FakeSteps& p, QuarnelSwapConf& c) {
         c.dryRun = true;
         c.lxdRestart = true;
         c.astRestart = true;
         // A start that would fail makes a wrong call visible twice: in the count of starts and in
         // failedAndReported.
         p.startOk = false;
         p.container.error = notRestarted;
       },
       "some containers were not restarted.", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringOutput out;
    FakeSteps steps(out);
    steps.found = {{.name = "web1", .swap = 1}};
    QuarnelSwapConf conf;
    c.setup(steps, conf);
    Outcome result = ::Run(conf, steps, out);
    EXPECT_EQ(errorText(result), c.wantError);
    EXPECT_EQ(result.failedAndReported, c.wantFailed);
    int starts = 0;
    // Resuming one character past each hit is enough, because "<start>" cannot overlap itself.
    for (std::size_t at = out.text.find("<start>"); at != std::string::npos; at = out.text.find("<start>", at + 1))
      ++starts;
    EXPECT_EQ(starts, c.wantStarts);
    // The start, when it runs, is the last step.
    if (c.wantStarts > 0) {
      EXPECT_TRUE(out.text.ends_with("<start>")) << out.text;
    }
  }
}

// A pass's error that is no reason to stop is printed where it happens, and
// the run goes on.
TEST(RunTest, ErrorsPrintedOnTheSpotAndTheRunGoesOn) {
  const Error swapInfo{"failed to get the swap usage info. Error: open /proc/meminfo: no such file or directory"};
  struct {
    std::string_view name;
    std::function<void(FakeSteps&, QuarnelSwapConf&)> setup;
    std::string wantOut;
  } cases[] = {
      {"swap figures unreadable", [&](FakeSteps& p, QuarnelSwapConf&) { p.system.error = swapInfo; },
       "Maximum allowed swap memory usage: 80.00%\n<env><gather snap LXD ast=false><system >"
       "ERROR: failed to get the swap usage info. Error: open /proc/meminfo: no such file or directory\n"
       "<container >"},
      {"the Asterisk pass",
       [](FakeSteps& p, QuarnelSwapConf& c) {
         c.astRestart = true;
         c.lxdRestart = true;
         p.asterisk.error = Error{"x"};
       },
       "Maximum allowed swap memory usage: 80.00%\n<env><gather snap LXD ast=true><system ><container ><asterisk >"
       "ERROR: x\n<guard 512000 reload snap.lxd.daemon.service dry=true>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringOutput out;
    FakeSteps steps(out);
    // A dry run leaves out the final start, so the expected text ends with the last pass or the
    // guard. The guard is still called, and is told dry=true.
    QuarnelSwapConf conf{.dryRun = true};
    c.setup(steps, conf);
    Outcome result = ::Run(conf, steps, out);
    EXPECT_EQ(out.text, c.wantOut);
    EXPECT_FALSE(result.error);
    // Since the error was already printed, it is not returned as well; this flag alone carries the
    // failure.
    EXPECT_TRUE(result.failedAndReported);
  }
}

// With no containers, verbose adds no lines, but the passes, the guard and the start go ahead as
// usual.
TEST(RunTest, EmptyInventoryStillRunsEveryPass) {
  StringOutput out;
  FakeSteps steps(out);
  Outcome result = ::Run(QuarnelSwapConf{.verbose = true, .lxdRestart = true, .astRestart = true}, steps, out);
  EXPECT_EQ(out.text,
            "Maximum allowed swap memory usage: 80.00%\n"
            "<env><gather snap LXD ast=true><system ><container ><asterisk >"
            "<guard 512000 reload snap.lxd.daemon.service dry=false><start>");
  EXPECT_FALSE(result.error);
  EXPECT_FALSE(result.failedAndReported);
}

// The start at the end runs to its end under a hold, but the run was asked
// to stop: the report and the status say so.
TEST(RunTest, SignalWhileTheServerStartsAgain) {
  // Both results of the start must give the same outcome: the interruption is what gets returned,
  // and failedAndReported is true even when the start succeeded.
  for (bool startOk : {true, false}) {
    SCOPED_TRACE(startOk);
    StringOutput out;
    FakeSteps steps(out);
    steps.signalDuringStart = SIGTERM;
    steps.startOk = startOk;
    Outcome result = ::Run(QuarnelSwapConf{}, steps, out);
    // The request outlives the run, so without this the second round and later tests would begin
    // with a cancel already pending.
    clearCancel();
    EXPECT_EQ(out.text,
              "Maximum allowed swap memory usage: 80.00%\n"
              "<env><gather snap LXD ast=false><system ><container ><start>");
    EXPECT_EQ(errorText(result), "interrupted by SIGTERM");
    EXPECT_TRUE(result.failedAndReported);
  }
}

// The run's last status, from its outcome and the tally's count.
TEST(EndStatusTest, FromTheOutcome) {
  // Exactly the longest error text kept whole: 100 bytes pass unchanged, while 101 are cut back to
  // 100 and get "...".
  const std::string hundred(100, 'x');
  // An error takes precedence over failedAndReported and over the count, as the case with both set
  // shows. Dropping later lines adds no "..."; only cutting for length does. In the last case 99 +
  // 2 = 101 bytes is too long, and a cut at 100 would split the character, so 99 remain.
  struct {
    const char* name;
    Outcome outcome;
    std::int64_t restarted;
    bool dryRun;
    std::string want;
  } cases[] = {
      {"done", Outcome{}, 2, false, "done: 2 restarted"},
      {"nothing to do", Outcome{}, 0, false, "done: 0 restarted"},
      {"dry run", Outcome{}, 1, true, "done: dry run, 1 would be restarted"},
      {"error", Outcome{Error{"some containers were not restarted."}, true}, 1, false,
       "failed: some containers were not restarted."},
      {"printed failures", Outcome{std::nullopt, true}, 3, false, "failed: see the report"},
      // A long error: its first line, cut short.
      {"lines", Outcome{Error{"Failed to start. Output: Job failed.\nSee journalctl"}}, 0, false,
       "failed: Failed to start. Output: Job failed."},
      {"just short enough", Outcome{Error{hundred}}, 0, false, "failed: " + hundred},
      {"too long", Outcome{Error{hundred + "y"}}, 0, false, "failed: " + hundred + "..."},
      // Not inside a character: "é" is two bytes, the 100th and 101st.
      {"cut before a character", Outcome{Error{std::string(99, 'x') + "\u00e9"}}, 0, false,
       "failed: " + std::string(99, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endStatus(c.outcome, c.restarted, c.dryRun), c.want);
  }
}

}  // namespace
