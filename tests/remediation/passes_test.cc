/*
 * Runs the three restart passes on a fake host and checks the report, the commands, the marks and
 * the outcome. The system pass works out from /proc/meminfo how much swap to free and goes down
 * the container list until that much is counted. The container pass takes those over a swap limit
 * of their own, and the Asterisk pass restarts just the service where too many UDP ports are open.
 * They are tied together by the restarted mark in the shared list: the first two set it, the last
 * two skip containers that have it, and a failed attempt leaves it unset for a later pass.
 */
#include "remediation/passes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_host.h"
#include "fakes/report_text.h"

namespace {

// Takes the free figure, while the reports show the used one: meminfo(1000, 150) reads as 850 KiB
// used, or 85%.
std::string meminfo(long long total, long long free) {
  return fmt::format("MemTotal:        8000000 kB\nSwapTotal:       {} kB\nSwapFree:        {} kB\n", total, free);
}

// Gives the containers in the order they were started. Log entries for commands run inside a
// container begin with "exec ", so a "systemctl start" there is not taken for a container start; 6
// is the length of "start ".
std::vector<std::string> startedContainers(const CallLog& log) {
  std::vector<std::string> names;
  for (const std::string& call : log.calls)
    if (call.starts_with("start ")) names.push_back(call.substr(6));
  return names;
}

class PassesTest : public ::testing::Test, protected FakeHost {
 protected:
  void writeMeminfo(const std::string& text) { tree.File("/proc/meminfo", text); }
  // A container that has been started gives its swap back: the host's
  // figures change between the pass's first and second reading.
  void meminfoAfterStart(const std::string& text) {
    // The text is captured by value because the hook runs later, when the argument may be gone.
    lxc.afterStart = [this, text](const std::string&) { writeMeminfo(text); };
  }
};

// 850 of 1000 KiB in use against a limit of 80%: 50 KiB to be freed. Each
// attempt that ends in a restart or a decline counts its swap as freed; a
// failed one frees nothing, and the walk goes on.
TEST_F(PassesTest, SystemPassWalk) {
  struct {
    const char* name;
    Containers containers;
    std::function<void(FakeHost&)> setup;
    std::string meminfoAfterStart;  // empty: unchanged
    std::string wantWalk;           // between "To be freed" and the count
    int wantCount;
    std::string wantFinal;  // the final usage
    bool wantFailed;
    std::vector<bool> wantMarks;
    std::vector<std::string> wantStarted;
    // Without a value the order of commands is not checked for that row; an empty list would
    // instead demand that no command ran.
    std::optional<std::vector<std::string>> wantCalls;
  } cases[] = {
      {"restarts until enough is freed",
       {{.name = "a", .swap = 40}, {.name = "b", .swap = 30}, {.name = "c", .swap = 20}},
       [](FakeHost&) {},
       meminfo(1000, 300),
       "Restart container a ...Done\nRestart container b ...Done\n",
       2,
       "Used=700 KiB, Usage ratio=70.00%",
       false,
       {true, true, false},
       {"a", "b"},
       concat({measureCalls("a"), {serverStop}, restartCalls("a"), measureCalls("b"), restartCalls("b")})},
      {"failed attempts free nothing",
       {{.name = "a", .swap = 40}, {.name = "b", .swap = 30}, {.name = "c", .swap = 30}, {.name = "d", .swap = 30},
        {.name = "e", .swap = 30}},
       [](FakeHost& h) {
         // a fails before it is stopped, c after both a plain and a forced stop. b and d free 30 +
         // 30 = 60 of the 50 needed, so e is not reached. If a's 40 counted as well, the walk
         // would end after b.
         h.lxc.reply("a: df /", {1, "", std::nullopt});
         h.lxc.stopErrors["c force=false"] = Error{"busy"};
         h.lxc.stopErrors["c force=true"] = Error{"still busy"};
       },
       "",
       "Restart container a ...Error: failed to get the used storage space. Command returned non-zero exit code: 1\n"
       "Restart container b ...Done\n"
       "Restart container c ...\nfailed to stop container. Error: busy.\nTrying to stop it forcibly."
       "Error: Failed to stop container c forcibly. Error: still busy\n"
       "Restart container d ...Done\n",
       2,
       "Used=850 KiB, Usage ratio=85.00%",
       true,
       {false, true, false, true, false},
       {"b", "d"},
       std::nullopt},
      {"every attempt failing",
       {{.name = "a", .swap = 400}, {.name = "b", .swap = 300}},
       [](FakeHost& h) {
         // Either container alone holds far more than the 50 KiB needed, so trying both shows that
         // a failed attempt adds nothing. The final status is still read and printed, and no error
         // is returned.
         h.lxc.reply("a: rasterisk -x core show channels count", {-1, "", Error{"no such container"}});
         h.lxc.reply("b: rasterisk -x core show channels count", {-1, "", Error{"no such container"}});
       },
       "",
       "Restart container a ...Error: failed to get number of active calls. Error no such container\n"
       "Restart container b ...Error: failed to get number of active calls. Error no such container\n",
       0,
       "Used=850 KiB, Usage ratio=85.00%",
       true,
       {false, false},
       {},
       std::vector<std::string>{"exec a: rasterisk -x core show channels count",
                                "exec b: rasterisk -x core show channels count"}},
      {"a declined container counts and is marked",
       {{.name = "a", .swap = 40}, {.name = "b", .swap = 10}, {.name = "c", .swap = 10}},
       [](FakeHost& h) {
         // The declined a counts its 40 and b adds 10. That is exactly the 50 needed, which is
         // enough to stop before c. The printed count of 2 includes the declined one, although
         // only b was started, and a decline does not make the pass a failed one.
         h.lxc.reply("a: rasterisk -x core show channels count", {0, "2 active calls", std::nullopt});
       },
       "",
       "Restart container a ...container can not be restarted. Active calls: 2, Used Disk Space: 0% \nDone\n"
       "Restart container b ...Done\n",
       2,
       "Used=850 KiB, Usage ratio=85.00%",
       false,
       {true, true, false},
       {"b"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, because scripted replies, stop errors and the stopped product
    // server would carry over to the next.
    FakeHost h;
    h.tree.File("/proc/meminfo", meminfo(1000, 150));
    // The hook holds references to h and c, which both last until the end of this loop turn and so
    // outlive the run below.
    if (!c.meminfoAfterStart.empty())
      h.lxc.afterStart = [&h, &c](const std::string&) { h.tree.File("/proc/meminfo", c.meminfoAfterStart); };
    c.setup(h);
    // The table is const, and the pass writes its marks into the list it gets, so it works on a
    // copy.
    Containers cs = c.containers;
    Outcome o = runSystemSwapFree(cs, QuarnelSwapConf{.maxTotal = 80}, h.host);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.failedAndReported, c.wantFailed);
    // 850 of 1000 is 85%, five points over the limit of 80, and 5% of 1000 KiB is the 50 to be
    // freed.
    EXPECT_EQ(h.out.text, "INFO: Restarting containers until swap usage will be 80.00%\n"
                          "The current status: Total=1000 KiB, Used=850 KiB, Usage ratio=85.00%\n"
                          "To be freed: 50 KiB\n" +
                              c.wantWalk + restartedCount(c.wantCount) +
                              "The final status: Total=1000 KiB, " + c.wantFinal + "\n");
    std::vector<bool> marks;
    for (const ContInfo& ci : cs) marks.push_back(ci.restarted);
    EXPECT_EQ(marks, c.wantMarks);
    EXPECT_EQ(startedContainers(h.log), c.wantStarted);
    if (c.wantCalls) {
      EXPECT_EQ(h.log.calls, *c.wantCalls);
    }
  }
}

// The amount is the excess ratio times the total, cut to whole KiB: 80.10% - 80.03% of 1000 is
// 0.7, so 0. What has been freed is compared after an attempt, so one container is restarted even
// when 0 is to be freed. A limit of -1e300 gives an amount no 64-bit integer holds and NaN gives
// none at all; C++ leaves such conversions undefined, so the results wanted here are the largest
// value and 0.
TEST_F(PassesTest, SystemPassArithmetic) {
  struct {
    const char* name;
    long long total, used;
    double maxTotal;
    std::vector<std::int64_t> swaps;
    std::string wantReport;  // between the INFO line and the count line
    std::vector<std::string> wantStarted;
  } cases[] = {
      {"equal ratio goes on with one attempt", 1000, 800, 80, {40, 30},
       "The current status: Total=1000 KiB, Used=800 KiB, Usage ratio=80.00%\nTo be freed: 0 KiB\n"
       "Restart container c0 ...Done\n",
       {"c0"}},
      {"fraction of a KiB truncates to 0", 1000, 801, 80.03, {40, 30},
       "The current status: Total=1000 KiB, Used=801 KiB, Usage ratio=80.10%\nTo be freed: 0 KiB\n"
       "Restart container c0 ...Done\n",
       {"c0"}},
      {"an entry without swap frees nothing", 1000, 850, 80, {0, 60, 10},
       "The current status: Total=1000 KiB, Used=850 KiB, Usage ratio=85.00%\nTo be freed: 50 KiB\n"
       "Restart container c0 ...Done\nRestart container c1 ...Done\n",
       {"c0", "c1"}},
      {"empty inventory", 1000, 900, 80, {},
       "The current status: Total=1000 KiB, Used=900 KiB, Usage ratio=90.00%\nTo be freed: 100 KiB\n", {}},
      {"a limit far below zero saturates", 1000, 10, -1e300, {40, -5, 30},
       "The current status: Total=1000 KiB, Used=10 KiB, Usage ratio=1.00%\n"
       "To be freed: 9223372036854775807 KiB\n"
       "Restart container c0 ...Done\nRestart container c1 ...Done\nRestart container c2 ...Done\n",
       {"c0", "c1", "c2"}},
      {"a limit that is not a number frees nothing", 1000, 10, std::numeric_limits<double>::quiet_NaN(), {40, 30},
       "The current status: Total=1000 KiB, Used=10 KiB, Usage ratio=1.00%\nTo be freed: 0 KiB\n"
       "Restart container c0 ...Done\n",
       {"c0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.tree.File("/proc/meminfo", meminfo(c.total, c.total - c.used));
    Containers cs;
    // The swap figures become containers c0, c1 and so on, the names used in wantReport and
    // wantStarted.
    for (std::size_t i = 0; i < c.swaps.size(); ++i) cs.push_back({.name = fmt::format("c{}", i), .swap = c.swaps[i]});

    Outcome o = runSystemSwapFree(cs, QuarnelSwapConf{.maxTotal = c.maxTotal}, h.host);
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.failedAndReported);
    std::string info = fmt::format("INFO: Restarting containers until swap usage will be {:.2f}%\n", c.maxTotal);
    std::string final = fmt::format("The final status: Total={} KiB, Used={} KiB, Usage ratio=", c.total, c.used);
    // Must be an ASSERT: substr below throws when the report is shorter than the part cut off, and
    // what is left means nothing if the start differs.
    ASSERT_TRUE(h.out.text.starts_with(info + c.wantReport)) << h.out.text;
    std::string rest = h.out.text.substr(info.size() + c.wantReport.size());
    // The figures do not change during the run, so the final status repeats the total and used
    // values of the row; the check stops before the ratio.
    EXPECT_TRUE(rest.starts_with(restartedCount(c.wantStarted.size()) + final))
        << rest;
    EXPECT_EQ(startedContainers(h.log), c.wantStarted);
    // The walk takes the list from the front, so the marked containers are exactly the first ones,
    // as many as were started.
    for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(cs[i].restarted, i < c.wantStarted.size()) << i;
  }
}

// 79.90% is under 80, whereas an equal ratio would go on. With a total of 0 and a limit of 0 the
// ratio 0 is equal to the limit and would cost one container a restart, so a host without swap has
// to be decided before the comparison.
TEST_F(PassesTest, SystemPassNeedsNothingUnderTheLimit) {
  struct {
    long long total, used;
    double maxTotal;
    std::string wantHead;
  } cases[] = {
      {1000, 799, 80,
       "INFO: Restarting containers until swap usage will be 80.00%\n"
       "The current status: Total=1000 KiB, Used=799 KiB, Usage ratio=79.90%\n"},
      // No swap at all: nothing to free rather than a ratio of 0/0, and a
      // limit at or below the ratio of 0 must not restart a tenant for nothing.
      {0, 0, 80,
       "INFO: Restarting containers until swap usage will be 80.00%\n"
       "The current status: Total=0 KiB, Used=0 KiB, Usage ratio=0.00%\n"},
      {0, 0, 0,
       "INFO: Restarting containers until swap usage will be 0.00%\n"
       "The current status: Total=0 KiB, Used=0 KiB, Usage ratio=0.00%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantHead);
    // The rows share the fixture's host, since none of them gets as far as a container; just the
    // output and the log need clearing.
    out.text.clear();
    log.calls.clear();
    writeMeminfo(meminfo(c.total, c.total - c.used));
    Containers cs{{.name = "a", .swap = 40}};
    Outcome o = runSystemSwapFree(cs, QuarnelSwapConf{.maxTotal = c.maxTotal}, host);
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.failedAndReported);
    EXPECT_EQ(out.text, c.wantHead + "No need to free the swap memory.\n");
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(cs[0].restarted);
  }
}

TEST_F(PassesTest, SystemPassDryRunReadsTheSwapOnce) {
  writeMeminfo(meminfo(1000, 150));
  Containers cs{{.name = "a", .swap = 40}, {.name = "b", .swap = 30}, {.name = "c", .swap = 30}};
  // The figures vanish once the walk begins: a second reading would fail.
  struct RemovingOutput : Output {
    std::string text;
    std::string path;
    void Print(std::string_view t) override {
      text.append(t);
      // Works only if the attempt line starts a Print call of its own. The file is then gone after
      // the first reading, and removing it again at the second container does nothing.
      if (t.starts_with("Restart container")) std::filesystem::remove(path);
    }
  } removing;
  removing.path = tree.Real("/proc/meminfo");
  // The same fakes as the fixture's, with just the output replaced. The values go in by position,
  // so their order must follow the members of Host.
  Host dry{fs, lxc, runner, sleeper, removing, server, record};
  Outcome o = runSystemSwapFree(cs, QuarnelSwapConf{.maxTotal = 80, .dryRun = true}, dry);
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.failedAndReported);
  // A dry run prints "Done" and the count as a real one does, but ends there: no final status, as
  // nothing has changed.
  EXPECT_EQ(removing.text,
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "The current status: Total=1000 KiB, Used=850 KiB, Usage ratio=85.00%\n"
            "To be freed: 50 KiB\n"
            "Restart container a ...Done\n"
            "Restart container b ...Done\n" +
            restartedCount(2));
  // Calls and disk use are still measured, so a dry run can decline a container too. What is
  // absent is stopping the product server and the restart commands.
  EXPECT_EQ(log.calls, concat({measureCalls("a"), measureCalls("b")}));
  // The marks are set in a dry run as well, so a container pass after it skips the same containers
  // as it would after a real one. 40 + 30 covers the 50, so c is not reached.
  EXPECT_TRUE(cs[0].restarted);
  EXPECT_TRUE(cs[1].restarted);
  EXPECT_FALSE(cs[2].restarted);
}

TEST_F(PassesTest, SystemPassSwapFiguresUnreadable) {
  // Nothing is printed about the failure and nothing is touched when the
  // figures are missing at the start.
  Containers cs{{.name = "a", .swap = 40}};
  // No /proc/meminfo has been written yet, and the limit of 80% in the report is the default of
  // the configuration.
  Outcome o = runSystemSwapFree(cs, QuarnelSwapConf{}, host);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "failed to get the swap usage info. Error: open /proc/meminfo: no such file or directory");
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text, "INFO: Restarting containers until swap usage will be 80.00%\n");
  EXPECT_TRUE(log.calls.empty());

  // At the end the error replaces the final status; the restarts stand.
  out.text.clear();
  writeMeminfo(meminfo(1000, 150));
  // Starting a swaps in a SwapTotal that is not a number, so the first reading works and the
  // second fails.
  meminfoAfterStart("SwapTotal:       many kB\n");
  o = runSystemSwapFree(cs, QuarnelSwapConf{}, host);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "failed to get the swap usage info. Error: failed to parse /proc/meminfo, SwapTotal");
  EXPECT_FALSE(o.failedAndReported);
  // a frees 40 of the 50 KiB and the list is then at its end. The count is still printed before
  // the second reading, so the report says what was restarted even though the error follows.
  EXPECT_EQ(out.text,
            "INFO: Restarting containers until swap usage will be 80.00%\n"
            "The current status: Total=1000 KiB, Used=850 KiB, Usage ratio=85.00%\n"
            "To be freed: 50 KiB\n"
            "Restart container a ...Done\n" +
            restartedCount(1));
  EXPECT_TRUE(cs[0].restarted);
}

TEST_F(PassesTest, ContainerPassSkipsMarkedAndRetriesFailed) {
  writeMeminfo(meminfo(1000, 150));
  // The system pass fails on a, restarts b and stops there; the container pass
  // leaves b alone and tries a again.
  lxc.reply("a: df /", {1, "", std::nullopt});
  // The second reply to the same command: the system pass uses up the failing one above, and the
  // container pass gets this one, whose empty output counts as 0% used.
  lxc.reply("a: df /", {0, "", std::nullopt});
  Containers cs{{.name = "a", .swap = 400}, {.name = "b", .swap = 300}, {.name = "c", .swap = 200},
                {.name = "d", .swap = 100}, {.name = "e", .swap = 50}};
  // One configuration and one list go through both passes, so the marks of the first steer the
  // second.
  QuarnelSwapConf conf{.maxTotal = 80, .maxCont = 100};
  Outcome sys = runSystemSwapFree(cs, conf, host);
  EXPECT_FALSE(sys.error);
  // a fails and b's 300 alone covers the 50 needed, so the pass ends there, with c still to come.
  EXPECT_TRUE(sys.failedAndReported);
  out.text.clear();
  log.calls.clear();

  Outcome o = runContainerSwapFree(cs, conf, host);
  EXPECT_FALSE(o.error);
  // The failure on a in the system pass is not carried over; each Outcome speaks for its own pass.
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerPassHead(100) +
            "Restart container a ...Done\n"
            "Restart container c ...Done\n" +
            restartedCount(2));
  // d has exactly the limit and is not attempted.
  EXPECT_EQ(startedContainers(log), (std::vector<std::string>{"a", "c"}));
  // b has its mark from the system pass, a and c have theirs from the container pass. e is under
  // the limit and stays unmarked like d.
  EXPECT_EQ((std::vector<bool>{cs[0].restarted, cs[1].restarted, cs[2].restarted, cs[3].restarted, cs[4].restarted}),
            (std::vector<bool>{true, true, true, false, false}));
}

// Unlike the system pass, which only sets the flag, this one also returns an error that sums up
// the failure. The single messages are in the output already.
TEST_F(PassesTest, ContainerPassReportsAnEarlierFailure) {
  lxc.stopErrors["a force=false"] = Error{"busy"};
  lxc.stopErrors["a force=true"] = Error{"still busy"};
  // Starting norvad fails as well, and its message comes between the attempt to stop by force and
  // the error that ends a's restart. The walk then goes on to b.
  lxc.reply("a: /bin/systemctl start norvad", {5, "", std::nullopt});
  Containers cs{{.name = "a", .swap = 400}, {.name = "b", .swap = 300}};
  Outcome o = runContainerSwapFree(cs, QuarnelSwapConf{.maxCont = 100}, host);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->text, "some containers were not restarted.");
  EXPECT_TRUE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerPassHead(100) +
            "Restart container a ...\nfailed to stop container. Error: busy.\nTrying to stop it forcibly."
            "\nERROR: failed to start norvad. Command returned non-zero exit code: 5"
            "Error: Failed to stop container a forcibly. Error: still busy\n"
            "Restart container b ...Done\n" +
            restartedCount(1));
  // Left unmarked because the restart did not happen, and not in the printed count of 1 either.
  EXPECT_FALSE(cs[0].restarted);
  EXPECT_TRUE(cs[1].restarted);
}

// There is no /proc/meminfo in this tree and still no error, as this pass goes by the containers'
// own swap figures. The heading shows the default limit of 100000.
TEST_F(PassesTest, ContainerPassEmptyInventory) {
  Containers cs;
  Outcome o = runContainerSwapFree(cs, QuarnelSwapConf{}, host);
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text,
            containerPassHead(100000) +
            restartedCount(0));
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(PassesTest, AsteriskPass) {
  lxc.reply("b: rasterisk -x core show channels count", {0, "1 active call", std::nullopt});
  lxc.reply("c: /bin/systemctl restart asterisk", {1, "unit failed", std::nullopt});
  // r is over the limit but marked and so skipped. a has one port too many and is restarted, b is
  // declined for its active call, c fails, and e with exactly 200 is not over.
  Containers cs{{.name = "r", .astPorts = 900, .restarted = true},
                {.name = "a", .astPorts = 201},
                {.name = "b", .astPorts = 300},
                {.name = "c", .astPorts = 250},
                {.name = "e", .astPorts = 200}};
  Outcome o = runAstPortsFree(cs, QuarnelSwapConf{.astPortsMax = 200}, host);
  // A failed Asterisk restart is shown by the flag alone, as in the system pass, with no error in
  // the Outcome.
  EXPECT_FALSE(o.error);
  EXPECT_TRUE(o.failedAndReported);
  // The 2 in the last line is a and the declined b; the failed c is not counted.
  EXPECT_EQ(out.text,
            "INFO: Restarting Asterisk services that have more than 200 UDP ports open.\n"
            "Restart Asterisk in container a (201 ports open)...Done\n"
            "Restart Asterisk in container b (300 ports open)...asterisk can not be restarted. Active calls: 1\nDone\n"
            "Restart Asterisk in container c (250 ports open)...Error: Failed to restart Asterisk in container c. "
            "Command returned non-zero exit code: 1. Output: unit failed\n"
            "Number of restarted Asterisk services: 2\n");
  // Neither the product server nor a container is touched, and nothing is marked.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"exec a: rasterisk -x core show channels count",
                                                  "exec a: /bin/systemctl restart asterisk",
                                                  "exec b: rasterisk -x core show channels count",
                                                  "exec c: rasterisk -x core show channels count",
                                                  "exec c: /bin/systemctl restart asterisk"}));
  // r keeps the mark it came with, and a gets none although its Asterisk was restarted: the mark
  // stands for the container.
  for (const ContInfo& c : cs) EXPECT_EQ(c.restarted, c.name == "r") << c.name;
}

// With nothing over the limit the report still has its heading and a count of 0.
TEST_F(PassesTest, AsteriskPassAllWell) {
  Containers cs{{.name = "a", .astPorts = 5}};
  Outcome o = runAstPortsFree(cs, QuarnelSwapConf{.astPortsMax = 200}, host);
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.failedAndReported);
  EXPECT_EQ(out.text,
            "INFO: Restarting Asterisk services that have more than 200 UDP ports open.\n"
            "Number of restarted Asterisk services: 0\n");
}

}  // namespace
