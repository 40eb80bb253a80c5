#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/lxc.h"

struct LxdClient;  // the open connection; defined where Boost is

/// The LXD daemon over its local Unix socket.
class LocalLXC : public LXC {
 public:
  LocalLXC();
  ~LocalLXC() override;

  // Connects to the local daemon and reads its server information at once.
  [[nodiscard]] Result<void> InitLXC();

  CommandResult ExecCommand(const std::string& containerName,
                            const std::vector<std::string>& command) override;
  Result<std::string> GetServerPid() override;
  Result<void> StartContainer(const std::string& containerName) override;
  Result<void> StopContainer(const std::string& containerName, bool force) override;

 private:
  std::unique_ptr<LxdClient> client;  // empty until InitLXC succeeds
};
