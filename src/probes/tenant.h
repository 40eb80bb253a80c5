#pragma once
// What the tenant's own commands print, read: the call count, the disk use
// and the count of Asterisk's sockets. A tenant's output is untrusted input:
// each parser reads it with the bounds of line_reader.h.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "lxd/lxc.h"
#include "probes/line_reader.h"

// From "rasterisk -x 'core show channels count'": the N of "N active
// call(s)". No such line is 0 calls.
[[nodiscard]] Result<std::int64_t> parseActiveCalls(std::string_view output);

// From "df /": the use in percent of the file system mounted on "/", from the
// line after the heading. A listing without that line is 0.
[[nodiscard]] Result<std::int64_t> parseDiskUse(std::string_view output);

// Counts the lines of a socket listing (`ss -anupH`) that name Asterisk as
// the listing arrives: a busy tenant's listing runs to tens of MiB, a broken
// one never ends, and the run happens when memory is short. It holds at most
// one line that is not complete yet.
class AsteriskSocketCounter final : public OutputSink {
 public:
  // `maxLine` as in line_reader.h: smaller only for fuzzing.
  explicit AsteriskSocketCounter(std::size_t maxLine = maxLineLength) : maxLine(maxLine) {}
  bool Write(std::string_view part) override;
  // After the last part: the count, the last line without a line end included.
  std::int64_t End();

 private:
  // Counts the whole lines at the start of `data`; the bytes they take.
  std::size_t countLines(std::string_view data, bool atEnd);

  std::size_t maxLine;
  std::string partial;  // a line begun in an earlier part
  std::int64_t count = 0;
  bool stopped = false;  // a line too long was met: the rest is not read
};

// The same count over a whole listing.
std::int64_t countAsteriskSockets(std::string_view listing, std::size_t maxLine = maxLineLength);
