// The line reader, fields and numbers, checked against plain models of their
// rules. The text reader and the file reader must agree with the model for
// every text, including lines that straddle the file reader's 64 KiB reads,
// so inputs can describe long runs of one byte compactly.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "probes/host_fs.h"
#include "probes/line_reader.h"

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The text: either the input's bytes as they are, or pieces of one byte
// repeated, now and then up to 70000 times, so a short input can make lines
// near the limit and lines that straddle the file reader's reads.
std::string makeText(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRemainingBytesAsString();
  std::string text;
  while (in.remaining_bytes() > 0 && text.size() < (1u << 18)) {
    char c = in.ConsumeIntegral<char>();
    std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    if (count == 8) count = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
    text.append(count, c);
  }
  return text;
}

// The rules, stated the plain way: split at every "\n"; one "\r" before it
// belongs to the line end; a last piece without "\n" is a line when not
// empty and keeps its "\r"; a line over the limit makes the text unreadable,
// and the error names it by its number.
struct ModelLines {
  std::vector<std::string_view> lines;
  std::size_t tooLong = 0;  // the first over-long line's number, 0 for none
};
ModelLines modelLines(std::string_view text) {
  ModelLines m;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > maxLineLength) {
      m.tooLong = m.lines.size() + 1;
      break;
    }
    m.lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

// A reader's result against the model: the same lines, or the same error.
template <class Lines>
void checkAgainst(const Result<Lines>& got, const ModelLines& want, const std::string& errorPrefix,
                  const char* what) {
  if (want.tooLong != 0) {
    if (got || got.error().text != errorPrefix + tooLongLine(want.tooLong).text) fault(what);
    return;
  }
  if (!got || !std::equal(got->begin(), got->end(), want.lines.begin(), want.lines.end())) fault(what);
}

void checkFields(std::string_view line) {
  std::vector<std::string_view> got = fields(line);
  std::string joined, squeezed;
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

// The file reader on the same bytes, through an in-memory file.
Result<std::vector<std::string>> fileLines(const std::string& text, std::string& path) {
  static int fd = ::memfd_create("lines", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) fault("memfd");
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n <= 0) fault("memfd write");
    at += static_cast<std::size_t>(n);
  }
  path = "/proc/self/fd/" + std::to_string(fd);
  Result<std::vector<std::string>> lines = HostFs("").ReadLines(path);
  if (!lines && lines.error().text.starts_with("open ")) fault("the file reader failed to open its file");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = makeText(in);

  ModelLines want = modelLines(text);
  checkAgainst(lineViews(text), want, "", "lineViews differs from the rules");
  checkAgainst(readLines(text), want, "", "readLines differs from the rules");
  std::string path;
  Result<std::vector<std::string>> fromFile = fileLines(text, path);
  checkAgainst(fromFile, want, "read " + path + ": ", "the file reader differs from the rules");

  for (std::string_view line : want.lines) {
    checkFields(line);
    for (std::string_view f : fields(line)) checkNumber(f);
  }
  if (text.size() <= 64) checkNumber(text);
  return 0;
}
