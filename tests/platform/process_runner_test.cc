#include "platform/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_tree.h"

using namespace std::chrono_literals;

namespace {

// The child programs are small /bin/sh scripts given with -c, so each test
// shows what the child does right beside what the runner must report.
RunOutput runScript(const std::string& script, std::vector<std::string> args = {}, RunnerLimits limits = {}) {
  PosixProcessRunner runner(limits);
  args.insert(args.begin(), {"-c", script, "sh"});
  return runner.Run("/bin/sh", args);
}

bool groupGone(pid_t group, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (::kill(-group, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(PosixProcessRunnerTest, InterleavesBothStreamsInWriteOrder) {
  RunOutput r = runScript(
      "echo out 1; echo err 1 >&2; echo out 2; printf 'err 2' >&2; printf ' and no line end'; exit 5");
  EXPECT_EQ(r.output, "out 1\nerr 1\nout 2\nerr 2 and no line end");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exit status 5");
}

TEST(PosixProcessRunnerTest, SuccessHasNoError) {
  RunOutput r = runScript("echo done");
  EXPECT_EQ(r.output, "done\n");
  EXPECT_FALSE(r.error) << r.error->text;
}

TEST(PosixProcessRunnerTest, SignalEndsTheChild) {
  struct {
    std::string signal;
    std::string want;
  } cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"HUP", "signal: hangup"},
      {"USR1", "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    RunOutput r = runScript("echo before; kill -" + c.signal + " $$; echo after");
    EXPECT_EQ(r.output, "before\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, (Error{c.want, ErrorKind::Killed}));
  }
  EXPECT_EQ(runScript("exit 3").error, (Error{"exit status 3", ErrorKind::Unknown}));
}

// A host command still running at its limit: its process group gets SIGTERM,
// then SIGKILL after the grace; it is reaped, nothing of it keeps running,
// and the call fails as for a command a signal ended.
TEST(PosixProcessRunnerTest, CommandOverItsLimit) {
  const RunnerLimits limits{.command = 300ms, .killGrace = 300ms};
  struct {
    std::string name;
    std::string script;
    std::string want;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"ends on SIGTERM", "echo $$; sleep 30; echo after", "signal: terminated", 300ms},
      {"ignores SIGTERM", "trap '' TERM; echo $$; while :; do sleep 0.05; done", "signal: killed", 600ms},
      {"exits 0 on SIGTERM", "trap 'exit 0' TERM; echo $$; while :; do sleep 0.05; done", "signal: terminated",
       300ms},
      // No output to wait for, but the child goes on.
      {"closes its output", "echo $$; exec sleep 30 >/dev/null 2>&1", "signal: terminated", 300ms},
      // The child is gone, a helper it left holds the output open.
      {"leaves a helper behind", "echo $$; sleep 30 & exit 0", "signal: terminated", 300ms},
  };
  int fdsBefore = openDescriptorCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    RunOutput r = runScript(c.script, {}, limits);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, (Error{c.want, ErrorKind::DeadlineExceeded}));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 10s);
    std::string pid = r.output.substr(0, r.output.find('\n'));
    ASSERT_FALSE(pid.empty());
    // Neither the child nor anything in its process group is left. The
    // child's own children are init's to reap, a moment later.
    EXPECT_TRUE(groupGone(std::stoi(pid), 5s)) << "process group " << pid << " still there";
    struct stat st;
    EXPECT_NE(::stat(("/proc/" + pid).c_str(), &st), 0) << "child " << pid << " not reaped";
  }
  EXPECT_EQ(openDescriptorCount(), fdsBefore);
}

TEST(PosixProcessRunnerTest, StartFailure) {
  struct {
    std::string program;
    std::string want;
  } cases[] = {
      {"/nonexistent/nope", "fork/exec /nonexistent/nope: no such file or directory"},
      {"/dev/null", "fork/exec /dev/null: permission denied"},
      {"/", "fork/exec /: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    PosixProcessRunner runner;
    RunOutput r = runner.Run(c.program, {"stop", "quarnel-server.service"});
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, c.want);
  }
}

// No shell between the runner and the program: blanks, quotes and shell
// syntax in an argument reach the program as they stand.
TEST(PosixProcessRunnerTest, PassesArgumentsVerbatim) {
  std::vector<std::string> args = {"core show channels count", "$HOME", "a;b", "'q'", "", "*"};
  RunOutput r = runScript("for a; do printf '[%s]\\n' \"$a\"; done", args);
  EXPECT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.output, "[core show channels count]\n[$HOME]\n[a;b]\n['q']\n[]\n[*]\n");
}

TEST(PosixProcessRunnerTest, ChildGetsEmptyStdinAndCallersEnvironment) {
  ASSERT_EQ(::setenv("QSC_RUNNER_TEST", "from the caller", 1), 0);
  RunOutput r = runScript("readlink /proc/$$/fd/0; cat; echo \"$QSC_RUNNER_TEST\"");
  ::unsetenv("QSC_RUNNER_TEST");
  EXPECT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.output, "/dev/null\nfrom the caller\n");
}

// Descriptors the caller holds open, even without close-on-exec, stay out of the child.
TEST(PosixProcessRunnerTest, ChildInheritsNoOtherDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  RunOutput r = runScript("if [ -e /proc/$$/fd/$1 ]; then echo inherited; else echo closed; fi",
                          {std::to_string(fd)});
  ::close(fd);
  EXPECT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(r.output, "closed\n");
}

// A Ctrl-C at the terminal goes to the foreground process group: the child
// has a group of its own, so it is not killed halfway through its job.
TEST(PosixProcessRunnerTest, ChildLeadsAProcessGroupOfItsOwn) {
  RunOutput r = runScript("cut -d' ' -f1,5 /proc/$$/stat");
  ASSERT_FALSE(r.error) << r.error->text;
  std::string pid = r.output.substr(0, r.output.find(' '));
  EXPECT_EQ(r.output, pid + " " + pid + "\n");
  EXPECT_NE(pid, std::to_string(::getpgrp()));
}

// More than a pipe holds: the runner must drain while the child still writes.
TEST(PosixProcessRunnerTest, ReadsOutputLargerThanThePipe) {
  RunOutput r = runScript("i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789012345678; "
                          "i=$((i+1)); done; echo last >&2");
  EXPECT_FALSE(r.error) << r.error->text;
  ASSERT_EQ(r.output.size(), 4000u * 50 + 5);
  EXPECT_TRUE(r.output.ends_with("678\nlast\n"));
}

TEST(PosixProcessRunnerTest, LeavesNoDescriptorOrZombie) {
  int before = openDescriptorCount();
  ASSERT_GT(before, 0);
  for (std::string script : {"echo $$", "echo $$; exit 3", "echo $$; kill -KILL $$"}) {
    SCOPED_TRACE(script);
    RunOutput r = runScript(script);
    // A child not waited for would still stand in /proc as a zombie.
    std::string pid = r.output.substr(0, r.output.find('\n'));
    ASSERT_FALSE(pid.empty());
    struct stat st;
    EXPECT_NE(::stat(("/proc/" + pid).c_str(), &st), 0) << "child " << pid << " not reaped";
  }
  PosixProcessRunner runner;
  (void)runner.Run("/nonexistent/nope", {});
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(WaitStatusErrorTest, Texts) {
  struct {
    int status;
    std::optional<std::string> want;
  } cases[] = {
      {W_EXITCODE(0, 0), std::nullopt},
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
      {W_EXITCODE(0, SIGABRT), "signal: aborted"},
      {W_EXITCODE(0, SIGXCPU), "signal: CPU time limit exceeded"},
      {W_EXITCODE(0, SIGIO), "signal: I/O possible"},
      {W_EXITCODE(0, 40), "signal: signal 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::optional<Error> e = waitStatusError(c.status);
    if (!c.want) {
      EXPECT_FALSE(e) << e->text;
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, *c.want);
  }
}

}  // namespace
