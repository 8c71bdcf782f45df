// The text helpers every module shares.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quillfeed::text {
namespace {

// Each case gives the input, a limit in code points and the expected result; broken bytes are
// repaired before counting, so the three-byte bad sequence with limit 1 becomes one repaired
// character, and a truncated two-byte lead gives two, one per byte.
TEST(Text, CutCountsCodePointsAndRepairsBrokenText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       3,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", 5, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", 5, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", 1, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut(c.text, c.limit), c.expected) << c.text;
}

TEST(Text, TrimAndFirstLine) {
  // With no second argument every ASCII whitespace character is stripped, vertical tab and form
  // feed included.
  EXPECT_EQ(trim(" \t\r\n\f\va b\v\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
  // The second argument is the set to strip, so a tab survives when only spaces are named.
  EXPECT_EQ(trim("\tx ", " "), "\tx");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  // A lone carriage return ends the line as a newline does.
  EXPECT_EQ(first_line("one\rtwo\n"), "one");
  EXPECT_EQ(first_line("\nnext"), "");
  EXPECT_EQ(first_line("only"), "only");
}

TEST(Text, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(lower("AbZ\xC3\x89-9"), "abz\xC3\x89-9");
  EXPECT_EQ(upper("azB\xC3\xA9-9"), "AZB\xC3\xA9-9");
}

TEST(Text, DoubleTextIsTheShortestThatReadsBack) {
  // Integral values keep a trailing .0, and values below 1e-4 switch to exponent form with at
  // least two exponent digits, as 9.99e-05 shows, while 1e15 still prints in full.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {2.5e-3, "0.0025"},
      {1e-4, "0.0001"},
      {9.99e-5, "9.99e-05"},
      {1e15, "1000000000000000.0"},
      {1.25e100, "1.25e+100"},
      {5e-324, "5e-324"},
      {std::nan(""), "nan"},
      {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(double_text(value), text);
}

}  // namespace
}  // namespace quillfeed::text
