#pragma once
#include <string>
#include <string_view>

// A text in double quotes with escapes, so that control characters, quotes and
// invalid UTF-8 in an operator's input show up unambiguously in a message.
std::string quoted(std::string_view text);
