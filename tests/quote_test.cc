#include "quote.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <string>

namespace {

TEST(QuotedTest, Escapes) {
  using namespace std::string_view_literals;
  struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"system", R"("system")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"'single' and spaces", R"("'single' and spaces")"},
      // Printable UTF-8 stands as it is; U+FFFD written out is a character too.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Invalid UTF-8 shows each offending byte.
      {"\xff", R"("\xff")"},
      {"1\xc3", R"("1\xc3")"},                         // cut short at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},                 // cut short before an ASCII byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\x80", R"("\x80")"},                           // a lone continuation byte
      // Characters a terminal would not show, or would use to reorder the text.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"ab\xe2\x80\xae" "cd", R"("ab\u202ecd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoted(c.in), c.want);
  }
}

// With <iomanip> seen, a std::string still gets this quoting, not
// std::quoted's stream manipulator.
TEST(QuotedTest, StringIsQuotedHereWithIomanipSeen) {
  const std::string name = "a\"b\x01";
  std::string got = quoted(name);
  EXPECT_EQ(got, R"("a\"b\x01")");
}

}  // namespace
