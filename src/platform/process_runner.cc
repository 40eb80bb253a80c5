// Placeholder until the host process runner lands.
#include "platform/process_runner.h"

RunOutput PosixProcessRunner::Run(const std::string& program, const std::vector<std::string>&) {
  return {"", Error{"fork/exec " + program + ": not implemented"}};
}
