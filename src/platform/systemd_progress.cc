#include "platform/systemd_progress.h"

#include <systemd/sd-daemon.h>

#include <string>

SystemdProgress::SystemdProgress(const std::function<const char*(const char* name)>& getenv)
    : managerListens(getenv("NOTIFY_SOCKET") != nullptr) {}

void SystemdProgress::Status(std::string_view text) {
  if (!managerListens) return;
  std::string message = "STATUS=";
  // One assignment per line in the protocol: a text with a line end in it
  // (an error with a program's output) would end the status early and pass
  // the rest on as assignments of its own.
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  (void)sd_notify(0, message.c_str());
}
