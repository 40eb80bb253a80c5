#pragma once
#include <cstdint>

enum class CleanUpMode : int {
  SystemCleanup = 1,
  ContainerCleanup = 2,
};

// The run configuration, built once from the command line and passed by value.
struct QuarnelSwapConf {
  bool verbose = false;
  double maxTotal = 80;              // percent of the host's swap
  std::int64_t maxCont = 100000;     // KiB
  CleanUpMode mode = CleanUpMode::SystemCleanup;
  bool lxdRestart = false;
  std::int64_t lxdResMax = 512000;   // KiB
  bool astRestart = false;
  std::int64_t astPortsMax = 200;    // sockets
  bool dryRun = false;
  bool force = false;
};
