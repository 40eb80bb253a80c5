// Placeholder until the LXD adaptor lands.
#include "platform/local_lxc.h"

struct LxdClient {};

LocalLXC::LocalLXC() = default;
LocalLXC::~LocalLXC() = default;
Result<void> LocalLXC::InitLXC() { return fail("failed to connect to LXD: not implemented"); }
CommandResult LocalLXC::ExecCommand(const std::string&, const std::vector<std::string>&) {
  return {-1, "", Error{"not implemented"}};
}
Result<std::string> LocalLXC::GetServerPid() { return fail("failed to get LXD info: not implemented"); }
Result<void> LocalLXC::StartContainer(const std::string&) { return fail("not implemented"); }
Result<void> LocalLXC::StopContainer(const std::string&, bool) { return fail("not implemented"); }
