// The door timetables: text as clients write and read it, and the fixed
// blocks the device library exchanges for it.
//
// Every block is packed, its integers little-endian, and each field is
// written and read at the offset named in its layout below. The line formats
// are in docs/comma-text.md.
//
// Writing (…TextToBlock): the block is zeroed, the text is cut into lines
// and items (CommaText.h), and entries are filled one per line in order;
// fields a line does not supply stay 0. A text that does not parse raises
// TableTextError before anything else happens, so the caller can answer 12
// without talking to a terminal:
//   - a line with fewer items than its mapping reads;
//   - a strict item that is not an integer; a time-period time without ':';
//   - for the tables driven by the client's count (time period, state time,
//     pass time, holiday): a count below 0 or above the block's entries, or
//     fewer lines than the count;
//   - a multi-card number longer than 15 bytes.
// Texts longer than the pass-time and holiday text fields are cut, not
// refused: they are descriptive labels, and the cut never splits a
// character of the ANSI code page (CodePage::CutAnsi).
//
// Reading (…BlockToText): REQUIRES block.size() >= the table's block size
// (std::out_of_range otherwise). The count the library reported is clamped
// to [0, entries in the block]; the week table always gives 7 lines and the
// multi-card table always 10 cards. Text fields are read up to their first
// NUL or their end, whichever comes first. Texts are ANSI both ways.
//
// Thread-safety: all functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ByteCodec.h"
#include "CodePage.h"
#include "CommaText.h"

namespace itarnvale {

// A written table: the block to pass to the library and the entry count to
// pass with it (for the count-driven tables, the client's count).
struct TableBlock {
  std::vector<uint8_t> bytes;
  int32_t count = 0;
};

namespace door {

// Week: 7 entries, one per weekday. No count travels with it.
struct WeekLayout {
  static constexpr size_t kFirstFlag = 0;   // 8-bit, 0 or 1
  static constexpr size_t kSecondFlag = 1;  // 8-bit, 0 or 1
  static constexpr size_t kNumber = 2;      // 32-bit
  static constexpr size_t kEntrySize = 1 + 1 + 4;
  static constexpr size_t kEntries = 7;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Day: four numbers (two "A-B" ranges), two flags and a number per entry.
// The block holds 32 entries; a write fills at most 16.
struct DayLayout {
  static constexpr size_t kA = 0, kB = 4, kC = 8, kD = 12;  // 32-bit
  static constexpr size_t kFirstFlag = 16;                  // 8-bit
  static constexpr size_t kSecondFlag = 17;                 // 8-bit
  static constexpr size_t kNumber = 18;                     // 32-bit
  static constexpr size_t kEntrySize = 4 * 4 + 1 + 1 + 4;
  static constexpr size_t kEntries = 32;
  static constexpr size_t kWriteEntries = 16;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Time group: eight slots of (in use, value) per group.
struct TimeGroupLayout {
  static constexpr size_t kSlotInUse = 0;  // within a slot: 8-bit, 0 or 1
  static constexpr size_t kSlotValue = 1;  // within a slot: 32-bit
  static constexpr size_t kSlotSize = 1 + 4;
  static constexpr size_t kSlots = 8;
  static constexpr size_t kEntrySize = kSlots * kSlotSize;
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
  static constexpr size_t Slot(size_t k) { return k * kSlotSize; }
};

// Linkage: three numbers. A written line "x,y,z" stores y, z, x at
// offsets 0, 4, 8; a read prints offsets 0, 4, 8 in that order.
struct LinkageLayout {
  static constexpr size_t kFirst = 0, kSecond = 4, kThird = 8;  // 32-bit
  static constexpr size_t kEntrySize = 3 * 4;
  static constexpr size_t kEntries = 8;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Multi-card: ten NUL-terminated card numbers.
struct MultiCardLayout {
  static constexpr size_t kMaxCardLength = 15;
  static constexpr size_t kEntrySize = kMaxCardLength + 1;
  static constexpr size_t kEntries = 10;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Time period: a start and end time, a flag and four numbers.
struct TimePeriodLayout {
  static constexpr size_t kStartHour = 0, kStartMinute = 4;  // 32-bit
  static constexpr size_t kEndHour = 8, kEndMinute = 12;     // 32-bit
  static constexpr size_t kFlag = 16;                        // 8-bit
  static constexpr size_t kNumbers[4] = {17, 21, 25, 29};    // 32-bit
  static constexpr size_t kEntrySize = 4 * 4 + 1 + 4 * 4 + 4;  // 4 bytes unused at 33
  static constexpr size_t kEntries = 32;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// State time (943 controllers): start and end time, two numbers, a mask.
struct StateTimeLayout {
  static constexpr size_t kStartHour = 0, kStartMinute = 4;  // 32-bit
  static constexpr size_t kEndHour = 8, kEndMinute = 12;     // 32-bit
  static constexpr size_t kFirstNumber = 17;                 // 32-bit (16 unused)
  static constexpr size_t kSecondNumber = 21;                // 32-bit
  static constexpr size_t kMask = 33;                        // 32-bit (25..32 unused)
  static constexpr size_t kEntrySize = 4 * 4 + 1 + 2 * 4 + 8 + 4;
  static constexpr size_t kEntries = 32;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Pass time (943 controllers): a number, two texts, two masks.
struct PassTimeLayout {
  static constexpr size_t kNumber = 0;                  // 32-bit
  static constexpr TextField kFirstText{4, 12};         // at most 11 bytes + NUL
  static constexpr TextField kSecondText{16, 12};       // at most 11 bytes + NUL
  static constexpr size_t kSecondMask = 28;             // 32-bit
  static constexpr size_t kFirstMask = 32;              // 32-bit
  static constexpr size_t kEntrySize = 4 + 12 + 12 + 4 + 4;
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

// Holiday (943 controllers): a number, two texts, a number.
struct HolidayLayout {
  static constexpr size_t kFirstNumber = 0;             // 32-bit
  static constexpr TextField kFirstText{4, 12};         // at most 11 bytes + NUL
  static constexpr TextField kSecondText{16, 16};       // at most 15 bytes + NUL
  static constexpr size_t kSecondNumber = 32;           // 32-bit
  static constexpr size_t kEntrySize = 4 + 12 + 16 + 4;
  static constexpr size_t kEntries = 16;
  static constexpr size_t kBlockSize = kEntries * kEntrySize;
};

}  // namespace door

// Week. Write: the first min(lines, 7) lines, each "flag,flag,number":
// a flag is 1 only when its item is exactly "1"; the number is strict.
// count = lines used (not passed to the library). Read: 7 lines
// "%d,%d,%d\r\n" (flags as 0/1).
TableBlock WeekTextToBlock(std::string_view text);
std::string WeekBlockToText(ConstBytes block);

// Day. Write: the first min(lines, 16) lines, count = that. Items: "A-B",
// "C-D", flag, flag, number. A range is split at its first '-', both halves
// lenient; without '-' it gives A = 0 and B = lenient(item). Flags are 1
// when lenient(item) is 1; the number is lenient. Read:
// "%.2d-%.2d,%.2d-%.2d,%d,%d,%d,\r\n".
TableBlock DayTextToBlock(std::string_view text);
std::string DayBlockToText(ConstBytes block, int32_t count);

// Time group. Write: the first min(lines, 16) lines, count = that. A line
// without items is a group with no slot in use; any other line needs at
// least 8 items: an item that is not blank puts its slot in use with value
// lenient(item). Read: per slot "value," in use or "," out of use, then
// CR LF.
TableBlock TimeGroupTextToBlock(std::string_view text);
std::string TimeGroupBlockToText(ConstBytes block, int32_t count);

// Linkage. Write: the first min(lines, 8) lines, count = that; items 0, 1,
// 2 (lenient) go to offsets 8, 0, 4. Read: "%d,%d,%d,\r\n" of offsets 0, 4,
// 8.
TableBlock LinkageTextToBlock(std::string_view text);
std::string LinkageBlockToText(ConstBytes block, int32_t count);

// Multi-card. Write: the whole text is one comma-text list; item i (0..9)
// is card i, missing items leave empty cards and items after the tenth are
// ignored; count = 10. Read: "%s," for each of the 10 cards, no line break.
TableBlock MultiCardTextToBlock(std::string_view text);
std::string MultiCardBlockToText(ConstBytes block);

// Time period. Write: exactly lines 0..count-1. Items: "h:m" start, "h:m"
// end (each split at its first ':', both halves strict), flag (1 when
// lenient(item) is 1), then four lenient numbers for offsets 17, 21, 25,
// 29. Read: "%.2d:%.2d,%.2d:%.2d,%d,%d,%d,%d,%d,\r\n".
TableBlock TimePeriodTextToBlock(int32_t count, std::string_view text);
std::string TimePeriodBlockToText(ConstBytes block, int32_t count);

// State time. Write: exactly lines 0..count-1. Item 0 is skipped; items 1..4
// are start hour, start minute, end hour, end minute, items 5 and 6 the
// numbers at 17 and 21 (all strict); item 7 is the mask as binary digits.
// Read: "HH:MM,HH:MM,%.2d,%.2d,mask,\r\n" with the times as at least two
// upper-case hexadecimal digits and the mask padded to 7 binary digits.
// The read text does not write back: the write takes the times as four
// separate items after a skipped first item.
TableBlock StateTimeTextToBlock(int32_t count, std::string_view text);
std::string StateTimeBlockToText(ConstBytes block, int32_t count);

// Pass time. Write: exactly lines 0..count-1. Items: number (strict), first
// text, second text (each cut to 11 bytes by `cp`), first mask (offset 32),
// second mask (offset 28) as binary digits. Read: "%d,%s,%s,%s,%s,\r\n" of
// the number, the two texts, the first mask unpadded and the second padded.
TableBlock PassTimeTextToBlock(int32_t count, std::string_view text, const CodePage& cp);
std::string PassTimeBlockToText(ConstBytes block, int32_t count);

// Holiday. Write: exactly lines 0..count-1. Items: number at 0 (strict),
// first text (cut to 11 bytes), second text (cut to 15 bytes), number at
// 32 (strict). Read: "%.2d,%s,%s,%d,\r\n".
TableBlock HolidayTextToBlock(int32_t count, std::string_view text, const CodePage& cp);
std::string HolidayBlockToText(ConstBytes block, int32_t count);

}  // namespace itarnvale
