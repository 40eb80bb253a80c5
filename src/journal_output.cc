/*
 * Splices journald priority prefixes into report text on its way to a descriptor, and turns a lost
 * write into a failing status. Print scans line by line under a lock and carries between calls
 * whether the next byte starts a line. ReportStreams picks marked or plain output per descriptor
 * once, at construction.
 */
#include "journal_output.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "platform/journal_stream.h"
#include "platform/sys_error.h"

namespace {

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool startsWithWord(std::string_view line, std::string_view word) {
  return line.starts_with(word) && (line.size() == word.size() || !isWordByte(line[word.size()]));
}

// journald's priority prefix for a line that begins with `line`; empty for
// the unit's default.
std::string_view priorityPrefix(std::string_view line) {
  if (startsWithWord(line, "ERROR")) return "<3>";
  if (startsWithWord(line, "WARNING")) return "<4>";
  return {};
}

}  // namespace

void JournalPriorityOutput::Print(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(m);
  // One Print in, one Print out: the text is forwarded as it came, with the
  // prefixes put in at the line starts.
  std::string marked;
  // Bytes before `from` are already in `marked`: "ok\nERROR: x" is cut at 3 and becomes
  // "ok\n<3>ERROR: x".
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (atLineStart) {
      std::string_view prefix = priorityPrefix(text.substr(at));
      if (!prefix.empty()) {
        marked.append(text.substr(from, at - from));
        marked.append(prefix);
        from = at;
      }
    }
    std::size_t newline = text.find('\n', at);
    if (newline == std::string_view::npos) {
      // The line stays open, so the next Print's first bytes continue it and get no prefix.
      atLineStart = false;
      break;
    }
    at = newline + 1;
    atLineStart = true;
  }
  if (marked.empty()) {
    inner.Print(text);
    return;
  }
  marked.append(text.substr(from));
  inner.Print(marked);
}

namespace {

// The wrapper is built inside the caller's optional, so the returned reference is good only while
// `marks` and `plain` live.
Output& marked(int fd, FdOutput& plain, std::optional<JournalPriorityOutput>& marks) {
  return isJournalStream(fd, std::getenv) ? marks.emplace(plain) : static_cast<Output&>(plain);
}

}  // namespace

ReportStreams::ReportStreams(OutputLimits limits)
    : outFd(1, limits), errFd(2, limits), out(marked(1, outFd, outMarked)), err(marked(2, errFd, errMarked)) {}

int ReportStreams::reportWritten(int status) {
  (void)outFd.Drain();
  int lost = outFd.LostWriteError();
  if (lost == 0) return status;
  // Goes through `err`, so in the journal it gets "<3>" when stderr is at a line start.
  err.Print(fmt::format("ERROR: the report was not written whole: {}\n", sysErrorText(lost)));
  return status == 0 ? 1 : status;
}
