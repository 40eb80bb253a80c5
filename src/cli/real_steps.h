#pragma once
#include <utility>

#include "cli/run.h"
#include "host.h"
#include "remediation/run_tally.h"

/// The run's steps as the binary performs them, on the real seams in `host`.
class RealRunSteps : public RunSteps {
 public:
  RealRunSteps(Host& host, HostLayout layout) : host(host), layout(std::move(layout)) {}
  HostLayout hostLayout() override { return layout; }
  Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart) override;
  Outcome runPass(Pass pass, Containers& containers, const QuarnelSwapConf& conf) override;
  Outcome runLxdGuard(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) override;
  bool startServerAgain() override;

  // What the passes did, for the run's metrics, with the host's swap before
  // and after the run: the system pass's figures where it reported them,
  // else read at the start of the passes and now.
  RunTally figures() const;
  // The containers restarted so far, without a look at the host's swap.
  std::int64_t restarted() const { return tally.restarted; }

 private:
  Host& host;
  const HostLayout layout;
  RunTally tally;
  std::optional<SwapFigures> swapAtStart;
};
