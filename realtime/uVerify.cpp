/*
 * Computes the upload protocol's 16-bit frame check one byte at a time through the precomputed
 * table, from the initial value or continuing a running one.
 */
#include "uVerify.h"

namespace itarnvale {

uint16_t FrameCRCUpdate(uint16_t crc, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes)
    crc = static_cast<uint16_t>((crc << 8) ^ kFrameCrcTable[((crc >> 8) ^ b) & 0xFF]);
  return crc;
}

uint16_t FrameCRC(std::span<const uint8_t> bytes) { return FrameCRCUpdate(kFrameCrcInit, bytes); }

}  // namespace itarnvale
