#pragma once
#include <cstdint>
#include <optional>

#include "probes/swap.h"

// What the container passes did, counted apart for the run's metrics. The
// report counts a declined container as handled ("Done"); this keeps the two
// apart.
struct RunTally {
  std::int64_t restarted = 0;  // stopped and started again (would be, in a dry run)
  std::int64_t declined = 0;   // left alone: active calls or a full disk
  std::int64_t failed = 0;     // attempts that ended in an error, interrupted ones included
  std::int64_t freedKiB = 0;   // the swap the restarted containers held when measured
  // The host's swap as the system pass reported it: its current and final status.
  std::optional<SwapFigures> swapBefore{};
  std::optional<SwapFigures> swapAfter{};
};
