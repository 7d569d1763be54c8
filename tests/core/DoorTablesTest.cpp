/*
 * Checks the converters between each door table's comma text and the fixed-size byte block sent to
 * the device, for the week, day, time group, linkage, multi-card, time period, state time, pass
 * time and holiday tables. Writing parses the text line by line into little-endian fields and
 * returns a TableBlock with the bytes and the entry count; reading formats a block back into
 * lines. The tests inspect block bytes with local helpers, and check which items are parsed
 * strictly and which leniently, how counts are capped, and that bad text throws TableTextError. A
 * seeded generator then fills random blocks and checks that text read from a block and written
 * back rebuilds the same block wherever the two formats agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CodePage.h"
#include "DoorTables.h"

using namespace itarnvale;
using namespace itarnvale::door;

namespace {

using Block = std::vector<uint8_t>;

// Little-endian 32-bit value read byte by byte, independent of ByteCodec.
int32_t At32(const Block& b, size_t off) {
  // Built from b.at, so an offset past the end throws instead of reading outside the block.
  uint32_t v = uint32_t{b.at(off)} | uint32_t{b.at(off + 1)} << 8 | uint32_t{b.at(off + 2)} << 16 |
               uint32_t{b.at(off + 3)} << 24;
  return static_cast<int32_t>(v);
}

void Put32(Block& b, size_t off, int32_t v) {
  // Stores v low byte first, the order At32 reads it back in.
  for (size_t i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Checks the half-open range [from, to); the tests use it to show that bytes past the written
// entries stay zero.
bool ZeroFrom(const Block& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b.at(i) != 0) return false;
  return true;
}

// Takes width bytes and cuts at the first NUL; a field filled to its width has no NUL and comes
// back whole.
std::string Text(const Block& b, size_t off, size_t width) {
  std::string s(reinterpret_cast<const char*>(b.data() + off), width);
  return s.substr(0, s.find('\0'));
}

std::string Repeat(const std::string& line, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += line;
  return r;
}

// A single CP936 code page, built on first use and shared by the pass time and holiday tests.
const CodePage& Gbk() {
  static CodePage cp("CP936");
  return cp;
}

// ---- layouts ----

TEST(DoorTableLayouts, SizesAndLastFields) {
  // Each size is entry size times entry count: week 7 x 6, day 32 x 22, time group 16 x 40,
  // linkage 8 x 12, multi-card 10 x 16, time period and state time 32 x 37, pass time and holiday
  // 16 x 36.
  EXPECT_EQ(WeekLayout::kBlockSize, 42u);
  EXPECT_EQ(DayLayout::kBlockSize, 704u);
  EXPECT_EQ(TimeGroupLayout::kBlockSize, 640u);
  EXPECT_EQ(LinkageLayout::kBlockSize, 96u);
  EXPECT_EQ(MultiCardLayout::kBlockSize, 160u);
  EXPECT_EQ(TimePeriodLayout::kBlockSize, 1184u);
  EXPECT_EQ(StateTimeLayout::kBlockSize, 1184u);
  EXPECT_EQ(PassTimeLayout::kBlockSize, 576u);
  EXPECT_EQ(HolidayLayout::kBlockSize, 576u);
  // kNumbers[3] at 29 is the last of four int32s after the flag byte at 16. The state time mask at
  // 33 and the pass time masks at 28 and 32 end their 37- and 36-byte entries.
  EXPECT_EQ(TimePeriodLayout::kNumbers[3], 29u);
  EXPECT_EQ(StateTimeLayout::kMask, 33u);
  EXPECT_EQ(PassTimeLayout::kSecondMask, 28u);
  EXPECT_EQ(PassTimeLayout::kFirstMask, 32u);
  EXPECT_EQ(HolidayLayout::kSecondText.offset + HolidayLayout::kSecondText.width, 32u);
}

// ---- week ----

TEST(WeekTable, WorkedExample) {
  // Seven lines of flag, flag, number. Each line takes six bytes in the block: two flag bytes and
  // a little-endian int32.
  std::string text =
      "1,0,16909060\r\n0,1,-2\r\n1,1,0\r\n0,0,1\r\n0,0,2\r\n0,0,3\r\n0,0,4\r\n";
  TableBlock t = WeekTextToBlock(text);
  ASSERT_EQ(t.bytes.size(), 42u);
  EXPECT_EQ(t.count, 7);
  EXPECT_EQ(t.bytes[0], 1);
  EXPECT_EQ(t.bytes[1], 0);
  // 16909060 = 0x01020304, little-endian at offset 2.
  EXPECT_EQ(t.bytes[2], 0x04);
  EXPECT_EQ(t.bytes[5], 0x01);
  EXPECT_EQ(t.bytes[6], 0);  // entry 1 starts at 6
  EXPECT_EQ(t.bytes[7], 1);
  EXPECT_EQ(At32(t.bytes, 8), -2);
  // 6 * 6 + 2 = 38 is the number field of the seventh entry, written from the line "0,0,4".
  EXPECT_EQ(At32(t.bytes, 6 * 6 + 2), 4);
  EXPECT_EQ(WeekBlockToText(t.bytes), text);
}

TEST(WeekTable, FlagIsOneOnlyForTheTextOne) {
  // Only the exact text "1" sets a flag; "01", "+1" and a quoted " 1" all give 0.
  const std::pair<const char*, uint8_t> cases[] = {
      {"1", 1}, {"01", 0}, {"+1", 0}, {"\" 1\"", 0}, {"2", 0}, {"yes", 0}, {"\"\"", 0}};
  for (const auto& [item, want] : cases) {
    // Both flag items use the same text and the number is 0, so only the flags vary between cases.
    TableBlock t = WeekTextToBlock(std::string(item) + "," + item + ",0");
    EXPECT_EQ(t.bytes[WeekLayout::kFirstFlag], want) << item;
    EXPECT_EQ(t.bytes[WeekLayout::kSecondFlag], want) << item;
  }
}

TEST(WeekTable, NineLinesUseSevenAndThreeLeaveTheRestZero) {
  // Lines 8 and 9 would not parse; they are never looked at.
  TableBlock nine = WeekTextToBlock(Repeat("1,1,9\r\n", 7) + "junk\r\nx\r\n");
  EXPECT_EQ(nine.count, 7);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(At32(nine.bytes, i * 6 + 2), 9) << i;

  TableBlock three = WeekTextToBlock(Repeat("1,1,9\r\n", 3));
  EXPECT_EQ(three.count, 3);
  EXPECT_EQ(At32(three.bytes, 2 * 6 + 2), 9);
  // Three lines fill entries 0..2, bytes 0..17. The rest of the block stays zero and reads back as
  // "0,0,0" lines.
  EXPECT_TRUE(ZeroFrom(three.bytes, 3 * 6, 42));
  EXPECT_EQ(WeekBlockToText(three.bytes),
            Repeat("1,1,9\r\n", 3) + Repeat("0,0,0\r\n", 4));
}

TEST(WeekTable, ReadAlwaysGivesSevenLinesAndNonzeroFlagsAsOne) {
  Block b(42, 0);
  b[0] = 7;
  b[7] = 0xFF;
  // The 7 at offset 0 and the 0xFF at offset 7, the second flag of entry 1, both print as 1.
  // Reading needs the whole 42-byte block, so a 41-byte block throws.
  EXPECT_EQ(WeekBlockToText(b), "1,0,0\r\n0,1,0\r\n" + Repeat("0,0,0\r\n", 5));
  Block small(41, 0);
  EXPECT_THROW(WeekBlockToText(small), std::out_of_range);
}

// Each text has a number that fails strict parsing, or too few items on a line that is read; the
// last case shows that the second line is checked too.
TEST(WeekTable, TextsThatDoNotParse) {
  const char* cases[] = {
      "1,1",              // two items
      "\r\n",             // an empty line has no items
      "1,1,abc",          // number not an integer
      "1,1,",             // number empty
      "1,1,2147483648",   // number beyond 32 bits
      "1,1,1\r\n1,1,x",   // second line
  };
  for (const char* text : cases) EXPECT_THROW(WeekTextToBlock(text), TableTextError) << text;
}

// ---- day ----

TEST(DayTable, WorkedExample) {
  // Items are A-B, C-D, flag, flag, number. Each range splits at its first '-' into two int32s,
  // giving offsets 0, 4, 8 and 12. The flags go to bytes 16 and 17 and the number to 18, for 22
  // bytes per entry. The trailing comma adds an empty sixth item, which is accepted.
  TableBlock t = DayTextToBlock("08-30,17-45,1,0,99,\r\n");
  ASSERT_EQ(t.bytes.size(), 704u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(At32(t.bytes, 0), 8);
  EXPECT_EQ(At32(t.bytes, 4), 30);
  EXPECT_EQ(At32(t.bytes, 8), 17);
  EXPECT_EQ(At32(t.bytes, 12), 45);
  EXPECT_EQ(t.bytes[16], 1);
  EXPECT_EQ(t.bytes[17], 0);
  EXPECT_EQ(At32(t.bytes, 18), 99);
  EXPECT_TRUE(ZeroFrom(t.bytes, 22, 704));
  EXPECT_EQ(DayBlockToText(t.bytes, t.count), "08-30,17-45,1,0,99,\r\n");
}

// Range and number items use LenientInt, so "x" gives 0 and "$FF" gives 255. In "1-2-3", the part
// after the first '-' is "2-3", which does not convert and gives 0. "-9" splits into an empty C
// part, which gives 0, and a D part of 9.
TEST(DayTable, ItemMapping) {
  const struct {
    const char* line;
    int32_t a, b, c, d;
    uint8_t f1, f2;
    int32_t number;
  } cases[] = {
      {"7,3-4,1,1,5", 0, 7, 3, 4, 1, 1, 5},           // no '-': A 0, B the item
      {"1-2-3,-9,01,2,x", 1, 0, 0, 9, 1, 0, 0},        // split at the first '-'; lenient
      {"x-y,$A-$14,+1,$1,$FF", 0, 0, 10, 20, 1, 1, 255},
      {"\"\",\"\",\"\",\"\",\"\"", 0, 0, 0, 0, 0, 0, 0},  // empty items are 0
  };
  for (const auto& c : cases) {
    TableBlock t = DayTextToBlock(c.line);
    EXPECT_EQ(At32(t.bytes, DayLayout::kA), c.a) << c.line;
    EXPECT_EQ(At32(t.bytes, DayLayout::kB), c.b) << c.line;
    EXPECT_EQ(At32(t.bytes, DayLayout::kC), c.c) << c.line;
    EXPECT_EQ(At32(t.bytes, DayLayout::kD), c.d) << c.line;
    EXPECT_EQ(t.bytes[DayLayout::kFirstFlag], c.f1) << c.line;
    EXPECT_EQ(t.bytes[DayLayout::kSecondFlag], c.f2) << c.line;
    EXPECT_EQ(At32(t.bytes, DayLayout::kNumber), c.number) << c.line;
  }
}

// Only the first 16 lines are written, though the block has room for 32 entries; entry 15 holds B
// = 16 at 15 * 22 + 4.
TEST(DayTable, TwentyLinesSendSixteen) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "1-" + std::to_string(i) + ",0-0,0,0,0,\r\n";
  TableBlock t = DayTextToBlock(text);
  EXPECT_EQ(t.count, 16);
  EXPECT_EQ(At32(t.bytes, 15 * 22 + 4), 16);
  EXPECT_TRUE(ZeroFrom(t.bytes, 16 * 22, 704));
}

TEST(DayTable, ReadFormatsTheReportedEntriesWithinTheBlock) {
  Block b(704, 0);
  Put32(b, 0, 5);
  Put32(b, 4, 123);
  Put32(b, 8, -5);
  b[16] = 3;
  Put32(b, 18, -7);
  // Range values print with at least two digits and a leading sign when negative: 5 gives "05",
  // 123 stays "123" and -5 gives "-05". The flag byte 3 prints as 1.
  EXPECT_EQ(DayBlockToText(b, 1), "05-123,-05-00,1,0,-7,\r\n");
  EXPECT_EQ(DayBlockToText(b, 0), "");
  EXPECT_EQ(DayBlockToText(b, -1), "");
  // A count above the block's 32 entries is clamped to 32.
  std::string all = DayBlockToText(b, 1000);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 32);
}

TEST(DayTable, TextsThatDoNotParse) {
  // Four items are too few, and the empty second line has no items at all, so both texts throw.
  EXPECT_THROW(DayTextToBlock("08-30,17-45,1,0"), TableTextError);
  EXPECT_THROW(DayTextToBlock("08-30,17-45,1,0,1\r\n\r\n"), TableTextError);
}

// ---- time group ----

TEST(TimeGroupTable, SlotsZeroAndTwoReadAsFiveCommaCommaSeven) {
  // Each of the 16 groups holds 8 slots of 5 bytes: an in-use byte, then an int32. An empty item
  // leaves its slot unused and all zero.
  TableBlock t = TimeGroupTextToBlock("5,,7,,,,,,\r\n");
  ASSERT_EQ(t.bytes.size(), 640u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(t.bytes[0], 1);  // slot 0 in use
  EXPECT_EQ(At32(t.bytes, 1), 5);
  EXPECT_EQ(t.bytes[5], 0);  // slot 1 not
  EXPECT_EQ(t.bytes[10], 1);  // slot 2
  EXPECT_EQ(At32(t.bytes, 11), 7);
  EXPECT_TRUE(ZeroFrom(t.bytes, 15, 640));
  // Reading prints an unused slot as nothing and puts a comma after every slot, which gives back
  // the input's eight commas.
  EXPECT_EQ(TimeGroupBlockToText(t.bytes, 1), "5,,7,,,,,,\r\n");
}

TEST(TimeGroupTable, EmptyLineIsAGroupWithNoSlotInUse) {
  // An empty line is accepted as a group with every slot unused, whereas a line with items needs
  // at least eight.
  TableBlock t = TimeGroupTextToBlock("\r\n1,2,3,4,5,6,7,8\r\n");
  EXPECT_EQ(t.count, 2);
  EXPECT_TRUE(ZeroFrom(t.bytes, 0, 40));
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(t.bytes[40 + 5 * k], 1) << k;
    EXPECT_EQ(At32(t.bytes, 40 + 5 * k + 1), static_cast<int32_t>(k + 1)) << k;
  }
  EXPECT_EQ(TimeGroupBlockToText(t.bytes, 2), ",,,,,,,,\r\n1,2,3,4,5,6,7,8,\r\n");
}

TEST(TimeGroupTable, BlankItemsAreOutOfUseAndOthersLenient) {
  // Slot 0 a quoted blank, slot 1 junk (in use, value 0), slot 7 hex.
  TableBlock t = TimeGroupTextToBlock("\" \",x,,,,,,$10");
  // An item holding only blanks counts as empty even when it is quoted.
  EXPECT_EQ(t.bytes[0], 0);
  EXPECT_EQ(t.bytes[5], 1);
  EXPECT_EQ(At32(t.bytes, 6), 0);
  EXPECT_EQ(t.bytes[35], 1);
  EXPECT_EQ(At32(t.bytes, 36), 16);
}

TEST(TimeGroupTable, LinesBeyondSixteenAndTooFewItems) {
  TableBlock t = TimeGroupTextToBlock(Repeat("1,,,,,,,,\r\n", 17));
  EXPECT_EQ(t.count, 16);
  // Three and seven items are both too few; the last case shows that the second line is checked
  // too.
  EXPECT_THROW(TimeGroupTextToBlock("5,6,7"), TableTextError);
  EXPECT_THROW(TimeGroupTextToBlock("1,2,3,4,5,6,7"), TableTextError);
  EXPECT_THROW(TimeGroupTextToBlock("1,,,,,,,,\r\n5,6,7\r\n"), TableTextError);
}

TEST(TimeGroupTable, ReadClampsToSixteenGroups) {
  Block b(640, 0);
  b[15 * 40] = 2;  // any nonzero byte marks a slot in use
  Put32(b, 15 * 40 + 1, -3);
  // Count 99 is clamped to 16 groups. Group 15's slot 0 prints -3, and its seven unused slots
  // print empty.
  std::string all = TimeGroupBlockToText(b, 99);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 16);
  EXPECT_EQ(all.substr(all.size() - 12), "-3,,,,,,,,\r\n");
}

// ---- linkage ----

TEST(LinkageTable, WriteRotatesTheItems) {
  // The line's three items are stored rotated: item 2 at 0, item 3 at 4 and item 1 at 8. Reading
  // prints the stored order, so "1,2,3" reads back as "2,3,1".
  TableBlock t = LinkageTextToBlock("1,2,3");
  ASSERT_EQ(t.bytes.size(), 96u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(At32(t.bytes, 0), 2);
  EXPECT_EQ(At32(t.bytes, 4), 3);
  EXPECT_EQ(At32(t.bytes, 8), 1);
  EXPECT_EQ(LinkageBlockToText(t.bytes, t.count), "2,3,1,\r\n");
}

TEST(LinkageTable, CountComesFromTheLines) {
  // The count is the number of lines, capped at 8 entries of 12 bytes; reading clamps a count of
  // 12 to 8.
  EXPECT_EQ(LinkageTextToBlock("1,2,3\r\n4,5,6\r\n").count, 2);
  TableBlock ten = LinkageTextToBlock(Repeat("1,2,3\r\n", 10));
  EXPECT_EQ(ten.count, 8);
  EXPECT_EQ(LinkageBlockToText(ten.bytes, 12), Repeat("2,3,1,\r\n", 8));
  // Items are lenient: "a" and the empty item after the trailing comma give 0, and "$10" gives 16,
  // all stored in the rotated order.
  TableBlock lenient = LinkageTextToBlock("a,$10,");
  EXPECT_EQ(At32(lenient.bytes, 0), 16);
  EXPECT_EQ(At32(lenient.bytes, 4), 0);
  EXPECT_EQ(At32(lenient.bytes, 8), 0);
  EXPECT_THROW(LinkageTextToBlock("1,2"), TableTextError);
}

// ---- multi-card ----

TEST(MultiCardTable, ThreeCardsLeaveSevenEmptySlots) {
  // Every item becomes a card, in order, each in a 16-byte field. The count is always 10, and
  // slots without a card stay zero.
  TableBlock t = MultiCardTextToBlock("111,22222,3");
  ASSERT_EQ(t.bytes.size(), 160u);
  EXPECT_EQ(t.count, 10);
  EXPECT_EQ(Text(t.bytes, 0, 16), "111");
  EXPECT_EQ(Text(t.bytes, 16, 16), "22222");
  EXPECT_EQ(Text(t.bytes, 32, 16), "3");
  EXPECT_TRUE(ZeroFrom(t.bytes, 33, 160));
  // Reading prints all ten fields, each followed by a comma, with no line break.
  EXPECT_EQ(MultiCardBlockToText(t.bytes), "111,22222,3,,,,,,,,");
}

TEST(MultiCardTable, CardLengthsAndExtraItems) {
  const std::string fifteen(15, '9');
  TableBlock t = MultiCardTextToBlock(fifteen + "\r\n" + fifteen);  // a break separates too
  EXPECT_EQ(Text(t.bytes, 0, 16), fifteen);
  EXPECT_EQ(t.bytes[15], 0);
  EXPECT_EQ(Text(t.bytes, 16, 16), fifteen);
  // A card may have at most 15 bytes, so a NUL always ends it; 16 bytes throw.
  EXPECT_THROW(MultiCardTextToBlock("1," + std::string(16, '9')), TableTextError);
  // Items after the tenth are ignored, however long.
  TableBlock eleven = MultiCardTextToBlock(Repeat("5,", 10) + std::string(40, '9'));
  EXPECT_EQ(MultiCardBlockToText(eleven.bytes), Repeat("5,", 10));
}

TEST(MultiCardTable, ReadStopsAtTheFieldEnd) {
  Block b(160, 0);
  std::memset(b.data(), 'A', 16);  // card 0 fills its field, no NUL
  std::memcpy(b.data() + 16, "B", 1);
  // A card that fills all 16 bytes is read as 16 characters and does not run on into card 1.
  EXPECT_EQ(MultiCardBlockToText(b), std::string(16, 'A') + ",B,,,,,,,,,");
}

// ---- time period ----

TEST(TimePeriodTable, WorkedExample) {
  // The count argument says how many lines to read. Each line becomes a 37-byte entry: two hh:mm
  // times as four int32s at 0..12, a flag byte at 16, and four int32s at 17, 21, 25 and 29.
  TableBlock t = TimePeriodTextToBlock(1, "08:30,17:45,1,10,20,30,40,\r\n");
  ASSERT_EQ(t.bytes.size(), 1184u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(At32(t.bytes, 0), 8);
  EXPECT_EQ(At32(t.bytes, 4), 30);
  EXPECT_EQ(At32(t.bytes, 8), 17);
  EXPECT_EQ(At32(t.bytes, 12), 45);
  EXPECT_EQ(t.bytes[16], 1);
  EXPECT_EQ(At32(t.bytes, 17), 10);
  EXPECT_EQ(At32(t.bytes, 21), 20);
  EXPECT_EQ(At32(t.bytes, 25), 30);
  EXPECT_EQ(At32(t.bytes, 29), 40);  // the seventh item
  EXPECT_TRUE(ZeroFrom(t.bytes, 33, 1184));
  EXPECT_EQ(TimePeriodBlockToText(t.bytes, 1), "08:30,17:45,1,10,20,30,40,\r\n");
}

TEST(TimePeriodTable, TimesAreStrictAndTheRestLenient) {
  // Each time splits at its first ':' and both halves must pass StrictInt, hex included, so
  // "$8:0x1E" is 8:30. The flag "01" leniently gives 1, "x" and the empty item give 0, and
  // "$FFFFFFFF" gives -1.
  TableBlock t = TimePeriodTextToBlock(1, "$8:0x1E,7:5,01,x,,-1,$FFFFFFFF");
  EXPECT_EQ(At32(t.bytes, 0), 8);
  EXPECT_EQ(At32(t.bytes, 4), 30);
  EXPECT_EQ(At32(t.bytes, 8), 7);
  EXPECT_EQ(At32(t.bytes, 12), 5);
  EXPECT_EQ(t.bytes[16], 1);
  EXPECT_EQ(At32(t.bytes, 17), 0);
  EXPECT_EQ(At32(t.bytes, 21), 0);
  EXPECT_EQ(At32(t.bytes, 25), -1);
  EXPECT_EQ(At32(t.bytes, 29), -1);
  // "1:2:3" splits at the first ':' and "2:3" is not an integer.
  const char* bad[] = {"0830,17:45,1,0,0,0,0", "08:xx,17:45,1,0,0,0,0",
                       ":30,17:45,1,0,0,0,0",  "08:30,17:45,1,0,0,0",
                       "1:2:3,17:45,1,0,0,0,0"};
  for (const char* line : bad) EXPECT_THROW(TimePeriodTextToBlock(1, line), TableTextError) << line;
}

TEST(TimePeriodTable, CountDrivesTheLines) {
  const std::string line = "08:30,17:45,1,10,20,30,40,\r\n";
  EXPECT_THROW(TimePeriodTextToBlock(2, line), TableTextError);  // one line short
  // The count must be from 0 to 32, the number of entries the block holds.
  EXPECT_THROW(TimePeriodTextToBlock(-1, ""), TableTextError);
  EXPECT_THROW(TimePeriodTextToBlock(33, Repeat(line, 33)), TableTextError);
  EXPECT_EQ(TimePeriodTextToBlock(32, Repeat(line, 32)).count, 32);
  TableBlock none = TimePeriodTextToBlock(0, "");
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(ZeroFrom(none.bytes, 0, 1184));
  // Count 1 with a second line that would not parse: only the first is read.
  TableBlock one = TimePeriodTextToBlock(1, line + "garbage");
  EXPECT_EQ(one.count, 1);
  // 37 is the size of one entry, so every byte after the first entry is zero.
  EXPECT_TRUE(ZeroFrom(one.bytes, 37, 1184));
}

TEST(TimePeriodTable, ReadClampsToTheBlock) {
  Block b(1184, 0);
  // Count 50 is clamped to 32, and each zeroed entry prints as 00:00,00:00 followed by zeros.
  std::string all = TimePeriodBlockToText(b, 50);
  EXPECT_EQ(all, Repeat("00:00,00:00,0,0,0,0,0,\r\n", 32));
  EXPECT_EQ(TimePeriodBlockToText(b, -3), "");
}

// ---- state time (943) ----

TEST(StateTimeTable, WorkedExample) {
  // Eight items. The first is not read. Items 2 to 5 are a strict hour, minute, hour and minute at
  // 0..12, and byte 16 stays zero. Items 6 and 7 are strict int32s at 17 and 21. Item 8 is a
  // binary mask: "0000101" stores 5 at offset 33.
  TableBlock t = StateTimeTextToBlock(1, "skipped,23,5,17,45,100,7,0000101");
  ASSERT_EQ(t.bytes.size(), 1184u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(At32(t.bytes, 0), 23);
  EXPECT_EQ(At32(t.bytes, 4), 5);
  EXPECT_EQ(At32(t.bytes, 8), 17);
  EXPECT_EQ(At32(t.bytes, 12), 45);
  EXPECT_EQ(t.bytes[16], 0);
  EXPECT_EQ(At32(t.bytes, 17), 100);
  EXPECT_EQ(At32(t.bytes, 21), 7);
  EXPECT_TRUE(ZeroFrom(t.bytes, 25, 33));
  EXPECT_EQ(At32(t.bytes, 33), 5);
  EXPECT_TRUE(ZeroFrom(t.bytes, 37, 1184));
  // Hours and minutes read back in hexadecimal: 23 -> 17, 45 -> 2D.
  EXPECT_EQ(StateTimeBlockToText(t.bytes, 1), "17:05,11:2D,100,07,0000101,\r\n");
}

TEST(StateTimeTable, HexadecimalHourDoesNotWriteBack) {
  // Writing the printed "17" stores 17; "$17" stores 23.
  EXPECT_EQ(At32(StateTimeTextToBlock(1, "0,17,0,0,0,0,0,0").bytes, 0), 17);
  EXPECT_EQ(At32(StateTimeTextToBlock(1, "0,$17,0,0,0,0,0,0").bytes, 0), 23);
  // The read's own text has too few items to be written.
  EXPECT_THROW(StateTimeTextToBlock(1, "17:05,11:2D,100,07,0000101,\r\n"), TableTextError);
}

TEST(StateTimeTable, TextsThatDoNotParse) {
  const std::string ok = "0,1,2,3,4,5,6,1\r\n";
  EXPECT_NO_THROW(StateTimeTextToBlock(1, ok));
  // Seven items are too few. "4.5" and the empty seventh item fail strict parsing. Count 2 with
  // only one line, and count 33, both throw.
  EXPECT_THROW(StateTimeTextToBlock(1, "0,1,2,3,4,5,6"), TableTextError);
  EXPECT_THROW(StateTimeTextToBlock(1, "0,1,2,3,4.5,5,6,1"), TableTextError);
  EXPECT_THROW(StateTimeTextToBlock(1, "0,1,2,3,4,5,,1"), TableTextError);
  EXPECT_THROW(StateTimeTextToBlock(2, ok), TableTextError);
  EXPECT_THROW(StateTimeTextToBlock(33, Repeat(ok, 33)), TableTextError);
  // The mask is never refused: non-digits count as 0.
  EXPECT_EQ(At32(StateTimeTextToBlock(1, "0,1,2,3,4,5,6,abc").bytes, 33), 0);
}

// ---- pass time (943) ----

TEST(PassTimeTable, WorkedExample) {
  // Items are a strict number at 0, two texts in 12-byte fields at 4 and 16, then two binary
  // masks. Item 4 goes to offset 32 and item 5 to offset 28, so "101" stores 5 at 32 and "0000110"
  // stores 6 at 28.
  TableBlock t = PassTimeTextToBlock(1, "3,Morning,\"Gate A\",101,0000110", Gbk());
  ASSERT_EQ(t.bytes.size(), 576u);
  EXPECT_EQ(t.count, 1);
  EXPECT_EQ(At32(t.bytes, 0), 3);
  EXPECT_EQ(Text(t.bytes, 4, 12), "Morning");
  EXPECT_EQ(Text(t.bytes, 16, 12), "Gate A");
  EXPECT_EQ(At32(t.bytes, 32), 5);  // first mask
  EXPECT_EQ(At32(t.bytes, 28), 6);  // second mask
  EXPECT_TRUE(ZeroFrom(t.bytes, 36, 576));
  // Reading prints the mask at 32 in plain binary digits and the mask at 28 padded to seven
  // digits.
  EXPECT_EQ(PassTimeBlockToText(t.bytes, 1), "3,Morning,Gate A,101,0000110,\r\n");
}

TEST(PassTimeTable, LongTextsAreCutAtACharacterBoundary) {
  const std::string six = Gbk().ToAnsi("一二三四五六");  // 12 bytes
  // Texts are cut to 11 bytes so a NUL ends each field. The cut keeps whole characters, so six
  // two-byte characters drop the sixth and leave 10 bytes.
  TableBlock t = PassTimeTextToBlock(1, "1,ABCDEFGHIJKLMN," + six + ",1,1", Gbk());
  EXPECT_EQ(Text(t.bytes, 4, 12), "ABCDEFGHIJK");
  EXPECT_EQ(t.bytes[15], 0);
  EXPECT_EQ(Text(t.bytes, 16, 12), six.substr(0, 10));
  EXPECT_EQ(t.bytes[26], 0);
  EXPECT_EQ(t.bytes[27], 0);
}

TEST(PassTimeTable, ReadTextsStopAtTheFieldEnd) {
  Block b(576, 0);
  std::memset(b.data() + 4, 'X', 12);  // first text fills its field
  std::memcpy(b.data() + 16, "Y", 1);
  Put32(b, 28, 200);
  // Mask 200 at 28 prints padded as 11001000, and mask 0 at 32 prints "0".
  EXPECT_EQ(PassTimeBlockToText(b, 1), "0," + std::string(12, 'X') + ",Y,0,11001000,\r\n");
  // Count 17 is clamped to the block's 16 entries.
  std::string all = PassTimeBlockToText(b, 17);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 16);
}

TEST(PassTimeTable, TextsThatDoNotParse) {
  // Four items are too few, "one" fails the strict number, 17 exceeds 16 entries, and count 3
  // needs three lines.
  EXPECT_THROW(PassTimeTextToBlock(1, "1,a,b,1", Gbk()), TableTextError);
  EXPECT_THROW(PassTimeTextToBlock(1, "one,a,b,1,1", Gbk()), TableTextError);
  EXPECT_THROW(PassTimeTextToBlock(17, Repeat("1,a,b,1,1\r\n", 17), Gbk()), TableTextError);
  EXPECT_THROW(PassTimeTextToBlock(3, "1,a,b,1,1\r\n1,a,b,1,1", Gbk()), TableTextError);
}

// ---- holiday (943) ----

TEST(HolidayTable, WorkedExample) {
  // Items are a number at 0, a text of up to 11 bytes at 4, a text of up to 15 bytes at 16 and a
  // strict int32 at 32, for 36 bytes per entry. Reading prints the first number with two digits.
  TableBlock t =
      HolidayTextToBlock(2, "1,NewYear,\"First day\",20240101\r\n2,Spring,Festival,7\r\n", Gbk());
  ASSERT_EQ(t.bytes.size(), 576u);
  EXPECT_EQ(t.count, 2);
  EXPECT_EQ(At32(t.bytes, 0), 1);
  EXPECT_EQ(Text(t.bytes, 4, 12), "NewYear");
  EXPECT_EQ(Text(t.bytes, 16, 16), "First day");
  EXPECT_EQ(At32(t.bytes, 32), 20240101);
  EXPECT_EQ(At32(t.bytes, 36), 2);
  EXPECT_EQ(At32(t.bytes, 36 + 32), 7);
  EXPECT_TRUE(ZeroFrom(t.bytes, 72, 576));
  EXPECT_EQ(HolidayBlockToText(t.bytes, 2),
            "01,NewYear,First day,20240101,\r\n02,Spring,Festival,7,\r\n");
}

TEST(HolidayTable, TextFieldsOfElevenAndFifteen) {
  const std::string eight = Gbk().ToAnsi("一二三四五六七八");  // 16 bytes
  // Eight two-byte characters take 16 bytes. The 11-byte limit keeps five of them (10 bytes), and
  // the 15-byte limit keeps seven (14 bytes).
  TableBlock t = HolidayTextToBlock(1, "1," + eight + "," + eight + ",0", Gbk());
  EXPECT_EQ(Text(t.bytes, 4, 12), eight.substr(0, 10));
  EXPECT_EQ(Text(t.bytes, 16, 16), eight.substr(0, 14));
  EXPECT_EQ(t.bytes[30], 0);
  EXPECT_EQ(t.bytes[31], 0);
  TableBlock ascii =
      HolidayTextToBlock(1, "1,ABCDEFGHIJKLMNOP,ABCDEFGHIJKLMNOP,0", Gbk());
  EXPECT_EQ(Text(ascii.bytes, 4, 12), "ABCDEFGHIJK");
  EXPECT_EQ(Text(ascii.bytes, 16, 16), "ABCDEFGHIJKLMNO");
}

TEST(HolidayTable, TextsThatDoNotParse) {
  EXPECT_THROW(HolidayTextToBlock(1, "1,a,b", Gbk()), TableTextError);
  // The last item is strict, and the count must be from 0 to 16.
  EXPECT_THROW(HolidayTextToBlock(1, "1,a,b,x", Gbk()), TableTextError);
  EXPECT_THROW(HolidayTextToBlock(-1, "", Gbk()), TableTextError);
  EXPECT_THROW(HolidayTextToBlock(17, Repeat("1,a,b,1\r\n", 17), Gbk()), TableTextError);
  EXPECT_EQ(HolidayTextToBlock(16, Repeat("1,a,b,1\r\n", 16), Gbk()).count, 16);
}

}  // namespace

// ---- round trips: where the read format is the write format, a block read
// as text and written back is the same block ----

namespace {

// A linear congruential generator with a fixed seed, so every run draws the same blocks.
struct Lcg {
  uint32_t s = 12345;
  uint32_t Next() { return s = s * 1103515245u + 12345u; }
  // Two steps, the second shifted up 16 bits, give values across the whole int32 range, negatives
  // included.
  int32_t Any() { return static_cast<int32_t>(Next() ^ (Next() << 16)); }
  // Uses the bits from bit 8 up, reduced into 0..n-1.
  int32_t Below(uint32_t n) { return static_cast<int32_t>((Next() >> 8) % n); }
  // Gives a random length from 0 to max, filled with lowercase letters. Callers keep max below the
  // field width, so a NUL still follows the word.
  std::string Word(size_t max) {
    std::string w(static_cast<size_t>(Below(static_cast<uint32_t>(max + 1))), 'a');
    for (char& c : w) c = static_cast<char>('a' + Below(26));
    return w;
  }
};

}  // namespace

TEST(DoorTableRoundTrip, ReadTextWritesBackTheSameBlock) {
  Lcg r;
  for (int round = 0; round < 50; ++round) {
    Block week(42, 0);
    for (size_t i = 0; i < 7; ++i) {
      // Flags are drawn as 0 or 1 because reading prints any nonzero flag as 1.
      week[i * 6] = static_cast<uint8_t>(r.Below(2));
      week[i * 6 + 1] = static_cast<uint8_t>(r.Below(2));
      Put32(week, i * 6 + 2, r.Any());
    }
    EXPECT_EQ(WeekTextToBlock(WeekBlockToText(week)).bytes, week);

    // Day ranges are cut at '-', so only values without a sign survive.
    Block day(704, 0);
    for (size_t i = 0; i < 16; ++i) {
      for (size_t off : {0, 4, 8, 12}) Put32(day, i * 22 + off, r.Below(100000));
      day[i * 22 + 16] = static_cast<uint8_t>(r.Below(2));
      day[i * 22 + 17] = static_cast<uint8_t>(r.Below(2));
      Put32(day, i * 22 + 18, r.Any());
    }
    TableBlock d = DayTextToBlock(DayBlockToText(day, 16));
    EXPECT_EQ(d.count, 16);
    EXPECT_EQ(d.bytes, day);

    Block groups(640, 0);
    for (size_t g = 0; g < 16; ++g) {
      for (size_t k = 0; k < 8; ++k) {
        // Unused slots stay all zero, because reading prints nothing for a slot that is not in
        // use.
        if (r.Below(2) == 0) continue;
        groups[g * 40 + k * 5] = 1;
        Put32(groups, g * 40 + k * 5 + 1, r.Any());
      }
    }
    EXPECT_EQ(TimeGroupTextToBlock(TimeGroupBlockToText(groups, 16)).bytes, groups);

    // Linkage reads in one order and writes in another: three passes
    // bring the numbers back.
    Block link(96, 0);
    for (size_t off = 0; off < 96; off += 4) Put32(link, off, r.Any());
    Block turned = link;
    for (int pass = 0; pass < 3; ++pass)
      turned = LinkageTextToBlock(LinkageBlockToText(turned, 8)).bytes;
    EXPECT_EQ(turned, link);
    // A single pass rotates the numbers, so the block differs from the original.
    EXPECT_NE(LinkageTextToBlock(LinkageBlockToText(link, 8)).bytes, link);

    Block cards(160, 0);
    for (size_t i = 0; i < 10; ++i) {
      // Words of at most 15 letters keep the NUL that writing requires for each card.
      std::string w = r.Word(15);
      std::memcpy(cards.data() + i * 16, w.data(), w.size());
    }
    EXPECT_EQ(MultiCardTextToBlock(MultiCardBlockToText(cards)).bytes, cards);

    Block periods(1184, 0);
    for (size_t i = 0; i < 32; ++i) {
      // Times stay in 0..59 and flags are 0 or 1; the four numbers take any int32.
      for (size_t off : {0, 4, 8, 12}) Put32(periods, i * 37 + off, r.Below(60));
      periods[i * 37 + 16] = static_cast<uint8_t>(r.Below(2));
      for (size_t off : {17, 21, 25, 29}) Put32(periods, i * 37 + off, r.Any());
    }
    EXPECT_EQ(TimePeriodTextToBlock(32, TimePeriodBlockToText(periods, 32)).bytes, periods);

    Block pass(576, 0), holiday(576, 0);
    for (size_t i = 0; i < 16; ++i) {
      size_t e = i * 36;
      Put32(pass, e, r.Any());
      // Pass texts stay within 11 bytes and holiday texts within 11 and 15, the lengths writing
      // allows.
      std::string a = r.Word(11), b = r.Word(11);
      std::memcpy(pass.data() + e + 4, a.data(), a.size());
      std::memcpy(pass.data() + e + 16, b.data(), b.size());
      Put32(pass, e + 28, r.Any());
      Put32(pass, e + 32, r.Any());

      Put32(holiday, e, r.Any());
      a = r.Word(11);
      b = r.Word(15);
      std::memcpy(holiday.data() + e + 4, a.data(), a.size());
      std::memcpy(holiday.data() + e + 16, b.data(), b.size());
      Put32(holiday, e + 32, r.Any());
    }
    EXPECT_EQ(PassTimeTextToBlock(16, PassTimeBlockToText(pass, 16), Gbk()).bytes, pass);
    EXPECT_EQ(HolidayTextToBlock(16, HolidayBlockToText(holiday, 16), Gbk()).bytes, holiday);
  }
}
