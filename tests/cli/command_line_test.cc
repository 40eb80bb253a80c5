/*
 * Checks how command-line arguments turn into options, a help request or an error message, then
 * the usage text and the words that name a clean-up mode. The reader's tests are mostly tables: a
 * row's arguments go to readCommandLine, and expectOptions or errorOf reduces the variant it
 * returns to text that can be compared. Rows for valid input hold a change to a default Options
 * instead of a whole result. The reader takes the word given to -mode as plain text; whether it
 * names a mode is for cleanUpMode to say, tested last. The tests share no state and can run in any
 * order.
 */
#include "cli/command_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

namespace {

using Args = std::vector<std::string_view>;

// Args holds views, not copies, so the strings behind them must outlive the call. The tests pass
// literals or a named string that stays alive.
CommandLine read(const Args& args) { return readCommandLine(args); }

// Every field, so that a case that sets one value also shows that nothing
// else moved.
std::string describe(const Options& o) {
  const QuarnelSwapConf& c = o.conf;
  // Comparing text instead of fields lets the NaN rows work, since NaN is not equal to itself but
  // prints the same. The sign would print too, so the row "-NaN" expecting NAN also shows that the
  // sign is dropped. fmt writes a floating-point number in the shortest form that reads back to
  // the same value, so even 4e-320 is compared without loss.
  return fmt::format(
      "verbose={} maxTotal={} maxCont={} lxdRestart={} lxdResMax={} astRestart={} astPortsMax={} mode={} "
      "dryRun={} force={} showVer={}",
      c.verbose, c.maxTotal, c.maxCont, c.lxdRestart, c.lxdResMax, c.astRestart, c.astPortsMax, o.mode,
      c.dryRun, c.force, o.showVer);
}

// The change is applied to a fresh Options, so a row names just the fields its arguments move, and
// an empty change means that the defaults must come back untouched.
void expectOptions(const Args& args, const std::function<void(Options&)>& change) {
  CommandLine got = read(args);
  const Options* options = std::get_if<Options>(&got);
  // FAIL returns from this function, which is why it must return void and why the dereference of
  // options below cannot meet a null pointer. The message tells the two other outcomes apart: an
  // error with its text, or a help request.
  if (options == nullptr) {
    const auto* bad = std::get_if<CommandLineError>(&got);
    FAIL() << (bad ? "error: " + bad->text : std::string("help requested"));
  }
  Options want;
  change(want);
  EXPECT_EQ(describe(*options), describe(want));
}

// Valid options and a help request both give "(no error)". That matches no expected message, so a
// row that wrongly succeeds fails its comparison instead of reading an alternative the variant
// does not hold.
std::string errorOf(const Args& args) {
  CommandLine got = read(args);
  const auto* bad = std::get_if<CommandLineError>(&got);
  return bad ? bad->text : "(no error)";
}

// The separator keeps argument borders visible in a failure trace: {"-mode", ""} shows as "-mode |
// ", and a value with a space in it is not mistaken for two arguments.
std::string argsText(const Args& args) { return fmt::format("{}", fmt::join(args, " | ")); }

// Integers follow their prefix: 010 is octal 8, 0x10 is 16, 0b101 is 5 and 0o17 is 15. An
// underscore may stand between digits or right after a prefix, so 0x_1f is 31 and 0_7 is 7. When
// an option is repeated the last value wins, as in -max-cont=1 followed by --max-cont 2, which
// leaves 2.
TEST(ReadCommandLineTest, Values) {
  // The two ends of the range are not symmetric: the magnitude 0x8000000000000000 is one more than
  // maxInt, so it can be read only with a minus sign. A reader that parsed the digits as a signed
  // number and negated them afterwards would refuse minInt.
  constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
  struct {
    Args args;
    std::function<void(Options&)> change;
  } cases[] = {
      {{}, [](Options&) {}},
      {{"-verbose"}, [](Options& o) { o.conf.verbose = true; }},
      {{"--verbose"}, [](Options& o) { o.conf.verbose = true; }},
      {{"-version"}, [](Options& o) { o.showVer = true; }},
      {{"-ast-restart", "-lxd-restart", "-dry-run", "-force"},
       [](Options& o) { o.conf.astRestart = o.conf.lxdRestart = o.conf.dryRun = o.conf.force = true; }},
      // A switch never takes the next argument: "false" ends the options.
      {{"-verbose", "false", "-dry-run"}, [](Options& o) { o.conf.verbose = true; }},
      {{"-force", "-force=false"}, [](Options&) {}},
      {{"-force=false", "-force"}, [](Options& o) { o.conf.force = true; }},
      // The value of other kinds may be the next argument, whatever it looks like.
      {{"-max-cont", "-1"}, [](Options& o) { o.conf.maxCont = -1; }},
      {{"-mode", "-verbose"}, [](Options& o) { o.mode = "-verbose"; }},
      {{"-mode", "container"}, [](Options& o) { o.mode = "container"; }},
      {{"--mode=container"}, [](Options& o) { o.mode = "container"; }},
      {{"-mode="}, [](Options& o) { o.mode = ""; }},
      {{"-mode=a=b"}, [](Options& o) { o.mode = "a=b"; }},
      {{"-mode", ""}, [](Options& o) { o.mode = ""; }},
      {{"-max-cont=1", "--max-cont", "2"}, [](Options& o) { o.conf.maxCont = 2; }},
      // Integers.
      {{"-max-cont=010"}, [](Options& o) { o.conf.maxCont = 8; }},
      {{"-max-cont=0x10"}, [](Options& o) { o.conf.maxCont = 16; }},
      {{"-max-cont=0XfF"}, [](Options& o) { o.conf.maxCont = 255; }},
      {{"-max-cont=1_000"}, [](Options& o) { o.conf.maxCont = 1000; }},
      {{"-max-cont=0b101"}, [](Options& o) { o.conf.maxCont = 5; }},
      {{"-max-cont=0B1_1"}, [](Options& o) { o.conf.maxCont = 3; }},
      {{"-max-cont=0o17"}, [](Options& o) { o.conf.maxCont = 15; }},
      {{"-max-cont=0O17"}, [](Options& o) { o.conf.maxCont = 15; }},
      {{"-max-cont=0x_1f"}, [](Options& o) { o.conf.maxCont = 31; }},
      {{"-max-cont=0_7"}, [](Options& o) { o.conf.maxCont = 7; }},
      {{"-max-cont=0"}, [](Options& o) { o.conf.maxCont = 0; }},
      {{"-max-cont=-0"}, [](Options& o) { o.conf.maxCont = 0; }},
      {{"-max-cont=+5"}, [](Options& o) { o.conf.maxCont = 5; }},
      {{"-max-ast-ports=-010"}, [](Options& o) { o.conf.astPortsMax = -8; }},
      {{"-max-lxd-ram=9223372036854775807"}, [=](Options& o) { o.conf.lxdResMax = maxInt; }},
      {{"-max-lxd-ram=-9223372036854775808"}, [=](Options& o) { o.conf.lxdResMax = minInt; }},
      {{"-max-lxd-ram=-0x8000000000000000"}, [=](Options& o) { o.conf.lxdResMax = minInt; }},
      {{"-max-lxd-ram=0x7fff_ffff_ffff_ffff"}, [=](Options& o) { o.conf.lxdResMax = maxInt; }},
      // Floating-point numbers.
      {{"-max-total", "90.5"}, [](Options& o) { o.conf.maxTotal = 90.5; }},
      {{"-max-total=-2"}, [](Options& o) { o.conf.maxTotal = -2; }},
      {{"-max-total=.5"}, [](Options& o) { o.conf.maxTotal = 0.5; }},
      {{"-max-total=5."}, [](Options& o) { o.conf.maxTotal = 5; }},
      {{"-max-total=+1E2"}, [](Options& o) { o.conf.maxTotal = 100; }},
      {{"-max-total=25e-1"}, [](Options& o) { o.conf.maxTotal = 2.5; }},
      {{"-max-total=1_000.2_5"}, [](Options& o) { o.conf.maxTotal = 1000.25; }},
      {{"-max-total=1e1_0"}, [](Options& o) { o.conf.maxTotal = 1e10; }},
      {{"-max-total=0x1.8p3"}, [](Options& o) { o.conf.maxTotal = 12; }},
      {{"-max-total=0X_1P-2"}, [](Options& o) { o.conf.maxTotal = 0.25; }},
      {{"-max-total=0x.8p1"}, [](Options& o) { o.conf.maxTotal = 1; }},
      {{"-max-total=010"}, [](Options& o) { o.conf.maxTotal = 10; }},
      {{"-max-total=1e-400"}, [](Options& o) { o.conf.maxTotal = 0; }},  // too small is not an error
      {{"-max-total=4e-320"}, [](Options& o) { o.conf.maxTotal = 4e-320; }},
      {{"-max-total=inf"}, [](Options& o) { o.conf.maxTotal = INFINITY; }},
      {{"-max-total=+Infinity"}, [](Options& o) { o.conf.maxTotal = INFINITY; }},
      {{"-max-total=-INF"}, [](Options& o) { o.conf.maxTotal = -INFINITY; }},
      {{"-max-total=nAn"}, [](Options& o) { o.conf.maxTotal = NAN; }},
      {{"-max-total=+nan"}, [](Options& o) { o.conf.maxTotal = NAN; }},
      {{"-max-total=-NaN"}, [](Options& o) { o.conf.maxTotal = NAN; }},
      // What ends the options, silently.
      {{"--", "-verbose"}, [](Options&) {}},
      {{"-", "-verbose"}, [](Options&) {}},
      {{"tenant", "-verbose"}, [](Options&) {}},
      {{"-dry-run", "--", "-nope"}, [](Options& o) { o.conf.dryRun = true; }},
  };
  // The floating-point rows read differently from the integer ones: 010 is 10, not 8, because a
  // leading zero does not mean octal there. A hexadecimal number carries a power of two after the
  // p: 0x1.8p3 is 1.5 times 8, or 12, and 0X_1P-2 is 1 divided by 4, or 0.25.
  for (const auto& c : cases) {
    // The trace lasts until the end of the loop body, so a failure inside expectOptions, which
    // reports a line shared by all rows, still names the row it came from.
    SCOPED_TRACE(argsText(c.args));
    expectOptions(c.args, c.change);
  }
}

// These twelve spellings are matched as they stand, not by ignoring case: "TRue" is among the
// errors further down.
TEST(ReadCommandLineTest, TruthWords) {
  struct {
    std::string_view word;
    bool want;
  } cases[] = {{"1", true},  {"t", true},  {"T", true},      {"TRUE", true},  {"true", true},   {"True", true},
               {"0", false}, {"f", false}, {"F", false},     {"FALSE", false}, {"false", false}, {"False", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The word has to be joined with "=", because a switch leaves a separate next argument alone
    // and the word would then end the options unread.
    std::string arg = fmt::format("-lxd-restart={}", c.word);
    // Start from the opposite value so the word has to move it.
    expectOptions({c.want ? "-lxd-restart=0" : "-lxd-restart=1", arg},
                  [&](Options& o) { o.conf.lxdRestart = c.want; });
  }
}

// A value attached to the help option has no effect, so --help=no still asks for help. Reading
// stops at the first help option: in the last row the unknown -nope after it is never reported.
TEST(ReadCommandLineTest, HelpRequests) {
  Args cases[] = {{"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--help=no"}, {"-verbose", "-h", "-nope"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(argsText(args));
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(read(args)));
  }
}

// The first problem met from the left decides, so -nope before -h is an error, not a help request.
// After -max-cont, -h is taken as the value and refused as a number. Messages about a known or
// unknown option name it with one dash even when two were typed, while a syntax error repeats the
// argument as given. Switches have their own wording, "invalid boolean value".
TEST(ReadCommandLineTest, Errors) {
  struct {
    Args args;
    std::string_view message;
  } cases[] = {
      {{"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Verbose"}, "flag provided but not defined: -Verbose"},
      {{"-nope", "-h"}, "flag provided but not defined: -nope"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {{"--dry-run=TRue"}, "invalid boolean value \"TRue\" for -dry-run: parse error"},
      {{"-max-cont"}, "flag needs an argument: -max-cont"},
      {{"-verbose", "--mode"}, "flag needs an argument: -mode"},
      {{"-max-total"}, "flag needs an argument: -max-total"},
      // Integers.
      {{"-max-cont", "10k"}, "invalid value \"10k\" for flag -max-cont: parse error"},
      {{"-max-cont", "-h"}, "invalid value \"-h\" for flag -max-cont: parse error"},
      {{"-max-cont", "-"}, "invalid value \"-\" for flag -max-cont: parse error"},
      {{"-max-cont="}, "invalid value \"\" for flag -max-cont: parse error"},
      {{"-max-cont=5=6"}, "invalid value \"5=6\" for flag -max-cont: parse error"},
      {{"-max-cont= 5"}, "invalid value \" 5\" for flag -max-cont: parse error"},
      {{"-max-cont=+-1"}, "invalid value \"+-1\" for flag -max-cont: parse error"},
      {{"-max-cont=1.5"}, "invalid value \"1.5\" for flag -max-cont: parse error"},
      {{"-max-cont=1e3"}, "invalid value \"1e3\" for flag -max-cont: parse error"},
      {{"-max-cont=08"}, "invalid value \"08\" for flag -max-cont: parse error"},
      {{"-max-cont=0b2"}, "invalid value \"0b2\" for flag -max-cont: parse error"},
      {{"-max-cont=0x"}, "invalid value \"0x\" for flag -max-cont: parse error"},
      {{"-max-cont=0x_"}, "invalid value \"0x_\" for flag -max-cont: parse error"},
      {{"-max-cont=0xg"}, "invalid value \"0xg\" for flag -max-cont: parse error"},
      {{"-max-cont=1__0"}, "invalid value \"1__0\" for flag -max-cont: parse error"},
      {{"-max-cont=_1"}, "invalid value \"_1\" for flag -max-cont: parse error"},
      {{"-max-cont=1_"}, "invalid value \"1_\" for flag -max-cont: parse error"},
      {{"-max-cont=-_1"}, "invalid value \"-_1\" for flag -max-cont: parse error"},
      {{"-max-cont=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -max-cont: value out of range"},
      {{"-max-cont=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -max-cont: value out of range"},
      {{"-max-cont=0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -max-cont: value out of range"},
      {{"-max-cont=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-cont: value out of range"},
      // Not a number, however large its digits.
      {{"-max-cont=99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -max-cont: parse error"},
      // Floating-point numbers.
      {{"-max-total=1e400"}, "invalid value \"1e400\" for flag -max-total: value out of range"},
      {{"-max-total=-1e400"}, "invalid value \"-1e400\" for flag -max-total: value out of range"},
      {{"-max-total=0x1p99999"}, "invalid value \"0x1p99999\" for flag -max-total: value out of range"},
      {{"-max-total=0x10"}, "invalid value \"0x10\" for flag -max-total: parse error"},
      {{"-max-total=0x"}, "invalid value \"0x\" for flag -max-total: parse error"},
      {{"-max-total=0b1"}, "invalid value \"0b1\" for flag -max-total: parse error"},
      {{"-max-total="}, "invalid value \"\" for flag -max-total: parse error"},
      {{"-max-total=."}, "invalid value \".\" for flag -max-total: parse error"},
      {{"-max-total=1.2.3"}, "invalid value \"1.2.3\" for flag -max-total: parse error"},
      {{"-max-total=1e"}, "invalid value \"1e\" for flag -max-total: parse error"},
      {{"-max-total=1e+"}, "invalid value \"1e+\" for flag -max-total: parse error"},
      {{"-max-total=1e+_5"}, "invalid value \"1e+_5\" for flag -max-total: parse error"},
      {{"-max-total=1_.5"}, "invalid value \"1_.5\" for flag -max-total: parse error"},
      {{"-max-total=1,5"}, "invalid value \"1,5\" for flag -max-total: parse error"},
      {{"-max-total=80%"}, "invalid value \"80%\" for flag -max-total: parse error"},
      {{"-max-total=infinit"}, "invalid value \"infinit\" for flag -max-total: parse error"},
      {{"-max-total=nan(1)"}, "invalid value \"nan(1)\" for flag -max-total: parse error"},
      {{"-max-total=+-nan"}, "invalid value \"+-nan\" for flag -max-total: parse error"},
      {{"-max-total=i_nf"}, "invalid value \"i_nf\" for flag -max-total: parse error"},
      // The value is quoted with escapes.
      {{"-max-cont=a\"b"}, "invalid value \"a\\\"b\" for flag -max-cont: parse error"},
      {{"-max-cont=a\\b"}, "invalid value \"a\\\\b\" for flag -max-cont: parse error"},
      {{"-max-cont=\x01\t"}, "invalid value \"\\x01\\t\" for flag -max-cont: parse error"},
      {{"-max-cont=1\xff"}, "invalid value \"1\\xff\" for flag -max-cont: parse error"},
      {{"-dry-run=\n"}, "invalid boolean value \"\\n\" for -dry-run: parse error"},
  };
  // The integer rows show the limits of the prefixes and underscores: 08 fails because the leading
  // zero makes it octal, 0x_ has no digit, and 1__0 doubles the underscore. A hexadecimal
  // floating-point number needs its exponent, so 0x10 is refused for -max-total. Too large is an
  // error there (1e400), though too small is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(argsText(c.args));
    // The whole message is compared, escapes included. In the row with the byte 0x01, the expected
    // text holds four characters for it: a backslash, x, 0 and 1.
    EXPECT_EQ(errorOf(c.args), c.message);
  }
}

// "--" is consumed as the value of an option that takes one, like any other
// argument, and then fails to read as a number.
TEST(ReadCommandLineTest, DoubleDashAsValue) {
  // The error ends the reading, so -verbose after it plays no part here.
  EXPECT_EQ(errorOf({"-max-cont", "--", "-verbose"}), "invalid value \"--\" for flag -max-cont: parse error");
  // With an option that accepts any text the same "--" is stored, and because it was used up as a
  // value it no longer ends the options: -verbose still takes effect.
  expectOptions({"-mode", "--", "-verbose"}, [](Options& o) {
    o.mode = "--";
    o.conf.verbose = true;
  });
}

// Compares the usage text byte for byte, so any change to an option's name, default or description
// in it needs the golden file changed as well.
TEST(UsageTest, MatchesGolden) {
  // QSC_SOURCE_DIR has to be a string literal, since it is joined to the path by the compiler. The
  // absolute path frees the test from the directory it is started in, and binary mode keeps line
  // ends as they are stored.
  std::ifstream golden(QSC_SOURCE_DIR "/tests/cli/testdata/usage.golden", std::ios::binary);
  // Stops here when the file cannot be opened; otherwise the comparison would run against an empty
  // text and hide the real cause.
  ASSERT_TRUE(golden) << "cannot open the golden file";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(usage("quarnel-swap-checker"), want.str());
}

TEST(UsageTest, NamesTheProgramAsInvoked) {
  // The name goes in as given, with its directories. The rest of the prefix fixes the layout of an
  // entry: two spaces before the option, then a new line with four spaces and a tab before its
  // description.
  EXPECT_TRUE(usage("/usr/sbin/qsc").starts_with("Usage of /usr/sbin/qsc:\n  -ast-restart\n    \t"));
}

TEST(CleanUpModeTest, OnlyTheExactWords) {
  EXPECT_EQ(cleanUpMode("system"), CleanUpMode::SystemCleanup);
  EXPECT_EQ(cleanUpMode("container"), CleanUpMode::ContainerCleanup);
  // Each word would get through a looser comparison: "System" and "CONTAINER" one that ignores
  // case, "container2" one that looks at the beginning, " system" one that trims spaces. The empty
  // word can really arrive, since the reader accepts "-mode=".
  for (std::string_view refused : {"System", "", "container2", " system", "CONTAINER"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(cleanUpMode(refused), std::nullopt);
  }
}

}  // namespace
