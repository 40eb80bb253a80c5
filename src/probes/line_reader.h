#pragma once
// Line, field and number rules shared by every reader of files and command
// output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// The longest line kept, its line end not counted. A longer line ends the
// reading silently; the lines before it stand.
inline constexpr std::size_t maxLineLength = 65535;

// Splits at "\n", drops one "\r" before it, keeps a last line without a line
// end and empty lines.
std::vector<std::string> readLines(std::string_view text);

// Splits at runs of white space; a blank line has no fields.
std::vector<std::string_view> fields(std::string_view line);

// A decimal integer with an optional sign and nothing else, in the signed
// 64-bit range.
[[nodiscard]] Result<std::int64_t> parseNumber(std::string_view text);
