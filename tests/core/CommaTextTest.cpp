/*
 * Pins down the text rules the table readers rely on: how text breaks into lines, how a line
 * breaks into comma-separated items, and how items convert to integers, flags and bit masks. Each
 * test is a table of cases run in one loop, with the case name or text streamed into the failure
 * message. The integer table pairs each text with its strict and its decimal result. A missing
 * result means the optional-returning parser must give nothing and the throwing one must raise
 * TableTextError.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "CommaText.h"

using namespace itarnvale;

namespace {

using Items = std::vector<std::string>;

// One SplitLines case: the input text and the lines it must produce.
struct LinesCase {
  const char* name;
  std::string text;
  Items lines;
};

// A break is CR, LF or CRLF. CR followed by LF is a single break, but LF followed by CR is two. A
// final break ends the last line without starting an empty one, so "a\r\n" gives one line while
// "\r\n\r\n" gives two empty lines.
TEST(CommaTextLines, BreaksAtCrLfAndCrLf) {
  const LinesCase cases[] = {
      {"empty text has no lines", "", {}},
      {"final line without a break counts", "a", {"a"}},
      {"nothing follows a final break", "a\r\n", {"a"}},
      {"crlf is one break", "a\r\nb", {"a", "b"}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"cr", "a\rb\r", {"a", "b"}},
      {"empty line between two lfs", "a\n\nb", {"a", "", "b"}},
      {"empty line between two crs", "a\r\rb", {"a", "", "b"}},
      {"lf then cr is two breaks", "a\n\rb", {"a", "", "b"}},
      {"mixed breaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a lone break is one empty line", "\r\n", {""}},
      {"two breaks are two empty lines", "\r\n\r\n", {"", ""}},
      {"empty last line before the final break", "a\r\n\r\n", {"a", ""}},
      {"blanks are text", " \t ", {" \t "}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.name;
}

struct ItemsCase {
  const char* name;
  std::string line;
  Items items;
};

// Items are separated by commas or by runs of blanks, where a blank is any byte up to space,
// including CR and LF. A trailing comma adds an empty item only when nothing follows it; "a, "
// gives just "a". A quote opens a quoted item only at the start of an item. Inside a quoted item a
// doubled quote stands for one quote, and commas and blanks are kept.
TEST(CommaTextItems, FollowsTheCommaTextRule) {
  const ItemsCase cases[] = {
      {"empty line", "", {}},
      {"blank line", " \t ", {}},
      {"plain", "a,b,c", {"a", "b", "c"}},
      {"two commas give an empty item", "a,,b", {"a", "", "b"}},
      {"trailing comma gives a final empty item", "a,", {"a", ""}},
      {"lone comma", ",", {"", ""}},
      {"leading comma", ",a", {"", "a"}},
      {"comma then blanks is not trailing", "a, ", {"a"}},
      {"leading and trailing blanks", "  a  ,  b  ", {"a", "b"}},
      {"blank separates items", "a b\tc", {"a", "b", "c"}},
      {"blanks around an empty item", "a , , b", {"a", "", "b"}},
      {"control bytes are blanks", "\x01" "a\x1f" "b", {"a", "b"}},
      {"line breaks are blanks", "a\r\nb", {"a", "b"}},
      {"quoted item keeps commas and blanks", "\"x, y\",z", {"x, y", "z"}},
      {"doubled quote stands for one", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"empty quoted item", "\"\",a", {"", "a"}},
      {"quoted blank", "\" \"", {" "}},
      {"unclosed quote runs to the end", "\"open, end", {"open, end"}},
      {"text after a closing quote is the next item", "\"ab\"cd", {"ab", "cd"}},
      {"quote inside an item is text", "a\"b", {"a\"b"}},
      {"time group line", "5,,7,,,,,,", {"5", "", "7", "", "", "", "", "", ""}},
      {"double-byte characters pass whole", "\xD6\xD0,\xCE\xC4 x",
       {"\xD6\xD0", "\xCE\xC4", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaText(c.line), c.items) << c.name;
}

// Expected results of both parsers for one text; nullopt means the text must be refused.
struct IntCase {
  std::string text;
  std::optional<int32_t> strict;   // TryStrictInt
  std::optional<int32_t> decimal;  // TryStrictDecimal
};

// Leading spaces are accepted, but tabs and trailing spaces are not. Hex forms ($, 0x, x, with any
// sign before the prefix) are read as 32 unsigned bits and reinterpreted, so $80000000 gives
// INT_MIN and $FFFFFFFF gives -1. Leading zeros don't count toward the limit, but nine significant
// hex digits are out of range. The decimal parser refuses every hex form.
TEST(CommaTextIntegers, StrictAndDecimalConversions) {
  const auto no = std::nullopt;
  const IntCase cases[] = {
      {"0", 0, 0},
      {"123", 123, 123},
      {"-123", -123, -123},
      {"+7", 7, 7},
      {"08", 8, 8},
      {"  42", 42, 42},
      {"  -5", -5, -5},
      {"2147483647", INT_MAX, INT_MAX},
      {"-2147483648", INT_MIN, INT_MIN},
      {"2147483648", no, no},
      {"-2147483649", no, no},
      {"99999999999999999999", no, no},
      {"$1F", 31, no},
      {"0x1f", 31, no},
      {"x1F", 31, no},
      {"X1f", 31, no},
      {"0X1F", 31, no},
      {"+$1F", 31, no},
      {"-$10", -16, no},
      {"$7FFFFFFF", INT_MAX, no},
      {"$80000000", INT_MIN, no},
      {"$FFFFFFFF", -1, no},
      {"-$1", -1, no},
      {"$000000001", 1, no},
      {"$100000000", no, no},
      {"1F", no, no},
      {"", no, no},
      {" ", no, no},
      {"-", no, no},
      {"$", no, no},
      {"0x", no, no},
      {"$g", no, no},
      {"12 ", no, no},
      {"\t1", no, no},
      {"1a", no, no},
      {"abc", no, no},
      {"1.5", no, no},
      {"--1", no, no},
      {"- 1", no, no},
      {"00x1", no, no},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryStrictInt(c.text), c.strict) << "'" << c.text << "'";
    EXPECT_EQ(TryStrictDecimal(c.text), c.decimal) << "'" << c.text << "' decimal";
    // For each case the throwing variants must agree with the optional ones.
    if (c.strict) {
      EXPECT_EQ(StrictInt(c.text), *c.strict) << c.text;
    } else {
      EXPECT_THROW(StrictInt(c.text), TableTextError) << "'" << c.text << "'";
    }
    if (c.decimal) {
      EXPECT_EQ(StrictDecimal(c.text), *c.decimal) << c.text;
    } else {
      EXPECT_THROW(StrictDecimal(c.text), TableTextError) << "'" << c.text << "' decimal";
    }
  }
}

// LenientInt gives the strict result, or 0 where strict parsing refuses: "7 " and "2147483648"
// give 0, while $FFFFFFFF gives -1.
TEST(CommaTextIntegers, LenientGivesZeroForWhatDoesNotConvert) {
  const std::pair<std::string, int32_t> cases[] = {
      {"12", 12},  {"-3", -3},         {"$1F", 31}, {"", 0},
      {"junk", 0}, {"2147483648", 0},  {"7 ", 0},   {"$FFFFFFFF", -1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LenientInt(text), want) << "'" << text << "'";
}

// ExactFlag is true only for the text "1". LenientFlag is true whenever LenientInt gives 1, so
// "01", "+1", " 1" and "$1" count, but "1 " and "-1" do not.
TEST(CommaTextFlags, ExactTextAgainstLenientValue) {
  const struct {
    const char* item;
    bool exact, lenient;
  } cases[] = {
      {"1", true, true},    {"01", false, true}, {"+1", false, true}, {" 1", false, true},
      {"$1", false, true},  {"2", false, false}, {"", false, false},  {"1 ", false, false},
      {"x", false, false},  {"-1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactFlag(c.item), c.exact) << "'" << c.item << "'";
    EXPECT_EQ(LenientFlag(c.item), c.lenient) << "'" << c.item << "'";
  }
}

// PaddedBinaryDigits pads to at least seven digits, while BinaryDigits adds no padding.
// MaskFromBinaryDigits treats any character other than '1' as a zero digit, so "1x1" reads as
// binary 101, which is 5.
TEST(CommaTextBinaryDigits, WorkedExamples) {
  EXPECT_EQ(PaddedBinaryDigits(5), "0000101");
  EXPECT_EQ(PaddedBinaryDigits(200), "11001000");
  EXPECT_EQ(BinaryDigits(5), "101");
  EXPECT_EQ(BinaryDigits(0), "0");
  EXPECT_EQ(MaskFromBinaryDigits("1x1"), 5u);
}

TEST(CommaTextBinaryDigits, ValueToText) {
  const struct {
    uint32_t value;
    const char* plain;
    const char* padded;
  } cases[] = {
      {0, "0", "0000000"},
      {1, "1", "0000001"},
      {127, "1111111", "1111111"},
      {128, "10000000", "10000000"},
      {0xFFFFFFFFu, "11111111111111111111111111111111", "11111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryDigits(c.value), c.plain) << c.value;
    EXPECT_EQ(PaddedBinaryDigits(c.value), c.padded) << c.value;
    EXPECT_EQ(MaskFromBinaryDigits(c.padded), c.value) << c.padded;
  }
}

// Digits are read from the right, with the last character as bit 0, so the '1' in "1 " lands on
// bit 1 and gives 2. Characters 32 or more places from the right have no bit and are ignored.
TEST(CommaTextBinaryDigits, TextToMask) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0},
      {"0", 0},
      {"2", 0},
      {"1 ", 2},
      {"0000101", 5},
      {"11001000", 200},
      {"1" + std::string(31, '0'), 0x80000000u},
      // A digit 32 places from the right has no bit.
      {"1" + std::string(32, '0'), 0},
      {"11" + std::string(31, '0'), 0x80000000u},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(MaskFromBinaryDigits(text), want) << text;
}

// Every byte up to space, NUL included, is removed from both ends; blanks inside the text stay.
TEST(CommaTextTrim, RemovesBytesUpToBlank) {
  EXPECT_EQ(TrimBlanks("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimBlanks(std::string_view("\0x\0", 3)), "x");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

}  // namespace
