/*
 * Pins down a lenient text scanner for JSON, which finds a value by looking for its quoted key and
 * a colon at any depth. json_get_raw cuts out the value's text; the string, number, bool and point
 * array readers are checked for how they interpret a value and what they leave in the output
 * argument on failure. Malformed input has fixed results here too, so a stricter parser would
 * break these tests. json_quote covers the writing direction.
 */
#include "json_utils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct RawCase {
  const char* name;
  std::string text;
  // An empty group searches the whole text. An empty `raw` is expected both for a missing key and
  // for an empty value, which json_get_raw does not tell apart.
  std::string group;
  std::string key;
  std::string raw;
};

class JsonRawTest : public testing::TestWithParam<RawCase> {};

TEST_P(JsonRawTest, CutsTheValueOfTheFirstMatchingKey) {
  const RawCase& c = GetParam();
  EXPECT_EQ(json_get_raw(c.text, c.group, c.key), c.raw);
}

// A string ends at the next quote even after a backslash, so "ab\"cd" is cut after ab\". Inside an
// object a quoted brace does not count, while an array looks at square brackets alone and passes
// over the stray { in [[1,{2],[3,4]].
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRawTest,
    testing::Values(
        RawCase{"FirstMatchWinsAtAnyDepth", R"({"a":{"port":1},"port":2})", "", "port", "1"},
        RawCase{"TwoLevelSearchesInsideTheGroup", R"({"a":{"port":1},"port":2})", "a", "port", "1"},
        RawCase{"QuotedWordFollowedByCommaIsNotAKey", R"({"name":"port","port":5})", "", "port", "5"},
        RawCase{"LongerKeyIsNotAMatch", R"({"xport":5})", "", "port", ""},
        RawCase{"KeyPrecededByUnderscoreIsNotAMatch", R"({"a_port":5})", "", "port", ""},
        RawCase{"BlanksAroundTheColon", "{\"scanTime\" : 10}", "", "scanTime", "10"},
        RawCase{"EscapedQuoteEndsTheString", R"({"task_id":"ab\"cd"})", "", "task_id", R"("ab\")"},
        RawCase{"UnterminatedStringRunsToTheEnd", R"({"k":"abc)", "", "k", R"("abc)"},
        RawCase{"QuotedClosingBraceInsideAnObject", R"({"o":{"k":"}"},"z":1})", "", "o", R"({"k":"}"})"},
        RawCase{"ArrayCountsOnlySquareBrackets", R"({"p":[[1,{2],[3,4]],"q":0})", "", "p", "[[1,{2],[3,4]]"},
        RawCase{"UnclosedObjectRunsToTheEnd", R"({"o":{"k":1)", "", "o", R"({"k":1)"},
        RawCase{"BareValueStopsAtBlankCommaOrBracket", "{\"k\":abc def}", "", "k", "abc"},
        RawCase{"EmptyBareValue", R"({"k":,"j":1})", "", "k", ""},
        RawCase{"KeyAtTheEndOfTheText", R"({"k")", "", "k", ""},
        RawCase{"ColonAtTheEndOfTheText", R"({"k": )", "", "k", ""},
        RawCase{"MissingGroupGivesNothing", R"({"port":2})", "radar", "port", ""}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

TEST(JsonStringTest, StringsLoseTheirQuotesOtherValuesKeepTheirText) {
  std::string out = "untouched";
  EXPECT_TRUE(json_get_string(R"({"task_id":"ab\"cd"})", "task_id", out));
  // The backslash stays because escapes are not decoded when reading.
  EXPECT_EQ(out, "ab\\");
  EXPECT_TRUE(json_get_string(R"({"k":12})", "k", out));
  EXPECT_EQ(out, "12");
  EXPECT_TRUE(json_get_string(R"({"k":"abc)", "k", out));
  EXPECT_EQ(out, "\"abc");  // no closing quote: unquote leaves it whole
  out = "untouched";
  EXPECT_FALSE(json_get_string(R"({"k":,})", "k", out));
  EXPECT_EQ(out, "untouched");
}

TEST(JsonNumberTest, NumericPrefixIsReadQuotedNumbersFail) {
  struct Case {
    std::string text;
    bool ok;
    double value;
  } cases[] = {
      {R"({"n":12abc})", true, 12},     {R"({"n":abc})", false, 0},  {R"({"n":"12"})", false, 0},
      {R"({"n": -1.5e2})", true, -150}, {R"({"n":0x10})", true, 16}, {R"({"n":1e999})", false, 0},
      {R"({"n":})", false, 0},
  };
  for (const Case& c : cases) {
    // -7 marks the variable as untouched, since a failed read must not write to it. The longest
    // numeric prefix counts, so 12abc gives 12 and 0x10 gives 16. 1e999 overflows and fails, while
    // the word inf below is accepted.
    double v = -7;
    EXPECT_EQ(json_get_number(c.text, "n", v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -7) << c.text;
  }
  double v = 0;
  EXPECT_TRUE(json_get_number(R"({"n":inf})", "n", v));
  EXPECT_TRUE(std::isinf(v));
}

TEST(JsonBoolTest, WordsAndNumbers) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  } cases[] = {
      {R"({"b":true})", true, true}, {R"({"b":false})", true, false}, {R"({"b":2})", true, true},
      {R"({"b":0})", true, false},   {R"({"b":yes})", false, false},  {R"({"b":"true"})", false, false},
      {R"({"b":nan})", true, true},
  };
  // Besides true and false only numbers are accepted, and a number other than 0 means true. nan is
  // true as well, because it compares unequal to 0.
  for (const Case& c : cases) {
    bool v = false;
    EXPECT_EQ(json_get_bool(c.text, "b", v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  bool v = false;
  EXPECT_TRUE(json_get_bool(R"({"g":{"b":3}})", "g", "b", v));
  EXPECT_TRUE(v);
}

TEST(JsonPointArrayTest, BracketedPairsOnly) {
  std::vector<std::pair<double, double>> out;
  // The bad pair [3,x] is skipped without ending the scan, so the first and third pairs arrive.
  EXPECT_EQ(json_get_point_array(R"({"p":[[1,2],[3,x],[5,6]]})", "p", out), 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::make_pair(1.0, 2.0));
  EXPECT_EQ(out[1], std::make_pair(5.0, 6.0));

  out.clear();
  EXPECT_EQ(json_get_point_array(R"({"p":[[1,2,9]]})", "p", out), 1);
  EXPECT_EQ(out.at(0), std::make_pair(1.0, 2.0));

  // `out` still holds one pair from above, yet these calls return 0: the result counts the pairs
  // added by the call, not the size of the list.
  EXPECT_EQ(json_get_point_array(R"({"p":[1,2]})", "p", out), 0);
  EXPECT_EQ(json_get_point_array(R"({"p":"[[1,2]]"})", "p", out), 0);
  EXPECT_EQ(json_get_point_array(R"({"p":[[1 2]]})", "p", out), 0);
  EXPECT_EQ(out.size(), 1u);  // only appended to, never cleared
}

TEST(JsonTrimTest, BlanksAreSpaceTabCrLf) {
  EXPECT_EQ(json_trim(" \t\r\n"), "");
  EXPECT_EQ(json_trim(" a b\n"), "a b");
  // A vertical tab is not trimmed, although isspace would count it as a blank.
  EXPECT_EQ(json_trim("\va\v"), "\va\v");
  EXPECT_EQ(unquote("  \"x\" "), "x");
  EXPECT_EQ(unquote("\""), "\"");
}

TEST(JsonQuoteTest, EscapesWhatAJsonParserRejects) {
  EXPECT_EQ(json_quote("A17"), "\"A17\"");
  EXPECT_EQ(json_quote("a\\"), "\"a\\\\\"");
  EXPECT_EQ(json_quote("q\"\n\x01"), "\"q\\\"\\n\\u0001\"");
  EXPECT_EQ(json_quote("配置"), "\"配置\"");
}

}  // namespace
