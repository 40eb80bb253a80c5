// The active call count on arbitrary rasterisk output.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>

#include "command_result.h"
#include "fakes/fakes.h"
#include "remediation/eligibility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CommandResult r = commandResult(data, size);
  CallLog log;
  FakeLXC lxc(log);
  // The key must equal the fake's joined command exactly, or the fake answers success with empty
  // output and this result goes unused.
  lxc.reply("web1: rasterisk -x core show channels count", r);
  Result<std::int64_t> calls = getActiveCalls(lxc, "web1");

  // The command's own failure decides the message, in this order.
  if (r.error) {
    // A first byte of 12 scripts both an error and exit code 1, and the error's text must win.
    if (calls || calls.error().text != "failed to get number of active calls. Error " + r.error->text) std::abort();
  } else if (r.returnCode != 0) {
    if (calls || calls.error().text != fmt::format("failed to get number of active calls. Command returned "
                                                   "non-zero exit code: {}",
                                                   r.returnCode))
      std::abort();
  } else if (!calls && !calls.error().text.starts_with("failed to get number of active calls. Error ")) {
    // Arbitrary output may parse or not, so a refusal is held only to its prefix.
    std::abort();
  }
  // Exactly one command may run, with no retry even after a failure.
  if (log.calls.size() != 1) std::abort();
  return 0;
}
