// The adaptor's waits on the daemon: operations followed to their end
// whatever the event streams do, changes left under way settled within
// their limit, and every wait ended by its deadline or a cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <regex>
#include <thread>

#include "fake_lxd/fake_lxd.h"
#include "lxd/exec_stream.h"
#include "lxd/local_lxc_fixture.h"
#include "lxd/lxd_client.h"
#include "lxd/lxd_operation.h"
#include "platform/cancel.h"

using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// A forced stop given up at its limit stays under way in the daemon: the
// next change of the container waits for it, within the settle limit. A
// start is not sent when that passes with the container still running: the
// stop, once it ends, would leave it down all the same.
TEST_F(LocalLxcTest, AnUnfollowedChangeIsSettledWithinItsLimit) {
  fake.addContainer("web3", 103);
  fake.setStateChange("web3", "stop", {.duration = 20s});
  LocalLXC limited(fake.socketPath(), {.forcedStopOrStart = 200ms, .settleEarlierChange = 1s});
  ASSERT_TRUE(limited.Connect());
  EXPECT_EQ(limited.StopContainer("web3", true),
            Result<void>(fail("error while stopping container: the stop did not finish within 200 ms")));
  fake.clearRequests();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(limited.StartContainer("web3"),
            Result<void>(fail("error while starting container: an earlier state change of the container is still "
                              "under way after 1 seconds")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  for (const std::string& r : fake.requests()) EXPECT_THAT(r, Not(StartsWith("PUT"))) << r;
}

// A stop given up by one process (a run that died) is found in the daemon's
// list by another (the recovery), and waited for within the settle limit,
// as the same process waits for its own.
TEST_F(LocalLxcTest, AChangeAskedByAnotherProcessIsSettledWithinItsLimit) {
  struct {
    const char* what;
    std::chrono::milliseconds stopTakes;
    Result<void> want;
  } cases[] = {
      {"ends within the limit", 600ms, Result<void>()},
      {"outlasts the limit", 20s,
       Result<void>(fail("operation ID on the container is still under way after 1 s"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLxd daemon;
    daemon.addContainer("web3", 103);
    daemon.setStateChange("web3", "stop", {.duration = c.stopTakes});
    {
      LocalLXC dead(daemon.socketPath(), {.forcedStopOrStart = 200ms});
      ASSERT_TRUE(dead.Connect());
      EXPECT_FALSE(dead.StopContainer("web3", true));
    }
    LocalLXC recovery(daemon.socketPath(), {.settleEarlierChange = 1s});
    ASSERT_TRUE(recovery.Connect());
    Result<void> settled = recovery.SettleContainer("web3");
    if (!settled)
      settled = fail(std::regex_replace(settled.error().text, std::regex("operation [0-9a-f-]+ "), "operation ID "));
    EXPECT_EQ(settled, c.want);
    EXPECT_EQ(daemon.containerStatus("web3"), settled ? lxd::Stopped : lxd::Running);
  }
}

TEST_F(LocalLxcTest, WaitNeverMissesTheCompletion) {
  struct Case {
    std::string name;
    std::function<void(FakeLxd&)> setup;
  } cases[] = {
      {"finished in the reply", [](FakeLxd& f) { f.setStateChange("web1", "stop", {.finishedInReply = true}); }},
      // The operation ends before the daemon registers the listener, so no
      // event comes: a read after registration must find it.
      {"ended before registration",
       [](FakeLxd& f) {
         f.setRegistrationDelay(400ms);
         f.setStateChange("web1", "stop", {.duration = 100ms});
       }},
      // The final event arrives while the read still answers with the old state.
      {"event before the wait",
       [](FakeLxd& f) {
         f.setOperationReads(200ms, true);
         f.setStateChange("web1", "stop", {});
       }},
      {"noise on the event stream",
       [](FakeLxd& f) {
         f.setEventNoise(true);
         f.setStateChange("web1", "stop", {.duration = 50ms});
       }},
      // Read because the listener is registered late, and no longer known:
      // the container's state shows the stop done.
      {"operation gone",
       [](FakeLxd& f) {
         f.setRegistrationDelay(400ms);
         f.setStateChange("web1", "stop", {.duration = 300ms});
         f.setReply("GET /1.0/operations/*",
                    {.status = 404, .body = R"({"type":"error","error":"Operation not found"})"});
       }},
      // Followed by the daemon's own wait instead.
      {"no event stream",
       [](FakeLxd& f) {
         f.setReply("WS /1.0/events*", {.status = 500, .body = R"({"type":"error","error":"no events"})"});
         f.setStateChange("web1", "stop", {.duration = 300ms});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1", 103);
    c.setup(daemon);
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    Result<void> r = fresh.StopContainer("web1", false);
    EXPECT_TRUE(r) << r.error().text;
  }
}

TEST_F(LocalLxcTest, LongWaitAnswersPings) {
  fake.setPings(20ms, 3);
  fake.setStateChange("web1", "stop", {.duration = 400ms});
  connect();
  Result<void> r = lxc.StopContainer("web1", false);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_GT(fake.pongsReceived(), 5);
  EXPECT_EQ(fake.listenersDropped(), 0);
}

TEST_F(LocalLxcTest, CancellationEndsEveryWaitPromptly) {
  fake.setExec("web1: sleep", {.runTime = 20s});
  fake.setStateChange("web1", "stop", {.duration = 20s});
  connect();
  auto cancelSoon = [] {
    return std::jthread([] {
      std::this_thread::sleep_for(100ms);
      requestCancel();
    });
  };
  {
    auto start = std::chrono::steady_clock::now();
    std::jthread t = cancelSoon();
    CommandResult r = lxc.ExecCommand("web1", {"sleep"}, CommandKind::Measuring);
    EXPECT_EQ(r.error, (Error{"error while waiting for command completion: interrupted", ErrorKind::Cancelled}));
    EXPECT_EQ(r.returnCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  clearCancel();
  {
    auto start = std::chrono::steady_clock::now();
    std::jthread t = cancelSoon();
    Result<void> r = lxc.StopContainer("web1", false);
    EXPECT_EQ(r, Result<void>(fail(ErrorKind::Cancelled, "error while stopping container: interrupted")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // Once requested, nothing new starts to wait.
  EXPECT_EQ(lxc.GetServerPid(),
            Result<std::int64_t>(fail(ErrorKind::Cancelled, "failed to get LXD info: interrupted")));
  LocalLXC fresh(fake.socketPath());
  EXPECT_EQ(fresh.Connect(), Result<void>(fail(ErrorKind::Cancelled, "failed to connect to LXD: interrupted")));
  clearCancel();
  EXPECT_TRUE(lxc.GetServerPid());
}

// An exception out of a completion (a failed allocation) ends the wait with
// an error instead of the process; the loop, whose handlers may still refer
// to that wait, is not run again.
TEST_F(LocalLxcTest, AnExceptionInALoopEndsItsWait) {
  fake.setPings(20ms, 1000);
  auto transport = makeUnixSocketTransport(fake.socketPath());
  std::shared_ptr<IoLoop> loop = transport->NewLoop();
  Result<std::unique_ptr<WsConnection>> ws =
      transport->OpenWebSocket("/1.0/events?type=operation", WsMode::Duplex, loop);
  ASSERT_TRUE(ws) << ws.error().text;
  (*ws)->OnPing([] { throw std::bad_alloc(); });
  (*ws)->ReadAsync([](Result<WsMessage>) {});
  EXPECT_EQ(loop->Run([] { return false; }, std::nullopt), Result<void>(fail("event loop: out of memory")));
  EXPECT_EQ(loop->Run([] { return false; }, std::nullopt),
            Result<void>(fail("event loop: given up after an earlier failure")));
}

// A wait given a deadline ends there, whatever the daemon does: the
// command's as DeadlineExceeded, its output's once no data came for its
// silence.
TEST_F(LocalLxcTest, WaitsEndAtTheirDeadline) {
  fake.setExec("web1: sleep", {.stdoutData = "late", .runTime = 20s});
  LxdClient client(makeUnixSocketTransport(fake.socketPath()));
  ASSERT_TRUE(client.GetServer());
  Result<ExecSession> exec = ExecSession::Start(client, "web1", {"sleep"});
  ASSERT_TRUE(exec) << exec.error().text;
  auto start = std::chrono::steady_clock::now();
  Result<Operation> finished = exec->Wait(start + 200ms, 200ms);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, ErrorKind::DeadlineExceeded);
  Result<ExecOutput> output = exec->Output(200ms, 5s);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(),
            (Error{"standard output stream: no data for 200 ms after the command ended", ErrorKind::DeadlineExceeded}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A result that has arrived is used, whatever the clock says when the waiter
// looks: after a stop of the process (SIGSTOP, Ctrl-Z), the command's end and
// the passed deadline are ready in the same turn of the loop.
TEST_F(LocalLxcTest, ResultThatArrivedWinsOverAPassedDeadline) {
  struct {
    std::string name;
    FakeExec exec;
  } cases[] = {
      {"end after the output", {.stdoutData = "3 active calls\n", .statusAfter = lxd::Frozen}},
      {"end announced before the output",
       {.stdoutData = "3 active calls\n", .finishBeforeOutput = true, .statusAfter = lxd::Frozen}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.addContainer("web1", lxd::Running);
    fake.setExec("web1: rasterisk", c.exec);
    LxdClient client(makeUnixSocketTransport(fake.socketPath()));
    ASSERT_TRUE(client.GetServer());
    Result<ExecSession> exec = ExecSession::Start(client, "web1", {"rasterisk"});
    ASSERT_TRUE(exec) << exec.error().text;
    // The status changes under the daemon's lock just before the final event
    // is queued; a request answered after that, on the daemon's one I/O
    // thread, comes after the event's write. Nothing here has run the loop
    // to take the event in: the process was "stopped" past its deadline.
    for (int i = 0; i < 5000 && fake.containerStatus("web1") != lxd::Frozen; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake.containerStatus("web1"), lxd::Frozen);
    LxdClient other(makeUnixSocketTransport(fake.socketPath()));
    ASSERT_TRUE(other.GetServer());
    Result<Operation> finished = exec->Wait(std::chrono::steady_clock::now() - 1ms, 200ms);
    ASSERT_TRUE(finished) << finished.error().text;
    EXPECT_EQ(finished->returnValue, 0);
    Result<ExecOutput> output = exec->Output(200ms, 5s);
    ASSERT_TRUE(output) << output.error().text;
    EXPECT_EQ(output->out, Result<std::string>("3 active calls\n"));
  }
}

}  // namespace
