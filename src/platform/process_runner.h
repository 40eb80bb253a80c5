#pragma once
#include <optional>
#include <string>
#include <vector>

#include "error.h"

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
// status N" or "signal: killed" and the like, " (core dumped)" appended.
std::optional<Error> waitStatusError(int status);

class PosixProcessRunner : public ProcessRunner {
 public:
  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override;
};
