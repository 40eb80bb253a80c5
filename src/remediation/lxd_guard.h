#pragma once
#include <cstdint>
#include <string>

#include "error.h"
#include "host.h"

// Reloads or restarts the LXD daemon when its resident memory is over
// `lxdResMax` KiB. `error` is set only when the measurement fails;
// `failedAndReported` when the reload or restart failed.
Outcome runLxdRestart(std::int64_t lxdResMax, const std::string& lxdVer, bool dryRun, Host& host);
