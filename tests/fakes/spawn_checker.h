#pragma once
// Starts the checker binary as a child process, for the tests that run it
// whole, with every signal at its default disposition whatever this test
// process inherited.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

extern char** environ;

// A child's standard stream: this process's own, a descriptor of this
// process, or a file by path (standard input read only, the outputs created
// and truncated).
using ChildStream = std::variant<std::monostate, int, std::string>;

struct CheckerSpawn {
  std::vector<std::string> argv;  // from argv[0]
  std::vector<std::string> env;   // the whole environment
  ChildStream in{}, out{}, err{};
  std::string program = QSC_BINARY;  // looked up in PATH when it has no slash
};

// This process's environment after `first`, which therefore wins.
inline std::vector<std::string> environmentAfter(std::vector<std::string> first) {
  for (char** e = environ; *e != nullptr; ++e) first.emplace_back(*e);
  return first;
}

// The child's pid, or -1 when it could not be started.
inline pid_t spawnChecker(CheckerSpawn spawn) {
  std::vector<char*> argv, envp;
  for (std::string& a : spawn.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : spawn.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const ChildStream* streams[] = {&spawn.in, &spawn.out, &spawn.err};
  for (int target = 0; target < 3; ++target) {
    if (const int* fd = std::get_if<int>(streams[target])) posix_spawn_file_actions_adddup2(&actions, *fd, target);
    if (const std::string* path = std::get_if<std::string>(streams[target]))
      posix_spawn_file_actions_addopen(&actions, target, path->c_str(),
                                       target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spawn.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}
