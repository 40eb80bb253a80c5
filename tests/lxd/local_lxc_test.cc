#include "lxd/local_lxc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fake_lxd/fake_lxd.h"
#include "fakes/temp_tree.h"
#include "platform/cancel.h"
#include "lxd/exec_stream.h"
#include "lxd/lxd_client.h"
#include "lxd/lxd_operation.h"
#include "probes/host_fs.h"
#include "probes/layout.h"
#include "lxd/size_limits.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// The process's peak resident memory since the last reset, in bytes.
long long peakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

class LocalLxcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.addContainer("web1");
  }
  void TearDown() override { clearCancel(); }

  void connect() {
    Result<void> r = lxc.Connect();
    ASSERT_TRUE(r) << r.error().text;
    fake.clearRequests();
  }

  // The requests after Connect, with exec stream secrets left out.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (std::string r : fake.requests()) {
      if (auto at = r.find("?secret="); at != std::string::npos) r.erase(at, r.find(' ', at) - at);
      out.push_back(r);
    }
    return out;
  }

  FakeLxd fake;
  LocalLXC lxc{fake.socketPath()};
};

TEST(EscapePathSegmentTest, KeepsOneSegment) {
  struct {
    std::string name, want;
  } cases[] = {{"web-1", "web-1"}, {"a b", "a%20b"}, {"a/b", "a%2Fb"}, {"50%", "50%25"},
               {"x?y#z", "x%3Fy%23z"}, {"\xc3\xa9", "%C3%A9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapePathSegment(c.name), c.want);
  }
}

TEST_F(LocalLxcTest, InitReadsServerInformationAtOnce) {
  // Over 2 KiB, so the reply comes chunked.
  std::vector<std::string> many(300, "some_extension");
  many.push_back("instances");
  fake.setExtensions(many);
  ASSERT_TRUE(lxc.Connect());
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"GET /1.0"});
}

TEST_F(LocalLxcTest, InitFailures) {
  std::string missing = fake.socketPath() + ".missing";
  // A socket file nobody listens on.
  std::string dead = fake.socketPath() + ".dead";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  struct {
    std::string name, socket;
    std::optional<FakeRawReply> reply;
    std::string want;
  } cases[] = {
      {"no daemon", missing, std::nullopt,
       "failed to connect to LXD: GET /1.0 on " + missing + ": connect: no such file or directory"},
      {"nobody listening", dead, std::nullopt,
       "failed to connect to LXD: GET /1.0 on " + dead + ": connect: connection refused"},
      {"error reply", fake.socketPath(),
       FakeRawReply{500, R"({"type":"error","error":"database is locked","error_code":500})"},
       "failed to connect to LXD: database is locked"},
      {"not JSON", fake.socketPath(), FakeRawReply{502, "bad gateway\nmore", "text/plain"},
       "failed to connect to LXD: status 502: bad gateway"},
      {"cut short", fake.socketPath(), FakeRawReply{200, R"({"type":"sync")", "application/json", true},
       "failed to connect to LXD: GET /1.0 on " + fake.socketPath() +
           ": reading reply: connection closed by the daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    if (c.reply) daemon.setReply("GET /1.0", *c.reply);
    LocalLXC fresh(c.socket == fake.socketPath() ? daemon.socketPath() : c.socket);
    Result<void> r = fresh.Connect();
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (c.socket == fake.socketPath())
      if (auto at = want.find(fake.socketPath()); at != std::string::npos)
        want.replace(at, fake.socketPath().size(), daemon.socketPath());
    EXPECT_EQ(r.error().text, want);
  }
  ::unlink(dead.c_str());
}

TEST_F(LocalLxcTest, EmptyLxdSocketFallsBackToLxdDir) {
  std::string dir = fake.socketPath().substr(0, fake.socketPath().rfind('/'));
  std::string dirSlash = dir + "/";
  EnvLookup env = [&](const char* name) -> const char* {
    if (std::string_view(name) == "LXD_SOCKET") return "";
    return std::string_view(name) == "LXD_DIR" ? dirSlash.c_str() : nullptr;
  };
  LocalLXC viaDir(HostLayout().socket(HostFs(), env));
  Result<void> r = viaDir.Connect();
  EXPECT_TRUE(r) << r.error().text;
}

TEST_F(LocalLxcTest, GetServerPidReadsAnewEachTime) {
  connect();
  struct {
    std::optional<std::string> pidJson;
    Result<std::int64_t> want;
  } cases[] = {
      {"2868", 2868},
      {std::nullopt, 0},
      {"-7", -7},
      {"\"12\"", fail("failed to get LXD info: server_pid is not an integer: \"12\"")},
      {"1.5", fail("failed to get LXD info: server_pid is not an integer: 1.5E0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pidJson.value_or("absent"));
    fake.setServerPidJson(c.pidJson);
    EXPECT_EQ(lxc.GetServerPid(), c.want);
  }
  fake.setReply("GET /1.0", {500, R"({"type":"error","error":"boom"})"});
  EXPECT_EQ(lxc.GetServerPid(), Result<std::int64_t>(fail(ErrorKind::Refused, "failed to get LXD info: boom")));
}

TEST_F(LocalLxcTest, StopAndStartSendStateChangesOnlyWhenNeeded) {
  fake.addContainer("web2", 102);
  fake.addContainer("ice", 110);  // frozen: neither stopped nor running
  connect();
  ASSERT_TRUE(lxc.StopContainer("web2", false));
  ASSERT_TRUE(lxc.StartContainer("web1"));
  // A start is left out on two reads that say Running: one has been seen to be wrong.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /1.0/instances/web2/state", "GET /1.0/instances/web1/state",
                                                  "GET /1.0/instances/web1/state"}));

  fake.clearRequests();
  ASSERT_TRUE(lxc.StopContainer("web1", true));
  EXPECT_EQ(fake.containerStatus("web1"), 102);
  std::vector<std::string> got = requests();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "GET /1.0/instances/web1/state");
  EXPECT_EQ(got[1], "WS /1.0/events?type=operation");
  EXPECT_EQ(got[2], R"(PUT /1.0/instances/web1/state {"action":"stop","timeout":-1,"force":true,"stateful":false})");

  fake.clearRequests();
  ASSERT_TRUE(lxc.StartContainer("ice"));
  EXPECT_EQ(fake.containerStatus("ice"), 103);
  got = requests();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2], R"(PUT /1.0/instances/ice/state {"action":"start","timeout":-1,"force":false,"stateful":false})");
}

TEST_F(LocalLxcTest, StateChangeFailures) {
  struct Case {
    std::string name;
    bool start;
    std::string container;
    std::function<void(FakeLxd&)> setup;
    std::string want;
  } cases[] = {
      {"no such container", false, "nope", [](FakeLxd&) {}, "failed to get container state: Instance not found"},
      {"stop refused", false, "web1",
       [](FakeLxd& f) { f.setReply("PUT /1.0/instances/web1/state", {403, R"({"type":"error","error":"not allowed"})"}); },
       "failed to stop container: not allowed"},
      {"start refused", true, "web3",
       [](FakeLxd& f) { f.setReply("PUT /1.0/instances/web3/state", {400, R"({"type":"error","error":"no"})"}); },
       "failed to start container: no"},
      {"stop fails", false, "web1",
       [](FakeLxd& f) {
         f.setStateChange("web1", "stop", {400, "Failed shutting down instance, status is \"Running\"", 20ms, false});
       },
       "error while stopping container: Failed shutting down instance, status is \"Running\""},
      {"start fails", true, "web3",
       [](FakeLxd& f) { f.setStateChange("web3", "start", {400, "Failed to run: boom", 20ms, false}); },
       "error while starting container: Failed to run: boom"},
      // A failure whose text reads like our own limit is still the daemon's.
      {"start fails with \"timed out\"", true, "web3",
       [](FakeLxd& f) { f.setStateChange("web3", "start", {400, "timed out", 20ms, false}); },
       "error while starting container: timed out"},
      // A cancelled or failed operation without an error text is still no success.
      {"stop cancelled", false, "web1", [](FakeLxd& f) { f.setStateChange("web1", "stop", {401, "", 20ms, false}); },
       "error while stopping container: operation ended with status code 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1", 103);
    daemon.addContainer("web3", 102);
    c.setup(daemon);
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    Result<void> r = c.start ? fresh.StartContainer(c.container) : fresh.StopContainer(c.container, false);
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (auto at = want.find("SOCKET"); at != std::string::npos) want.replace(at, 6, daemon.socketPath());
    EXPECT_EQ(r.error().text, want);
  }
}

// A forced stop given up at its limit stays under way in the daemon: the
// next change of the container waits for it, within the settle limit. A
// start is not sent when that passes with the container still running: the
// stop, once it ends, would leave it down all the same.
TEST_F(LocalLxcTest, AnUnfollowedChangeIsSettledWithinItsLimit) {
  fake.addContainer("web3", 103);
  fake.setStateChange("web3", "stop", {200, "", 20s, false});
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
    daemon.setStateChange("web3", "stop", {200, "", c.stopTakes, false});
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
      {"finished in the reply", [](FakeLxd& f) { f.setStateChange("web1", "stop", {200, "", 0ms, true}); }},
      // The operation ends before the daemon registers the listener, so no
      // event comes: a read after registration must find it.
      {"ended before registration",
       [](FakeLxd& f) {
         f.setRegistrationDelay(400ms);
         f.setStateChange("web1", "stop", {200, "", 100ms, false});
       }},
      // The final event arrives while the read still answers with the old state.
      {"event before the wait",
       [](FakeLxd& f) {
         f.setOperationReads(200ms, true);
         f.setStateChange("web1", "stop", {200, "", 0ms, false});
       }},
      {"noise on the event stream",
       [](FakeLxd& f) {
         f.setEventNoise(true);
         f.setStateChange("web1", "stop", {200, "", 50ms, false});
       }},
      // Read because the listener is registered late, and no longer known:
      // the container's state shows the stop done.
      {"operation gone",
       [](FakeLxd& f) {
         f.setRegistrationDelay(400ms);
         f.setStateChange("web1", "stop", {200, "", 300ms, false});
         f.setReply("GET /1.0/operations/*", {404, R"({"type":"error","error":"Operation not found"})"});
       }},
      // Followed by the daemon's own wait instead.
      {"no event stream",
       [](FakeLxd& f) {
         f.setReply("WS /1.0/events*", {500, R"({"type":"error","error":"no events"})"});
         f.setStateChange("web1", "stop", {200, "", 300ms, false});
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
  fake.setStateChange("web1", "stop", {200, "", 400ms, false});
  connect();
  Result<void> r = lxc.StopContainer("web1", false);
  EXPECT_TRUE(r) << r.error().text;
  EXPECT_GT(fake.pongsReceived(), 5);
  EXPECT_EQ(fake.listenersDropped(), 0);
}

TEST_F(LocalLxcTest, ExecRemovesOneFinalLineFeed) {
  connect();
  struct {
    std::string out, want;
  } cases[] = {{"a\nb\n", "a\nb"}, {"a\n\n", "a\n"}, {"a", "a"}, {"", ""}, {"a\r\n", "a\r"}, {"\n", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    fake.setExec("web1: cat f", {.stdoutData = c.out, .returnJson = "3"});
    CommandResult r = lxc.ExecCommand("web1", {"cat", "f"}, CommandKind::Measuring);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.returnCode, 3);
    EXPECT_EQ(r.output, c.want);
  }
}

// Every short length comes back whole, without a byte more: lengths around
// the string's own buffer and its first growth once came back with junk.
TEST_F(LocalLxcTest, ExecOutputsOfEveryShortLength) {
  connect();
  for (std::size_t n = 1; n <= 64; ++n) {
    SCOPED_TRACE(n);
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    fake.setExec("web1: out", {.stdoutData = text});
    fake.setExec("web1: err", {.stderrData = text});
    CommandResult out = lxc.ExecCommand("web1", {"out"}, CommandKind::Measuring);
    ASSERT_FALSE(out.error) << out.error->text;
    EXPECT_EQ(out.output, text);
    EXPECT_EQ(lxc.ExecCommand("web1", {"err"}, CommandKind::Measuring).error, Error{text});
  }
}

TEST_F(LocalLxcTest, ExecStandardErrorIsTheError) {
  connect();
  fake.setExec("web1: df /", {.stdoutData = "out\n", .stderrData = "warning: x\n", .returnJson = "0"});
  CommandResult r = lxc.ExecCommand("web1", {"df", "/"}, CommandKind::Measuring);
  EXPECT_EQ(r.returnCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, Error{"warning: x\n"});
}

TEST_F(LocalLxcTest, ExecReturnCode) {
  connect();
  struct {
    std::optional<std::string> json;
    std::int64_t want;
  } cases[] = {{"2", 2},       {std::nullopt, -1},  {"2.0", 2}, {"\"2\"", -1},
               {"2.7", 2},     {"-2.7", -2},        {"null", -1}, {"1e300", -1},
               {"255", 255},   {"18446744073709551615", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("absent"));
    fake.setExec("web1: true", {.returnJson = c.json});
    CommandResult r = lxc.ExecCommand("web1", {"true"}, CommandKind::Measuring);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.returnCode, c.want);
  }
}

TEST_F(LocalLxcTest, ExecFailures) {
  fake.addContainer("down", 102);
  connect();
  struct Case {
    std::string name, container;
    FakeExec exec;
    std::string want;
    ErrorKind wantKind = ErrorKind::Unknown;  // the daemon's, kept under our words
  } cases[] = {
      {"no such container", "nope", {}, "failed to execute command in container 'nope': Instance not found",
       ErrorKind::NotFound},
      {"not running", "down", {}, "failed to execute command in container 'down': Instance is not running",
       ErrorKind::Refused},
      {"refused", "web1", {.refuse = FakeError{500, "Failed to fork"}},
       "failed to execute command in container 'web1': Failed to fork", ErrorKind::Refused},
      {"not found", "web1", {.returnJson = "127", .statusCode = 400, .err = "Command not found"},
       "error while waiting for command completion: Command not found", ErrorKind::Refused},
      {"cancelled", "web1", {.returnJson = std::nullopt, .statusCode = 401},
       "command execution failed with status code 401"},
      {"cancelled with a reason", "web1", {.returnJson = std::nullopt, .statusCode = 401, .err = "stopped by admin"},
       "error while waiting for command completion: stopped by admin", ErrorKind::Refused},
      {"failed without a reason", "web1", {.statusCode = 400}, "command execution failed with status code 400"},
      {"failed with \"timed out\"", "web1", {.statusCode = 400, .err = "timed out"},
       "error while waiting for command completion: timed out", ErrorKind::Refused},
      {"standard output over the limit", "web1", {.stdoutData = std::string(kMaxCommandOutputBytes + 1, 'x')},
       "failed to read standard output: more than 1 MiB of output, the limit of what is kept"},
      {"standard error over the limit", "web1", {.stderrData = std::string(kMaxCommandOutputBytes + 1, 'x')},
       "failed to read standard error: more than 1 MiB of output, the limit of what is kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setExec(c.container + ": run it", c.exec);
    CommandResult r = lxc.ExecCommand(c.container, {"run", "it"}, CommandKind::Measuring);
    EXPECT_EQ(r.returnCode, -1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, (Error{c.want, c.wantKind}));
  }
}

TEST_F(LocalLxcTest, ExecEndedInTheReplyConnectsNoStreams) {
  connect();
  fake.setReply("POST /1.0/instances/web1/exec",
                {202, R"({"type":"async","metadata":{"id":"op1","status_code":400,"err":"Failed to start",)"
                      R"("metadata":{"fds":{"0":"a","1":"b","2":"c","control":"d"}}}})"});
  CommandResult r = lxc.ExecCommand("web1", {"run"}, CommandKind::Measuring);
  EXPECT_EQ(r.error, (Error{"error while waiting for command completion: Failed to start", ErrorKind::Refused}));
  EXPECT_EQ(r.returnCode, -1);
  EXPECT_EQ(requests().size(), 2u);  // the event stream and the request
}

TEST_F(LocalLxcTest, ExecBrokenConnections) {
  connect();
  std::string big(300000, 'x');
  struct Case {
    std::string name;
    FakeExec exec;
    std::optional<FakeRawReply> streamReply;
    std::string wantPrefix;
  } cases[] = {
      // Half the output would otherwise pass for all of it.
      {"stdout cut", {.stdoutData = big, .dropStdout = true}, std::nullopt,
       "error while waiting for command completion: standard output stream broken: websocket /1.0/operations/"},
      {"stream refused", {}, FakeRawReply{500, R"({"type":"error","error":"permission denied"})"},
       "failed to execute command in container 'web1': websocket /1.0/operations/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1");
    daemon.setExec("web1: run it", c.exec);
    if (c.streamReply) daemon.setReply("WS /1.0/operations/*", *c.streamReply);
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    CommandResult r = fresh.ExecCommand("web1", {"run", "it"}, CommandKind::Measuring);
    EXPECT_EQ(r.returnCode, -1);
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(r.error);
    std::string want = c.wantPrefix;
    if (auto at = want.find(fake.socketPath()); at != std::string::npos)
      want.replace(at, fake.socketPath().size(), daemon.socketPath());
    EXPECT_THAT(r.error->text, StartsWith(want));
    EXPECT_THAT(r.error->text, Not(HasSubstr("secret")));
  }
}

TEST_F(LocalLxcTest, ExecRequestsInOrder) {
  connect();
  fake.setExec("web1: df /", {.stdoutData = "x"});
  CommandResult r = lxc.ExecCommand("web1", {"df", "/"}, CommandKind::Measuring);
  ASSERT_FALSE(r.error) << r.error->text;
  std::vector<std::string> got = requests();
  ASSERT_GE(got.size(), 6u);
  std::string id = got[2].substr(std::string("WS /1.0/operations/").size(), 36);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
            (std::vector<std::string>{
                "WS /1.0/events?type=operation",
                R"(POST /1.0/instances/web1/exec {"command":["df","/"],"wait-for-websocket":true,)"
                R"("interactive":false,"environment":{},"width":0,"height":0,"record-output":false,)"
                R"("user":0,"group":0,"cwd":""})",
                "WS /1.0/operations/" + id + "/websocket [control]", "WS /1.0/operations/" + id + "/websocket [0]",
                "WS /1.0/operations/" + id + "/websocket [1]", "WS /1.0/operations/" + id + "/websocket [2]"}));
}

TEST_F(LocalLxcTest, ContainerPathEscapesTheNameAndFollowsTheExtension) {
  struct {
    std::vector<std::string> extensions;
    std::string prefix;
  } cases[] = {{{"instances"}, "/1.0/instances/"}, {{"storage"}, "/1.0/containers/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    FakeLxd daemon;
    daemon.setExtensions(c.extensions);
    daemon.addContainer("we b/1");
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    CommandResult r = fresh.ExecCommand("we b/1", {"true"}, CommandKind::Measuring);
    EXPECT_FALSE(r.error) << r.error->text;
    EXPECT_TRUE(fresh.StopContainer("we b/1", false));
    std::vector<std::string> got = daemon.requests();
    std::string path = c.prefix + "we%20b%2F1";
    EXPECT_THAT(got, ::testing::Contains(StartsWith("POST " + path + "/exec ")));
    EXPECT_THAT(got, ::testing::Contains("GET " + path + "/state"));
    EXPECT_THAT(got, ::testing::Contains(StartsWith("PUT " + path + "/state ")));
  }
}

TEST_F(LocalLxcTest, ExecOddButValidDaemons) {
  // As much as is kept, in many messages.
  std::string big;
  for (int i = 0; big.size() < kMaxCommandOutputBytes; ++i) big += std::to_string(i) + "\n";
  big.resize(kMaxCommandOutputBytes - 1);
  big += "\n";
  struct Case {
    std::string name;
    FakeExec exec;
    std::string want;
    std::function<void(FakeLxd&)> setup = [](FakeLxd&) {};
  } cases[] = {
      {"the most that is kept", {.stdoutData = big}, big.substr(0, big.size() - 1)},
      {"small messages", {.stdoutData = "abcdefghij\n", .chunk = 3}, "abcdefghij"},
      {"stdin ends at once", {.readsStdin = true}, "stdin:|eof"},
      {"final event before the output", {.stdoutData = big, .finishBeforeOutput = true}, big.substr(0, big.size() - 1)},
      {"final event before the last update", {.stdoutData = "x", .finalEventFirst = true}, "x"},
      {"no stderr stream", {.stdoutData = "x", .omitFds = {"2", "control"}}, "x"},
      {"no stdout stream", {.stdoutData = "x", .omitFds = {"1"}}, ""},
      // Found only by reading the operation, the listener being registered late.
      {"no events for it", {.stdoutData = "x", .noEvents = true}, "x",
       [](FakeLxd& f) { f.setRegistrationDelay(400ms); }},
      {"ended before registration", {.stdoutData = "x", .runTime = 50ms}, "x",
       [](FakeLxd& f) { f.setRegistrationDelay(400ms); }},
      {"event before the wait", {.stdoutData = "x"}, "x", [](FakeLxd& f) { f.setOperationReads(200ms, true); }},
      {"noise", {.stdoutData = "x", .runTime = 30ms}, "x", [](FakeLxd& f) { f.setEventNoise(true); }},
      {"long command with pings", {.stdoutData = "x", .runTime = 400ms}, "x",
       [](FakeLxd& f) { f.setPings(20ms, 3); }},
      // A broken event stream does not end the command: the wait listens anew.
      {"event stream cut while it runs", {.stdoutData = "x", .runTime = 100ms, .dropEvents = true}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1");
    daemon.setExec("web1: run it", c.exec);
    c.setup(daemon);
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    CommandResult r = fresh.ExecCommand("web1", {"run", "it"}, CommandKind::Measuring);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.returnCode, 0);
    EXPECT_TRUE(r.output == c.want) << "got " << r.output.size() << " bytes, want " << c.want.size();
    EXPECT_EQ(daemon.listenersDropped(), 0);
  }
}

TEST_F(LocalLxcTest, CancellationEndsEveryWaitPromptly) {
  fake.setExec("web1: sleep", {.runTime = 20s});
  fake.setStateChange("web1", "stop", {200, "", 20s, false});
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

TEST_F(LocalLxcTest, NothingLeftOpenAfterCalls) {
  connect();
  fake.setExec("web1: ok", {.stdoutData = "fine\n"});
  fake.setExec("web1: warn", {.stderrData = "careful\n"});
  fake.setExec("web1: missing", {.returnJson = "127", .statusCode = 400, .err = "Command not found"});
  fake.setExec("web1: cut", {.stdoutData = std::string(200000, 'y'), .dropStdout = true});
  // Warm up whatever the libraries create once per process.
  (void)lxc.ExecCommand("web1", {"ok"}, CommandKind::Measuring);
  ASSERT_TRUE(fake.waitIdle());
  int fds = openDescriptorCount();
  int threads = threadCount();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lxc.ExecCommand("web1", {"ok"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"warn"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"missing"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"cut"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("nope", {"ok"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.StopContainer("web1", false));
    EXPECT_TRUE(lxc.StartContainer("web1"));
    EXPECT_FALSE(lxc.StartContainer("nope"));
    EXPECT_TRUE(lxc.GetServerPid());
  }
  LocalLXC unreachable("/nonexistent/unix.socket");
  EXPECT_FALSE(unreachable.Connect());
  ASSERT_TRUE(fake.waitIdle());
  EXPECT_EQ(openDescriptorCount(), fds);
  EXPECT_EQ(threadCount(), threads);
}

// A reply or WebSocket message over its size limit fails its call at once
// with an error that says so. One that only announces a huge size (1 TiB,
// 2^62) takes no memory for it; one a byte over the limit is given up at the
// limit; one exactly at the limit is still read.
TEST_F(LocalLxcTest, RepliesAndMessagesOverTheirLimitFailTheCall) {
  constexpr std::uint64_t TiB = std::uint64_t{1} << 40, huge = std::uint64_t{1} << 62;
  // The server information padded to `size` bytes with JSON's white space.
  auto serverInfo = [](std::uint64_t size) {
    std::string body = R"({"type":"sync","metadata":{"environment":{"server_pid":77}}})";
    body.resize(size, ' ');
    return body;
  };
  auto pid = [](LocalLXC& l) {
    Result<std::int64_t> r = l.GetServerPid();
    return r ? fmt::format("pid {}", *r) : r.error().text;
  };
  auto exec = [](LocalLXC& l) {
    CommandResult r = l.ExecCommand("web1", {"run"}, CommandKind::Measuring);
    return r.error ? r.error->text : fmt::format("{} bytes of output", r.output.size());
  };
  // An output that is not kept, as the socket count takes it: only the
  // message's own limit applies.
  auto execInto = [](LocalLXC& l) {
    struct Bytes : OutputSink {
      std::size_t n = 0;
      bool Write(std::string_view part) override {
        n += part.size();
        return true;
      }
    } bytes;
    CommandResult r = l.ExecCommandInto("web1", {"run"}, CommandKind::Measuring, bytes);
    return r.error ? r.error->text : fmt::format("{} bytes of output", bytes.n);
  };
  const std::string tooLargeReply = "GET /1.0 on SOCKET: the daemon's reply is larger than 16 MiB";
  const std::string tooLargeEvent = "websocket /1.0/events on SOCKET: the daemon's message is larger than 16 MiB";
  // The command goes on long after the event streams failed. (A state
  // change would be followed by reading its operation instead.)
  auto slowCommand = [](FakeLxd& f) { f.setExec("web1: run", {.runTime = 5s}); };
  // What the daemon really sends: a header that announces the size and
  // hardly anything of it; a byte over the limit; the limit exactly.
  enum class Sent { Announcement, OverLimit, AtLimit };
  struct Case {
    std::string name;
    std::function<void(FakeLxd&)> setup;
    std::function<std::string(LocalLXC&)> call;
    std::string want;
    Sent sent = Sent::OverLimit;
  } cases[] = {
      {"reply announcing 1 TiB", [](FakeLxd& f) { f.setReply("GET /1.0", {.body = "{", .announcedLength = TiB}); },
       pid, "failed to get LXD info: " + tooLargeReply, Sent::Announcement},
      {"reply announcing 2^62", [](FakeLxd& f) { f.setReply("GET /1.0", {.body = "{", .announcedLength = huge}); },
       pid, "failed to get LXD info: " + tooLargeReply, Sent::Announcement},
      {"reply a byte over, its length announced",
       [&](FakeLxd& f) {
         f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes + 1), .announcedLength = kMaxReplyBytes + 1});
       },
       pid, "failed to get LXD info: " + tooLargeReply},
      {"reply a byte over, chunked",
       [&](FakeLxd& f) { f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes + 1)}); }, pid,
       "failed to get LXD info: " + tooLargeReply},
      {"reply at the limit, chunked",
       [&](FakeLxd& f) { f.setReply("GET /1.0", {.body = serverInfo(kMaxReplyBytes)}); }, pid, "pid 77", Sent::AtLimit},
      {"stream handshake refused with a reply announcing 1 TiB",
       [&](FakeLxd& f) {
         f.setReply("WS /1.0/events*",
                    {.status = 500, .body = R"({"type":"error","error":"no"})", .announcedLength = TiB});
         slowCommand(f);
       },
       exec,
       "error while waiting for command completion: websocket /1.0/events on SOCKET: the daemon's reply is larger "
       "than 8 MiB",
       Sent::Announcement},
      {"event frame announcing 2^62",
       [&](FakeLxd& f) {
         f.setOversizedEvents(huge);
         slowCommand(f);
       },
       exec, "error while waiting for command completion: " + tooLargeEvent, Sent::Announcement},
      {"event a byte over",
       [&](FakeLxd& f) {
         f.setOversizedEvents(kMaxMessageBytes + 1);
         slowCommand(f);
       },
       exec, "error while waiting for command completion: " + tooLargeEvent},
      // Per message: a longer output in several messages is read whole.
      {"output message a byte over",
       [](FakeLxd& f) {
         f.setExec("web1: run", {.stdoutData = std::string(kMaxMessageBytes + 1, 'x'), .chunk = kMaxMessageBytes + 1});
       },
       exec,
       "error while waiting for command completion: standard output stream broken: websocket "
       "/1.0/operations/ID/websocket on SOCKET: the daemon's message is larger than 16 MiB"},
      {"output message at the limit, then more",
       [](FakeLxd& f) {
         f.setExec("web1: run", {.stdoutData = std::string(kMaxMessageBytes + 100, 'x'), .chunk = kMaxMessageBytes});
       },
       execInto, fmt::format("{} bytes of output", kMaxMessageBytes + 100), Sent::AtLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1");
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    c.setup(daemon);
    resetPeakResident();
    const long long before = peakResident();
    auto start = std::chrono::steady_clock::now();
    std::string got = c.call(fresh);
    auto took = std::chrono::steady_clock::now() - start;
    // Given up with the header that announces too much, taking nothing for
    // it; or once the limit is reached, with no wait for a limit of time.
    // One at the limit takes its time to be read.
    if (c.sent == Sent::Announcement) {
      EXPECT_LT(took, 2s);
      EXPECT_LT(peakResident() - before, 16 << 20);
    } else if (c.sent == Sent::OverLimit) {
      EXPECT_LT(took, 5s);
    }
    for (std::size_t at; (at = got.find(daemon.socketPath())) != std::string::npos;)
      got.replace(at, daemon.socketPath().size(), "SOCKET");
    EXPECT_EQ(std::regex_replace(got, std::regex("/1\\.0/operations/[0-9a-f-]+/"), "/1.0/operations/ID/"), c.want);
  }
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

// A change the daemon answers with "not found" while the container is still
// there (as a daemon that restarted and has not loaded it again may) fails as
// a broken stream: the recovery takes NotFound for a container that is gone,
// and would leave this one down.
TEST(LocalLxcKindsTest, AChangeLostByTheDaemonIsNotAContainerGone) {
  FakeLxd daemon;
  daemon.addContainer("web1");
  daemon.setReply("PUT /1.0/instances/web1/state", {404, R"({"type":"error","error":"Instance not found"})"});
  // No time to send it again: the first failure is the result.
  LocalLXC limited(daemon.socketPath(), {.forcedStopOrStart = 300ms});
  ASSERT_TRUE(limited.Connect());
  EXPECT_EQ(limited.StopContainer("web1", true),
            Result<void>(fail(ErrorKind::BrokenStream, "failed to stop container: Instance not found")));
  EXPECT_EQ(limited.ContainerStopped("web1"), Result<bool>(false));
}

}  // namespace
