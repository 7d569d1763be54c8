/*
 * Converts each door timetable between the client's comma text and the fixed little-endian block
 * the device library exchanges, with one writer and one reader per table. Each writer starts from
 * a zero-filled block of its layout's size, cuts the text into lines and items, and stores fields
 * through Entry windows, so an offset past the block throws rather than writing outside it. Each
 * reader first checks the block size and clamps the reported count in ReadCount, then appends one
 * formatted line per entry through Appendf. The functions share no state.
 */
#include "DoorTables.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "tarnvale.h"

namespace itarnvale {

using namespace door;

// A layout whose block size differs from the library's table-size constant fails to compile here,
// so a changed layout cannot silently pass a wrongly sized block.
static_assert(WeekLayout::kEntrySize == 6 && WeekLayout::kBlockSize == TARNVALE_WEEK_TABLE_SIZE);
static_assert(DayLayout::kEntrySize == 22 && DayLayout::kBlockSize == TARNVALE_DAY_TABLE_SIZE);
static_assert(TimeGroupLayout::kEntrySize == 40 &&
              TimeGroupLayout::kBlockSize == TARNVALE_TIME_GROUP_TABLE_SIZE);
static_assert(LinkageLayout::kEntrySize == 12 &&
              LinkageLayout::kBlockSize == TARNVALE_LINKAGE_TABLE_SIZE);
static_assert(MultiCardLayout::kEntrySize == 16 &&
              MultiCardLayout::kBlockSize == TARNVALE_MULTI_CARD_TABLE_SIZE);
static_assert(TimePeriodLayout::kEntrySize == 37 &&
              TimePeriodLayout::kBlockSize == TARNVALE_PERIOD_TABLE_SIZE);
// State time reuses the period table size: both it and time period are 32 entries of 37 bytes,
// 1184 bytes.
static_assert(StateTimeLayout::kEntrySize == 37 &&
              StateTimeLayout::kBlockSize == TARNVALE_PERIOD_TABLE_SIZE);
static_assert(PassTimeLayout::kEntrySize == 36 &&
              PassTimeLayout::kBlockSize == TARNVALE_PASS_TIME_TABLE_SIZE);
// Holiday reuses the pass-time size: both are 16 entries of 36 bytes, 576 bytes.
static_assert(HolidayLayout::kEntrySize == 36 &&
              HolidayLayout::kBlockSize == TARNVALE_PASS_TIME_TABLE_SIZE);
// The last field of each entry ends inside it.
static_assert(TimePeriodLayout::kNumbers[3] + 4 <= TimePeriodLayout::kEntrySize);
// Mask at 33 plus 4 is 37, pass time's first mask at 32 plus 4 is 36, and holiday's second number
// at 32 plus 4 is 36, so these three entries end exactly on their last field.
static_assert(StateTimeLayout::kMask + 4 == StateTimeLayout::kEntrySize);
static_assert(PassTimeLayout::kFirstMask + 4 == PassTimeLayout::kEntrySize);
static_assert(HolidayLayout::kSecondNumber + 4 == HolidayLayout::kEntrySize);

namespace {

#if defined(__GNUC__)
// Lets GCC and Clang check the format string against its arguments: argument 1 is `out`, 2 the
// format, and the variadic arguments start at 3.
#define ITARNVALE_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
// Other compilers get no format checking.
#define ITARNVALE_PRINTF_LIKE(f, a)
#endif

// printf onto the end of `out`.
ITARNVALE_PRINTF_LIKE(2, 3) void Appendf(std::string& out, const char* fmt, ...) {
  // Most formatted lines fit this stack buffer, so the common case appends without a second
  // formatting pass.
  char buf[160];
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf consumes `ap`, so the retry for a long result needs its own copy of the
  // argument list.
  va_copy(again, ap);
  // vsnprintf returns the length the whole result needs, not what fit; a negative result appends
  // nothing.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n >= static_cast<int>(sizeof buf)) {
    size_t at = out.size();
    // Room for n characters plus vsnprintf's terminating NUL; the NUL is trimmed off again below.
    // For n = 200 and out.size() = 10, the string grows to 211 and ends at 210.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  } else if (n > 0) {
    // n == 0 appends nothing.
    out.append(buf, static_cast<size_t>(n));
  }
  va_end(again);
  va_end(ap);
}

// A window on entry `index` of a block (std::span::subspan does not check).
Bytes Entry(std::vector<uint8_t>& block, size_t index, size_t entry_size) {
  // Checks index * entry_size + entry_size against the block before the unchecked subspan. For
  // week entry 6 that is 36 + 6 = 42 bytes, exactly the block size.
  RequireRoom(block.size(), index * entry_size, entry_size);
  return Bytes(block).subspan(index * entry_size, entry_size);
}
// The read-side overload applies the same check to a const block.
ConstBytes Entry(ConstBytes block, size_t index, size_t entry_size) {
  RequireRoom(block.size(), index * entry_size, entry_size);
  return block.subspan(index * entry_size, entry_size);
}

// The entries a read formats: the reported count, within the block.
size_t ReadCount(ConstBytes block, size_t block_size, size_t entries, int32_t count) {
  // The whole block must be present, not only the entries read, so a short block fails even when
  // the count is 0.
  RequireRoom(block.size(), 0, block_size);
  if (count < 0) return 0;
  // A negative count reads nothing, and a count above the block's entries is cut down; a day count
  // of 40 reads 32 entries.
  return std::min(static_cast<size_t>(count), entries);
}

// The items of line `index`, which the table's mapping reads up to item
// `needed` - 1.
std::vector<std::string> LineItems(const char* table, const std::vector<std::string>& lines,
                                   size_t index, size_t needed) {
  std::vector<std::string> items = SplitCommaText(lines[index]);
  if (items.size() < needed) {
    throw TableTextError(std::string(table) + " line " + std::to_string(index + 1) + " has " +
                         std::to_string(items.size()) + " items; it needs " +
                         std::to_string(needed));
  }
  return items;
}

// The lines of a count-driven table, after checking the count.
std::vector<std::string> CountedLines(const char* table, int32_t count, size_t entries,
                                      std::string_view text) {
  // The count is checked before any splitting, so a bad count is reported even when the text is
  // empty.
  if (count < 0 || static_cast<size_t>(count) > entries) {
    throw TableTextError(std::string(table) + " count " + std::to_string(count) +
                         " is outside 0.." + std::to_string(entries));
  }
  std::vector<std::string> lines = SplitLines(text);
  // Lines beyond the count are returned but ignored by the writers; a count of 5 with 3 lines
  // gives "time period count 5 but 3 lines".
  if (lines.size() < static_cast<size_t>(count)) {
    throw TableTextError(std::string(table) + " count " + std::to_string(count) + " but " +
                         std::to_string(lines.size()) + " lines");
  }
  return lines;
}

void EncodeFlag(Bytes entry, size_t offset, bool on) {
  RequireRoom(entry.size(), offset, 1);
  // Only 0 or 1 is stored, whatever the caller's flag source.
  entry[offset] = on ? 1 : 0;
}
// Any nonzero byte reads as 1.
int DecodeFlag(ConstBytes entry, size_t offset) {
  RequireRoom(entry.size(), offset, 1);
  return entry[offset] != 0 ? 1 : 0;
}

// A day range "A-B": split at the first '-'; without one, A = 0.
std::pair<int32_t, int32_t> DayRange(std::string_view item) {
  // "03-17" gives {3, 17} and "17" gives {0, 17}; "1-2-3" splits at the first dash, so B is parsed
  // from "2-3".
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) return {0, LenientInt(item)};
  return {LenientInt(item.substr(0, dash)), LenientInt(item.substr(dash + 1))};
}

// A time "h:m": split at the first ':'; both halves strict.
std::pair<int32_t, int32_t> PeriodTime(std::string_view item) {
  // "08:30" gives {8, 30}; "8" throws before either half is parsed, and StrictInt may still throw
  // on a half that is not an integer.
  size_t colon = item.find(':');
  if (colon == std::string_view::npos)
    throw TableTextError("time '" + std::string(item) + "' has no ':'");
  return {StrictInt(item.substr(0, colon)), StrictInt(item.substr(colon + 1))};
}

std::string Hex2(int32_t v) {
  std::string s;
  // Casting through uint32_t prints a negative value as its 32-bit pattern, so -1 gives
  // "FFFFFFFF"; 10 gives "0A".
  Appendf(s, "%.2X", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return s;
}

}  // namespace

// ---- week ----

TableBlock WeekTextToBlock(std::string_view text) {
  using L = WeekLayout;
  // Lines after the seventh are ignored, and entries past the last line stay all zero.
  std::vector<std::string> lines = SplitLines(text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0),
               static_cast<int32_t>(std::min(lines.size(), L::kEntries))};
  for (size_t i = 0; i < static_cast<size_t>(t.count); ++i) {
    auto items = LineItems("week", lines, i, 3);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    EncodeFlag(e, L::kFirstFlag, ExactFlag(items[0]));
    EncodeFlag(e, L::kSecondFlag, ExactFlag(items[1]));
    EncodeInt32(e, L::kNumber, StrictInt(items[2]));
  }
  return t;
}

std::string WeekBlockToText(ConstBytes block) {
  using L = WeekLayout;
  // The full entry count is passed as the count, so a read always yields seven lines; unwritten
  // weekdays print "0,0,0".
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, L::kEntries);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    Appendf(out, "%d,%d,%d\r\n", DecodeFlag(e, L::kFirstFlag), DecodeFlag(e, L::kSecondFlag),
            DecodeInt32(e, L::kNumber));
  }
  return out;
}

// ---- day ----

TableBlock DayTextToBlock(std::string_view text) {
  using L = DayLayout;
  std::vector<std::string> lines = SplitLines(text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0),
               static_cast<int32_t>(std::min(lines.size(), L::kWriteEntries))};
  for (size_t i = 0; i < static_cast<size_t>(t.count); ++i) {
    auto items = LineItems("day", lines, i, 5);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    auto [a, b] = DayRange(items[0]);
    auto [c, d] = DayRange(items[1]);
    EncodeInt32(e, L::kA, a);
    EncodeInt32(e, L::kB, b);
    EncodeInt32(e, L::kC, c);
    EncodeInt32(e, L::kD, d);
    EncodeFlag(e, L::kFirstFlag, LenientFlag(items[2]));
    EncodeFlag(e, L::kSecondFlag, LenientFlag(items[3]));
    EncodeInt32(e, L::kNumber, LenientInt(items[4]));
  }
  return t;
}

std::string DayBlockToText(ConstBytes block, int32_t count) {
  using L = DayLayout;
  // Reads clamp to the block's 32 entries rather than the 16 a write fills, so a reported count up
  // to 32 is honoured.
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    // Ranges print zero-padded to two digits, 3 and 17 as "03-17", and the line ends with a comma
    // before CR LF.
    Appendf(out, "%.2d-%.2d,%.2d-%.2d,%d,%d,%d,\r\n", DecodeInt32(e, L::kA), DecodeInt32(e, L::kB),
            DecodeInt32(e, L::kC), DecodeInt32(e, L::kD), DecodeFlag(e, L::kFirstFlag),
            DecodeFlag(e, L::kSecondFlag), DecodeInt32(e, L::kNumber));
  }
  return out;
}

// ---- time group ----

TableBlock TimeGroupTextToBlock(std::string_view text) {
  using L = TimeGroupLayout;
  std::vector<std::string> lines = SplitLines(text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0),
               static_cast<int32_t>(std::min(lines.size(), L::kEntries))};
  for (size_t i = 0; i < static_cast<size_t>(t.count); ++i) {
    // Tested before LineItems so an empty line is not refused for lacking 8 items; its entry stays
    // zeroed, every slot out of use.
    if (SplitCommaText(lines[i]).empty()) continue;  // a group with no slot in use
    auto items = LineItems("time group", lines, i, L::kSlots);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    for (size_t k = 0; k < L::kSlots; ++k) {
      // A blank item leaves the slot's zero bytes, so it reads back as an empty item.
      if (TrimBlanks(items[k]).empty()) continue;
      // Slot(k) is k * 5, so slot 7 occupies bytes 35 to 39 of the 40-byte entry.
      RequireRoom(e.size(), L::Slot(k), L::kSlotSize);
      Bytes slot = e.subspan(L::Slot(k), L::kSlotSize);
      EncodeFlag(slot, L::kSlotInUse, true);
      EncodeInt32(slot, L::kSlotValue, LenientInt(items[k]));
    }
  }
  return t;
}

std::string TimeGroupBlockToText(ConstBytes block, int32_t count) {
  using L = TimeGroupLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    for (size_t k = 0; k < L::kSlots; ++k) {
      RequireRoom(e.size(), L::Slot(k), L::kSlotSize);
      ConstBytes slot = e.subspan(L::Slot(k), L::kSlotSize);
      // Every slot ends in a comma, in use or not; slots 0 and 2 holding 5 and 9 give
      // "5,,9,,,,,,".
      if (DecodeFlag(slot, L::kSlotInUse)) Appendf(out, "%d", DecodeInt32(slot, L::kSlotValue));
      out += ',';
    }
    out += "\r\n";
  }
  return out;
}

// ---- linkage ----

TableBlock LinkageTextToBlock(std::string_view text) {
  using L = LinkageLayout;
  std::vector<std::string> lines = SplitLines(text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0),
               static_cast<int32_t>(std::min(lines.size(), L::kEntries))};
  for (size_t i = 0; i < static_cast<size_t>(t.count); ++i) {
    auto items = LineItems("linkage", lines, i, 3);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    // Written in this rotation on purpose: the terminals' write order is not
    // their read order.
    EncodeInt32(e, L::kThird, LenientInt(items[0]));
    // Line "1,2,3" stores 2 at offset 0, 3 at 4 and 1 at 8, and reads back as "2,3,1,".
    EncodeInt32(e, L::kFirst, LenientInt(items[1]));
    EncodeInt32(e, L::kSecond, LenientInt(items[2]));
  }
  return t;
}

std::string LinkageBlockToText(ConstBytes block, int32_t count) {
  using L = LinkageLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    Appendf(out, "%d,%d,%d,\r\n", DecodeInt32(e, L::kFirst), DecodeInt32(e, L::kSecond),
            DecodeInt32(e, L::kThird));
  }
  return out;
}

// ---- multi-card ----

TableBlock MultiCardTextToBlock(std::string_view text) {
  using L = MultiCardLayout;
  // The whole text is a single list, not lines, and the count is always the full 10.
  std::vector<std::string> items = SplitCommaText(text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0), static_cast<int32_t>(L::kEntries)};
  for (size_t i = 0; i < std::min(items.size(), L::kEntries); ++i) {
    // The limit is in bytes and keeps room for the NUL in the 16-byte field; items after the tenth
    // are never looked at, so they are not length-checked.
    if (items[i].size() > L::kMaxCardLength) {
      throw TableTextError("card " + std::to_string(i + 1) + " '" + items[i] + "' is longer than " +
                           std::to_string(L::kMaxCardLength) + " characters");
    }
    // Card i is stored at byte i * 16.
    EncodeText(t.bytes, TextField{i * L::kEntrySize, L::kEntrySize}, items[i]);
  }
  return t;
}

std::string MultiCardBlockToText(ConstBytes block) {
  using L = MultiCardLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, L::kEntries);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // Each card, empty or not, is followed by a comma, so ten empty cards read as ten commas.
    out += DecodeText(block, TextField{i * L::kEntrySize, L::kEntrySize});
    out += ',';
  }
  return out;
}

// ---- time period ----

TableBlock TimePeriodTextToBlock(int32_t count, std::string_view text) {
  using L = TimePeriodLayout;
  // A bad count or too few lines throws here, before the block is allocated.
  std::vector<std::string> lines = CountedLines("time period", count, L::kEntries, text);
  // The client's count travels with the block unchanged.
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0), count};
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    auto items = LineItems("time period", lines, i, 7);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    auto [start_hour, start_minute] = PeriodTime(items[0]);
    auto [end_hour, end_minute] = PeriodTime(items[1]);
    EncodeInt32(e, L::kStartHour, start_hour);
    EncodeInt32(e, L::kStartMinute, start_minute);
    EncodeInt32(e, L::kEndHour, end_hour);
    EncodeInt32(e, L::kEndMinute, end_minute);
    EncodeFlag(e, L::kFlag, LenientFlag(items[2]));
    // Items 3 to 6 go to offsets 17, 21, 25 and 29 in order.
    for (size_t k = 0; k < 4; ++k) EncodeInt32(e, L::kNumbers[k], LenientInt(items[3 + k]));
  }
  return t;
}

std::string TimePeriodBlockToText(ConstBytes block, int32_t count) {
  using L = TimePeriodLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    // Times print zero-padded: hour 8 and minute 5 give "08:05".
    Appendf(out, "%.2d:%.2d,%.2d:%.2d,%d,%d,%d,%d,%d,\r\n", DecodeInt32(e, L::kStartHour),
            DecodeInt32(e, L::kStartMinute), DecodeInt32(e, L::kEndHour),
            DecodeInt32(e, L::kEndMinute), DecodeFlag(e, L::kFlag),
            DecodeInt32(e, L::kNumbers[0]), DecodeInt32(e, L::kNumbers[1]),
            DecodeInt32(e, L::kNumbers[2]), DecodeInt32(e, L::kNumbers[3]));
  }
  return out;
}

// ---- state time (943) ----

TableBlock StateTimeTextToBlock(int32_t count, std::string_view text) {
  using L = StateTimeLayout;
  std::vector<std::string> lines = CountedLines("state time", count, L::kEntries, text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0), count};
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    // Eight items are required although item 0 is never read.
    auto items = LineItems("state time", lines, i, 8);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    // Item 0 is not read.
    EncodeInt32(e, L::kStartHour, StrictInt(items[1]));
    EncodeInt32(e, L::kStartMinute, StrictInt(items[2]));
    EncodeInt32(e, L::kEndHour, StrictInt(items[3]));
    EncodeInt32(e, L::kEndMinute, StrictInt(items[4]));
    EncodeInt32(e, L::kFirstNumber, StrictInt(items[5]));
    EncodeInt32(e, L::kSecondNumber, StrictInt(items[6]));
    EncodeFixed32(e, L::kMask, MaskFromBinaryDigits(items[7]));
  }
  return t;
}

std::string StateTimeBlockToText(ConstBytes block, int32_t count) {
  using L = StateTimeLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    // Times print through Hex2, so 10:30 reads back as "0A:1E" while the two numbers below print
    // in decimal.
    out += Hex2(DecodeInt32(e, L::kStartHour)) + ':' + Hex2(DecodeInt32(e, L::kStartMinute)) + ',';
    out += Hex2(DecodeInt32(e, L::kEndHour)) + ':' + Hex2(DecodeInt32(e, L::kEndMinute)) + ',';
    Appendf(out, "%.2d,%.2d,", DecodeInt32(e, L::kFirstNumber), DecodeInt32(e, L::kSecondNumber));
    out += PaddedBinaryDigits(DecodeFixed32(e, L::kMask));
    out += ",\r\n";
  }
  return out;
}

// ---- pass time (943) ----

TableBlock PassTimeTextToBlock(int32_t count, std::string_view text, const CodePage& cp) {
  using L = PassTimeLayout;
  std::vector<std::string> lines = CountedLines("pass time", count, L::kEntries, text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0), count};
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    auto items = LineItems("pass time", lines, i, 5);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    // Each text is cut to width - 1, 11 bytes, so the 12-byte field always keeps a terminating
    // NUL.
    EncodeInt32(e, L::kNumber, StrictInt(items[0]));
    EncodeText(e, L::kFirstText, cp.CutAnsi(items[1], L::kFirstText.width - 1));
    EncodeText(e, L::kSecondText, cp.CutAnsi(items[2], L::kSecondText.width - 1));
    EncodeFixed32(e, L::kFirstMask, MaskFromBinaryDigits(items[3]));
    EncodeFixed32(e, L::kSecondMask, MaskFromBinaryDigits(items[4]));
  }
  return t;
}

std::string PassTimeBlockToText(ConstBytes block, int32_t count) {
  using L = PassTimeLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    Appendf(out, "%d,", DecodeInt32(e, L::kNumber));
    out += DecodeText(e, L::kFirstText) + ',';
    out += DecodeText(e, L::kSecondText) + ',';
    out += BinaryDigits(DecodeFixed32(e, L::kFirstMask)) + ',';
    out += PaddedBinaryDigits(DecodeFixed32(e, L::kSecondMask)) + ",\r\n";
  }
  return out;
}

// ---- holiday (943) ----

TableBlock HolidayTextToBlock(int32_t count, std::string_view text, const CodePage& cp) {
  using L = HolidayLayout;
  std::vector<std::string> lines = CountedLines("holiday", count, L::kEntries, text);
  TableBlock t{std::vector<uint8_t>(L::kBlockSize, 0), count};
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    auto items = LineItems("holiday", lines, i, 4);
    Bytes e = Entry(t.bytes, i, L::kEntrySize);
    EncodeInt32(e, L::kFirstNumber, StrictInt(items[0]));
    // The second text field is 16 bytes wide, so its cut is 15 bytes against the first text's 11.
    EncodeText(e, L::kFirstText, cp.CutAnsi(items[1], L::kFirstText.width - 1));
    EncodeText(e, L::kSecondText, cp.CutAnsi(items[2], L::kSecondText.width - 1));
    EncodeInt32(e, L::kSecondNumber, StrictInt(items[3]));
  }
  return t;
}

std::string HolidayBlockToText(ConstBytes block, int32_t count) {
  using L = HolidayLayout;
  size_t n = ReadCount(block, L::kBlockSize, L::kEntries, count);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    ConstBytes e = Entry(block, i, L::kEntrySize);
    // The first number prints zero-padded to two digits, the second unpadded.
    Appendf(out, "%.2d,", DecodeInt32(e, L::kFirstNumber));
    out += DecodeText(e, L::kFirstText) + ',';
    out += DecodeText(e, L::kSecondText) + ',';
    Appendf(out, "%d,\r\n", DecodeInt32(e, L::kSecondNumber));
  }
  return out;
}

}  // namespace itarnvale
