// The adaptor: connecting, the server's information, state changes and
// their failures, paths, and nothing left open after its calls.
#include "lxd/local_lxc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string_view>

#include "fake_lxd/fake_lxd.h"
#include "fakes/temp_tree.h"
#include "lxd/local_lxc_fixture.h"
#include "lxd/lxd_client.h"
#include "probes/host_fs.h"
#include "probes/layout.h"

using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// A name must stay one segment of the path: a bare "/" would split it, and "?" or "#" would end
// the path early. "%" is escaped too, or a name that holds "%2F" would be decoded to a slash.
// Escaping goes byte by byte, so the two UTF-8 bytes of one letter give "%C3%A9".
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
  // The 300 names of 14 characters alone make 4200 bytes, and this one comes after them, near the
  // end of the list.
  many.push_back("instances");
  fake.setExtensions(many);
  ASSERT_TRUE(lxc.Connect());
  // Connecting must cost a single request. The test calls lxc.Connect() itself because the
  // fixture's connect() clears the list.
  EXPECT_EQ(fake.requests(), std::vector<std::string>{"GET /1.0"});
}

// Errors in reaching the socket name the request and the path; an error the daemon words itself is
// passed on without them. Of a body that is not JSON, only the first line is shown, after the
// status: "bad gateway\nmore" gives "status 502: bad gateway".
TEST_F(LocalLxcTest, InitFailures) {
  std::string missing = fake.socketPath() + ".missing";
  // A socket file nobody listens on.
  std::string dead = fake.socketPath() + ".dead";
  // bind creates the socket file, and without a listen call, connecting to it is refused. Closing
  // the descriptor does not remove the file, so it has to be unlinked at the end. A path with no
  // file at all fails differently, with "no such file or directory".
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
       FakeRawReply{.status = 500, .body = R"({"type":"error","error":"database is locked","error_code":500})"},
       "failed to connect to LXD: database is locked"},
      {"not JSON", fake.socketPath(),
       FakeRawReply{.status = 502, .body = "bad gateway\nmore", .contentType = "text/plain"},
       "failed to connect to LXD: status 502: bad gateway"},
      {"cut short", fake.socketPath(), FakeRawReply{.body = R"({"type":"sync")", .cutShort = true},
       "failed to connect to LXD: GET /1.0 on " + fake.socketPath() +
           ": reading reply: connection closed by the daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    if (c.reply) daemon.setReply("GET /1.0", *c.reply);
    // The fixture's own path in a case stands for the daemon made for that case, whose path is not
    // known when the table is built.
    LocalLXC fresh(c.socket == fake.socketPath() ? daemon.socketPath() : c.socket);
    Result<void> r = fresh.Connect();
    ASSERT_FALSE(r);
    std::string want = c.want;
    // The missing and dead paths begin with the fixture's path too, so replacing it without this
    // check would spoil their wanted texts.
    if (c.socket == fake.socketPath())
      if (auto at = want.find(fake.socketPath()); at != std::string::npos)
        want.replace(at, fake.socketPath().size(), daemon.socketPath());
    EXPECT_EQ(r.error().text, want);
  }
  ::unlink(dead.c_str());
}

TEST_F(LocalLxcTest, EmptyLxdSocketFallsBackToLxdDir) {
  // The directory of the fake's socket, without the file name. Connecting through it works only if
  // the layout puts the same file name back.
  std::string dir = fake.socketPath().substr(0, fake.socketPath().rfind('/'));
  std::string dirSlash = dir + "/";
  // Stands in for the process environment, so the test neither reads nor changes the real one.
  // Names other than these two are reported as unset. The pointer handed out belongs to dirSlash,
  // which outlives the lookups.
  EnvLookup env = [&](const char* name) -> const char* {
    if (std::string_view(name) == "LXD_SOCKET") return "";
    return std::string_view(name) == "LXD_DIR" ? dirSlash.c_str() : nullptr;
  };
  LocalLXC viaDir(HostLayout().socket(HostFs(), env));
  Result<void> r = viaDir.Connect();
  EXPECT_TRUE(r) << r.error().text;
}

// The value changes after Connect and again between calls, so an answer remembered from an earlier
// read would fail. An absent pid is 0 and no error, and a negative one is passed on as it is; a
// string or a fraction is an error that quotes the JSON value, with 1.5 written as 1.5E0.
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
  // When the read itself fails, the daemon's text and the Refused kind come through under the same
  // prefix.
  fake.setReply("GET /1.0", {.status = 500, .body = R"({"type":"error","error":"boom"})"});
  EXPECT_EQ(lxc.GetServerPid(), Result<std::int64_t>(fail(ErrorKind::Refused, "failed to get LXD info: boom")));
}

TEST_F(LocalLxcTest, StopAndStartSendStateChangesOnlyWhenNeeded) {
  fake.addContainer("web2", 102);
  fake.addContainer("ice", 110);  // frozen: neither stopped nor running
  connect();
  // web2 is stopped already, so one read of its state is enough to succeed without sending a
  // change.
  ASSERT_TRUE(lxc.StopContainer("web2", false));
  ASSERT_TRUE(lxc.StartContainer("web1"));
  // A start is left out on two reads that say Running: one has been seen to be wrong.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /1.0/instances/web2/state", "GET /1.0/instances/web1/state",
                                                  "GET /1.0/instances/web1/state"}));

  fake.clearRequests();
  ASSERT_TRUE(lxc.StopContainer("web1", true));
  // The call returns only after the change has been carried out, so the status can be checked at
  // once.
  EXPECT_EQ(fake.containerStatus("web1"), 102);
  std::vector<std::string> got = requests();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], "GET /1.0/instances/web1/state");
  // The event stream is opened between the read of the state and the change, so it is in place
  // before the operation exists.
  EXPECT_EQ(got[1], "WS /1.0/events?type=operation");
  // The force flag follows the argument of StopContainer; the start further down sends false.
  EXPECT_EQ(got[2], R"(PUT /1.0/instances/web1/state {"action":"stop","timeout":-1,"force":true,"stateful":false})");

  fake.clearRequests();
  // A frozen container is not Running, so the start is sent and not left out, and it ends as 103,
  // running.
  ASSERT_TRUE(lxc.StartContainer("ice"));
  EXPECT_EQ(fake.containerStatus("ice"), 103);
  got = requests();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2], R"(PUT /1.0/instances/ice/state {"action":"start","timeout":-1,"force":false,"stateful":false})");
}

// "failed to stop container" means that the daemon turned the request down; "error while stopping
// container" means that it took the request and the operation then ended badly. A container that
// does not exist fails earlier still, when its state is read. The wording for a start is built the
// same way.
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
       [](FakeLxd& f) {
         f.setReply("PUT /1.0/instances/web1/state",
                    {.status = 403, .body = R"({"type":"error","error":"not allowed"})"});
       },
       "failed to stop container: not allowed"},
      {"start refused", true, "web3",
       [](FakeLxd& f) {
         f.setReply("PUT /1.0/instances/web3/state", {.status = 400, .body = R"({"type":"error","error":"no"})"});
       },
       "failed to start container: no"},
      {"stop fails", false, "web1",
       [](FakeLxd& f) {
         f.setStateChange("web1", "stop",
                          {.statusCode = 400,
                           .err = "Failed shutting down instance, status is \"Running\"",
                           .duration = 20ms});
       },
       "error while stopping container: Failed shutting down instance, status is \"Running\""},
      {"start fails", true, "web3",
       [](FakeLxd& f) {
         f.setStateChange("web3", "start", {.statusCode = 400, .err = "Failed to run: boom", .duration = 20ms});
       },
       "error while starting container: Failed to run: boom"},
      // A failure whose text reads like our own limit is still the daemon's.
      {"start fails with \"timed out\"", true, "web3",
       [](FakeLxd& f) { f.setStateChange("web3", "start", {.statusCode = 400, .err = "timed out", .duration = 20ms}); },
       "error while starting container: timed out"},
      // A cancelled or failed operation without an error text is still no success.
      {"stop cancelled", false, "web1",
       [](FakeLxd& f) { f.setStateChange("web1", "stop", {.statusCode = 401, .duration = 20ms}); },
       "error while stopping container: operation ended with status code 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    // web1 runs and web3 is stopped, so each change is really needed. The other way round, the
    // call would succeed from the state alone and the prepared failure would not be met.
    daemon.addContainer("web1", 103);
    daemon.addContainer("web3", 102);
    c.setup(daemon);
    LocalLXC fresh(daemon.socketPath());
    ASSERT_TRUE(fresh.Connect());
    // The stop is unforced, the kind that can fail because the container does not shut down.
    Result<void> r = c.start ? fresh.StartContainer(c.container) : fresh.StopContainer(c.container, false);
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (auto at = want.find("SOCKET"); at != std::string::npos) want.replace(at, 6, daemon.socketPath());
    EXPECT_EQ(r.error().text, want);
  }
}

// The server's extensions, read on connecting, decide the path: with "instances" it is
// /1.0/instances/, without it /1.0/containers/. The name holds a space and a slash, so "we b/1"
// must appear as "we%20b%2F1" in the exec, state read and state change alike, and the daemon must
// still find the container by it.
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
    // A request with a body is recorded with the body after a space, so only its start is
    // compared; the GET has none and must match whole.
    EXPECT_THAT(got, ::testing::Contains(StartsWith("POST " + path + "/exec ")));
    EXPECT_THAT(got, ::testing::Contains("GET " + path + "/state"));
    EXPECT_THAT(got, ::testing::Contains(StartsWith("PUT " + path + "/state ")));
  }
}

TEST_F(LocalLxcTest, NothingLeftOpenAfterCalls) {
  connect();
  fake.setExec("web1: ok", {.stdoutData = "fine\n"});
  fake.setExec("web1: warn", {.stderrData = "careful\n"});
  fake.setExec("web1: missing", {.returnJson = "127", .statusCode = 400, .err = "Command not found"});
  // Cut off part way, and well under the output limit, to cover the clean-up after a broken
  // stream.
  fake.setExec("web1: cut", {.stdoutData = std::string(200000, 'y'), .dropStdout = true});
  // Warm up whatever the libraries create once per process.
  (void)lxc.ExecCommand("web1", {"ok"}, CommandKind::Measuring);
  // The fake runs in this process, so its descriptors and threads are counted too. Counting before
  // it is idle would take connections still closing into the numbers.
  ASSERT_TRUE(fake.waitIdle());
  int fds = openDescriptorCount();
  int threads = threadCount();
  // The rounds repeat success, failure and a missing container, so something left open by any one
  // of these calls would raise the final counts.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(lxc.ExecCommand("web1", {"ok"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"warn"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"missing"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("web1", {"cut"}, CommandKind::Measuring).error);
    EXPECT_TRUE(lxc.ExecCommand("nope", {"ok"}, CommandKind::Measuring).error);
    // The stop comes before the start so that web1 is running again for the next round's commands.
    EXPECT_TRUE(lxc.StopContainer("web1", false));
    EXPECT_TRUE(lxc.StartContainer("web1"));
    EXPECT_FALSE(lxc.StartContainer("nope"));
    EXPECT_TRUE(lxc.GetServerPid());
  }
  // A connection that was never made must leave nothing behind either, even while its object still
  // exists.
  LocalLXC unreachable("/nonexistent/unix.socket");
  EXPECT_FALSE(unreachable.Connect());
  ASSERT_TRUE(fake.waitIdle());
  EXPECT_EQ(openDescriptorCount(), fds);
  EXPECT_EQ(threadCount(), threads);
}

// A change the daemon answers with "not found" while the container is still
// there (as a daemon that restarted and has not loaded it again may) fails as
// a broken stream: the recovery takes NotFound for a container that is gone,
// and would leave this one down.
TEST(LocalLxcKindsTest, AChangeLostByTheDaemonIsNotAContainerGone) {
  FakeLxd daemon;
  daemon.addContainer("web1");
  // Only the change is answered with 404. Reads of the state still reach the real container, which
  // is how the adaptor can tell that it is there.
  daemon.setReply("PUT /1.0/instances/web1/state",
                  {.status = 404, .body = R"({"type":"error","error":"Instance not found"})"});
  // No time to send it again: the first failure is the result.
  LocalLXC limited(daemon.socketPath(), {.forcedStopOrStart = 300ms});
  ASSERT_TRUE(limited.Connect());
  // The kind becomes BrokenStream, while the text keeps the daemon's own words.
  EXPECT_EQ(limited.StopContainer("web1", true),
            Result<void>(fail(ErrorKind::BrokenStream, "failed to stop container: Instance not found")));
  // The container is still known and still running: an answer of false, not an error.
  EXPECT_EQ(limited.ContainerStopped("web1"), Result<bool>(false));
}

}  // namespace
