#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/lxc.h"

struct LxdClient;  // the open connection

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

// The daemon's socket from LXD_SOCKET, LXD_DIR (either one empty counts as
// unset), whether the snap's socket is writable for us, else the Debian
// package's socket.
std::string lxdSocketPath(const char* lxdSocket, const char* lxdDir, bool snapSocketWritable);

// `text` percent-encoded so that it stays one path segment ("a b/c" → "a%20b%2Fc").
std::string escapePathSegment(std::string_view text);
