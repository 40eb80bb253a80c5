#pragma once
#include <string>
#include <string_view>

// A text in double quotes with escapes, so that control characters, quotes and
// invalid UTF-8 in an operator's input show up unambiguously in a message.
std::string quoted(std::string_view text);

// The same for a std::string. Without it, std::quoted, found through the
// argument's namespace wherever <iomanip> is seen (g++ 14's headers bring it
// in), is the closer match and takes the call.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
