#pragma once
// Line, field and number rules shared by every reader of files and command
// output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The longest line kept, its line end not counted. A longer line makes the
// whole text unreadable: what follows it is never seen, and a count or a
// figure taken from the lines before it would be silently wrong.
inline constexpr std::size_t maxLineLength = 65535;

// The line splitters below take the limit as `maxLine`, always maxLineLength
// in the product: a smaller one lets fuzzing reach the limit with small texts.

// Splits at "\n", drops one "\r" before it, keeps a last line without a line
// end and empty lines.
[[nodiscard]] Result<std::vector<std::string>> readLines(std::string_view text, std::size_t maxLine = maxLineLength);

// The same lines as views into `text`, for large command output that need not
// be copied.
[[nodiscard]] Result<std::vector<std::string_view>> lineViews(std::string_view text,
                                                              std::size_t maxLine = maxLineLength);

// The error for a line over the limit, `number` counted from 1.
Error tooLongLine(std::size_t number, std::size_t maxLine = maxLineLength);

// One step of the splitting, shared by the text and the file readers so both
// keep the same rules. `data` starts at a line's beginning; `atEnd` says that
// no more input follows it.
struct LineScan {
  enum Kind { Line, NeedMore, TooLong, End } kind = End;
  std::string_view line{};  // for Line: the line without its line end
  std::size_t advance = 0;  // for Line: bytes of `data` used, line end included
};
LineScan scanLine(std::string_view data, bool atEnd, std::size_t maxLine = maxLineLength);

// Splits at runs of white space; a blank line has no fields.
std::vector<std::string_view> fields(std::string_view line);

// `text` without white space at either end, by the same notion of white space
// as fields().
std::string_view trimSpace(std::string_view text);

// A decimal integer with an optional sign and nothing else, in the signed
// 64-bit range.
[[nodiscard]] Result<std::int64_t> parseNumber(std::string_view text);
