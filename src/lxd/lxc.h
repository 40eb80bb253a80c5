#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "wait_limits.h"

// What a command run inside a container yields. Callers test `error` first,
// then `returnCode` against 0, and only then use `output`.
struct CommandResult {
  std::int64_t returnCode = -1;
  std::string output{};  // standard output, one final "\n" removed
  std::optional<Error> error{};
};

// Where a command's standard output goes as it arrives, part by part, when
// the caller needs only what it can take from the stream (a count of lines)
// and not the text.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // False when nothing more of the output is wanted: the command is ended.
  virtual bool Write(std::string_view part) = 0;
};

/// The container manager. Abstract so it can be faked in tests; LocalLXC is
/// the real one.
class LXC {
 public:
  virtual ~LXC() = default;
  // `kind` sets how long the command may run before it is ended. Each of its
  // outputs is kept up to kMaxCommandOutputBytes; more fails the call.
  virtual CommandResult ExecCommand(const std::string& containerName, const std::vector<std::string>& command,
                                    CommandKind kind) = 0;
  // The same, with standard output handed to `out` as it arrives instead of
  // kept, however long it is: `output` stays empty.
  virtual CommandResult ExecCommandInto(const std::string& containerName, const std::vector<std::string>& command,
                                        CommandKind kind, OutputSink& out) = 0;
  // The daemon's own PID as it reports it; 0 when it reports none, as the
  // daemon's own client reads a missing field.
  [[nodiscard]] virtual Result<std::int64_t> GetServerPid() = 0;
  [[nodiscard]] virtual Result<void> StartContainer(const std::string& containerName) = 0;
  [[nodiscard]] virtual Result<void> StopContainer(const std::string& containerName, bool force) = 0;
  // Waits, within the clean-up's limit, for the stops and starts of the
  // container that the daemon still has under way, also those asked for by
  // a process that is gone: a start before such a stop's end would find the
  // container running and change nothing, and the stop would then leave it
  // down.
  [[nodiscard]] virtual Result<void> SettleContainer(const std::string& containerName) = 0;
  // Whether the container is stopped now; an error of kind NotFound when
  // the daemon has no such container.
  [[nodiscard]] virtual Result<bool> ContainerStopped(const std::string& containerName) = 0;
};
