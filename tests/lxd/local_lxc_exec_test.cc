// Commands run in a container through the adaptor: their output, standard
// error and return code, the daemon's failures and broken streams, and
// daemons that are odd but valid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fake_lxd/fake_lxd.h"
#include "lxd/local_lxc_fixture.h"
#include "lxd/size_limits.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

// At most one line feed comes off the end of the output: "a\n\n" keeps its first, and a lone "\n"
// becomes the empty string. A carriage return is not part of that cut, so "a\r\n" gives "a\r". The
// return code 3 comes without an error: a command that ran and ended with non-zero is a result,
// not a failure of the call.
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
    // The letters go round with i % 26, so a lost or added byte shows: at n = 27 the text is a to
    // z and then a again. Without a line feed at its end, nothing may be cut off.
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
    fake.setExec("web1: out", {.stdoutData = text});
    fake.setExec("web1: err", {.stderrData = text});
    CommandResult out = lxc.ExecCommand("web1", {"out"}, CommandKind::Measuring);
    ASSERT_FALSE(out.error) << out.error->text;
    EXPECT_EQ(out.output, text);
    // The same text on standard error must come back as the error, byte for byte, so both streams
    // are checked at each length.
    EXPECT_EQ(lxc.ExecCommand("web1", {"err"}, CommandKind::Measuring).error, Error{text});
  }
}

// Text on standard error makes the call an error even though the command returned 0. The return
// code is still handed on, the standard output "out\n" is dropped, and the error keeps its final
// line feed, which standard output would lose.
TEST_F(LocalLxcTest, ExecStandardErrorIsTheError) {
  connect();
  fake.setExec("web1: df /", {.stdoutData = "out\n", .stderrData = "warning: x\n", .returnJson = "0"});
  CommandResult r = lxc.ExecCommand("web1", {"df", "/"}, CommandKind::Measuring);
  EXPECT_EQ(r.returnCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, Error{"warning: x\n"});
}

// A fraction is cut toward zero: 2.7 gives 2 and -2.7 gives -2. An absent value, null, a string,
// and numbers too large for std::int64_t, such as 1e300 or 18446744073709551615 (2^64 - 1), give
// -1. None of these sets an error, so -1 without an error means that the command ended but its
// code could not be read.
TEST_F(LocalLxcTest, ExecReturnCode) {
  connect();
  struct {
    // std::nullopt leaves the value out altogether, a case apart from the JSON text null.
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

// The wording tells how far the command got. A refused request reads "failed to execute command in
// container"; an operation that ended badly reads "error while waiting for command completion"
// with the daemon's reason, or just its status code when it gave none. The kind follows the source
// of the text: Refused or NotFound when the daemon gave the reason, Unknown when the words are the
// adaptor's own, as for output over the limit.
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
      {"refused", "web1", {.refuse = FakeError{.code = 500, .text = "Failed to fork"}},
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
    // The fake finds a command by container name, a colon and the arguments joined by spaces, so
    // this key must match the {"run", "it"} passed below.
    fake.setExec(c.container + ": run it", c.exec);
    CommandResult r = lxc.ExecCommand(c.container, {"run", "it"}, CommandKind::Measuring);
    // A failed call hands on nothing partial: the code stays -1 even where the daemon sent 127,
    // and the output is empty even where more than the limit had arrived.
    EXPECT_EQ(r.returnCode, -1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, (Error{c.want, c.wantKind}));
  }
}

// The reply to the request can already hold a finished operation: status 202, but status_code 400
// inside. The descriptors it lists are then of no use, and the failure must be reported from the
// reply itself.
TEST_F(LocalLxcTest, ExecEndedInTheReplyConnectsNoStreams) {
  connect();
  fake.setReply("POST /1.0/instances/web1/exec",
                {.status = 202,
                 .body = R"({"type":"async","metadata":{"id":"op1","status_code":400,"err":"Failed to start",)"
                         R"("metadata":{"fds":{"0":"a","1":"b","2":"c","control":"d"}}}})"});
  CommandResult r = lxc.ExecCommand("web1", {"run"}, CommandKind::Measuring);
  EXPECT_EQ(r.error, (Error{"error while waiting for command completion: Failed to start", ErrorKind::Refused}));
  EXPECT_EQ(r.returnCode, -1);
  // Opening the streams would add up to four requests here: control, 0, 1 and 2.
  EXPECT_EQ(requests().size(), 2u);  // the event stream and the request
}

TEST_F(LocalLxcTest, ExecBrokenConnections) {
  connect();
  // Well under the 1 MiB that is kept, so the failure can come only from the cut stream and not
  // from the limit.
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
      {"stream refused", {}, FakeRawReply{.status = 500, .body = R"({"type":"error","error":"permission denied"})"},
       "failed to execute command in container 'web1': websocket /1.0/operations/"},
  };
  // Each case gets its own daemon and connection, so a broken stream or a replaced reply cannot
  // reach the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLxd daemon;
    daemon.addContainer("web1");
    daemon.setExec("web1: run it", c.exec);
    // The operation's id is not known before the request, hence the wildcard.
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
    // The path goes on with an id that differs from run to run, so only the start of the text can
    // be compared.
    EXPECT_THAT(r.error->text, StartsWith(want));
    // The stream's address carries a secret in its query, and an error text may end up in a log or
    // report.
    EXPECT_THAT(r.error->text, Not(HasSubstr("secret")));
  }
}

// The event stream is opened before the command is posted, so it is already there when the
// operation begins. The command's own streams can only follow the POST, since their path needs the
// id from its reply.
TEST_F(LocalLxcTest, ExecRequestsInOrder) {
  connect();
  fake.setExec("web1: df /", {.stdoutData = "x"});
  CommandResult r = lxc.ExecCommand("web1", {"df", "/"}, CommandKind::Measuring);
  ASSERT_FALSE(r.error) << r.error->text;
  std::vector<std::string> got = requests();
  // Six requests are fixed; what the wait sends after them is left open.
  ASSERT_GE(got.size(), 6u);
  // The daemon chooses the id, so it is read from the first stream's request: the 36 characters of
  // a UUID after the fixed prefix.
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

TEST_F(LocalLxcTest, ExecOddButValidDaemons) {
  // As much as is kept, in many messages.
  std::string big;
  // Counting lines make each stretch of the text different, so messages lost or joined in the
  // wrong order would show. The loop may overshoot the limit by part of a line; the cut below and
  // the last line feed make it exactly the limit, and the wanted output is one byte shorter.
  for (int i = 0; big.size() < kMaxCommandOutputBytes; ++i) big += std::to_string(i) + "\n";
  big.resize(kMaxCommandOutputBytes - 1);
  big += "\n";
  struct Case {
    std::string name;
    FakeExec exec;
    std::string want;
    // Runs before the adaptor connects, so delays, noise and pings hold from its first request on.
    // Most cases need none of it and keep the empty default.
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
    // Compared with == and reported by size: EXPECT_EQ would print up to a MiB of text on a
    // mismatch.
    EXPECT_TRUE(r.output == c.want) << "got " << r.output.size() << " bytes, want " << c.want.size();
    EXPECT_EQ(daemon.listenersDropped(), 0);
  }
}

}  // namespace
