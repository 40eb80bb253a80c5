#include "platform/systemctl.h"

#include <vector>

namespace systemctl {

RunOutput run(ProcessRunner& runner, HostInvocation what) {
  return runner.Run(std::string(program), {std::string(what.action), std::string(what.unit)});
}

CommandResult run(LXC& lxc, const std::string& containerName, ContainerInvocation what) {
  return lxc.ExecCommand(containerName,
                         {std::string(program), std::string(what.action), std::string(what.unit)},
                         CommandKind::Service);
}

}  // namespace systemctl
