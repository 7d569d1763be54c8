// Fuzz target: the door timetables as clients write them (DoorTables.h).
//
// Input: byte 0 picks the table, byte 1 is the client's count (signed, so
// negative and too large counts come too), the rest is the text.
//
// Invariants checked:
//   - a text is either refused with TableTextError or becomes a block of the
//     table's size, with a count within the table's entries;
//   - where the read text writes back (for the tables with text fields:
//     when no text holds a blank, a comma or a quote, which the comma text
//     cuts at or takes away), writing what was read gives the same
//     block (the linkage table's read text writes back rotated, as its
//     contract says, and that rotation is checked instead); for the tables
//     with text fields, the same text: a field holds its text up to the
//     first NUL, and what a client wrote after one is not read back;
//   - reading never fails on a block the write made.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "CodePage.h"
#include "CommaText.h"
#include "DoorTables.h"
#include "FuzzCheck.h"

using namespace itarnvale;

namespace {

// True when a text field read back as "%s" comes back as the same item:
// no blank, comma or quote, which the comma text would cut or unquote.
bool PlainItem(std::string_view s) {
  for (char c : s)
    if (IsBlank(c) || c == ',' || c == '"') return false;
  return true;
}

bool PlainTexts(const TableBlock& b, size_t entries, size_t entrySize, std::initializer_list<TextField> fields) {
  for (size_t i = 0; i < entries; ++i) {
    const ConstBytes e = ConstBytes(b.bytes).subspan(i * entrySize, entrySize);
    for (TextField f : fields)
      if (!PlainItem(DecodeText(e, f))) return false;
  }
  return true;
}

int32_t Int32At(const TableBlock& b, size_t at) { return DecodeInt32(b.bytes, at); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int table = data[0] % 9;
  const int32_t count = static_cast<int8_t>(data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const CodePage& cp = SystemCodePage();
  TableBlock b, again;

  switch (table) {
    case 0: {  // week
      if (!FuzzTry<TableTextError>([&] { return WeekTextToBlock(text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == door::WeekLayout::kBlockSize);
      const std::string read = WeekBlockToText(b.bytes);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return WeekTextToBlock(read); }, &again));
      FUZZ_CHECK(again.bytes == b.bytes);
      break;
    }
    case 1: {  // day
      using L = door::DayLayout;
      if (!FuzzTry<TableTextError>([&] { return DayTextToBlock(text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == L::kBlockSize);
      FUZZ_CHECK(b.count >= 0 && static_cast<size_t>(b.count) <= L::kWriteEntries);
      const std::string read = DayBlockToText(b.bytes, b.count);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return DayTextToBlock(read); }, &again));
      // "%.2d-%.2d" of a negative first number starts with '-', where the
      // write splits the range: such a range does not read back.
      bool ranges = true;
      for (int32_t i = 0; i < b.count; ++i)
        ranges = ranges && Int32At(b, i * L::kEntrySize + L::kA) >= 0 && Int32At(b, i * L::kEntrySize + L::kC) >= 0;
      if (ranges) FUZZ_CHECK(again.bytes == b.bytes && again.count == b.count);
      break;
    }
    case 2: {  // time group
      if (!FuzzTry<TableTextError>([&] { return TimeGroupTextToBlock(text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == door::TimeGroupLayout::kBlockSize);
      FUZZ_CHECK(b.count >= 0 && static_cast<size_t>(b.count) <= door::TimeGroupLayout::kEntries);
      const std::string read = TimeGroupBlockToText(b.bytes, b.count);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return TimeGroupTextToBlock(read); }, &again));
      FUZZ_CHECK(again.bytes == b.bytes && again.count == b.count);
      break;
    }
    case 3: {  // linkage: "x,y,z" goes to 8, 0, 4; the read prints 0, 4, 8
      using L = door::LinkageLayout;
      if (!FuzzTry<TableTextError>([&] { return LinkageTextToBlock(text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == L::kBlockSize);
      FUZZ_CHECK(b.count >= 0 && static_cast<size_t>(b.count) <= L::kEntries);
      const std::string read = LinkageBlockToText(b.bytes, b.count);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return LinkageTextToBlock(read); }, &again));
      FUZZ_CHECK(again.count == b.count);
      for (int32_t i = 0; i < b.count; ++i) {
        const size_t e = i * L::kEntrySize;
        FUZZ_CHECK(Int32At(again, e + L::kThird) == Int32At(b, e + L::kFirst));
        FUZZ_CHECK(Int32At(again, e + L::kFirst) == Int32At(b, e + L::kSecond));
        FUZZ_CHECK(Int32At(again, e + L::kSecond) == Int32At(b, e + L::kThird));
      }
      break;
    }
    case 4: {  // multi-card
      using L = door::MultiCardLayout;
      if (!FuzzTry<TableTextError>([&] { return MultiCardTextToBlock(text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == L::kBlockSize);
      for (size_t i = 0; i < L::kEntries; ++i) FUZZ_CHECK(b.bytes[i * L::kEntrySize + L::kMaxCardLength] == 0);
      const std::string read = MultiCardBlockToText(b.bytes);
      const bool written = FuzzTry<TableTextError>([&] { return MultiCardTextToBlock(read); }, &again);
      if (PlainTexts(b, L::kEntries, L::kEntrySize, {TextField{0, L::kEntrySize}}))
        FUZZ_CHECK(written && MultiCardBlockToText(again.bytes) == read);
      break;
    }
    case 5: {  // time period
      if (!FuzzTry<TableTextError>([&] { return TimePeriodTextToBlock(count, text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == door::TimePeriodLayout::kBlockSize);
      FUZZ_CHECK(b.count == count && count >= 0);
      const std::string read = TimePeriodBlockToText(b.bytes, b.count);
      FUZZ_CHECK(FuzzTry<TableTextError>([&] { return TimePeriodTextToBlock(count, read); }, &again));
      FUZZ_CHECK(again.bytes == b.bytes);
      break;
    }
    case 6: {  // state time: the read text does not write back
      if (!FuzzTry<TableTextError>([&] { return StateTimeTextToBlock(count, text); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == door::StateTimeLayout::kBlockSize);
      FUZZ_CHECK(b.count == count && count >= 0);
      (void)StateTimeBlockToText(b.bytes, b.count);
      break;
    }
    case 7: {  // pass time
      using L = door::PassTimeLayout;
      if (!FuzzTry<TableTextError>([&] { return PassTimeTextToBlock(count, text, cp); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == L::kBlockSize);
      FUZZ_CHECK(b.count == count && count >= 0);
      const std::string read = PassTimeBlockToText(b.bytes, b.count);
      const bool written = FuzzTry<TableTextError>([&] { return PassTimeTextToBlock(count, read, cp); }, &again);
      if (PlainTexts(b, static_cast<size_t>(count), L::kEntrySize, {L::kFirstText, L::kSecondText}))
        FUZZ_CHECK(written && PassTimeBlockToText(again.bytes, again.count) == read);
      break;
    }
    default: {  // holiday
      using L = door::HolidayLayout;
      if (!FuzzTry<TableTextError>([&] { return HolidayTextToBlock(count, text, cp); }, &b)) return 0;
      FUZZ_CHECK(b.bytes.size() == L::kBlockSize);
      FUZZ_CHECK(b.count == count && count >= 0);
      const std::string read = HolidayBlockToText(b.bytes, b.count);
      const bool written = FuzzTry<TableTextError>([&] { return HolidayTextToBlock(count, read, cp); }, &again);
      if (PlainTexts(b, static_cast<size_t>(count), L::kEntrySize, {L::kFirstText, L::kSecondText}))
        FUZZ_CHECK(written && HolidayBlockToText(again.bytes, again.count) == read);
      break;
    }
  }
  return 0;
}
