// Placeholder until the host probes land.
#include "probes/line_reader.h"

std::vector<std::string> readLines(std::string_view) { return {}; }
std::vector<std::string_view> fields(std::string_view) { return {}; }
Result<std::int64_t> parseNumber(std::string_view) { return fail("not implemented"); }
