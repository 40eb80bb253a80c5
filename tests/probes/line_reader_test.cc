#include "probes/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/temp_tree.h"
#include "probes/host_fs.h"
#include "probes/tenant.h"

namespace {

using Lines = std::vector<std::string>;

const std::string longest(maxLineLength, 'x');
const std::string tooLong(maxLineLength + 1, 'x');

// Text and file reading must split alike, also where a line or its "\r\n"
// straddles the file reader's 64 KiB reads.
TEST(ReadLinesTest, TextAndFileSplitAlike) {
  std::string manyLines;
  Lines manyWant;
  for (int i = 0; i < 30000; ++i) {
    manyLines += "line " + std::to_string(i) + "\r\n";
    manyWant.push_back("line " + std::to_string(i));
  }
  struct {
    std::string name;
    std::string text;
    Lines want;
  } cases[] = {
      {"empty", "", {}},
      {"one empty line", "\n", {""}},
      {"no final line end", "a", {"a"}},
      {"final line end", "a\n", {"a"}},
      {"empty lines kept", "a\n\n\nb", {"a", "", "", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"only one cr dropped", "a\r\r\n", {"a\r"}},
      {"cr inside a line", "a\rb\n", {"a\rb"}},
      {"cr at the very end stays", "a\n\r", {"a", "\r"}},
      {"longest line", longest + "\nb", {longest, "b"}},
      {"longest line with crlf", longest + "\r\nb", {longest, "b"}},
      {"longest last line", "a\n" + longest, {"a", longest}},
      {"crlf across the read boundary", "a\n" + std::string(65533, 'x') + "\r\nb", {"a", std::string(65533, 'x'), "b"}},
      {"many lines over several reads", manyLines, manyWant},
  };
  TempTree tree;
  HostFs fs(tree.root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLines(c.text), c.want);
    tree.File("/f", c.text);
    Result<Lines> got = fs.ReadLines("/f");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// A read may bring less than asked for (a pipe, procfs): the lines are the
// same however the reads cut the text, also between "\r" and "\n".
TEST(ReadLinesTest, ShortReadsSplitAlike) {
  struct {
    std::string name;
    std::string text;
    std::size_t readSize;
  } cases[] = {
      {"a byte a read", "a\r\nb\r\n\nc\r\r\n\r", 1},
      {"two bytes a read", "ab\r\ncd\n\r\n", 2},
      {"longest line in odd reads", longest + "\r\nb\n" + longest, 4093},
      {"too long line in odd reads", "a\n" + tooLong + "\r\nb", 4093},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t at = 0;
    Result<Lines> got = readLinesFrom("/f", [&](char* buf, std::size_t size) -> Result<std::size_t> {
      std::size_t n = std::min({size, c.readSize, c.text.size() - at});
      c.text.copy(buf, n, at);
      at += n;
      return n;
    });
    Result<Lines> want = readLines(c.text);
    if (want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(errorText(got), "read /f: " + want.error().text);
    }
  }
}

// A failed read fails the reading with its own error, after lines already read.
TEST(ReadLinesTest, ReadErrorPassesThrough) {
  int reads = 0;
  Result<Lines> got = readLinesFrom("/f", [&](char* buf, std::size_t) -> Result<std::size_t> {
    if (reads++ > 0) return fail("read /f: input/output error");
    buf[0] = 'a';
    buf[1] = '\n';
    return 2;
  });
  EXPECT_EQ(errorText(got), "read /f: input/output error");
}

// A line too long to keep hides what follows it: a count or a figure taken
// from the lines before it would be silently wrong, so the text is not read.
TEST(ReadLinesTest, TooLongLineIsAnError) {
  struct {
    std::string name;
    std::string text;
    std::string want;  // the text reader's error; the file reader's adds "read /f: "
  } cases[] = {
      {"too long line", "a\n" + tooLong + "\nb\n", "line 2 is longer than 65535 bytes"},
      {"too long line with crlf", "a\n" + tooLong + "\r\nb\n", "line 2 is longer than 65535 bytes"},
      {"too long last line", "a\n" + tooLong, "line 2 is longer than 65535 bytes"},
      {"longest line plus cr without lf", "a\n" + longest + "\r", "line 2 is longer than 65535 bytes"},
      {"too long first line", tooLong + "\n", "line 1 is longer than 65535 bytes"},
      {"after many lines", std::string(100000, '\n') + tooLong, "line 100001 is longer than 65535 bytes"},
  };
  TempTree tree;
  HostFs fs(tree.root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(readLines(c.text)), c.want);
    EXPECT_EQ(errorText(lineViews(c.text)), c.want);
    tree.File("/f", c.text);
    EXPECT_EQ(errorText(fs.ReadLines("/f")), "read /f: " + c.want);
  }
}

// The fuzz targets read with a small limit: every reader must keep the limit
// it is given, at the same boundary as the default one, also when the text
// arrives a byte at a time.
TEST(ReadLinesTest, GivenLimitIsKept) {
  constexpr std::size_t limit = 8;  // "asterisk" just fits
  struct {
    std::string name;
    std::string text;
    Result<Lines> want;
    std::int64_t sockets;  // the lines naming asterisk before a line too long
  } cases[] = {
      {"longest line", "asterisk\nb", Lines{"asterisk", "b"}, 1},
      {"longest line with crlf", "asterisk\r\nb", Lines{"asterisk", "b"}, 1},
      {"longest last line", "a\nasterisk", Lines{"a", "asterisk"}, 1},
      {"too long line", "asterisk\nasterisk!\nasterisk", fail("line 2 is longer than 8 bytes"), 1},
      {"longest line plus cr without lf", "asterisk\nasterisk\r", fail("line 2 is longer than 8 bytes"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLines(c.text, limit), c.want);
    std::size_t at = 0;
    Result<Lines> fromFile = readLinesFrom(
        "/f",
        [&](char* buf, std::size_t) -> Result<std::size_t> {
          std::size_t n = std::min<std::size_t>(1, c.text.size() - at);
          c.text.copy(buf, n, at);
          at += n;
          return n;
        },
        limit);
    if (c.want) {
      EXPECT_EQ(fromFile, c.want);
    } else {
      EXPECT_EQ(errorText(fromFile), "read /f: " + c.want.error().text);
    }
    AsteriskSocketCounter counter(limit);
    for (char byte : c.text) counter.Write(std::string_view(&byte, 1));
    EXPECT_EQ(counter.End(), c.sockets);
  }
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  struct {
    std::string line;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"VmSwap:\t     100 kB", {"VmSwap:", "100", "kB"}},
      {"  a  b\t\tc \r\n", {"a", "b", "c"}},
      {"a\vb\fc\rd", {"a", "b", "c", "d"}},
      {"one", {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fields(c.line), c.want);
  }
}

TEST(ParseNumberTest, AcceptsSignedDecimalsInRange) {
  struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0}, {"42", 42}, {"+42", 42}, {"-42", -42}, {"007", 7}, {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::int64_t> n = parseNumber(c.text);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, c.want);
  }
}

TEST(ParseNumberTest, RefusesAnythingElse) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "invalid number \"\""},
      {"abc", "invalid number \"abc\""},
      {"+", "invalid number \"+\""},
      {"-", "invalid number \"-\""},
      {"+-1", "invalid number \"+-1\""},
      {"-+1", "invalid number \"-+1\""},
      {"--1", "invalid number \"--1\""},
      {" 1", "invalid number \" 1\""},
      {"1 ", "invalid number \"1 \""},
      {"1.5", "invalid number \"1.5\""},
      {"0x10", "invalid number \"0x10\""},
      {"1e3", "invalid number \"1e3\""},
      {"1_000", "invalid number \"1_000\""},
      {"99999999999999999999x", "invalid number \"99999999999999999999x\""},
      {"9223372036854775808", "number \"9223372036854775808\" out of range"},
      {"+9223372036854775808", "number \"+9223372036854775808\" out of range"},
      {"-9223372036854775809", "number \"-9223372036854775809\" out of range"},
      {"99999999999999999999", "number \"99999999999999999999\" out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::int64_t> n = parseNumber(c.text);
    ASSERT_FALSE(n) << *n;
    EXPECT_EQ(n.error().text, c.want);
  }
}

}  // namespace
