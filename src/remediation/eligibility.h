#pragma once
#include <cstdint>
#include <string>

#include "error.h"

class LXC;
struct ContInfo;

[[nodiscard]] Result<std::int64_t> getActiveCalls(LXC& lxc, const std::string& name);

struct ContainerStatus {
  bool restartable = false;  // no calls and the disk not full
  std::int64_t calls = 0;
  std::int64_t usedStorage = 0;  // percent of the root file system
};

[[nodiscard]] Result<ContainerStatus> containerStatus(LXC& lxc, const ContInfo& c);
