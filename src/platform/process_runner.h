#pragma once
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "wait_limits.h"

// A program ended by a signal fails with kind Killed, or DeadlineExceeded
// when the signal was its limit's: either way, what it was asked to do may be
// under way or half done.
struct RunOutput {
  std::string output{};  // standard output and standard error, in the order written
  std::optional<Error> error{};
};

/// Runs host programs. Abstract so it can be mocked out for tests.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // `program` is an absolute path; no shell is involved.
  virtual RunOutput Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The error for a child's wait status: none for exit status 0, else "exit
// status N", or "signal: killed" and the like (of kind Killed), " (core
// dumped)" appended.
std::optional<Error> waitStatusError(int status);

// A program still running at `limits.command` gets SIGTERM, and SIGKILL
// `limits.killGrace` later; its whole process group does, so a helper it
// started cannot keep the output pipe open. It is reaped before Run returns,
// which then fails as for any program a signal ended, with kind
// DeadlineExceeded.
class PosixProcessRunner : public ProcessRunner {
 public:
  explicit PosixProcessRunner(RunnerLimits limits = {}) : limits(limits) {}
  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  RunnerLimits limits;
};
