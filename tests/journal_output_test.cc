// The journal's priority prefixes: put in at line starts only, and every
// Print passed on at once, as one Print.
#include "journal_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace {

// Keeps each Print apart, to show that none is held back or split.
class PrintLog : public Output {
 public:
  void Print(std::string_view text) override { prints.emplace_back(text); }
  std::vector<std::string> prints;
};

TEST(JournalPriorityOutputTest, PrefixesAtLineStarts) {
  struct {
    std::vector<std::string> printed;
    std::vector<std::string> want;
  } cases[] = {
      // Plain lines, open or whole, stay at the unit's default.
      {{"Restart container web1 ...", "Done\n", "Number of restarted containers: 1\n"},
       {"Restart container web1 ...", "Done\n", "Number of restarted containers: 1\n"}},
      {{"ERROR: wrong 'mode' value\n"}, {"<3>ERROR: wrong 'mode' value\n"}},
      {{"WARNING: x\n"}, {"<4>WARNING: x\n"}},
      // A line that starts inside a Print.
      {{"Restart container web1 ...", "\nWARNING: failed to stop norvad", "Done\n"},
       {"Restart container web1 ...", "\n<4>WARNING: failed to stop norvad", "Done\n"}},
      {{"ERROR: a\nplain\nWARNING: b\nERROR: c"}, {"<3>ERROR: a\nplain\n<4>WARNING: b\n<3>ERROR: c"}},
      // A line that starts where the last Print ended.
      {{"Number of restarted containers: 0\n", "ERROR: some containers were not restarted.\n"},
       {"Number of restarted containers: 0\n", "<3>ERROR: some containers were not restarted.\n"}},
      {{"Restart container web1 ...", "\n", "ERROR: x\n"}, {"Restart container web1 ...", "\n", "<3>ERROR: x\n"}},
      // An empty Print changes nothing about where the line is.
      {{"", "ERROR: x\n", "", "WARNING: y\n"}, {"<3>ERROR: x\n", "<4>WARNING: y\n"}},
      // Not at a line start: the word inside a line, or a line begun earlier.
      {{"Restart container web1 ... ERROR: x\n"}, {"Restart container web1 ... ERROR: x\n"}},
      {{"Restart container web1 ...", "ERROR: x\n"}, {"Restart container web1 ...", "ERROR: x\n"}},
      {{" ERROR: x\n"}, {" ERROR: x\n"}},
      // Other words: the report's "Error:" closes a line, "INFO:" and
      // "RECOVERY:" are not failures, and "ERRORS" is not "ERROR".
      {{"Error: x\nINFO: y\nRECOVERY: z\n"}, {"Error: x\nINFO: y\nRECOVERY: z\n"}},
      {{"ERRORS: 3\nWARNINGS\nERROR_X\nERROR2\n"}, {"ERRORS: 3\nWARNINGS\nERROR_X\nERROR2\n"}},
      // The word alone, or ended by anything but a letter, digit or '_'.
      {{"ERROR\nWARNING\nERROR-x\n"}, {"<3>ERROR\n<4>WARNING\n<3>ERROR-x\n"}},
      // Decided from the Print that begins the line, nothing kept back: the
      // word at that Print's end is taken as whole, and one split across
      // Prints is not seen.
      {{"ERROR", "S\n"}, {"<3>ERROR", "S\n"}},
      {{"ERR", "OR: x\n"}, {"ERR", "OR: x\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.printed));
    PrintLog inner;
    JournalPriorityOutput out(inner);
    for (const std::string& p : c.printed) out.Print(p);
    EXPECT_EQ(inner.prints, c.want);
  }
}

}  // namespace
