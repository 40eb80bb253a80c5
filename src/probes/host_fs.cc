// Placeholder until the host probes land.
#include "probes/host_fs.h"

bool HostFs::Exists(std::string_view) const { return false; }
Result<std::string> HostFs::ReadFile(std::string_view) const { return fail("not implemented"); }
Result<std::vector<std::string>> HostFs::ReadLines(std::string_view) const { return fail("not implemented"); }
Result<std::vector<DirEntry>> HostFs::ListDir(std::string_view) const { return fail("not implemented"); }
