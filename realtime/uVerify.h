// The frame check of the upload protocol.
//
// A 16-bit CRC: polynomial 0x1021, most significant bit first, no reflection
// of input or output, initial value 0xA1EC, no final exclusive-or. Check
// value: the nine ASCII bytes "123456789" give 0xA320.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace itarnvale {

inline constexpr uint16_t kFrameCrcPolynomial = 0x1021;
inline constexpr uint16_t kFrameCrcInit = 0xA1EC;

using FrameCrcTable = std::array<uint16_t, 256>;

// T[i] is the remainder of i * x^16 by the polynomial: the change of the
// register when byte i (already combined with its high byte) is shifted out.
constexpr FrameCrcTable MakeFrameCrcTable() {
  FrameCrcTable t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ kFrameCrcPolynomial : (r << 1));
    t[i] = r;
  }
  return t;
}

inline constexpr FrameCrcTable kFrameCrcTable = MakeFrameCrcTable();
static_assert(kFrameCrcTable[1] == 0x1021);
static_assert(kFrameCrcTable[2] == 0x2042);
static_assert(kFrameCrcTable[255] == 0x1EF0);

// The check of `bytes`, starting from kFrameCrcInit. Reads exactly the span.
uint16_t FrameCRC(std::span<const uint8_t> bytes);

// Continues a check over more bytes: FrameCRC(a ++ b) ==
// FrameCRCUpdate(FrameCRC(a), b).
uint16_t FrameCRCUpdate(uint16_t crc, std::span<const uint8_t> bytes);

}  // namespace itarnvale
