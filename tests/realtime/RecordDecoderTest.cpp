/*
 * Checks DecodeRecord, which walks format codes, stopping at a zero code or the end of the codes
 * area. Each code takes its width of record bytes in order and stores the value at a fixed offset
 * of a TICRecord. Codes produce numbers, hex or decimal texts, raw byte blocks, the time parts
 * that make up Card_time, and the card number, whose text is also copied to offset 568; unlisted
 * codes take no bytes. Each case decodes with a codec for terminal 4660 from zero-filled areas,
 * then reads fields back through accessors or DecodeFixed32 and DecodeText.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "UntProtocol.h"

using namespace itarnvale;
namespace L = icrecord_layout;

namespace {

// The Dev_ID given to every decoding codec; the tests check that the record carries it.
constexpr int32_t kTerminal = 4660;
// The current year passed in, used when the format has no year of its own or only a one-byte year.
constexpr int kYear = 2024;

TUploadBuffer Area(const std::vector<uint8_t>& bytes) {
  TUploadBuffer b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

// Decodes with a fresh codec and a fresh record, from areas that are zero past the given bytes.
TICRecord Decode(const std::vector<uint8_t>& codes, const std::vector<uint8_t>& bytes,
                 int year = kYear) {
  TProtocol_UpLoad codec;
  TConnParamRec conn;
  conn.Dev_ID = kTerminal;
  codec.SetDeviceAddress(conn);
  TICRecord rec;
  codec.DecodeRecord(Area(codes), Area(bytes), rec, year);
  return rec;
}

// Reads four bytes at offset through the layout helper, whatever byte order the decoder used to
// store them.
uint32_t U32(const TICRecord& rec, size_t offset) { return DecodeFixed32(rec.bytes(), offset); }

// DecodeText over a field of width bytes starting at offset.
std::string Text(const TICRecord& rec, size_t offset, size_t width) {
  return DecodeText(rec.bytes(), TextField{offset, width});
}

// The raw n bytes at offset, for fields that are not text.
std::vector<uint8_t> Slice(const TICRecord& rec, size_t offset, size_t n) {
  return std::vector<uint8_t>(rec.bytes().begin() + offset, rec.bytes().begin() + offset + n);
}

// Every code the decoder knows, with the record bytes it takes. Written out
// from the code list, independently of the decoder's own table.
std::vector<std::pair<uint8_t, size_t>> ListedCodes() {
  std::vector<std::pair<uint8_t, size_t>> out = {
      {0x01, 1}, {0x02, 2}, {0x03, 4}, {0x04, 1}, {0x05, 1}, {0x06, 1}, {0x07, 1}, {0x11, 1},
      {0x12, 1}, {0x13, 1}, {0x14, 4}, {0x15, 4}, {0x16, 6}, {0x17, 4}, {0x18, 6}, {0x19, 1},
      {0x1A, 4}, {0x1B, 4}, {0x1C, 1}, {0x1D, 1}, {0x1E, 1}, {0x1F, 1}, {0x21, 2}, {0x22, 1},
      {0x23, 4}, {0x24, 2}, {0x30, 1}, {0x31, 1}, {0x32, 1}, {0x36, 1}, {0x41, 1}, {0x42, 1},
      {0x51, 1}, {0x52, 4}, {0x53, 4}, {0x54, 4}, {0x56, 1}, {0x82, 2}, {0x83, 3}, {0x84, 4},
      {0x85, 5}, {0x88, 8},
  };
  // Codes 0x70 to 0x7F take (c - 0x70) / 2 + 1 bytes, so 0x70 takes 1 and 0x7F takes 8.
  for (int c = 0x70; c <= 0x7F; ++c) out.push_back({uint8_t(c), size_t((c - 0x70) / 2 + 1)});
  // Each block from 0x90 to 0xEF takes its low nibble plus one bytes, 1 to 16.
  for (int block = 0x90; block <= 0xE0; block += 0x10)
    for (int c = block; c <= block + 0x0F; ++c) out.push_back({uint8_t(c), size_t(c - block + 1)});
  return out;
}

}  // namespace

// Byte order varies by code: 0x14 turns 01 02 03 04 into 0x01020304, while 0x1B and 0x24 reverse
// the bytes. 0x14 is also stored a second time at 455. 0x41 keeps the low seven bits only when bit
// 7 is set, so 0x85 gives 5 and 0x7F gives 0.
TEST(DecodeRecord, EachCodeStoresItsField) {
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> bytes;
    size_t offset;
    uint32_t value;
  } numbers[] = {
      {"0x05 Mask", {0x05}, {0xF3}, L::kMask, 0xF3},
      {"0x06 Flag", {0x06}, {0x81}, L::kFlag, 0x81},
      {"0x07 reserved2", {0x07}, {0x02}, L::kReserved2, 0x02},
      {"0x11 Dev_ver", {0x11}, {0xFE}, L::kDevVer, 0xFE},
      {"0x12", {0x12}, {0x12}, 459, 0x12},
      {"0x13", {0x13}, {0x13}, 463, 0x13},
      {"0x14 Blanace", {0x14}, {0x01, 0x02, 0x03, 0x04}, L::kBlanace, 0x01020304},
      {"0x14 copy", {0x14}, {0x01, 0x02, 0x03, 0x04}, 455, 0x01020304},
      {"0x15 Consume", {0x15}, {0x80, 0x00, 0x00, 0x01}, L::kConsume, 0x80000001},
      {"0x17 POS_Sequ", {0x17}, {0x00, 0x00, 0x30, 0x39}, L::kPosSequ, 12345},
      {"0x19", {0x19}, {0x19}, 479, 0x19},
      {"0x1A Card_Sequ", {0x1A}, {0xDE, 0xAD, 0xBE, 0xEF}, L::kCardSequ, 0xDEADBEEF},
      {"0x1B little-endian", {0x1B}, {0x01, 0x02, 0x03, 0x04}, 483, 0x04030201},
      {"0x1C", {0x1C}, {0x1C}, 487, 0x1C},
      {"0x1D", {0x1D}, {0x1D}, 491, 0x1D},
      {"0x1E", {0x1E}, {0x1E}, 495, 0x1E},
      {"0x1F", {0x1F}, {0x1F}, 499, 0x1F},
      {"0x21 big-endian 16", {0x21}, {0x12, 0x34}, 503, 0x1234},
      {"0x22", {0x22}, {0x22}, 507, 0x22},
      {"0x24 little-endian 16", {0x24}, {0x12, 0x34}, 519, 0x3412},
      {"0x30", {0x30}, {0x30}, 330, 0x30},
      {"0x31", {0x31}, {0x31}, 334, 0x31},
      {"0x32", {0x32}, {0x32}, 338, 0x32},
      {"0x36", {0x36}, {0x36}, 593, 0x36},
      {"0x41 0x80", {0x41}, {0x80}, 547, 0},
      {"0x41 0x85", {0x41}, {0x85}, 547, 5},
      {"0x41 0x81", {0x41}, {0x81}, 547, 1},
      {"0x41 0xFF", {0x41}, {0xFF}, 547, 127},
      {"0x41 0x7F", {0x41}, {0x7F}, 547, 0},
      {"0x42", {0x42}, {0x42}, 551, 0x42},
      {"0x51", {0x51}, {0x51}, 543, 0x51},
      {"0x54", {0x54}, {0x00, 0x01, 0x00, 0x02}, 564, 0x00010002},
      {"0x56", {0x56}, {0x56}, 589, 0x56},
  };
  for (const Case& c : numbers) {
    TICRecord rec = Decode(c.codes, c.bytes);
    EXPECT_EQ(U32(rec, c.offset), c.value) << c.name;
  }

  struct TextCase {
    const char* name;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> bytes;
    size_t offset;
    size_t width;  // bytes compared: the text and the byte after it
    std::string text;
  } texts[] = {
      {"0x16", {0x16}, {0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x34}, 145, 14, "0ABCDEF01234"},
      {"0x18 eleven digits", {0x18}, {0x0A, 0xBC, 0xDE, 0xF0, 0x12, 0x34}, 467, 13, "0ABCDEF0123"},
      {"0x23", {0x23}, {0xAB, 0xCD, 0xEF, 0x01}, 511, 8, "ABCDEF01"},
      {"0x52", {0x52}, {0xFE, 0xDC, 0xBA, 0x98}, 527, 10, "FEDCBA98"},
      {"0x53", {0x53}, {0x01, 0x23, 0x4A, 0xBF}, 555, 10, "01234ABF"},
      {"0x76 hex card", {0x76}, {0x12, 0xAB, 0x34, 0xCD}, 0, 16, "12AB34CD"},
      {"0x70 one byte", {0x70}, {0x0F}, 0, 16, "0F"},
      {"0x84 decimal card", {0x84}, {0x00, 0x12, 0xD6, 0x87}, 0, 16, "0001234567"},
      {"0x82", {0x82}, {0xFF, 0xFF}, 0, 16, "0000065535"},
      {"0x83", {0x83}, {0x01, 0x00, 0x00}, 0, 16, "0000065536"},
      {"0x85", {0x85}, {0x01, 0x00, 0x00, 0x00, 0x00}, 0, 16, "4294967296"},
      // 0x00000002540BE3FF is 9999999999; one more has 11 digits.
      {"0x88 ten digits", {0x88}, {0, 0, 0, 0x02, 0x54, 0x0B, 0xE3, 0xFF}, 0, 16, "9999999999"},
      {"0x88 last ten", {0x88}, {0, 0, 0, 0x02, 0x54, 0x0B, 0xE4, 0x00}, 0, 16, "0000000000"},
      {"0x88 large", {0x88}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0, 16,
       "9216486895"},  // 81985529216486895
      {"0x88 negative", {0x88}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 16,
       "00000000-1"},
  };
  // Hex codes print each byte as an uppercase pair, and 0x18 keeps eleven of its twelve digits.
  // Codes 0x82 to 0x88 print the value in decimal padded to ten digits and keep only the last ten,
  // so 81985529216486895 becomes 9216486895 and an all-FF 0x88 reads as -1, padded to 00000000-1.
  for (const TextCase& c : texts) {
    TICRecord rec = Decode(c.codes, c.bytes);
    EXPECT_EQ(Text(rec, c.offset, c.width), c.text) << c.name;
  }
}

TEST(DecodeRecord, RawBlocksCopyBytesWithoutTerminator) {
  struct Case {
    uint8_t code;
    size_t offset;
    size_t count;
  } cases[] = {{0x90, 16, 1},  {0x9F, 16, 16},  {0xA0, 33, 1},  {0xAF, 33, 16},
               {0xB3, 266, 4}, {0xBF, 266, 16}, {0xC7, 282, 8}, {0xDF, 298, 16},
               {0xE0, 314, 1}, {0xEF, 314, 16}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(c.count);
    // The bytes from 0xC1 upward are all non-zero. The byte after the block stays zero, as it was
    // in the fresh record.
    for (size_t i = 0; i < c.count; ++i) bytes[i] = static_cast<uint8_t>(0xC1 + i);
    TICRecord rec = Decode({c.code}, bytes);
    EXPECT_EQ(Slice(rec, c.offset, c.count), bytes) << int(c.code);
    EXPECT_EQ(rec.bytes()[c.offset + c.count], 0) << int(c.code);
  }
}

TEST(DecodeRecord, CodesTakeTheirWidthAndUnlistedCodesTakeNothing) {
  // Each code followed by 0x05: Mask receives the byte right after the field.
  std::set<uint8_t> listed;
  // Each listed code is followed by Mask. Its field is filled with 0x31 and 0xD7 sits just past
  // it, so Mask reads 0xD7 only if the code took exactly its width.
  for (auto [code, width] : ListedCodes()) {
    listed.insert(code);
    EXPECT_EQ(FormatCodeWidth(code), width) << int(code);
    std::vector<uint8_t> bytes(width + 1, 0x31);
    bytes[width] = 0xD7;
    TICRecord rec = Decode({code, 0x05}, bytes);
    if (code == 0x05) continue;  // Mask itself
    EXPECT_EQ(rec.Mask(), 0xD7) << "code " << int(code);
  }
  for (int code = 1; code < 256; ++code) {
    if (listed.count(uint8_t(code))) continue;
    EXPECT_EQ(FormatCodeWidth(uint8_t(code)), 0u) << code;
    // An unlisted code changes nothing: the record equals the one without it.
    const std::vector<uint8_t> bytes = {0xD7, 0x12, 0x34};
    // The unlisted code sits before Mask and before 0x21; if it took any byte, Mask or the 0x21
    // value would shift.
    TICRecord with = Decode({uint8_t(code), 0x05, uint8_t(code), 0x21}, bytes);
    TICRecord without = Decode({0x05, 0x21}, bytes);
    EXPECT_EQ(with, without) << "code " << code;
    EXPECT_EQ(with.Mask(), 0xD7) << code;
  }
  EXPECT_EQ(FormatCodeWidth(0x00), 0u);
  // 0x70 and 0x88 count as card number codes; 0x86, which is unlisted, and 0x90, a raw block, do
  // not.
  EXPECT_TRUE(IsCardNumberCode(0x70));
  EXPECT_TRUE(IsCardNumberCode(0x88));
  EXPECT_FALSE(IsCardNumberCode(0x86));
  EXPECT_FALSE(IsCardNumberCode(0x90));
}

TEST(DecodeRecord, FieldsFollowEachOtherInFormatOrder) {
  // year(2) month-day-time(4) seconds(1) card(4, decimal) Consume(4) Mask(1)
  const std::vector<uint8_t> codes = {0x02, 0x03, 0x04, 0x84, 0x15, 0x05};
  // 07 E8 is 2024. 02 1D 0D 05 gives month 2, day 29, 13:05, and 09 the seconds. 00 12 D6 87 is
  // 1234567, 00 00 01 F4 is 500, and 03 is Mask.
  const std::vector<uint8_t> bytes = {0x07, 0xE8, 0x02, 0x1D, 0x0D, 0x05, 0x09, 0x00,
                                      0x12, 0xD6, 0x87, 0x00, 0x00, 0x01, 0xF4, 0x03};
  TICRecord rec = Decode(codes, bytes);
  EXPECT_EQ(rec.Card_time(), "20240229130509");
  EXPECT_EQ(rec.CardNo(), "0001234567");
  EXPECT_EQ(rec.Consume(), 500);
  EXPECT_EQ(rec.Mask(), 3);
  EXPECT_EQ(rec.Dev_ID(), kTerminal);
  EXPECT_EQ(Text(rec, 568, 16), "0001234567");
}

TEST(DecodeRecord, MissingRecordBytesReadAsZero) {
  // Consume asks for four bytes; the terminal sent two.
  TICRecord rec = Decode({0x15, 0x05, 0x9F}, {0x12, 0x34});
  // The two bytes sent fill the top of Consume and the zero area supplies the rest; Mask and
  // Emp_No then read zero.
  EXPECT_EQ(rec.Consume(), 0x12340000);
  EXPECT_EQ(rec.Mask(), 0);
  EXPECT_EQ(rec.Emp_No(), "");
}

TEST(DecodeRecord, FormatsLongerThanTheAreaStayInside) {
  // 2047 codes of 16 bytes each run far past the 2048-byte record area; the
  // last Emp_No comes from beyond it and reads as zero.
  std::vector<uint8_t> codes(2047, 0x9F);
  std::vector<uint8_t> bytes(2048, 0x41);
  TICRecord rec = Decode(codes, bytes);
  EXPECT_EQ(rec.Emp_No(), "");
  EXPECT_EQ(rec.Dev_ID(), kTerminal);
  // A codes area without any terminator ends with the area.
  TUploadBuffer full;
  full.fill(0x05);
  TProtocol_UpLoad codec;
  TICRecord rec2;
  // 2048 Mask codes and no terminator: the first two set Mask to 1 and then 2, and the rest read
  // zero.
  codec.DecodeRecord(full, Area({0x01, 0x02}), rec2, kYear);
  EXPECT_EQ(rec2.Mask(), 0);  // the 2048th Mask reads past the record bytes
  // Decoding again into the same record overwrites Mask.
  codec.DecodeRecord(Area({0x05}), Area({0x02}), rec2, kYear);
  EXPECT_EQ(rec2.Mask(), 2);
}

TEST(DecodeRecord, SixteenDigitCardKeepsEmployeeNumber) {
  // 0x7F takes eight bytes and prints sixteen hex digits, the widest card text. It must not spill
  // into Emp_No at offset 16, whichever order the codes come in.
  const std::vector<uint8_t> card = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const std::vector<uint8_t> emp = {'E', '0', '4', '2'};
  for (bool cardFirst : {true, false}) {
    std::vector<uint8_t> codes, bytes;
    auto addCard = [&] {
      codes.push_back(0x7F);
      bytes.insert(bytes.end(), card.begin(), card.end());
    };
    auto addEmp = [&] {
      codes.push_back(0x93);
      bytes.insert(bytes.end(), emp.begin(), emp.end());
    };
    if (cardFirst) {
      addCard();
      addEmp();
    } else {
      addEmp();
      addCard();
    }
    TICRecord rec = Decode(codes, bytes);
    EXPECT_EQ(rec.CardNo(), "0123456789ABCDEF") << cardFirst;
    EXPECT_EQ(rec.Emp_No(), "E042") << cardFirst;
    // The copy at 568 holds the sixteen characters, followed by a zero at 584.
    EXPECT_EQ(Text(rec, 568, 16), "0123456789ABCDEF");
    EXPECT_EQ(rec.bytes()[584], 0);
  }
}

TEST(DecodeRecord, TextsStayInTheirFields) {
  // 0x23 fills 511..518; 0x24 owns 519..522, in either order.
  for (bool textFirst : {true, false}) {
    std::vector<uint8_t> codes = textFirst ? std::vector<uint8_t>{0x23, 0x24}
                                           : std::vector<uint8_t>{0x24, 0x23};
    std::vector<uint8_t> bytes = textFirst
                                     ? std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0x01, 0x34, 0x12}
                                     : std::vector<uint8_t>{0x34, 0x12, 0xAB, 0xCD, 0xEF, 0x01};
    TICRecord rec = Decode(codes, bytes);
    EXPECT_EQ(Text(rec, 511, 8), "ABCDEF01") << textFirst;
    EXPECT_EQ(U32(rec, 519), 0x1234u) << textFirst;
  }
  // 0x53 and 0x54, 0x18 and 0x19 are neighbours too.
  TICRecord rec = Decode({0x54, 0x53, 0x19, 0x18},
                         {0, 0, 0, 0x99, 1, 2, 3, 4, 0x77, 1, 2, 3, 4, 5, 6});
  // 0x54 at 564 borders the 0x53 text at 555 to 563, and 0x19 at 479 borders the eleven-character
  // 0x18 text at 467 to 478.
  EXPECT_EQ(U32(rec, 564), 0x99u);
  EXPECT_EQ(Text(rec, 555, 9), "01020304");
  EXPECT_EQ(U32(rec, 479), 0x77u);
  EXPECT_EQ(Text(rec, 467, 12), "01020304050");
}

TEST(DecodeRecord, YearCompletionAndCardTime) {
  // Examples: a one-byte year of 24 under 2130 gives 2124, 99 under 2024 gives 2099, 0 gives the
  // current year, and 255 gives 0255. A two-byte year is used as sent, and the last year code in
  // the format wins.
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> bytes;
    int currentYear;
    std::string cardTime;
  } cases[] = {
      {"no time codes", {}, {}, 2024, "2024000000"},
      {"no year", {0x03, 0x04}, {12, 31, 23, 59, 58}, 2031, "20311231235958"},
      {"one-byte year", {0x01, 0x03, 0x04}, {24, 1, 2, 3, 4, 5}, 2024, "20240102030405"},
      {"one-byte year next century", {0x01}, {24}, 2130, "2124000000"},
      {"one-byte year 0", {0x01}, {0}, 2027, "2027000000"},
      {"one-byte year 99", {0x01}, {99}, 2024, "2099000000"},
      {"one-byte year 255", {0x01}, {255}, 2024, "0255000000"},
      {"two-byte year", {0x02, 0x04}, {0x07, 0xE3, 7}, 2024, "2019000007"},
      {"last year code wins", {0x02, 0x01}, {0x07, 0xE3, 5}, 2024, "2005000000"},
      {"single-digit parts", {0x02, 0x03, 0x04}, {0x07, 0xE8, 1, 2, 3, 4, 5}, 2024,
       "20240102030405"},
      // Five year digits, three digits per byte: cut to 18 characters.
      {"at most 18", {0x02, 0x03, 0x04}, {0xFF, 0xFF, 255, 255, 255, 255, 255}, 2024,
       "655352552552552552"},
  };
  for (const Case& c : cases) {
    TICRecord rec = Decode(c.codes, c.bytes, c.currentYear);
    EXPECT_EQ(rec.Card_time(), c.cardTime) << c.name;
    // The byte at 58 + 18 stays zero, so Card_time never runs past 18 characters.
    EXPECT_EQ(rec.bytes()[58 + 18], 0) << c.name;
  }
  // The overload without a year uses the local year of the machine.
  TProtocol_UpLoad codec;
  TICRecord rec;
  // With empty areas and no year argument, Card_time holds only the machine's local year.
  codec.DecodeRecord(TUploadBuffer{}, TUploadBuffer{}, rec);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(rec.Card_time().substr(0, 4), std::to_string(local.tm_year + 1900));
}

TEST(DecodeRecord, CardTimeNeverReachesConsume) {
  // The longest time text is 18 characters and stops before Consume, which keeps 0x11223344.
  TICRecord rec = Decode({0x15, 0x02, 0x03, 0x04},
                         {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 255, 255, 255, 255, 255});
  EXPECT_EQ(rec.Card_time().size(), 18u);
  EXPECT_EQ(static_cast<uint32_t>(rec.Consume()), 0x11223344u);
}

TEST(DecodeRecord, CardNumberFallsBackToEmployeeNumber) {
  const std::vector<uint8_t> emp = {'1', '2', '3', '4', '5', '6', '7', '8',
                                    '9', '0', 'A', 'B', 'C', 'D', 'E', 'F'};
  // With no card code, CardNo takes Emp_No's sixteen bytes, and the copy at 568 follows it.
  TICRecord rec = Decode({0x9F, 0x05}, {emp.begin(), emp.end()});
  EXPECT_EQ(Slice(rec, 0, 16), emp);
  EXPECT_EQ(rec.CardNo(), rec.Emp_No());
  EXPECT_EQ(Slice(rec, 568, 16), emp);
  // With a card code, even a zero card, CardNo is not replaced.
  TICRecord withCard = Decode({0x9F, 0x70}, {emp.begin(), emp.end()});
  EXPECT_EQ(withCard.CardNo(), "00");
  EXPECT_EQ(Text(withCard, 568, 16), "00");
}

TEST(DecodeRecord, CopyAt568KeepsAnExistingText) {
  TProtocol_UpLoad codec;
  TICRecord rec;
  // A text placed at 568 before decoding.
  std::memcpy(rec.bytes().data() + 568, "KEEP", 4);
  codec.DecodeRecord(Area({0x76}), Area({0x12, 0xAB, 0x34, 0xCD}), rec, kYear);
  // CardNo is filled, but the text already at 568 is left as it was.
  EXPECT_EQ(rec.CardNo(), "12AB34CD");
  EXPECT_EQ(Text(rec, 568, 16), "KEEP");
}

TEST(DecodeRecord, TouchesOnlyTheFieldsItsCodesName) {
  // A format of every code that stores a value: every other byte stays zero.
  std::vector<uint8_t> codes, bytes;
  // One of every listed code, each given all-FF bytes, so every field that can be written gets
  // written.
  for (auto [code, width] : ListedCodes()) {
    codes.push_back(code);
    for (size_t i = 0; i < width; ++i) bytes.push_back(0xFF);
  }
  TICRecord rec = Decode(codes, bytes);
  // Marks the bytes each code owns; every other byte among the first 658 must stay zero.
  std::vector<bool> allowed(658, false);
  auto allow = [&](size_t off, size_t n) {
    for (size_t i = off; i < off + n; ++i) allowed[i] = true;
  };
  allow(0, 16 + 17 + 17);   // CardNo, Emp_No, Emp_Name
  allow(L::kDevId, 4);
  allow(L::kMask, 4);
  // Card_time is 18 characters plus its terminator.
  allow(58, 19);            // Card_time
  allow(L::kConsume, 4);
  allow(L::kBlanace, 4);
  allow(L::kFlag, 4);
  allow(L::kPosSequ, 4);
  allow(L::kCardSequ, 4);
  allow(L::kReserved2, 4);
  allow(145, 13);
  // The four raw blocks at 266, 282, 298 and 314, 16 bytes each.
  allow(266, 16 * 4);
  for (size_t off : {330, 334, 338, 455, 459, 463, 479, 483, 487, 491, 495, 499, 503, 507, 519,
                     523, 543, 547, 551, 564, 589, 593})
    allow(off, 4);
  allow(467, 12);
  allow(511, 8);
  allow(527, 9);
  allow(555, 9);
  allow(568, 16);
  for (size_t i = 0; i < 658; ++i) {
    if (!allowed[i]) {
      EXPECT_EQ(rec.bytes()[i], 0) << "offset " << i;
    }
  }
  EXPECT_EQ(rec.Dev_ID(), kTerminal);
}
