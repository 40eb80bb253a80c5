#pragma once
#include <chrono>
#include <cstdint>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "lxd/lxc.h"
#include "wait_limits.h"

class LxdClient;

/// The LXD daemon over its local Unix socket.
class LocalLXC : public LXC {
 public:
  explicit LocalLXC(std::string socketPath, LxdLimits limits = {});
  ~LocalLXC() override;

  // Connects to the daemon and reads its server information at once.
  [[nodiscard]] Result<void> Connect();

  CommandResult ExecCommand(const std::string& containerName, const std::vector<std::string>& command,
                            CommandKind kind) override;
  CommandResult ExecCommandInto(const std::string& containerName, const std::vector<std::string>& command,
                                CommandKind kind, OutputSink& out) override;
  Result<std::int64_t> GetServerPid() override;
  Result<void> StartContainer(const std::string& containerName) override;
  Result<void> StopContainer(const std::string& containerName, bool force) override;
  Result<void> SettleContainer(const std::string& containerName) override;
  Result<bool> ContainerStopped(const std::string& containerName) override;

 private:
  struct StateChange;
  Result<void> changeState(const std::string& name, const StateChange& change);
  // Waits first for a change of the container whose wait this process gave up.
  Result<void> settleUnsettled(const std::string& name, const StateChange& change);
  // Whether the container is already where the change goes.
  Result<bool> alreadyDone(const std::string& name, const StateChange& change);
  // The container's status code; failures keep the daemon's kind.
  Result<std::int64_t> stateCode(const std::string& name);
  // One request for the change and the wait for it; `cause` gets the kind of
  // what made it fail.
  Result<void> sendChange(const std::string& name, const StateChange& change, std::int64_t timeoutSeconds,
                          std::chrono::steady_clock::time_point deadline, WaitLimit limit, ErrorKind& cause);
  CommandResult execCommand(const std::string& containerName, const std::vector<std::string>& command,
                            CommandKind kind, OutputSink* out);

  const std::string socketPath;
  const LxdLimits limits;
  std::unique_ptr<LxdClient> client;  // empty until Connect succeeds
  // Containers with a state change whose wait was given up (a cancellation,
  // a limit) while the daemon carried on with it: the next change of such a
  // container waits first for what the daemon has under way on it, as
  // SettleContainer does, so a start never comes before a stop's end.
  std::set<std::string> unsettled;
};

