// Asterisk's socket count on arbitrary ss output, handed to the counter in
// the parts the input asks for: a tenant controls what its ss prints, and
// where the parts end is the transport's affair. Any cut gives the count of
// the whole listing; the failures of the command itself are the inventory's
// (its unit tests). The counter runs with text_pieces.h's small line limit,
// so listings under a KiB reach it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "probes/tenant.h"
#include "text_pieces.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Cuts cuts(in);
  const std::string& listing = makeText(in);

  AsteriskSocketCounter counter(kLineLimit);
  for (std::string_view rest = listing; !rest.empty();) {
    std::size_t n = cuts.next(rest.size());
    // Ending the command early would make ss report a failure.
    if (!counter.Write(rest.substr(0, n))) fault("the counter ended the command");
    rest.remove_prefix(n);
  }
  std::int64_t ports = counter.End();

  // The lines before an over-long one that name Asterisk.
  ModelLines model = modelLines(listing, kLineLimit);
  std::int64_t want = std::count_if(model.lines.begin(), model.lines.end(),
                                    [](std::string_view line) { return line.find("asterisk") != line.npos; });
  if (ports != want) fault("the count in parts differs from the rules");
  if (countAsteriskSockets(listing, kLineLimit) != want) fault("the count of the whole listing differs from the rules");

  std::size_t lines = static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1;
  if (ports < 0 || static_cast<std::size_t>(ports) > lines) fault("more sockets than lines");
  if (listing.find("asterisk") == std::string::npos && ports != 0) fault("sockets counted without asterisk");
  return 0;
}
