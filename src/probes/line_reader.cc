#include "probes/line_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "quote.h"

namespace {

constexpr std::string_view whiteSpace = " \t\n\v\f\r";

}  // namespace

LineScan scanLine(std::string_view data, bool atEnd, std::size_t maxLine) {
  if (std::size_t nl = data.find('\n'); nl != std::string_view::npos) {
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > maxLine) return {LineScan::TooLong};
    return {LineScan::Line, line, nl + 1};
  }
  // Without a line feed, one more byte than the limit may still be the "\r"
  // of a line end; anything beyond that can never make a line that fits.
  if (data.size() > maxLine + 1) return {LineScan::TooLong};
  if (!atEnd) return {LineScan::NeedMore};
  if (data.empty()) return {LineScan::End};
  // A last line without a line end keeps a trailing "\r": only a "\r" before
  // "\n" belongs to the line end.
  if (data.size() > maxLine) return {LineScan::TooLong};
  return {LineScan::Line, data, data.size()};
}

Error tooLongLine(std::size_t number, std::size_t maxLine) {
  return Error{fmt::format("line {} is longer than {} bytes", number, maxLine)};
}

Result<std::vector<std::string_view>> lineViews(std::string_view text, std::size_t maxLine) {
  std::vector<std::string_view> lines;
  for (;;) {
    LineScan s = scanLine(text, true, maxLine);
    if (s.kind == LineScan::TooLong) return std::unexpected(tooLongLine(lines.size() + 1, maxLine));
    if (s.kind != LineScan::Line) return lines;
    lines.push_back(s.line);
    text.remove_prefix(s.advance);
  }
}

Result<std::vector<std::string>> readLines(std::string_view text, std::size_t maxLine) {
  Result<std::vector<std::string_view>> views = lineViews(text, maxLine);
  if (!views) return std::unexpected(views.error());
  return std::vector<std::string>(views->begin(), views->end());
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = line.find_first_not_of(whiteSpace);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(whiteSpace, pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = line.find_first_not_of(whiteSpace, end);
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  std::size_t first = text.find_first_not_of(whiteSpace);
  if (first == std::string_view::npos) return text.substr(0, 0);
  std::size_t last = text.find_last_not_of(whiteSpace);
  return text.substr(first, last - first + 1);
}

Result<std::int64_t> parseNumber(std::string_view text) {
  bool hasSign = text.starts_with('+') || text.starts_with('-');
  std::size_t digitAt = hasSign ? 1 : 0;
  // from_chars takes a "-" but neither a "+" nor a sign without digits.
  if (text.size() <= digitAt || text[digitAt] < '0' || text[digitAt] > '9')
    return fail(fmt::format("invalid number {}", quoted(text)));
  const char* first = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ptr != last) return fail(fmt::format("invalid number {}", quoted(text)));
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("number {} out of range", quoted(text)));
  if (ec != std::errc{}) return fail(fmt::format("invalid number {}", quoted(text)));
  return value;
}
