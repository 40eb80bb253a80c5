#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/lxc.h"
#include "probes/layout.h"

class HostFs;
class Output;

struct ContInfo {
  std::string name{};
  std::vector<std::string> pids{};
  std::int64_t swap = 0;      // KiB
  std::int64_t astPorts = 0;  // Asterisk's UDP sockets, when counted
  bool restarted = false;
};

using Containers = std::vector<ContInfo>;

// Appends one record per container to `containers`.
[[nodiscard]] Result<void> takeInventory(Containers& containers, const HostLayout& layout, bool astRestart,
                                         const HostFs& fs, LXC& lxc, Output& out);

// Counts the lines of a socket listing (`ss -anupH`) that name Asterisk as
// the listing arrives: a busy tenant's listing runs to tens of MiB, a broken
// one never ends, and the run happens when memory is short. It holds at most
// one line that is not complete yet.
class AsteriskSocketCounter final : public OutputSink {
 public:
  bool Write(std::string_view part) override;
  // After the last part: the count, the last line without a line end included.
  std::int64_t End();

 private:
  // Counts the whole lines at the start of `data`; the bytes they take.
  std::size_t countLines(std::string_view data, bool atEnd);

  std::string partial;  // a line begun in an earlier part
  std::int64_t count = 0;
  bool stopped = false;  // a line too long was met: the rest is not read
};

// The same count over a whole listing.
std::int64_t countAsteriskSockets(std::string_view listing);
