#pragma once
// The seams through which the run reaches the host, and the product server's
// state and the record of what is stopped for this run on top of them, bundled so the remediation steps take one
// parameter. main builds the real ones; tests pass fakes.
#include "progress.h"

class HostFs;
class LXC;
class ProcessRunner;
class Sleeper;
class Output;
class ProductServer;
class RunRecord;

struct Host {
  HostFs& fs;
  LXC& lxc;
  ProcessRunner& runner;
  Sleeper& sleeper;
  Output& out;
  ProductServer& server;
  RunRecord& record;  // what this run has stopped and not yet started again
  // Told at the steps the report marks, for `systemctl status`; unwatched
  // unless given.
  Progress& progress = noProgress();
};
