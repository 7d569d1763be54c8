// The canteen conversions on their own: each with worked examples whose
// bytes are written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodePage.h"
#include "CommaText.h"
#include "TarnvaleMealControl.h"

using namespace itarnvale;

namespace {

std::vector<uint8_t> Le(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> out;
  for (int32_t v : values)
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
  return out;
}

}  // namespace

TEST(MealTables, PricesAreParsedAsDecimalText) {
  const struct {
    const char* text;
    int32_t hundredths;
  } cases[] = {
      {"5.50", 550}, {"1.15", 115}, {"12.5", 1250}, {"0.29", 29},   {"2.675", 267}, {"-1.999", -199},
      {"3", 300},    {" 4.1 ", 410}, {"+.5", 50},   {"7.", 700},    {"21474836.47", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(meal::PriceInHundredths(c.text), c.hundredths) << c.text;
  for (const char* bad : {"", ".", "1.2.3", "x", "1e2", "21474836.48", "5,50", "$10"})
    EXPECT_THROW(meal::PriceInHundredths(bad), TableTextError) << bad;
  EXPECT_EQ(meal::HundredthsText(550), "5.50");
  EXPECT_EQ(meal::HundredthsText(0), "0.00");
  EXPECT_EQ(meal::HundredthsText(-5), "-0.05");
  EXPECT_EQ(meal::HundredthsText(1200), "12.00");
}

TEST(MealTables, TheSpanPriceLine) {
  // 0730,0900,x,1,y,5.50,2: begin 7:30, end 9:00, A 1, price 550, C 2.
  std::vector<uint8_t> t = meal::EncodeSpanPrices("0730,0900,x,1,y,5.50,2");
  std::vector<uint8_t> want = Le({1, 550, 2});
  want.insert(want.end(), {7, 30, 9, 0});
  want.resize(192, 0);
  EXPECT_EQ(t, want);
  // Time bytes read back as the numbers they are, two digits each (hour 0
  // and the codes of digit characters too).
  t[12] = 12;
  t[13] = '0';
  t[14] = 0;
  t[15] = 5;
  EXPECT_EQ(meal::SpanPricesText(t).substr(0, 19), "1248,0005,1,550\r\n00");
}

TEST(MealTables, TheMenuTakesTenLenientPrices) {
  EXPECT_EQ(meal::EncodePriceMenu("1,2,three,4,5,6,7,8,9,10,11"), Le({1, 2, 0, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(meal::PriceMenuText(Le({1, -2, 0, 4, 5, 6, 7, 8, 9, 10})), "1,-2,0,4,5,6,7,8,9,10");
}

TEST(MealTables, EnterpriseIdsWalkTheTextWithACursor) {
  // n counts hexadecimal digits; U+00A1..U+00FF stand for one byte each,
  // wherever they are in the text.
  std::vector<uint8_t> t = meal::EncodeEnterpriseIds("16,A000000003000000\r\n6,0A\u00e9FF\r\n2,\u00ff");
  std::vector<uint8_t> want = Le({16});
  want.insert(want.end(), {0xA0, 0, 0, 0, 3, 0, 0, 0});
  std::vector<uint8_t> e1 = Le({6});
  e1.insert(e1.end(), {0x0A, 0xE9, 0xFF, 0, 0, 0, 0, 0});
  std::vector<uint8_t> e2 = Le({2});
  e2.insert(e2.end(), {0xFF, 0, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), e1.begin(), e1.end());
  want.insert(want.end(), e2.begin(), e2.end());
  want.resize(48, 0);
  EXPECT_EQ(t, want);
  // Bytes from 161 have one form only: FF written as digits reads back as
  // the character U+00FF.
  // A read shows the first n bytes (at most 8): those the Set wrote and
  // the zero bytes after them.
  EXPECT_EQ(meal::EnterpriseIdsText(t),
            "16,A000000003000000\r\n6,0A\u00e9\u00ff000000\r\n2,\u00ff00\r\n0,\r\n");
  // A count below 0 is kept with no byte.
  std::vector<uint8_t> negative = Le({-2});
  negative.resize(48, 0);
  EXPECT_EQ(meal::EncodeEnterpriseIds("-2,A0"), negative);
  EXPECT_EQ(meal::EnterpriseIdsText(negative), "-2,\r\n0,\r\n0,\r\n0,\r\n");
  for (const char* bad : {"4,A0G1", "x,A0", "4,A", "2,\u00a0"})
    EXPECT_THROW(meal::EncodeEnterpriseIds(bad), TableTextError) << bad;
}

TEST(MealTables, PeriodsSetInOneOrderReadInAnother) {
  std::vector<uint8_t> t = meal::EncodePeriods(1, "0800,1130,1,5,10,20\r\nignored");
  std::vector<uint8_t> want = Le({8, 0, 11, 30});
  want.push_back(1);
  for (int32_t v : {5, 0, 10, 20, 0}) {
    std::vector<uint8_t> b = Le({v});
    want.insert(want.end(), b.begin(), b.end());
  }
  want.resize(1184, 0);
  EXPECT_EQ(t, want);
  EXPECT_EQ(meal::PeriodsText(t, 1), "0800,1130,5,10,20,1\r\n");
  EXPECT_EQ(meal::PeriodsText(t, 32), "0800,1130,5,10,20,1\r\n") << "stops at P = 0";
  EXPECT_EQ(meal::PeriodsText(t, 0), "");
  EXPECT_THROW(meal::EncodePeriods(2, "0800,1130,1,5,10,20"), TableTextError);
}

TEST(MealTables, DinnerTextsAreFourBytesAtCharacterBoundaries) {
  // "\u65e9\u9910X" is D4 E7 B2 CD 58 in the system code page: four bytes
  // are both characters; "A\u65e9\u9910" cuts after the first character.
  const std::string early = SystemCodePage().ToAnsi("\u65e9\u9910X");
  const std::string a_early = SystemCodePage().ToAnsi("A\u65e9\u9910");
  const std::string text = "1," + early + "," + a_early + ",350\r\n2,,,0\r\n3,,,1\r\n4,,,-25";
  const std::vector<uint8_t> t = meal::EncodeDinner(text);
  std::vector<uint8_t> want = Le({1});
  want.insert(want.end(), {0xD4, 0xE7, 0xB2, 0xCD, 'A', 0xD4, 0xE7, 0});
  for (int32_t v : {350, 2, 0, 0, 0, 3, 0, 0, 1, 4, 0, 0, -25}) {
    std::vector<uint8_t> b = Le({v});
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(t, want);
  EXPECT_EQ(meal::DinnerText(t), "0," + early.substr(0, 4) + ",A" + early.substr(0, 2) +
                                     ",3.50,\r\n1,,,0.00,\r\n2,,,0.01,\r\n3,,,-0.25,\r\n");
  EXPECT_THROW(meal::EncodeDinner("1,a,b,1\r\n2,a,b,2\r\n3,a,b,3"), TableTextError);
}

TEST(MealTables, TheManagerCardInBufferOrder) {
  const std::vector<uint8_t> b = {0x12, 0xAB, 0x00, 0xFF, 0x77};
  EXPECT_EQ(meal::ManagerCardText(b), "12AB00FF");
}

TEST(MealTables, EightIdentifierRecords) {
  const std::vector<meal::AIDRecord> r = meal::ParseAIDData("9,1,2,3,A0,\u4e2d\r\n1,4,5,6,,\r\n2,7,8,9,x,y");
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0], (meal::AIDRecord{{9, 1, 2, 3}, u"A0", u"\u4e2d"}));
  EXPECT_EQ(r[2], (meal::AIDRecord{{2, 7, 8, 9}, u"x", u"y"}));
  for (int i = 3; i < 8; ++i) EXPECT_EQ(r[static_cast<size_t>(i)], (meal::AIDRecord{{i, 0, 0, 0}, u"", u""}));
  EXPECT_THROW(meal::ParseAIDData("1,2,x,4"), TableTextError);

  c_api::TAIDDataRec recs[8] = {};
  const std::u16string t1 = u"A0\u4e2d";
  recs[0].Value[0] = 99;
  recs[0].Value[1] = 1;
  recs[0].Value[2] = 2;
  recs[0].Value[3] = 3;
  recs[0].Text1 = reinterpret_cast<const uint16_t*>(t1.c_str());
  const std::string text = meal::AIDDataText(recs);
  EXPECT_EQ(text.substr(0, 19), "1,2,3,A0\u4e2d,\r\n0,0,0");
}
