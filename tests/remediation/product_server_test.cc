#include "platform/host_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "output.h"

namespace {

const std::string stopKey = "/bin/systemctl stop quarnel-server.service";
const std::string startKey = "/bin/systemctl start quarnel-server.service";

class HostServiceTest : public ::testing::Test {
 protected:
  CallLog log;
  FakeRunner runner{log};
  StringOutput out;
  HostService server{runner, out};
};

TEST_F(HostServiceTest, UntouchedServiceIsNotStarted) {
  EXPECT_TRUE(server.startQuarnelServer());
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(out.text, "");
}

TEST_F(HostServiceTest, StopsOnceAndStartsAtTheEnd) {
  server.stopQuarnelServer();
  server.stopQuarnelServer();
  EXPECT_FALSE(server.isActive());
  EXPECT_TRUE(server.startQuarnelServer());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text, "");
}

TEST_F(HostServiceTest, FailedStopWarnsAndIsTriedAgain) {
  struct {
    RunOutput reply;
    std::string want;
  } cases[] = {
      {{"Job for quarnel-server.service failed.\nSee \"journalctl -xe\" for details.\n", Error{"exit status 5"}},
       "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 5. Output: Job for "
       "quarnel-server.service failed.\nSee \"journalctl -xe\" for details.\n"},
      {{"", Error{"fork/exec /bin/systemctl: no such file or directory"}},
       "\nWARNING: Failed to stop the quarnel-server service. Error: fork/exec /bin/systemctl: no such file or "
       "directory. Output: "},
      {{"stopping", Error{"signal: killed"}},
       "\nWARNING: Failed to stop the quarnel-server service. Error: signal: killed. Output: stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    CallLog log;
    FakeRunner runner(log);
    StringOutput out;
    HostService server(runner, out);
    runner.reply(stopKey, c.reply);
    server.stopQuarnelServer();
    server.stopQuarnelServer();
    EXPECT_TRUE(server.isActive());
    // A service this run did not stop is not started.
    EXPECT_TRUE(server.startQuarnelServer());
    EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + stopKey}));
    EXPECT_EQ(out.text, c.want + c.want);
  }
}

TEST_F(HostServiceTest, StopSucceedingOnTheSecondTry) {
  runner.reply(stopKey, {"busy\n", Error{"exit status 1"}});
  runner.reply(stopKey, {});
  server.stopQuarnelServer();
  server.stopQuarnelServer();
  server.stopQuarnelServer();
  EXPECT_TRUE(server.startQuarnelServer());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text, "\nWARNING: Failed to stop the quarnel-server service. Error: exit status 1. Output: busy\n");
}

TEST_F(HostServiceTest, FailedStartIsReportedAndReturned) {
  runner.reply(startKey, {"Unit not found.\n", Error{"exit status 5"}});
  server.stopQuarnelServer();
  EXPECT_FALSE(server.startQuarnelServer());
  EXPECT_FALSE(server.isActive());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"run " + stopKey, "run " + startKey}));
  EXPECT_EQ(out.text,
            "\nERROR: Failed to start the quarnel-server service. Error: exit status 5. Output: Unit not found.\n");
}

}  // namespace
