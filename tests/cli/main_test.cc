// Runs the built binary: what reaches which stream, and the exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/spawn_checker.h"
#include "fakes/temp_tree.h"
#include "fakes/unread_pipe.h"
#include "platform/unique_fd.h"
#include "wait_limits.h"

namespace {

struct Ran {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out, err;
};

std::string golden() { return slurp(QSC_SOURCE_DIR "/tests/cli/testdata/usage.golden"); }

class BinaryTest : public ::testing::Test {
 protected:
  // Runs the binary as "quarnel-swap-checker" with `args`; `env` is added to
  // this process's environment.
  Ran run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          const std::string& stdoutPath = {}) {
    std::vector<std::string> argv{"quarnel-swap-checker"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string outPath = stdoutPath.empty() ? dir + "/stdout" : stdoutPath, errPath = dir + "/stderr";
    pid_t pid = spawnChecker(
        {.argv = argv, .env = environmentAfter(env), .in = "/dev/null", .out = outPath, .err = errPath});
    Ran ran;
    if (pid < 0) {
      ADD_FAILURE() << "cannot run " << QSC_BINARY;
      return ran;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
    if (stdoutPath.empty()) ran.out = slurp(outPath);
    ran.err = slurp(errPath);
    return ran;
  }

  // A dry run against a socket nobody listens on, with `env`; the flags
  // keep the run harmless should a daemon answer anyway.
  Ran runWithoutDaemon(std::vector<std::string> env) {
    env.push_back("LXD_SOCKET=" + dir + "/nothing.socket");
    return run({"-dry-run", "-mode=container", "-max-cont=9223372036854775807"}, env);
  }
  // Its report.
  std::string noDaemonReport() const {
    return "ERROR: failed to connect to LXD: GET /1.0 on " + dir +
           "/nothing.socket: connect: no such file or directory\n";
  }

  TempTree tree;
  const std::string dir = tree.root;  // the runs' outputs and sockets
};

TEST_F(BinaryTest, Version) {
  Ran r = run({"-version"});
  EXPECT_EQ(r.status, 0);
  // The commit and the build time change from build to build.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Quarnel Manager Swap memory checker\\.\nVersion: GIT commit: [^\n]*, Buildtime: [^\n]*\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(BinaryTest, RefusedModes) {
  std::vector<std::string> cases[] = {
      {"-version", "-mode=cluster"}, {"-mode=System"}, {"-mode="}, {"--mode", "container2"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Ran r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: wrong 'mode' value\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(BinaryTest, HelpGoesToStandardError) {
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    Ran r = run({help, "-mode=cluster"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, golden());
  }
}

TEST_F(BinaryTest, CommandLineErrorGoesToStandardError) {
  Ran r = run({"-max-cont", "10k", "-version"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "invalid value \"10k\" for flag -max-cont: parse error\n" + golden());
}

// The connection is the first thing a run does; its failure ends the process
// before anything is measured.
TEST_F(BinaryTest, NoDaemon) {
  Ran r = runWithoutDaemon({"LXD_DIR=" + dir});
  EXPECT_EQ(r.status, 1);
  // LXD_SOCKET comes before LXD_DIR.
  EXPECT_EQ(r.out, noDaemonReport());
  EXPECT_EQ(r.err, "");
}

// A dry run writes its metrics too, and says it was dry; a failed one
// carries the last success time over. The report is the same as without.
TEST_F(BinaryTest, DryRunWritesMetrics) {
  const std::string success = "quarnel_swap_checker_last_success_timestamp_seconds 1797300000.500\n";
  struct {
    const char* what;
    std::string old;  // the metrics file before the run; empty: none
    std::string wantSuccess;
  } cases[] = {
      {"no file before", "", ""},
      {"an earlier success", "# TYPE quarnel_swap_checker_last_success_timestamp_seconds gauge\n" + success,
       success},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string metrics = dir + "/metrics";
    std::filesystem::remove_all(metrics);
    std::filesystem::create_directory(metrics);
    if (!c.old.empty()) std::ofstream(metrics + "/quarnel_swap_checker.prom") << c.old;
    Ran r = runWithoutDaemon({"QUARNEL_SWAP_CHECKER_METRICS_DIR=" + metrics});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, noDaemonReport());
    EXPECT_EQ(r.err, "");
    std::string file = slurp(metrics + "/quarnel_swap_checker.prom");
    EXPECT_NE(file.find("\nquarnel_swap_checker_last_run_exit_status 1\n"), std::string::npos) << file;
    // The dry run's line with its neighbour, and what ends every file.
    std::string tail = file.substr(file.find("\nquarnel_swap_checker_last_run_dry_run ") + 1);
    std::string wantTail = "quarnel_swap_checker_last_run_dry_run 1\n";
    if (!c.wantSuccess.empty())
      wantTail += "# HELP quarnel_swap_checker_last_success_timestamp_seconds When the last run that exited 0 ended, a "
                  "dry run's included, in seconds since the epoch.\n"
                  "# TYPE quarnel_swap_checker_last_success_timestamp_seconds gauge\n" + c.wantSuccess;
    wantTail += "# HELP quarnel_swap_checker_build_info The version and the source revision of the program that wrote "
                "this file.\n"
                "# TYPE quarnel_swap_checker_build_info gauge\n";
    std::size_t last = tail.rfind("quarnel_swap_checker_build_info{");
    ASSERT_NE(last, std::string::npos) << file;
    EXPECT_EQ(tail.substr(0, last), wantTail);
    // The upstream version; the revision changes from build to build.
    const std::regex buildInfo(
        "quarnel_swap_checker_build_info\\{version=\"[0-9]+(\\.[0-9]+)+\",commit=\"[^\"\n]+\"\\} 1\n");
    EXPECT_TRUE(std::regex_match(tail.substr(last), buildInfo)) << tail;
  }
}

// A daemon that takes connections and never answers: the run waits on it
// until a signal ends the wait. -1 if it cannot be made.
UniqueFd silentDaemon(const std::string& socketPath) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0)
    return UniqueFd();
  return listener;
}

// Starts the binary with no arguments against the daemon at `socketPath`,
// with `stdoutFd` as its standard output and the default signal dispositions,
// whatever this test process inherited. -1 if it could not be started.
pid_t startAgainst(const std::string& socketPath, int stdoutFd) {
  return spawnChecker({.argv = {"quarnel-swap-checker"}, .env = {"LXD_SOCKET=" + socketPath}, .out = stdoutFd});
}

int waitFor(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

// SIGINT, SIGTERM and SIGHUP end a wait on the daemon at once, and the run
// ends in order with status 1.
TEST_F(BinaryTest, SignalEndsAWaitOnTheDaemon) {
  std::string socketPath = dir + "/silent.socket";
  UniqueFd listener = silentDaemon(socketPath);
  ASSERT_GE(listener.get(), 0);

  for (auto [sig, name] : {std::pair{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    std::string outPath = dir + "/stdout";
    UniqueFd outFile(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(outFile.get(), 0);
    pid_t pid = startAgainst(socketPath, outFile.get());
    ASSERT_GT(pid, 0);

    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));  // the request, never answered
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, sig);
    int wstatus = waitFor(pid);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(slurp(outPath), std::string("ERROR: failed to connect to LXD: interrupted by ") + name + "\n");
  }
}

// Standard output a full pipe that no one reads: once a signal came, the
// report gets its bounded drain and the process exits with the run's status,
// the unwritten rest dropped, instead of staying blocked for ever.
TEST_F(BinaryTest, SignalWithTheReportUnread) {
  std::string socketPath = dir + "/silent.socket";
  UniqueFd listener = silentDaemon(socketPath);
  ASSERT_GE(listener.get(), 0);
  UnreadPipe pipe;
  pid_t pid = startAgainst(socketPath, pipe.fd());
  ASSERT_GT(pid, 0);

  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));  // the run waits on the daemon
  auto signalled = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int wstatus = waitFor(pid);
  auto took = std::chrono::steady_clock::now() - signalled;
  const WaitLimit limit = OutputLimits{}.drainAfterCancel;
  EXPECT_GE(took, limit);  // the reader had its chance
  EXPECT_LT(took, limit + std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(pipe.rest(), "");  // its one line never fitted
}

// A reader that has gone away must not kill the process with SIGPIPE.
TEST_F(BinaryTest, ClosedStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // Started with SIGPIPE at its default disposition, whatever this test
  // process inherited.
  pid_t pid =
      spawnChecker({.argv = {"quarnel-swap-checker", "-version"}, .env = environmentAfter({}), .out = fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  // The report it wrote was lost with the reader: see LostReport.
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
}

// A report that could not be written (a full disk under a redirection) is
// said on standard error and fails the run, which still goes to its end.
TEST_F(BinaryTest, LostReport) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  } cases[] = {
      {{"-version"}, {}, 1},
      {{"-mode=cluster"}, {}, 1},
      // The run goes on after the first lost line: its own failure still counts.
      {{"-dry-run", "-mode=container"}, {"LXD_SOCKET=" + dir + "/nothing.socket", "LXD_DIR=" + dir}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Ran r = run(c.args, c.env, "/dev/full");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "ERROR: the report was not written whole: no space left on device\n");
  }
}

}  // namespace
