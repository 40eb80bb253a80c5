#pragma once
// The report's lines that recur from test to test, written once so that a
// change to one of them, or a line added next to one, is made here.
#include <cstddef>
#include <string>

// The run's first line in container mode: the limit of one container's swap.
inline std::string containerLimitLine(long long kib) {
  return "Maximum allowed swap memory space for a container: " + std::to_string(kib) + " KiB\n";
}

// The container pass's first line.
inline std::string containerPassHead(long long kib) {
  return "INFO: Restarting containers that use swap memory of more than " + std::to_string(kib) + " KiB\n";
}

// A restart pass's last line.
inline std::string restartedCount(std::size_t n) {
  return "Number of restarted containers: " + std::to_string(n) + "\n";
}

// The end of a run a signal interrupted in a restart attempt, after what the
// clean-up said: the attempt's error, the count, and the run's error.
inline std::string interruptedAttempt(const std::string& signal = "SIGTERM") {
  const std::string by = "interrupted by " + signal;
  return "Error: " + by + "\n" + restartedCount(0) + "ERROR: " + by + "\n";
}

// The same once container `name` was stopped, from the attempt's line on:
// the container is started again.
inline std::string interruptedRestart(const std::string& name, const std::string& signal = "SIGTERM") {
  return "\nINFO: interrupted by " + signal + "; starting container " + name + " again\n" + interruptedAttempt(signal);
}
