#pragma once
#include <cstdint>
#include <string>

#include "error.h"
#include "host.h"
#include "platform/host_invocation.h"

// Reloads or restarts the LXD daemon (`restart`, as the host's layout names
// it) when its resident memory is over `lxdResMax` KiB. `error` is set only when the measurement fails;
// `failedAndReported` when the reload or restart failed.
Outcome runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun, Host& host);
