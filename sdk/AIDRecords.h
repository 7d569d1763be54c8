// The application-identifier record (TAIDDataRec of tarnvale.h) on the
// wire.
//
// The C record holds two text pointers, so its size is the platform's; on
// the wire it has one form on every platform, with the texts inline:
//
//   offset        size    field
//   0             4       Value[0], int32 (the record's number)
//   4             4       Value[1], int32
//   8             4       Value[2], int32
//   12            4       Value[3], int32
//   16            4       n1: UTF-16 units of Text1, uint32, 0..1023
//   20            2 n1    Text1, UTF-16LE, no NUL
//   20 + 2 n1     4       n2: UTF-16 units of Text2, uint32, 0..1023
//   24 + 2 n1     2 n2    Text2, UTF-16LE, no NUL
//
// 24 + 2 (n1 + n2) bytes in all; all numbers little-endian. This is also
// how SetClockAIDData's request carries its one record (its row lists the
// record's fields), and ReadClockAIDData's reply is eight such records back
// to back. docs/device-protocol.md, "Application identifiers", has a worked
// example.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ByteCodec.h"

namespace itarnvale::sdk {

namespace aid_layout {
inline constexpr size_t kValue0 = 0;
inline constexpr size_t kValue1 = 4;
inline constexpr size_t kValue2 = 8;
inline constexpr size_t kValue3 = 12;
inline constexpr size_t kText1Units = 16;
inline constexpr size_t kText1 = 20;
// Text2's count and units follow Text1's n1 units.
constexpr size_t Text2UnitsAt(size_t n1) { return kText1 + 2 * n1; }
constexpr size_t Text2At(size_t n1) { return Text2UnitsAt(n1) + 4; }
inline constexpr size_t kFixedSize = 4 * 4 + 4 + 4;  // a record with two empty texts
static_assert(kFixedSize == 24 && Text2At(0) == kFixedSize);
inline constexpr uint32_t kRecords = 8;     // the terminal's table
inline constexpr uint32_t kMaxUnits = 1023;  // UTF-16 units a text carries
}  // namespace aid_layout

struct AIDWireRecord {
  std::array<int32_t, 4> value{};
  std::vector<uint8_t> text1, text2;  // UTF-16LE, two bytes a unit
  bool operator==(const AIDWireRecord&) const = default;
};

// Throws std::invalid_argument for a text of an odd byte count or above
// kMaxUnits units.
inline std::vector<uint8_t> EncodeAIDRecord(const AIDWireRecord& r) {
  namespace L = aid_layout;
  for (const auto* t : {&r.text1, &r.text2})
    if (t->size() % 2 != 0 || t->size() > 2 * L::kMaxUnits)
      throw std::invalid_argument("AID record text of " + std::to_string(t->size()) + " bytes");
  const size_t n1 = r.text1.size() / 2, n2 = r.text2.size() / 2;
  std::vector<uint8_t> out(L::Text2At(n1) + 2 * n2, 0);
  EncodeInt32(out, L::kValue0, r.value[0]);
  EncodeInt32(out, L::kValue1, r.value[1]);
  EncodeInt32(out, L::kValue2, r.value[2]);
  EncodeInt32(out, L::kValue3, r.value[3]);
  EncodeFixed32(out, L::kText1Units, static_cast<uint32_t>(n1));
  std::copy(r.text1.begin(), r.text1.end(), out.begin() + L::kText1);
  EncodeFixed32(out, L::Text2UnitsAt(n1), static_cast<uint32_t>(n2));
  std::copy(r.text2.begin(), r.text2.end(), out.begin() + static_cast<ptrdiff_t>(L::Text2At(n1)));
  return out;
}

// The record starting at byte *at of p; *at moves past it. nullopt (and *at
// unchanged) when the bytes end early or a count is above kMaxUnits.
inline std::optional<AIDWireRecord> DecodeAIDRecord(ConstBytes p, size_t* at) {
  namespace L = aid_layout;
  if (*at > p.size()) return std::nullopt;
  const ConstBytes r = p.subspan(*at);
  if (r.size() < L::kFixedSize) return std::nullopt;
  const uint32_t n1 = DecodeFixed32(r, L::kText1Units);
  if (n1 > L::kMaxUnits || r.size() < L::Text2At(n1)) return std::nullopt;
  const uint32_t n2 = DecodeFixed32(r, L::Text2UnitsAt(n1));
  if (n2 > L::kMaxUnits || r.size() < L::Text2At(n1) + 2 * size_t{n2}) return std::nullopt;
  AIDWireRecord out;
  out.value = {DecodeInt32(r, L::kValue0), DecodeInt32(r, L::kValue1), DecodeInt32(r, L::kValue2),
               DecodeInt32(r, L::kValue3)};
  out.text1.assign(r.begin() + L::kText1, r.begin() + static_cast<ptrdiff_t>(L::kText1 + 2 * size_t{n1}));
  out.text2.assign(r.begin() + static_cast<ptrdiff_t>(L::Text2At(n1)),
                   r.begin() + static_cast<ptrdiff_t>(L::Text2At(n1) + 2 * size_t{n2}));
  *at += L::Text2At(n1) + 2 * size_t{n2};
  return out;
}

// Exactly `count` records filling `bytes`; nullopt otherwise.
inline std::optional<std::vector<AIDWireRecord>> DecodeAIDRecords(ConstBytes bytes, size_t count) {
  std::vector<AIDWireRecord> out;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    auto r = DecodeAIDRecord(bytes, &at);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  if (at != bytes.size()) return std::nullopt;
  return out;
}

}  // namespace itarnvale::sdk
