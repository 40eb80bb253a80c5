/*
 * Checks the in-memory fakes by hand: text printed in pieces joins up unchanged, and calls made
 * through three fakes land in the one CallLog they share, in the order made.
 */
#include <gtest/gtest.h>

#include "fakes/fakes.h"
#include "output.h"

TEST(OutputTest, StringOutputKeepsBytes) {
  StringOutput out;
  out.Print("a");
  out.Print("b\n");
  EXPECT_EQ(out.text, "ab\n");
}

TEST(FakesTest, SharedLogKeepsOrder) {
  CallLog log;
  FakeLXC lxc(log);
  FakeRunner runner(log);
  RecordingSleeper sleeper(log);
  lxc.reply("web1: df /", {0, "x", std::nullopt});
  EXPECT_EQ(lxc.ExecCommand("web1", {"df", "/"}, CommandKind::Measuring).output, "x");
  (void)runner.Run("/bin/systemctl", {"stop", "quarnel-server.service"});
  sleeper.Sleep(std::chrono::seconds(5));
  // Arguments are logged joined by single spaces.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"exec web1: df /",
                                                 "run /bin/systemctl stop quarnel-server.service", "sleep 5s"}));
}
