// Asterisk's socket count, through the whole inventory, on arbitrary ss
// output: a tenant controls what its ss prints.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "command_result.h"
#include "fakes/fakes.h"
#include "platform/output.h"
#include "probes/host_fs.h"
#include "probes/inventory.h"
#include "probes/layout.h"

namespace {

// A snap LXD on cgroup v2 with the one container web1, made once.
std::string root;
HostLayout layout;

void removeRoot() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
  std::ofstream(root + path) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-socket-count.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  root = tmpl;
  std::atexit(removeRoot);
  write("/var/snap/lxd/.keep", "");
  write("/sys/fs/cgroup/cgroup.controllers", "memory pids\n");
  write("/sys/fs/cgroup/lxc.payload.web1/memory.swap.current", "4096\n");
  layout = detectHostLayout(HostFs(root));
  if (layout.cgroupVersion() != CgroupVersion::v2) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CommandResult r = commandResult(data, size);
  CallLog log;
  FakeLXC lxc(log);
  lxc.reply("web1: ss -anupH", r);
  StringOutput out;
  Containers containers;
  Result<void> gathered = takeInventory(containers, layout, true, HostFs(root), lxc, out);

  // A failing count is only a warning: the inventory stands.
  if (!gathered || containers.size() != 1 || containers[0].name != "web1" || containers[0].swap != 4) std::abort();
  std::int64_t ports = containers[0].astPorts;
  if (r.error || r.returnCode != 0) {
    if (ports != 0 || !out.text.starts_with("WARNING: ")) std::abort();
    return 0;
  }
  if (!out.text.empty()) std::abort();
  std::size_t lines = static_cast<std::size_t>(std::count(r.output.begin(), r.output.end(), '\n')) + 1;
  if (ports < 0 || static_cast<std::size_t>(ports) > lines) std::abort();
  if (r.output.find("asterisk") == std::string::npos && ports != 0) std::abort();
  return 0;
}
