// The device library's 356-byte name-list entry, the batch of 16 entries the
// name-list functions carry, and the time bitmap of an entry's pass periods.
//
// An entry is kept as its bytes and read and written field by field at the
// offsets below, like every packed structure of the system (ByteCodec.h).
// Texts are ANSI bytes; a text that fills its field has no terminator.
//
// Header-only: the device library, the terminal simulator and the server
// share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ByteCodec.h"

namespace itarnvale {

namespace namelist_layout {
inline constexpr size_t kListType = 0;          // int32: 1 allowed, 0 blocked, others the terminal's
inline constexpr TextField kCardNo{4, 20};
inline constexpr TextField kEmpNo{24, 16};
inline constexpr TextField kEmpName{40, 16};
inline constexpr size_t kDevId = 56;            // int32
inline constexpr size_t kWeek = 60;             // int32
inline constexpr size_t kTimeBits = 64;         // six uint32 values, one bitmap byte each
inline constexpr size_t kTimeBitsCount = 6;
inline constexpr TextField kCustom[4] = {{88, 32}, {120, 32}, {152, 32}, {184, 32}};
inline constexpr TextField kPassword{216, 4};
inline constexpr size_t kRight = 220;           // int32
inline constexpr size_t kReserved = 224;        // 132 zero bytes
inline constexpr size_t kSize = 356;
inline constexpr size_t kBatchEntries = 16;
inline constexpr size_t kBatchSize = kBatchEntries * kSize;
static_assert(kTimeBits + 4 * kTimeBitsCount == 88);
static_assert(kReserved + 132 == kSize);
static_assert(kBatchSize == 5696);
}  // namespace namelist_layout

// The pass periods of an entry as one bit per half hour of the day: bit k of
// byte j is the half hour starting at (8j + k) * 30 minutes.
using TimeBitmap = std::array<uint8_t, namelist_layout::kTimeBitsCount>;

// The bitmap of the periods that `begin` and `end` give as 4-digit groups
// (hhmm, whole or half hours, at most 2400; the n-th group of `begin` starts
// the period the n-th group of `end` ends; characters after the last whole
// group are ignored). A group that is no such time, unequal group counts, or
// an end before its begin give all zeros and, with `ok`, *ok false.
inline TimeBitmap TimeBitmapOf(std::string_view begin, std::string_view end, bool* ok = nullptr) {
  TimeBitmap bits{};
  auto fail = [&] {
    if (ok != nullptr) *ok = false;
    return TimeBitmap{};
  };
  auto group = [](std::string_view text, size_t i, int* v) {
    *v = 0;
    for (char c : text.substr(4 * i, 4)) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + (c - '0');
    }
    return *v <= 2400 && (*v % 100 == 0 || *v % 100 == 30);
  };
  const size_t groups = begin.size() / 4;
  if (end.size() / 4 != groups) return fail();
  for (size_t i = 0; i < groups; ++i) {
    int b = 0, e = 0;
    if (!group(begin, i, &b) || !group(end, i, &e) || e < b) return fail();
    const int first = (b / 100) * 2 + (b % 100) / 30;
    const int last = (e / 100) * 2 + (e % 100) / 30 - 1;
    for (int h = first; h <= last; ++h) bits[static_cast<size_t>(h / 8)] |= uint8_t(1u << (h % 8));
  }
  if (ok != nullptr) *ok = true;
  return bits;
}

// One entry's fields. Numbers are as the entry holds them.
struct NameListFields {
  int32_t list_type = 0;
  std::string card_no, emp_no, emp_name;
  int32_t dev_id = 0;
  int32_t week = 0;
  TimeBitmap time_bits{};
  std::array<std::string, 4> custom;
  std::string password;
  int32_t right = 0;
};

// Writes every field into `entry` (kSize bytes at least), texts cut at their
// field widths, and zeroes the reserved bytes.
inline void EncodeNameListEntry(Bytes entry, const NameListFields& f) {
  namespace L = namelist_layout;
  RequireRoom(entry.size(), 0, L::kSize);
  std::memset(entry.data(), 0, L::kSize);
  EncodeInt32(entry, L::kListType, f.list_type);
  EncodeText(entry, L::kCardNo, f.card_no);
  EncodeText(entry, L::kEmpNo, f.emp_no);
  EncodeText(entry, L::kEmpName, f.emp_name);
  EncodeInt32(entry, L::kDevId, f.dev_id);
  EncodeInt32(entry, L::kWeek, f.week);
  for (size_t j = 0; j < L::kTimeBitsCount; ++j)
    EncodeFixed32(entry, L::kTimeBits + 4 * j, f.time_bits[j]);
  for (size_t k = 0; k < 4; ++k) EncodeText(entry, L::kCustom[k], f.custom[k]);
  EncodeText(entry, L::kPassword, f.password);
  EncodeInt32(entry, L::kRight, f.right);
}

// The fields of `entry`. A bitmap value above 255 keeps its low byte.
inline NameListFields DecodeNameListEntry(ConstBytes entry) {
  namespace L = namelist_layout;
  NameListFields f;
  f.list_type = DecodeInt32(entry, L::kListType);
  f.card_no = DecodeText(entry, L::kCardNo);
  f.emp_no = DecodeText(entry, L::kEmpNo);
  f.emp_name = DecodeText(entry, L::kEmpName);
  f.dev_id = DecodeInt32(entry, L::kDevId);
  f.week = DecodeInt32(entry, L::kWeek);
  for (size_t j = 0; j < L::kTimeBitsCount; ++j)
    f.time_bits[j] = static_cast<uint8_t>(DecodeFixed32(entry, L::kTimeBits + 4 * j));
  for (size_t k = 0; k < 4; ++k) f.custom[k] = DecodeText(entry, L::kCustom[k]);
  f.password = DecodeText(entry, L::kPassword);
  f.right = DecodeInt32(entry, L::kRight);
  return f;
}

}  // namespace itarnvale
