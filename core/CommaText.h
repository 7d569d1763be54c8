// Comma text: how clients write tables as text, and how single items of such
// a text become numbers and bit masks.
//
// A table text is cut into lines by SplitLines (uOString.h): at CR, at LF and
// at CR LF, a CR LF being one break; an empty line between two breaks is a
// line, a final line without a break counts, and nothing follows a final
// break. Each line is then cut into items by SplitCommaText.
//
// All texts here are ANSI byte strings (the client's UTF-8 has been converted
// through the system code page before; see CodePage.h). The rules only look
// at commas, double quotes and blanks, and no byte after the first of a
// double-byte character is one of those, so such characters pass whole.
//
// Errors: a text that cannot be taken apart raises TableTextError. Callers
// catch it before they connect to a terminal and answer 12 (bad argument).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "uOString.h"

namespace itarnvale {

// A written table text that does not parse: too few lines or items, a
// strict number that is not a number, a count outside the table, a text
// too long for its field.
class TableTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Blanks, for the comma-text rule and for trimming: the bytes 1 to 32.
constexpr bool IsBlank(char c) {
  return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32;
}

// Cuts one line into items:
//   - leading blanks are skipped;
//   - an item ends at a comma or at a blank;
//   - blanks after an item are skipped; a comma after them is skipped
//     together with the blanks that follow it, so "a , b" is two items;
//   - two commas in a row give an empty item ("a,,b" is a, "", b);
//   - a comma that is the line's last byte gives a final empty item ("a,"
//     is a, ""); a comma followed only by blanks does not ("a, " is a);
//   - an item that starts with '"' runs to the closing '"', a doubled '"'
//     inside standing for one; it may hold commas and blanks, and the quotes
//     are not part of the item. An unclosed quote runs to the end of the
//     line. Text right after a closing quote starts the next item.
// An empty or all-blank line has no items. A multi-line text is one list:
// CR and LF are blanks.
std::vector<std::string> SplitCommaText(std::string_view line);

// Strict integer: optional leading spaces (0x20 only), an optional '+' or
// '-', then either decimal digits or hexadecimal digits after "$", "x", "X",
// "0x" or "0X". Nothing may follow the digits.
//   - Decimal must lie in [-2147483648, 2147483647].
//   - Hexadecimal is a 32-bit pattern: up to 0xFFFFFFFF is accepted and read
//     as two's complement, so "$FFFFFFFF" is -1 and "$80000000" is
//     -2147483648; a minus sign negates that pattern modulo 2^32 ("-$1" is
//     -1). Leading zeros do not count against the range.
// Nothing when the text does not convert (the empty text included).
std::optional<int32_t> TryStrictInt(std::string_view s);

// TryStrictInt, raising TableTextError naming the text when it fails.
int32_t StrictInt(std::string_view s);

// TryStrictInt, 0 when the text does not convert.
int32_t LenientInt(std::string_view s);

// The decimal-only strict integer of the meal tables: optional leading
// spaces, an optional sign, decimal digits within 32 bits. "$1F" and "0x1F"
// do not convert.
std::optional<int32_t> TryStrictDecimal(std::string_view s);
int32_t StrictDecimal(std::string_view s);  // raises TableTextError

// Flags written as text: exactly "1", or a lenient integer equal to 1
// (so " 1", "+1", "01" and "$1" count for the second but not the first).
inline bool ExactFlag(std::string_view item) { return item == "1"; }
inline bool LenientFlag(std::string_view item) { return LenientInt(item) == 1; }

// The text without its leading and trailing bytes 0 to 32.
std::string_view TrimBlanks(std::string_view s);

// Bit masks as binary-digit text, most significant digit first.
// BinaryDigits: no leading zeros, "0" for 0 (5 -> "101").
// PaddedBinaryDigits: leading zeros up to 7 digits; values from 128 up give
// their own 8 or more digits (5 -> "0000101", 200 -> "11001000").
std::string BinaryDigits(uint32_t value);
std::string PaddedBinaryDigits(uint32_t value);

// Binary-digit text to a mask: each '1' sets the bit numbered by its
// distance from the text's right end (0 for the last byte); every other
// byte counts as a 0 digit; "" gives 0. A '1' 32 or more places from the
// right end has no bit in a 32-bit mask and is dropped. "1x1" -> 5.
uint32_t MaskFromBinaryDigits(std::string_view text);

}  // namespace itarnvale
