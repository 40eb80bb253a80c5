// The line reader, fields and numbers, checked against plain models of their
// rules. The text reader and the file reader must agree with the model for
// every text, however the file's reads cut it, including lines that straddle
// the reads. The readers run with text_pieces.h's small line limit, so texts
// under a KiB reach it and span several of the file reader's reads, which
// shrink with the limit; inputs can describe long runs of one byte compactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "probes/host_fs.h"
#include "probes/line_reader.h"
#include "text_pieces.h"

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr std::string_view kPath = "/proc/1/status";

bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A reader's result against the model: the same lines, or the same error.
template <class Lines>
void checkAgainst(const Result<Lines>& got, const ModelLines& want, const std::string& errorPrefix,
                  const char* what) {
  if (want.tooLong != 0) {
    if (got || got.error().text != errorPrefix + tooLongLine(want.tooLong, kLineLimit).text) fault(what);
    return;
  }
  if (!got || !std::equal(got->begin(), got->end(), want.lines.begin(), want.lines.end())) fault(what);
}

void checkFields(std::string_view line) {
  std::vector<std::string_view> got = fields(line);
  // Kept from line to line, as makeText's buffer is.
  static std::string joined, squeezed;
  joined.clear();
  squeezed.clear();
  for (std::string_view f : got) {
    if (f.empty()) fault("empty field");
    for (char c : f)
      if (isSpace(c)) fault("white space inside a field");
    joined += f;
  }
  // Fields are the runs of non-space bytes, in order.
  std::size_t runs = 0;
  bool inRun = false;
  for (char c : line) {
    if (!isSpace(c)) squeezed += c;
    if (!isSpace(c) && !inRun) ++runs;
    inRun = !isSpace(c);
  }
  if (joined != squeezed || got.size() != runs) fault("fields lost or added bytes");

  std::string_view t = trimSpace(line);
  if (!t.empty() && (isSpace(t.front()) || isSpace(t.back()))) fault("trimSpace left white space");
  if (t.empty() != (runs == 0)) fault("trimSpace emptied a line with fields");
  if (!got.empty() && (t.data() != got.front().data() || t.data() + t.size() != got.back().data() + got.back().size()))
    fault("trimSpace and fields disagree about the ends");
}

// A decimal integer with an optional sign and nothing else, in range.
void checkNumber(std::string_view text) {
  Result<std::int64_t> got = parseNumber(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool syntax = !digits.empty();
  __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      syntax = false;
      break;
    }
    if (value <= (__int128{1} << 64)) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  bool inRange = value >= INT64_MIN && value <= INT64_MAX;
  if (syntax && inRange) {
    if (!got) fault("a valid number was refused");
    if (*got != static_cast<std::int64_t>(value)) fault("a number read wrong");
  } else if (got) {
    fault("an invalid number was accepted");
  } else if (got.error().text.empty()) {
    fault("a number error without text");
  }
}

// The file reader's splitting on the same bytes, handed over in the cuts the
// input asks for.
Result<std::vector<std::string>> fileLines(std::string_view text, Cuts& cuts) {
  std::size_t at = 0;
  return readLinesFrom(
      kPath,
      [&](char* buf, std::size_t size) -> Result<std::size_t> {
        std::size_t n = std::min(cuts.next(size), text.size() - at);
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return n;
      },
      kLineLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Cuts cuts(in);
  const std::string& text = makeText(in);

  ModelLines want = modelLines(text, kLineLimit);
  checkAgainst(lineViews(text, kLineLimit), want, "", "lineViews differs from the rules");
  checkAgainst(readLines(text, kLineLimit), want, "", "readLines differs from the rules");
  static const std::string fileErrorPrefix = "read " + std::string(kPath) + ": ";
  checkAgainst(fileLines(text, cuts), want, fileErrorPrefix, "the file reader differs from the rules");

  for (std::string_view line : want.lines) {
    checkFields(line);
    for (std::string_view f : fields(line)) checkNumber(f);
  }
  if (text.size() <= 64) checkNumber(text);
  return 0;
}
