/*
 * Checks how a container is judged fit for a restart: first by the number of active calls that
 * Asterisk reports, then by how full df says its root file system is. The tests script the command
 * results in FakeLXC, each an exit code, an output and an optional standard error, and read from
 * the CallLog which commands ran and in what order. A failure in either step comes back as an
 * error and not as a figure of 0, which would look like an idle container or an empty disk.
 */
#include "remediation/eligibility.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "probes/inventory.h"
#include "probes/line_reader.h"

namespace {

// A key is the container's name and the command line. The log holds the same text after "exec ",
// so one constant serves both to script a reply and to check the call.
const std::string callsKey = "web1: rasterisk -x core show channels count";
const std::string dfKey = "web1: df /";
const std::string dfHeading = "Filesystem     1K-blocks   Used Available Use% Mounted on\n";

// Takes the wanted detail from parseNumber itself, so these tests check that it is passed on and
// not how it is worded. The text must be one that parseNumber refuses, or there is no error to
// read.
std::string parseError(std::string_view text) { return parseNumber(text).error().text; }

// A line counts when its words are a number, "active" and "call" or "calls"; channel and "calls
// processed" lines are passed over. The last such line wins, so 3 and then 5 gives 5, and output
// without one gives 0 and no error.
TEST(GetActiveCallsTest, CountsTheLastCallLine) {
  struct {
    std::string output;
    std::int64_t want;
  } cases[] = {
      {"0 active channels\n2 active calls\n7 calls processed", 2},
      {"1 active call", 1},
      {"", 0},
      {"Asterisk is not running\n\n\none\none two\n", 0},
      {"3 active calls\n5 active calls", 5},
      {"-1 active calls", -1},
      {"4 active CALLS", 0},  // letter case matters
      {"  4 \t active   calls  ", 4},
      {"2 active calls\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 80));
    CallLog log;
    FakeLXC lxc(log);
    lxc.reply(callsKey, {0, c.output, std::nullopt});
    Result<std::int64_t> calls = getActiveCalls(lxc, "web1");
    ASSERT_TRUE(calls) << calls.error().text;
    EXPECT_EQ(*calls, c.want);
    EXPECT_EQ(log.calls, std::vector<std::string>{"exec " + callsKey});
  }
}

// Standard error is looked at first, then the exit code, then the output. A call line with a bad
// figure fails the count even after a good one: the 2 read before it must not stand as the answer.
TEST(GetActiveCallsTest, Failures) {
  struct {
    CommandResult reply;
    std::string want;
  } cases[] = {
      {{1, "", std::nullopt}, "failed to get number of active calls. Command returned non-zero exit code: 1"},
      {{-1, "", std::nullopt}, "failed to get number of active calls. Command returned non-zero exit code: -1"},
      // Standard error fails the count even with exit code 0, and wins over a non-zero one.
      {{0, "2 active calls", Error{"Unable to connect to remote asterisk\n"}},
       "failed to get number of active calls. Error Unable to connect to remote asterisk\n"},
      {{1, "", Error{"No such command\n"}}, "failed to get number of active calls. Error No such command\n"},
      {{0, "0 active channels\nmany active calls", std::nullopt},
       "failed to get number of active calls. Error " + parseError("many")},
      {{0, "2 active calls\n99999999999999999999 active calls", std::nullopt},
       "failed to get number of active calls. Error " + parseError("99999999999999999999")},
      // A line too long to read hides the lines after it: the count is unknown, never 0.
      {{0, std::string(maxLineLength + 1, 'x') + "\n3 active calls", std::nullopt},
       "failed to get number of active calls. Error line 1 is longer than 65535 bytes"},
      {{0, "1 active call\n" + std::string(maxLineLength + 1, 'x') + "\n5 active calls", std::nullopt},
       "failed to get number of active calls. Error line 2 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CallLog log;
    FakeLXC lxc(log);
    lxc.reply(callsKey, c.reply);
    Result<std::int64_t> calls = getActiveCalls(lxc, "web1");
    ASSERT_FALSE(calls);
    EXPECT_EQ(calls.error().text, c.want);
  }
}

// Restartable means exactly 0 calls and less than 100% used: 99 passes, 100 does not, and -1 calls
// is not 0. The second line counts only if its mount point is "/", so the full /mnt gives 0. A
// device name alone on that line gives 0 as well.
TEST(ContainerStatusTest, ReadsTheSecondDfLine) {
  struct {
    std::string callsOutput;
    std::string dfOutput;
    ContainerStatus want;
  } cases[] = {
      {"0 active calls", dfHeading + "/dev/sda1 900 378 522 42% /", {true, 0, 42}},
      {"0 active calls", dfHeading + "/dev/sda1 900 891 9 99% /", {true, 0, 99}},
      {"0 active calls", dfHeading + "/dev/sda1 900 900 0 100% /", {false, 0, 100}},
      {"3 active calls", dfHeading + "/dev/sda1 900 900 0 100% /", {false, 3, 100}},
      {"-1 active calls", dfHeading + "/dev/sda1 900 378 522 42% /", {false, -1, 42}},
      {"0 active calls", dfHeading + "/dev/sda1 900 378 522 42 /", {true, 0, 42}},
      {"0 active calls", dfHeading + "/dev/sda1 900 900 0 100% /mnt", {true, 0, 0}},
      // The figures on the third line are never read.
      {"0 active calls", dfHeading + "/dev/mapper/vg-root\n 900 900 0 100% /", {true, 0, 0}},
      {"0 active calls", dfHeading + "/dev/sda1 900 378 522 42% /\n/dev/sdb1 900 900 0 100% /", {true, 0, 42}},
      {"0 active calls", dfHeading, {true, 0, 0}},
      {"0 active calls", "", {true, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callsOutput + " | " + c.dfOutput.substr(0, 80));
    CallLog log;
    FakeLXC lxc(log);
    lxc.reply(callsKey, {0, c.callsOutput, std::nullopt});
    lxc.reply(dfKey, {0, c.dfOutput, std::nullopt});
    Result<ContainerStatus> st = containerStatus(lxc, ContInfo{.name = "web1"});
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(st->restartable, c.want.restartable);
    EXPECT_EQ(st->calls, c.want.calls);
    EXPECT_EQ(st->usedStorage, c.want.usedStorage);
    // df runs even when the calls already rule out a restart, so the status carries both figures,
    // as in the row with 3 calls and 100%.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"exec " + callsKey, "exec " + dfKey}));
  }
}

// What is left after removing one "%" must be a number: "50%%" leaves "50%" and "%" leaves an
// empty text, and both are refused.
TEST(ContainerStatusTest, DfFailures) {
  struct {
    CommandResult reply;
    std::string want;
  } cases[] = {
      {{1, "", std::nullopt}, "failed to get the used storage space. Command returned non-zero exit code: 1"},
      {{0, dfHeading + "/dev/sda1 900 378 522 42% /", Error{"df: warning\n"}},
       "failed to get the used storage space. Error df: warning\n"},
      {{1, "", Error{"df: /: No such file or directory\n"}},
       "failed to get the used storage space. Error df: /: No such file or directory\n"},
      {{0, dfHeading + "/dev/sda1 900 - - - /", std::nullopt},
       "failed to get the used storage space. Error " + parseError("-")},
      // Only one percent sign is removed.
      {{0, dfHeading + "/dev/sda1 900 450 450 50%% /", std::nullopt},
       "failed to get the used storage space. Error " + parseError("50%")},
      {{0, dfHeading + "/dev/sda1 900 450 450 % /", std::nullopt},
       "failed to get the used storage space. Error " + parseError("")},
      // A heading too long to read hides the figures: unknown, never 0 %.
      {{0, std::string(maxLineLength + 1, 'x') + "\n/dev/sda1 900 900 0 100% /", std::nullopt},
       "failed to get the used storage space. Error line 1 is longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CallLog log;
    FakeLXC lxc(log);
    // Just df is scripted. The wanted errors are about df, so the call count must succeed on the
    // fake's own answer for a row to get that far.
    lxc.reply(dfKey, c.reply);
    Result<ContainerStatus> st = containerStatus(lxc, ContInfo{.name = "web1"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
  }
}

TEST(ContainerStatusTest, FailedCallCountEndsBeforeDf) {
  CallLog log;
  FakeLXC lxc(log);
  lxc.reply(callsKey, {7, "", std::nullopt});
  Result<ContainerStatus> st = containerStatus(lxc, ContInfo{.name = "web1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "failed to get number of active calls. Command returned non-zero exit code: 7");
  // The log ends with the count, which shows that df is not run once the count has failed.
  EXPECT_EQ(log.calls, std::vector<std::string>{"exec " + callsKey});
}

}  // namespace
