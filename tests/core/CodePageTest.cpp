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
