// LocalLXC against a real LXD daemon of its own: a private LXD_DIR, a busybox
// container, everything removed afterwards, also when a test fails.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "lxd/local_lxc.h"
#include "probes/inventory.h"
#include "probes/tenant.h"
#include "lxd/size_limits.h"

namespace {

// The path is pasted unquoted into shell lines below, so the source directory must contain no
// blanks or shell syntax.
const std::string kSandbox = std::string(QSC_SOURCE_DIR) + "/tests/sandbox/lxd-sandbox";

// Runs a shell command line; its standard output, and whether it exited 0.
std::pair<std::string, bool> sh(const std::string& line) {
  std::string out;
  // Standard error is folded into the text, so a failing script's own message ends up in
  // skipReason or setupError.
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (!p) return {"popen failed", false};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not an exit code: exit 1 arrives as 256, a signal as another
  // nonzero value, a failed wait as -1. Comparing with 0 treats them all as failure.
  int status = ::pclose(p);
  return {out, status == 0};
}

// One daemon and one container serve the whole suite. SetUpTestSuite only records why it could not
// go on, and SetUp turns that into a skip or a failure of each test. Tests share the container, so
// each must leave it running for the next.
class RealLxdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [why, can] = sh("sh " + kSandbox + " can-run");
    if (!can) {
      skipReason = "this machine cannot run LXD: " + why;
      return;
    }
    char tmpl[] = "/tmp/qscrt-lxd.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      setupError = "mkdtemp failed";
      return;
    }
    // Set before the daemon is started, so that TearDownTestSuite also takes down a sandbox that
    // came up only halfway.
    dir = tmpl;
    // Container names are global on the host (cgroups), so ours carry our PID.
    container = "qscrt-" + std::to_string(::getpid());
    auto [upOut, up] = sh("sh " + kSandbox + " up " + dir);
    if (!up) {
      setupError = "sandbox did not start: " + upOut;
      return;
    }
    auto [launchOut, launched] = sh("sh " + kSandbox + " launch " + dir + " " + container);
    if (!launched) setupError = "container did not start: " + launchOut;
  }

  static void TearDownTestSuite() {
    // An empty dir means the suite was skipped or mkdtemp failed, and there is nothing to take
    // down.
    if (!dir.empty()) sh("sh " + kSandbox + " down " + dir);
  }

  void SetUp() override {
    // The skip comes first: setupError is empty in that case too, and Connect would then be tried
    // with no daemon there.
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_EQ(setupError, "");
    Result<void> r = lxc.Connect();
    ASSERT_TRUE(r) << r.error().text;
  }

  // The state column of the container's first csv row, such as RUNNING. A failed command gives
  // "?", which equals no state the tests expect.
  static std::string status(const std::string& name) {
    auto [out, ok] = sh("sh " + kSandbox + " lxc " + dir + " list --format csv -c s " + name);
    return ok ? out.substr(0, out.find('\n')) : "?";
  }

  static inline std::string dir, container, skipReason, setupError;
  // Built anew with each test's fixture object, which gtest creates after SetUpTestSuite, so dir
  // is already filled in here.
  LocalLXC lxc{dir + "/lxd/unix.socket"};
};

TEST_F(RealLxdTest, ExecCommand) {
  // The cases fix these rules: exactly one final newline is taken off ("a\nb\n\n" gives "a\nb\n")
  // and a carriage return stays. Anything on standard error becomes the error, even with exit 0,
  // and the output is then empty. A signal is no error but 128 plus its number, so SIGTERM gives
  // 143. Exit 127 cannot be told from a missing program, and both give -1.
  struct {
    std::vector<std::string> command;
    std::int64_t returnCode;
    std::string output;
    std::optional<Error> error;
  } cases[] = {
      {{"echo", "hello"}, 0, "hello", std::nullopt},
      {{"printf", "a\\nb\\n\\n"}, 0, "a\nb\n", std::nullopt},
      {{"printf", "a\\r\\n"}, 0, "a\r", std::nullopt},
      {{"sh", "-c", "echo x; exit 3"}, 3, "x", std::nullopt},
      {{"sh", "-c", "echo out; echo warn >&2"}, 0, "", Error{"warn\n"}},
      {{"sh", "-c", "echo bad >&2; exit 2"}, 2, "", Error{"bad\n"}},
      {{"sh", "-c", "kill -TERM $$"}, 143, "", std::nullopt},
      {{"cat"}, 0, "", std::nullopt},  // stdin is empty and ends at once
      {{"/no/such/program"}, -1, "",
       Error{"error while waiting for command completion: Command not found", ErrorKind::Refused}},
      {{"sh", "-c", "exit 127"}, -1, "",
       Error{"error while waiting for command completion: Command not found", ErrorKind::Refused}},
      {{"/etc/passwd"}, -1, "",
       Error{"error while waiting for command completion: Command not executable", ErrorKind::Refused}},
      // A background child holding stdout delays the end, not the output.
      {{"sh", "-c", "(sleep 0.3; echo late) & echo early"}, 0, "early\nlate", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the script or operand, which tells the cases apart where "sh" would
    // not.
    SCOPED_TRACE(c.command.back());
    CommandResult r = lxc.ExecCommand(container, c.command, CommandKind::Measuring);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.returnCode, c.returnCode);
    EXPECT_EQ(r.output, c.output);
  }
}

// What is kept of an output ends at its limit: an output that fits comes
// back whole, and one that never ends has its command killed at once, well
// before the command's own limit.
TEST_F(RealLxdTest, ExecOutputIsKeptUpToItsLimit) {
  constexpr std::size_t limit = kMaxCommandOutputBytes;
  std::string want;
  std::string line = "0123456789abcdef\n";
  while (want.size() < limit) want += line;
  // With a limit of 1 MiB, 1048576 = 61680 * 17 + 16, so the cut falls just before a line's
  // newline. The output therefore ends in no newline that ExecCommand would take off, and the
  // sizes can match exactly.
  want.resize(limit);
  CommandResult r = lxc.ExecCommand(container, {"sh", "-c", "yes 0123456789abcdef | head -c " + std::to_string(limit)},
                                    CommandKind::Measuring);
  ASSERT_FALSE(r.error) << r.error->text.substr(0, 200);
  EXPECT_EQ(r.returnCode, 0);
  EXPECT_EQ(r.output.size(), want.size());
  // Compared as a bool so that a mismatch does not print both long strings.
  EXPECT_TRUE(r.output == want);

  // The suffix sends the endless output to standard output or standard error; the empty one makes
  // *stream zero, which selects "output" in the expected message.
  for (const char* stream : {"", " >&2"}) {
    SCOPED_TRACE(stream);
    auto start = std::chrono::steady_clock::now();
    r = lxc.ExecCommand(container, {"sh", "-c", std::string("yes 0123456789abcdef") + stream}, CommandKind::Measuring);
    EXPECT_EQ(r.error,
              Error{fmt::format("failed to read standard {}: more than 1 MiB of output, the limit of what is kept",
                                *stream ? "error" : "output")});
    // Taking less than the measuring limit shows that the amount of output ended the command, not
    // its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, LxdLimits{}.measuringCommand);
    // pidof fails when it finds no process, and "|| true" hides that; an empty output then means
    // no yes is left in the container.
    CommandResult left = lxc.ExecCommand(container, {"sh", "-c", "pidof yes || true"}, CommandKind::Measuring);
    EXPECT_EQ(left.output, "");
  }
}

// A listing is counted as it arrives, however long it is.
TEST_F(RealLxdTest, ExecIntoCountsALongListing) {
  // The counter takes the output in place of r.output, which stays empty. At 66 bytes a line the
  // listing comes to 19.8 million bytes, far more than ExecCommand would keep.
  AsteriskSocketCounter counter;
  CommandResult r = lxc.ExecCommandInto(
      container,
      {"sh", "-c", "yes 'UNCONN 0 0 0.0.0.0:5060 0.0.0.0:* users:((\"asterisk\",pid=1,fd=3))' | head -n 300000"},
      CommandKind::Measuring, counter);
  ASSERT_FALSE(r.error) << r.error->text.substr(0, 200);
  EXPECT_EQ(r.returnCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(counter.End(), 300000);
}

TEST_F(RealLxdTest, ExecInMissingContainer) {
  // The suite's own container is named with a number after "qscrt-", so this name cannot be it.
  // With no command run there is no exit status, hence -1.
  CommandResult r = lxc.ExecCommand("qscrt-missing", {"true"}, CommandKind::Measuring);
  EXPECT_EQ(r.error,
            (Error{"failed to execute command in container 'qscrt-missing': Instance not found", ErrorKind::NotFound}));
  EXPECT_EQ(r.returnCode, -1);
}

TEST_F(RealLxdTest, GetServerPidIsTheDaemons) {
  std::ifstream pidFile(dir + "/lxd.pid");
  std::string pid;
  pidFile >> pid;
  Result<std::int64_t> got = lxc.GetServerPid();
  ASSERT_TRUE(got) << got.error().text;
  // Compared as text, so a pid file that could not be read leaves an empty string and fails here
  // instead of passing as 0.
  EXPECT_EQ(std::to_string(*got), pid);
}

TEST_F(RealLxdTest, StopAndStart) {
  // Fails at once if an earlier test left the container stopped, since the steps below build on
  // one another.
  ASSERT_EQ(status(container), "RUNNING");
  Result<void> r = lxc.StartContainer(container);  // already running: nothing to do
  ASSERT_TRUE(r) << r.error().text;
  r = lxc.StopContainer(container, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(status(container), "STOPPED");
  r = lxc.StopContainer(container, false);  // already stopped
  ASSERT_TRUE(r) << r.error().text;
  r = lxc.StartContainer(container);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(status(container), "RUNNING");
  // The other value of the flag must reach the same end state, again from a running container.
  r = lxc.StopContainer(container, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(status(container), "STOPPED");
  // A stopped container is Refused, unlike a missing one, which is NotFound.
  CommandResult stopped = lxc.ExecCommand(container, {"true"}, CommandKind::Measuring);
  EXPECT_EQ(stopped.error,
            (Error{"failed to execute command in container '" + container + "': Instance is not running",
                   ErrorKind::Refused}));
  // Needed beyond this test: the others run commands in the same container and would be refused.
  r = lxc.StartContainer(container);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(status(container), "RUNNING");
  EXPECT_EQ(lxc.ExecCommand(container, {"echo", "back"}, CommandKind::Measuring).output, "back");
}

// The daemon's NotFound survives the wrapping: a recovery takes such a step
// off its record.
TEST_F(RealLxdTest, StateOfMissingContainer) {
  // Stop and start give the same text, as both fail at asking for the state.
  EXPECT_EQ(lxc.StopContainer("qscrt-missing", false),
            Result<void>(fail(ErrorKind::NotFound, "failed to get container state: Instance not found")));
  EXPECT_EQ(lxc.StartContainer("qscrt-missing"),
            Result<void>(fail(ErrorKind::NotFound, "failed to get container state: Instance not found")));
}

}  // namespace
