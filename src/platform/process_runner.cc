#include "platform/process_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "sys_error.h"
#include "unique_fd.h"

extern char** environ;

namespace {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t* get() { return &actions; }

 private:
  posix_spawn_file_actions_t actions;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr); }
  posix_spawnattr_t* get() { return &attr; }

 private:
  posix_spawnattr_t attr;
};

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

RunOutput startFailure(const std::string& program, int err) {
  return RunOutput{"", Error{fmt::format("fork/exec {}: {}", program, sysErrorText(err))}};
}

}  // namespace

std::optional<Error> waitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{fmt::format("exit status {}", WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status))
    return Error{fmt::format("signal: {}{}", signalText(WTERMSIG(status)),
                             WCOREDUMP(status) ? " (core dumped)" : "")};
  return Error{fmt::format("wait status {}", status)};  // not reported without WUNTRACED
}

RunOutput PosixProcessRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  // Both ends close on exec: the child gets the write end only as its
  // stdout and stderr, and no other child (or this one) keeps the read end.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return startFailure(program, errno);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // One pipe for both streams keeps their bytes in the order they were written.
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  // The LXD connection and whatever else this process holds open are none of the child's business.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // A clean signal state: nothing blocked, nothing ignored that this process
  // (or a library in it) chose to ignore.
  SpawnAttr attr;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  // A process group of its own: Ctrl-C at the terminal signals the whole
  // foreground group, and a systemctl killed halfway would leave the run not
  // knowing whether the product server was stopped or started. The child is
  // always waited for instead; systemd carries out the job either way.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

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

  RunOutput result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  readEnd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = Error{fmt::format("wait: {}", sysErrorText(errno))};
      return result;
    }
  }
  result.error = waitStatusError(status);
  return result;
}
