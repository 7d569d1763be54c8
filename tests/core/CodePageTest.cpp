#include <gtest/gtest.h>

#include "CodePage.h"
#include "DeviceRecord.h"

using namespace itarnvale;

TEST(CodePage, ChineseRoundTripsThroughGbk) {
  CodePage cp("CP936");
  std::string ansi = cp.ToAnsi("考勤机一号");
  EXPECT_EQ(ansi.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(ansi[0]), 0xBF);  // 考 = BF BC
  EXPECT_EQ(static_cast<unsigned char>(ansi[1]), 0xBC);
  EXPECT_EQ(cp.ToUtf8(ansi), "考勤机一号");
  EXPECT_EQ(cp.ToUtf8("plain"), "plain");
}

TEST(CodePage, FieldCutNeverSplitsACharacter) {
  CodePage cp("CP936");
  // 11 Chinese characters are 22 bytes; a 21-byte field takes 10 of them.
  std::string name = "一二三四五六七八九十百";
  std::string cut = cp.ToAnsiField(name, 21);
  EXPECT_EQ(cut.size(), 20u);
  EXPECT_EQ(cp.ToUtf8(cut), "一二三四五六七八九十");
  EXPECT_EQ(cp.ToAnsiField("ab一", 3), "ab");
  EXPECT_EQ(cp.ToAnsiField("abc", 2), "ab");
}

TEST(CodePage, HalfACharacterAtTheFieldEndConvertsWithoutError) {
  CodePage cp("CP936");
  TDeviceInfoRec r;
  // A terminal or client wrote 21 bytes ending in a lead byte.
  std::string ansi = cp.ToAnsi("一二三四五六七八九十") + "\xB0";
  r.Dev_name = ansi;
  auto back = TDeviceInfoRec::Decode(r.Encode());
  EXPECT_EQ(back.Dev_name.size(), 21u);
  EXPECT_EQ(cp.ToUtf8(back.Dev_name), "一二三四五六七八九十");
}

TEST(CodePage, InvalidInputIsReplacedNotFatal) {
  CodePage cp("CP936");
  EXPECT_EQ(cp.ToUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(cp.ToAnsi("x\xFF" "y"), "x?y");                  // malformed UTF-8
  EXPECT_EQ(cp.ToAnsi("\xF0\x9F\x98\x80!"), "?!");                 // not in the code page
  EXPECT_EQ(CodePage("CP1252").ToAnsi("€ and 中"), "\x80 and ?");
}

TEST(CodePage, UnknownNameIsRejected) {
  EXPECT_THROW(CodePage("NO-SUCH-CODEPAGE"), std::invalid_argument);
}

TEST(CodePage, AnsiCutKeepsDoubleByteCharactersWhole) {
  CodePage gbk("CP936");
  const std::string six = gbk.ToAnsi("一二三四五六");  // 12 bytes
  const struct {
    const char* name;
    const CodePage& cp;
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"GBK cut inside a character", gbk, six, 11, six.substr(0, 10)},
      {"GBK cut on a boundary", gbk, six, 10, six.substr(0, 10)},
      {"GBK text shorter than the width", gbk, "ab", 11, "ab"},
      {"GBK after ASCII", gbk, "ab\xD6\xD0", 3, "ab"},
      {"GBK width 0", gbk, "ab", 0, ""},
      // A lead byte at the very end is a character cut short: it fits.
      {"GBK lone lead byte at the end", gbk, "a\xD6", 2, "a\xD6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cp.CutAnsi(c.text, c.width), c.want) << c.name;
}

TEST(CodePage, LeadBytesFollowTheCodePage) {
  CodePage gbk("CP936"), sjis("CP932"), latin("CP1252"), gb18030("GB18030"), utf8("UTF-8");
  EXPECT_TRUE(gbk.IsLeadByte(0x81));
  EXPECT_TRUE(gbk.IsLeadByte(0xFE));
  EXPECT_FALSE(gbk.IsLeadByte(0x80));
  EXPECT_FALSE(gbk.IsLeadByte(0xFF));
  EXPECT_FALSE(gbk.IsLeadByte('A'));
  // Shift-JIS half-width katakana (0xA1..0xDF) are single bytes.
  EXPECT_TRUE(sjis.IsLeadByte(0x9F));
  EXPECT_FALSE(sjis.IsLeadByte(0xB1));
  EXPECT_TRUE(sjis.IsLeadByte(0xE0));
  EXPECT_EQ(sjis.CutAnsi("\xB1\xB2\x82\xA0", 3), "\xB1\xB2");
  EXPECT_FALSE(latin.IsLeadByte(0xD6));
  EXPECT_EQ(latin.CutAnsi("\xD6\xD0\xD6", 2), "\xD6\xD0");
  // GB18030 four-byte characters are not cut between their pairs.
  EXPECT_EQ(gb18030.CharLengthAt("\x81\x30\x81\x30", 0), 4u);
  EXPECT_EQ(gb18030.CutAnsi("a\x81\x30\x81\x30", 4), "a");
  EXPECT_EQ(gb18030.CutAnsi("a\xD6\xD0", 3), "a\xD6\xD0");
  EXPECT_EQ(utf8.CutAnsi("a\xE4\xB8\x80", 3), "a");
  // Aliases are compared without case, '-' and '_'.
  EXPECT_TRUE(CodePage("gbk").IsLeadByte(0x81));
  EXPECT_TRUE(CodePage("Shift_JIS").IsLeadByte(0x81));
}
