// TCardControl: the card settings of a terminal that reads contactless
// cards: IC card block layout, card passwords, the MF password choice, the
// card check parameters, the M1 card format, the CPU card transaction file
// and the authorisation mode; and the IDCardType system setting kept in the
// database.
//
// The members that are one library call are rows (CardControlRows); the M1
// format members, WriteRFIDCardPassword, the connect-only members and the
// property are hand-written (RegisterCardControl). Every device member runs
// the device call cycle in its standard variant (ReadICSerial without the
// close after a failed connect). The object keeps nothing between calls.
//
// The M1 card format block (396 bytes) is built and read by the codec
// below; docs/device-protocol.md, "Cards and test functions", gives its
// layout. A Param that states more than 16 entries, a negative count or
// arrays shorter than stated give 12 before any connect; an element that is
// not a number gives 8, also before any connect.
//
// Thread-safety: the rows are immutable once built and run on the device
// worker that drives the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Binding.h"
#include "ByteCodec.h"
#include "MemberRows.h"

namespace itarnvale {

class TCardControl {};

namespace m1_layout {
inline constexpr size_t kValue1 = 0;   // i32
inline constexpr size_t kValue2 = 4;   // i32
inline constexpr size_t kCount = 8;    // i32: entries used, 0..16
inline constexpr size_t kEntries = 12;  // 16 entries of six i32
inline constexpr size_t kEntryValues = 6;
inline constexpr size_t kEntrySize = kEntryValues * 4;
inline constexpr int32_t kMaxEntries = 16;
inline constexpr size_t kSize = 4 + 4 + 4 + kMaxEntries * kEntrySize;
static_assert(kSize == 396);
}  // namespace m1_layout

using M1Block = std::array<uint8_t, m1_layout::kSize>;

// Param (a 4-element array: value 1, value 2, n, and n arrays of six
// numbers) -> the block, zero past entry n. Throws BadArgument (12) for a
// value that is no such array, n outside 0..16 or arrays shorter than they
// must be, TypeMismatch for an element that is not a number.
M1Block M1ParamsToBlock(const Variant& Param);
// The block -> Params; the terminal's count is clamped to 0..16.
Variant M1BlockToParams(ConstBytes block);

// IDCardType as stored: the decimal value, 10 when there is none or it is
// not a number.
int32_t IDCardTypeValue(const std::string& stored);

// The member rows of CardControl (the members that are one library call).
const std::vector<DeviceRow>& CardControlRows();

// Registers CardControl: rows and hand-written members.
void RegisterCardControl(ClassRegistry& registry);

}  // namespace itarnvale
