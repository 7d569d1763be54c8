// TMealControl: meal and consumption terminals (canteen card readers):
// prices, price menu, prices by time span, meal periods and meal
// parameters, consumption limits, work modes, card control, sounds,
// enterprise identifiers, manager cards, record and list formats,
// reservation and verification modes, the CPU-card key seed and static
// authorisation codes.
//
// The members that are one library call are rows; those that turn a
// client's text into a library table (or back) are hand-written around the
// named conversions below, each tested on its own. Rules:
//   - Texts from clients are split as lines (SplitLines) and comma texts
//     (SplitCommaText); strict numbers are decimal only (StrictDecimal) and
//     a strict item that is no number gives 8 before any connect.
//   - Counts a client states that the text does not back (countspantime,
//     iCount, Len against the decoded bytes, Codelen) give 12 before any
//     connect.
//   - Read members empty their converted texts once connected and write
//     them only on status 0.
//   - The canteen rows (strategy, manager cards, record and list formats)
//     run the keep-open variant: library statuses pass through, any
//     exception gives 8 and leaves the connection open.
//   - GetDeviceHandle starts from -1 and answers the connect's status.
//   - SetAutherMode, ReadClockInResult and SetCardResult do nothing and
//     write no argument.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Binding.h"
#include "DeviceLibrary.h"
#include "MemberRows.h"

namespace itarnvale {

class TMealControl {};

namespace meal {

inline constexpr size_t kMenuPrices = 10;
inline constexpr size_t kMenuSize = kMenuPrices * 4;
inline constexpr size_t kSpanEntries = 12;
inline constexpr size_t kSpanEntrySize = 4 + 4 + 4 + 4;
inline constexpr size_t kSpanTableSize = kSpanEntries * kSpanEntrySize;
namespace span_layout {
inline constexpr size_t kValueA = 0, kPrice = 4, kValueC = 8, kBeginHour = 12, kBeginMinute = 13, kEndHour = 14,
                        kEndMinute = 15;
}
inline constexpr size_t kEnterpriseEntries = 4;
inline constexpr size_t kEnterpriseIdBytes = 8;
inline constexpr size_t kEnterpriseEntrySize = 4 + kEnterpriseIdBytes;
inline constexpr size_t kEnterpriseTableSize = kEnterpriseEntries * kEnterpriseEntrySize;
inline constexpr size_t kConsumeSpanEntries = 4;
inline constexpr size_t kConsumeSpanTableSize = kConsumeSpanEntries * 16;
inline constexpr size_t kPeriods = 32;
inline constexpr size_t kPeriodSize = 4 * 4 + 1 + 4 + 4 + 4 + 4 + 4;
inline constexpr size_t kPeriodTableSize = kPeriods * kPeriodSize;
namespace period_layout {
inline constexpr size_t kBeginHour = 0, kBeginMinute = 4, kEndHour = 8, kEndMinute = 12, kFlag = 16, kP = 17,
                        kQ = 25, kR = 29;
}
inline constexpr size_t kDinnerEntries = 4;
inline constexpr size_t kDinnerEntrySize = 4 + 4 + 4 + 4;
inline constexpr size_t kDinnerTableSize = kDinnerEntries * kDinnerEntrySize;
namespace dinner_layout {
inline constexpr size_t kValue = 0, kText1 = 4, kText2 = 8, kAmount = 12, kTextWidth = 4;
}
inline constexpr size_t kManagerCardBytes = 4;
static_assert(kSpanTableSize == 192 && kEnterpriseTableSize == 48 && kConsumeSpanTableSize == 64);
static_assert(kPeriodSize == 37 && kPeriodTableSize == 1184 && kDinnerTableSize == 64);

// A price written as decimal text ("5.50", "12.5", "-3", "1.15") in
// hundredths, parsed digit by digit (no binary floating point) and cut
// toward zero past two decimals. Optional blanks around it and a sign;
// at least one digit. Raises TableTextError for anything else or a value
// outside 32 bits.
int32_t PriceInHundredths(std::string_view text);
// Hundredths as "0.00": 550 -> "5.50", -5 -> "-0.05".
std::string HundredthsText(int32_t v);

// The ten-price menu: items of the comma text, lenient, at most ten.
std::vector<uint8_t> EncodePriceMenu(std::string_view ansi);
std::string PriceMenuText(ConstBytes menu);  // "%d,%d,...,%d"

// The price-by-time-span table from at most 12 lines
// "hhmm,hhmm,x,A,y,price,C" (A and C strict, the time parts lenient).
std::vector<uint8_t> EncodeSpanPrices(std::string_view ansi);
// Exactly 12 lines "begin,end,A,price\r\n"; a time byte that is a digit
// character shows as that character, any other value as two digits.
std::string SpanPricesText(ConstBytes table);

// The enterprise identifiers, 4 lines "n,identifier". The identifier is
// walked with a cursor: a character U+00A1..U+00FF is one identifier byte
// of that value, anything else two hexadecimal digits. Texts are UTF-8
// (the client's, not through the code page), so a byte >= 161 has exactly
// one character form. Raises TableTextError for a count that is no number
// or negative, or an identifier that is neither.
std::vector<uint8_t> EncodeEnterpriseIds(std::string_view utf8);
std::string EnterpriseIdsText(ConstBytes table);  // UTF-8

// The consumption time spans: 4 lines of four values.
std::string ConsumeSpansText(ConstBytes table);

// Meal periods: line i of `ansi` fills period i for i < count (at most 32):
// "hhmm,hhmm,flag,P,Q,R" (the time parts strict, the rest lenient). Raises
// TableTextError when a line is missing or a strict part is no number.
std::vector<uint8_t> EncodePeriods(int32_t count, std::string_view ansi);
// The periods from the first while fewer than `count` are shown and P is
// not 0: "hhmm,hhmm,P,Q,R,flag\r\n" each.
std::string PeriodsText(ConstBytes table, int32_t count);

// Meal parameters: exactly 4 lines "value,text,text,amount" (value and
// amount strict, the amount in hundredths; texts at most 4 bytes, cut at a
// character boundary of the system code page). Raises TableTextError for
// fewer lines or a strict item that is no number.
std::vector<uint8_t> EncodeDinner(std::string_view ansi);
// 4 lines "i,text,text,amount,\r\n": i the entry number, texts of at most 4
// bytes (no terminator needed), the amount as "0.00".
std::string DinnerText(ConstBytes table);

// Application identifiers: eight records of four values and two texts.
inline constexpr size_t kAIDRecords = 8;
inline constexpr size_t kAIDTextUnits = 1024;  // UTF-16 units a text may hold, NUL included
struct AIDRecord {
  std::array<int32_t, 4> values{};
  std::u16string text1, text2;
  bool operator==(const AIDRecord&) const = default;
};
// Eight lines "v1,v2,v3,text1,text2\r\n" (the values at bytes 4, 8 and 12;
// the first is not shown); texts UTF-8, a null text empty.
std::string AIDDataText(const c_api::TAIDDataRec* recs);
// Eight records from the client's lines "v0,v1,v2,v3,text1,text2" (values
// strict); a missing line i is (i, 0, 0, 0, "", ""); lines after the eighth
// are not read. Raises TableTextError for a value that is no number.
std::vector<AIDRecord> ParseAIDData(std::string_view utf8);

// The manager card: the first 4 bytes in buffer order as 8 upper-case
// hexadecimal digits.
std::string ManagerCardText(ConstBytes buffer);

}  // namespace meal

const std::vector<DeviceRow>& MealControlRows();
void RegisterMealControl(ClassRegistry& registry);

}  // namespace itarnvale
