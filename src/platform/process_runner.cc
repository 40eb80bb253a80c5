#include "platform/process_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/sys_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

// A posix_spawn set-up object (file actions, attributes). Each setter can
// fail (ENOMEM, EINVAL): the owner keeps the first error, and Run reports it
// as a start failure instead of spawning a child with half its set-up.
template <class T, auto init, auto destroy>
class SpawnSetUp {
 public:
  SpawnSetUp() : err(init(&object)) {}
  SpawnSetUp(const SpawnSetUp&) = delete;
  SpawnSetUp& operator=(const SpawnSetUp&) = delete;
  ~SpawnSetUp() {
    if (initialised) destroy(&object);
  }
  T* get() { return &object; }
  void check(int e) {
    if (err == 0) err = e;
  }
  int error() const { return err; }

 private:
  T object;
  int err;
  const bool initialised = err == 0;
};

using FileActions =
    SpawnSetUp<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnSetUp<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// "Killed" → "killed", as process runners conventionally print it; texts that
// begin with an abbreviation ("CPU time limit exceeded", "I/O possible") keep it.
std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string text = d;
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::unexpected<Error> startFailure(const std::string& program, int err) {
  return fail(fmt::format("fork/exec {}: {}", program, sysErrorText(err)));
}

}  // namespace

std::optional<Error> waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{fmt::format("exit status {}", WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status))
    return Error{fmt::format("signal: {}{}", signalText(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : ""),
                 ErrorKind::Killed};
  return Error{fmt::format("wait status {}", status)};  // not reported without WUNTRACED
}

namespace {

using Clock = std::chrono::steady_clock;

int pollTimeoutMs(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 1000 * 60 * 60));
}

// Whether the child has ended, without reaping it: until it is reaped its
// PID, and so its process group's ID, cannot name another process.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A started child: until it is reaped, its PID and process group stay its own.
struct Child {
  pid_t pid = 0;
  UniqueFd output;  // the read end of its standard output and standard error
  UniqueFd pidFd;   // readable once it ends; empty on a kernel without pidfds
};

// How the drain ended the child, if it did: the last signal it sent, and
// whether the limit was why (else nothing was left to wait with).
struct Ending {
  int signal = 0;
  bool byLimit = false;
};

// The child's files: stdin from /dev/null, stdout and stderr onto `writeEnd`.
void setUpFiles(FileActions& actions, int writeEnd) {
  if (actions.error() != 0) return;
  actions.check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // One pipe for both streams keeps their bytes in the order they were written.
  actions.check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDOUT_FILENO));
  actions.check(::posix_spawn_file_actions_adddup2(actions.get(), writeEnd, STDERR_FILENO));
  // The LXD connection and whatever else this process holds open are none of the child's business.
  actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
}

// A clean signal state: nothing blocked, nothing ignored that this process
// (or a library in it) chose to ignore.
void setUpSignals(SpawnAttr& attr) {
  if (attr.error() != 0) return;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  attr.check(::posix_spawnattr_setsigmask(attr.get(), &none));
  attr.check(::posix_spawnattr_setsigdefault(attr.get(), &all));
  // A process group of its own: Ctrl-C at the terminal signals the whole
  // foreground group, and a systemctl killed halfway would leave the run not
  // knowing whether the product server was stopped or started. The child is
  // always waited for instead, up to its limit; systemd carries out the job
  // either way. The group is also what the limit's signals go to.
  attr.check(::posix_spawnattr_setpgroup(attr.get(), 0));
  attr.check(::posix_spawnattr_setflags(attr.get(),
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
}

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args) {
  // Both ends close on exec: the child gets the write end only as its
  // stdout and stderr, and no other child (or this one) keeps the read end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return startFailure(program, errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  FileActions actions;
  setUpFiles(actions, writeEnd.get());
  if (actions.error() != 0) return startFailure(program, actions.error());
  SpawnAttr attr;
  setUpSignals(attr);
  if (attr.error() != 0) return startFailure(program, attr.error());

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // glibc's posix_spawn waits for the exec and returns its errno, so a
  // missing program is reported here and not as a child's exit status.
  int err = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  // Our copy of the write end would keep the read below from ever seeing the end.
  writeEnd.reset();
  if (err != 0) return startFailure(program, err);
  return Child{pid, std::move(readEnd), UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)))};
}

// Reads until the output ends and the child has ended, or the limit passes:
// then SIGTERM, and SIGKILL once the grace is over. The pidfd wakes the poll
// when the child ends; without one (an old kernel) the poll looks every
// 100 ms. The output is closed when this returns.
Ending drain(Child& child, const RunnerLimits& limits, std::string& output) {
  Clock::time_point deadline = Clock::now() + limits.command;
  Ending ending;
  bool outputOpen = true;
  bool ended = false;
  char buf[4096];
  while (outputOpen || !ended) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      ending.byLimit = true;
      if (ending.signal == SIGTERM) {
        ::kill(-child.pid, SIGKILL);
        ending.signal = SIGKILL;
        break;  // it cannot outlast SIGKILL; a descendant that left the group may hold the pipe
      }
      ::kill(-child.pid, SIGTERM);
      ending.signal = SIGTERM;
      deadline = now + limits.killGrace;
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (outputOpen) fds[n++] = {child.output.get(), POLLIN, 0};
    if (!ended && child.pidFd.get() >= 0) fds[n++] = {child.pidFd.get(), POLLIN, 0};
    Clock::duration wait = deadline - now;
    if (!ended && child.pidFd.get() < 0) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(100));
    int ready = ::poll(fds, n, pollTimeoutMs(wait));
    if (ready < 0 && errno != EINTR) {
      // Nothing left to wait with: end the child rather than leave it running.
      ::kill(-child.pid, SIGKILL);
      ending.signal = SIGKILL;
      break;
    }
    if (outputOpen && ready > 0 && fds[0].revents != 0) {
      ssize_t got = ::read(child.output.get(), buf, sizeof buf);
      if (got > 0)
        output.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        outputOpen = false;
    }
    if (!ended) ended = childEnded(child.pid);
  }
  child.output.reset();
  return ending;
}

// Waits for the child's end and turns it into the run's error.
RunOutput reap(const Child& child, std::string output, Ending ending) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return RunOutput{std::move(output), Error{fmt::format("wait: {}", sysErrorText(errno))}};
  }
  RunOutput result{std::move(output), waitStatusError(status)};
  if (ending.signal == 0) return result;
  // A child that caught the limit's SIGTERM and exited on its own still did
  // not finish in time: the call fails as if the signal had ended it.
  std::string text = WIFSIGNALED(status) ? result.error->text : fmt::format("signal: {}", signalText(ending.signal));
  result.error = Error{std::move(text), ending.byLimit ? ErrorKind::DeadlineExceeded : ErrorKind::Killed};
  return result;
}

}  // namespace

RunOutput PosixProcessRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  Result<Child> child = spawn(program, args);
  if (!child) return RunOutput{"", child.error()};
  std::string output;
  Ending ending = drain(*child, limits, output);
  return reap(*child, std::move(output), ending);
}
