// Placeholder until the command line lands.
#include "quote.h"

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }
