#pragma once
#include <functional>
#include <string_view>

#include "progress.h"

/// Tells the service manager the run's progress (sd_notify "STATUS="), which
/// `systemctl status` shows while the unit runs. Only when the manager gave
/// the process a socket to tell it on (NOTIFY_SOCKET, read once here through
/// `getenv`, which answers as std::getenv does); a message that cannot be
/// sent is dropped, as it is only progress.
class SystemdProgress : public Progress {
 public:
  explicit SystemdProgress(const std::function<const char*(const char* name)>& getenv);
  void Status(std::string_view text) override;

 private:
  bool managerListens;
};
