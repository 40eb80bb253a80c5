#pragma once
// The report's pieces that recur from test to test, written once so that a
// change to one of its lines is made here.
#include <string>

// The end of a run a signal interrupted in a restart attempt, after what the
// clean-up said: the attempt's error, the count, and the run's error.
inline std::string interruptedAttempt(const std::string& signal = "SIGTERM") {
  const std::string by = "interrupted by " + signal;
  return "Error: " + by + "\nNumber of restarted containers: 0\nERROR: " + by + "\n";
}

// The same once container `name` was stopped, from the attempt's line on:
// the container is started again.
inline std::string interruptedRestart(const std::string& name, const std::string& signal = "SIGTERM") {
  return "\nINFO: interrupted by " + signal + "; starting container " + name + " again\n" + interruptedAttempt(signal);
}
