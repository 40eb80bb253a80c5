/*
 * Splits the variable at its colon, reads both halves strictly as numbers and compares them with
 * what fstat reports; whatever is missing, malformed or unreadable gives false.
 */
#include "platform/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// Takes decimal digits only: "12a", " 12", "+12", an empty text and a number too large all give
// nothing.
std::optional<std::uintmax_t> wholeNumber(std::string_view text) {
  std::uintmax_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

bool isJournalStream(int fd, const std::function<const char*(const char* name)>& getenv) {
  const char* value = getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  std::string_view text(value);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::optional<std::uintmax_t> dev = wholeNumber(text.substr(0, colon));
  // A second colon stays in this half, so "8:12:3" is refused.
  std::optional<std::uintmax_t> ino = wholeNumber(text.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Both must match, as an inode number is unique only within its device.
  return static_cast<std::uintmax_t>(st.st_dev) == *dev && static_cast<std::uintmax_t>(st.st_ino) == *ino;
}
