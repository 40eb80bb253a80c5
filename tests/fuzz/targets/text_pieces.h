#pragma once
// Texts taken from a fuzz input, the plain model of how they split into
// lines, and the sizes they arrive in: the readers of files and command
// output must give the same lines however the bytes are cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "probes/line_reader.h"

// The line limit the readers are fuzzed with, far below the product's
// maxLineLength: texts that reach it stay under a KiB, which keeps the fuzzer
// fast. The readers only compare lengths with the limit, so a small one takes
// the same paths.
inline constexpr std::size_t kLineLimit = 100;

// The text: either the input's bytes as they are, or pieces of one byte
// repeated, now and then up to three times the line limit, so a short input
// can make lines near, at and just over the limit and lines that straddle the
// readers' cuts. Either text ends at about kMaxText bytes, ten lines at the
// limit: the checks' cost grows with the text, and longer ones only slowed
// the fuzzer. Made in one buffer, kept from input to input: growing a fresh
// one for each cost the fuzzer most of its time.
inline constexpr std::size_t kMaxText = 1024;
inline const std::string& makeText(FuzzedDataProvider& in) {
  static std::string text;
  text.clear();
  if (in.ConsumeBool()) {
    std::vector<char> bytes = in.ConsumeRemainingBytes<char>();
    text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kMaxText)));
    return text;
  }
  while (in.remaining_bytes() > 0 && text.size() < kMaxText) {
    char c = in.ConsumeIntegral<char>();
    std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    if (count == 8) count = in.ConsumeIntegralInRange<std::size_t>(1, 3 * kLineLimit);
    text.append(count, c);
  }
  return text;
}

// The rules, stated the plain way: split at every "\n"; one "\r" before it
// belongs to the line end; a last piece without "\n" is a line when not
// empty and keeps its "\r"; a line over `maxLine` makes the text
// unreadable, and the error names it by its number.
struct ModelLines {
  std::vector<std::string_view> lines;  // those before an over-long line
  std::size_t tooLong = 0;              // the first over-long line's number, 0 for none
};
inline ModelLines modelLines(std::string_view text, std::size_t maxLine) {
  ModelLines m;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > maxLine) {
      m.tooLong = m.lines.size() + 1;
      break;
    }
    m.lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

// Where a text is cut as it arrives (the reads of a file, the parts of a
// command's output): up to eight sizes from the input, mostly small, taken in
// turn for the first pieces; after those, or without sizes, each piece is as
// large as the reader takes. Taken before the text, from the input's end.
class Cuts {
 public:
  explicit Cuts(FuzzedDataProvider& in) {
    std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t s = in.ConsumeIntegral<std::uint8_t>();
      sizes.push_back(s < 250 ? s + 1 : in.ConsumeIntegralInRange<std::size_t>(251, 5 * kLineLimit));
    }
  }
  // The next piece's size, from 1 to `most`.
  std::size_t next(std::size_t most) {
    if (sizes.empty() || taken == kMaxCuts) return most;
    return std::min(most, sizes[taken++ % sizes.size()]);
  }

 private:
  // Bounds the pieces per input: each costs the readers a scan of the line
  // they hold, and a run of one-byte pieces would only make the fuzzer slow.
  static constexpr std::size_t kMaxCuts = 8;
  std::vector<std::size_t> sizes;
  std::size_t taken = 0;
};
