#pragma once
#include <cstdint>
#include <string>

#include "conf.h"
#include "error.h"
#include "platform/host_invocation.h"
#include "probes/inventory.h"
#include "probes/layout.h"
#include "remediation/passes.h"

class Output;

/// The steps of a run as its sequence sees them: the passes over the
/// containers, the LXD guard and the product server's start. Abstract so the sequence
/// can be tested with fakes; RealRunSteps wires the real ones.
class RunSteps {
 public:
  virtual ~RunSteps() = default;
  // Detected once, before the run connects to the daemon's socket.
  virtual HostLayout hostLayout() = 0;
  [[nodiscard]] virtual Result<void> takeInventory(Containers& containers, const HostLayout& layout,
                                                    bool astRestart) = 0;
  virtual Outcome runPass(Pass pass, Containers& containers, const QuarnelSwapConf& conf) = 0;
  virtual Outcome runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) = 0;
  // Returns false when the start ran and failed.
  virtual bool startServerAgain() = 0;
};

// One run. `error` is what the entry prints as "ERROR: ..."; `failedAndReported`
// marks a run that failed to do something it set out to do and has said so.
// Either gives status 1.
Outcome Run(QuarnelSwapConf conf, RunSteps& steps, Output& out);

// The run's last progress status: "done: 2 restarted", or "failed: " and the
// first line of its error (cut short), or a pointer to the report where the
// failures were printed as they came. `restarted` is the tally's count.
std::string endStatus(const Outcome& outcome, std::int64_t restarted, bool dryRun);
