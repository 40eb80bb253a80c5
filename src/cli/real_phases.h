/*
 * Binds the run's steps to the real host: the passes, the guard and the server's start work
 * through one shared Host, while the layout found beforehand is handed out as a copy.
 */
#pragma once
#include <utility>

#include "cli/run.h"
#include "host.h"

/// The run's steps as the binary performs them, on the real seams in `host`.
class RealRunPhases : public RunPhases {
 public:
  RealRunPhases(Host& host, HostLayout layout) : host(host), layout(std::move(layout)) {}
  HostLayout hostLayout() override { return layout; }
  Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart) override;
  Outcome runSystemSwapFree(Containers& containers, const QuarnelSwapConf& conf) override;
  Outcome runContainerSwapFree(Containers& containers, const QuarnelSwapConf& conf) override;
  Outcome runAstPortsFree(Containers& containers, const QuarnelSwapConf& conf) override;
  Outcome runLxdRestart(std::int64_t lxdResMax, systemctl::HostInvocation restart, bool dryRun) override;
  bool startQuarnelServer() override;

 private:
  // Borrowed, not owned: it must outlive this object.
  Host& host;
  const HostLayout layout;
};
