#pragma once
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/output.h"

/// Gives the report's failure lines their priority in the journal: a line
/// that starts with the word "ERROR" gets journald's prefix "<3>" (err), one
/// that starts with "WARNING" gets "<4>" (warning); every other line gets
/// none and stays at the unit's default. A line starts at the start of the
/// stream and after each "\n", also when the "\n" ended an earlier Print.
///
/// Keeps nothing back (see Output): the prefix is decided from what the Print
/// that begins the line carries. So the word must come whole in that Print;
/// the report's failures always do ("ERROR: ...", "\nWARNING: ..."). "Whole"
/// means not followed by a letter, digit or '_' in that Print: "ERRORS" is a
/// different word and stays unprefixed, while a Print that ends right after
/// "ERROR" counts as the word.
///
/// Only for a stream that is the journal (isJournalStream): anywhere else the
/// prefixes would be bytes the report does not have.
class JournalPriorityOutput : public Output {
 public:
  explicit JournalPriorityOutput(Output& inner) : inner(inner) {}
  void Print(std::string_view text) override;

 private:
  Output& inner;
  std::mutex m;  // Print may come from any thread; lines keep their order
  bool atLineStart = true;
};

/// A command's standard output and error as it prints to them: the bytes as
/// they are, or with the priorities above where the stream is the journal.
/// Made first in main, so ended last: on every way out the destructors wait
/// for the reader to take the report (see FdOutput).
class ReportStreams {
  // First, so made before `out` and `err` are bound to them.
  FdOutput outFd, errFd;
  std::optional<JournalPriorityOutput> outMarked, errMarked;

 public:
  explicit ReportStreams(OutputLimits limits = {});

  Output& out;
  Output& err;

  // Known only once the report is out, so asked last: a report that could
  // not be written whole fails the run (status 1 in place of 0), and stderr
  // says why.
  int reportWritten(int status);
};
