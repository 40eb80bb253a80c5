#include "remediation/product_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_host.h"

namespace {

const std::string stopKey = "/bin/systemctl stop quarnel-server.service";
const std::string startKey = "/bin/systemctl start quarnel-server.service";

class ProductServerTest : public ::testing::Test, protected FakeHost {};

TEST_F(ProductServerTest, UntouchedServiceIsNotStarted) {
  EXPECT_TRUE(server.startAgain());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(out.text, "");
}

TEST_F(ProductServerTest, StopsOnceAndStartsAtTheEnd) {
  server.stop();
  server.stop();
  EXPECT_TRUE(server.stoppedByThisRun());
  EXPECT_TRUE(server.startAgain());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text, "");
}

// Stops that fail, and the warning each prints. Ended by a signal, its own
// limit's included, systemctl leaves the stop job going on in systemd: the
// server may be down, so such a stop counts as stopped and the server is
// started at the end; it is not stopped a second time.
const struct {
  RunOutput reply;
  std::string want;
} failedStops[] = {
    {{"Job for quarnel-server.service failed.\nSee \"journalctl -xe\" for details.\n", Error{"exit status 5"}},
     "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 5. Output: Job for "
     "quarnel-server.service failed.\nSee \"journalctl -xe\" for details.\n"},
    {{"", Error{"fork/exec /bin/systemctl: no such file or directory"}},
     "\nWARNING: Failed to stop the quarnel-server service. Error: fork/exec /bin/systemctl: no such file or "
     "directory. Output: "},
    {{"stopping", Error{"signal: killed", ErrorKind::Killed}},
     "\nWARNING: Failed to stop the quarnel-server service. Error: signal: killed. Output: stopping"},
    {{"", Error{"signal: terminated", ErrorKind::DeadlineExceeded}},
     "\nWARNING: Failed to stop the quarnel-server service. Error: signal: terminated. Output: "},
};

bool endedBySignal(const RunOutput& r) {
  return r.error && (r.error->kind == ErrorKind::Killed || r.error->kind == ErrorKind::DeadlineExceeded);
}

TEST_F(ProductServerTest, FailedStopWarnsAndIsTriedAgain) {
  for (const auto& c : failedStops) {
    if (endedBySignal(c.reply)) continue;
    SCOPED_TRACE(c.want);
    FakeHost h;
    h.runner.reply(stopKey, c.reply);
    h.server.stop();
    h.server.stop();
    EXPECT_FALSE(h.server.stoppedByThisRun());
    // A service this run did not stop is not started.
    EXPECT_TRUE(h.server.startAgain());
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"run " + stopKey, "run " + stopKey}));
    EXPECT_EQ(h.out.text, c.want + c.want);
  }
}

TEST_F(ProductServerTest, StopEndedBySignalCountsAsAStop) {
  for (const auto& c : failedStops) {
    if (!endedBySignal(c.reply)) continue;
    SCOPED_TRACE(c.want);
    FakeHost h;
    h.runner.reply(stopKey, c.reply);
    h.server.stop();
    h.server.stop();
    EXPECT_TRUE(h.server.stoppedByThisRun());
    EXPECT_TRUE(h.server.startAgain());
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"run " + stopKey, "run " + startKey}));
    EXPECT_EQ(h.out.text, c.want);
  }
}

TEST_F(ProductServerTest, StopSucceedingOnTheSecondTry) {
  runner.reply(stopKey, {"busy\n", Error{"exit status 1"}});
  runner.reply(stopKey, {});
  server.stop();
  server.stop();
  server.stop();
  EXPECT_TRUE(server.startAgain());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text, "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 1. Output: busy\n");
}

TEST_F(ProductServerTest, FailedStartIsReportedAndReturned) {
  runner.reply(startKey, {"Unit not found.\n", Error{"exit status 5"}});
  server.stop();
  EXPECT_FALSE(server.startAgain());
  EXPECT_TRUE(server.stoppedByThisRun());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text,
            "\nERROR: Failed to start the quarnel-server service. Error: exit status 5. Output: Unit not found.\n");
}

// The hook that writes the stop to the metrics: told once, right after the
// stop that took the server down (one ended by a signal included), with the
// time the stop began; never for a stop that failed outright.
TEST_F(ProductServerTest, StoppedHookToldOnceTheServerIsDown) {
  struct {
    const char* what;
    std::vector<RunOutput> replies;  // to the stops, in turn
    int stops;                       // stop() calls
    std::vector<std::string> want;   // the call log, the hook's turn in it as "hook"
  } cases[] = {
      {"a stop", {RunOutput{}}, 2, {"run " + stopKey, "hook"}},
      {"a stop ended by a signal", {RunOutput{"", Error{"signal: killed", ErrorKind::Killed}}}, 2,
       {"run " + stopKey, "hook"}},
      {"a stop ended by its limit", {RunOutput{"", Error{"signal: terminated", ErrorKind::DeadlineExceeded}}}, 2,
       {"run " + stopKey, "hook"}},
      {"a failed stop", {RunOutput{"", Error{"exit status 5"}}, RunOutput{"", Error{"exit status 5"}}}, 2,
       {"run " + stopKey, "run " + stopKey}},
      {"a failed stop, then one that works", {RunOutput{"", Error{"exit status 1"}}, RunOutput{}}, 3,
       {"run " + stopKey, "run " + stopKey, "hook"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h;
    for (const RunOutput& r : c.replies) h.runner.reply(stopKey, r);
    std::vector<double> told;
    h.server.onStopped([&](double at) {
      told.push_back(at);
      h.log.add("hook");
    });
    double before = secondsSinceEpoch();
    for (int i = 0; i < c.stops; ++i) h.server.stop();
    double after = secondsSinceEpoch();
    EXPECT_EQ(h.log.calls, c.want);
    for (double at : told) {
      EXPECT_GE(at, before);
      EXPECT_LE(at, after);
    }
  }
}

}  // namespace
