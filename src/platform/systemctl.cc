/*
 * Runs one action on one unit through the runner, returning its result unchanged.
 */
#include "platform/systemctl.h"

#include <vector>

namespace systemctl {

RunOutput run(ProcessRunner& runner, HostInvocation what) {
  return runner.Run(std::string(program), {std::string(what.action), std::string(what.unit)});
}

}  // namespace systemctl
