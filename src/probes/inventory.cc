// Placeholder until the host probes land.
#include "probes/inventory.h"

LxdEnv setEnvironment(const HostFs&) { return {}; }
Result<std::vector<std::string>> LxdEnv::containersLst(const HostFs&) const { return std::vector<std::string>{}; }
Result<std::vector<std::string>> LxdEnv::getContainerPIDs(const HostFs&, const std::string&) const {
  return std::vector<std::string>{};
}
Result<void> getContainerSWAP(const HostFs&, const LxdEnv&, ContInfo& info) {
  info.Swap = 0;
  return {};
}
Result<void> gatherContInfo(Containers&, const LxdEnv&, bool, const HostFs&, LXC&, Output&) { return {}; }
Result<SwapFigures> swapStatus(const HostFs&) { return SwapFigures{}; }
