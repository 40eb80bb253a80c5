#pragma once
// "/bin/systemctl ACTION UNIT" on the host, as a value: the host's layout
// names its daemon's restart with one, and platform/systemctl.h runs it.
#include <string_view>

namespace systemctl {

// Named by its absolute path on the host and in the containers alike, so no
// search path decides which program runs.
inline constexpr std::string_view program = "/bin/systemctl";

// Distinct from a container's, so a unit of the host cannot be acted on in a
// container or the other way round.
struct HostInvocation {
  std::string_view action;
  std::string_view unit;
};

}  // namespace systemctl
