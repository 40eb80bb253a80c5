// The root disk usage and the restart verdict on arbitrary df output.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "command_result.h"
#include "fakes/fakes.h"
#include "probes/inventory.h"
#include "remediation/eligibility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte also says whether Asterisk carries calls.
  bool busy = size > 0 && (data[0] & 16);
  CommandResult r = commandResult(data, size);
  CallLog log;
  FakeLXC lxc(log);
  lxc.reply("web1: rasterisk -x core show channels count", {0, busy ? "2 active calls" : "0 active calls", {}});
  lxc.reply("web1: df /", r);
  Result<ContainerStatus> st = containerStatus(lxc, ContInfo{.name = "web1"});

  if (r.error) {
    if (st || st.error().text != "failed to get the used storage space. Error " + r.error->text) std::abort();
  } else if (r.returnCode != 0) {
    if (st || st.error().text != fmt::format("failed to get the used storage space. Command returned non-zero exit "
                                             "code: {}",
                                             r.returnCode))
      std::abort();
  } else if (!st) {
    if (!st.error().text.starts_with("failed to get the used storage space. Error ")) std::abort();
  } else {
    // Both figures are measured; only no calls and a disk under 100 % allow the restart.
    if (st->calls != (busy ? 2 : 0)) std::abort();
    if (st->restartable != (st->calls == 0 && st->usedStorage < 100)) std::abort();
  }
  return 0;
}
