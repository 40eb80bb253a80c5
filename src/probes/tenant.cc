#include "probes/tenant.h"

#include <algorithm>
#include <vector>

#include "probes/line_reader.h"

Result<std::int64_t> parseActiveCalls(std::string_view output) {
  // "N active call(s)" is the line wanted; "N active channels" and
  // "N calls processed" stand beside it and must not count.
  // Output that cannot be read whole may hide the line after the cut: the
  // count is unknown, and a tenant with calls up must not pass for idle.
  Result<std::vector<std::string_view>> lines = lineViews(output);
  if (!lines) return std::unexpected(lines.error());
  std::int64_t calls = 0;
  for (std::string_view line : *lines) {
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 3 || !f[2].starts_with("call")) continue;
    Result<std::int64_t> n = parseNumber(f[0]);
    if (!n) return std::unexpected(n.error());
    calls = *n;
  }
  return calls;
}

Result<std::int64_t> parseDiskUse(std::string_view output) {
  // Only the line after the heading is looked at:
  // "Filesystem 1K-blocks Used Available Use% Mounted-on".
  Result<std::vector<std::string_view>> lines = lineViews(output);
  if (!lines) return std::unexpected(lines.error());
  if (lines->size() < 2) return 0;
  std::vector<std::string_view> f = fields((*lines)[1]);
  if (f.size() < 6 || f[5] != "/") return 0;
  std::string_view use = f[4];
  if (use.ends_with('%')) use.remove_suffix(1);
  return parseNumber(use);
}

// Unlike the call count, reading stops at a line too long to read and the
// lines before it count: the count only decides whether Asterisk is
// restarted, and one too low restarts less, never more.
std::size_t AsteriskSocketCounter::countLines(std::string_view data, bool atEnd) {
  std::size_t used = 0;
  for (;;) {
    LineScan s = scanLine(data.substr(used), atEnd, maxLine);
    if (s.kind == LineScan::TooLong) stopped = true;
    if (s.kind != LineScan::Line) return used;
    if (s.line.find("asterisk") != std::string_view::npos) ++count;
    used += s.advance;
  }
}

// Always reads on: ended early, ss would report a failure for a count that
// stands.
bool AsteriskSocketCounter::Write(std::string_view part) {
  if (stopped) return true;
  if (!partial.empty()) {
    // The begun line is completed from the part, never held longer than a
    // line may be with its line end: one longer is too long to count.
    const std::size_t maxHeld = maxLine + 2;
    std::size_t nl = part.find('\n');
    std::size_t take = std::min(nl == std::string_view::npos ? part.size() : nl + 1, maxHeld - partial.size());
    partial.append(part.substr(0, take));
    part.remove_prefix(take);
    if (countLines(partial, false) == 0) return true;  // still not complete, and the part used up
    partial.clear();
  }
  std::size_t used = countLines(part, false);
  if (!stopped) partial.assign(part.substr(used));
  return true;
}

std::int64_t AsteriskSocketCounter::End() {
  if (!stopped && !partial.empty()) countLines(partial, true);
  partial.clear();
  stopped = true;
  return count;
}

std::int64_t countAsteriskSockets(std::string_view listing, std::size_t maxLine) {
  AsteriskSocketCounter counter(maxLine);
  counter.Write(listing);
  return counter.End();
}
