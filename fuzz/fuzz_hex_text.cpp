// Fuzz target: byte texts as clients write them, "0A FF 10"
// (HexTextToBytes, BytesToHexText in uOString.h).
//
// Input: byte 0 is the room for the bytes (0 to 255), the rest is the text.
//
// Invariants checked:
//   - a text is read into at most the room, or refused with
//     std::invalid_argument; the first min(4, room) bytes not read are zero;
//   - the bytes read write out as a text that reads back to the same bytes,
//     and that text writes out again unchanged.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "uOString.h"

using namespace itarnvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t room = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bytes the reader must not touch past the room: 0xA5 everywhere first.
  std::vector<uint8_t> out(room + 8, 0xA5);
  size_t n = 0;
  try {
    n = HexTextToBytes(text, std::span<uint8_t>(out.data(), room));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  FUZZ_CHECK(n <= room);
  FUZZ_CHECK(n == std::min(room, (text.size() + 2) / 3));
  for (size_t i = room; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
  for (size_t i = n; i < std::min<size_t>(4, room); ++i) FUZZ_CHECK(out[i] == 0);

  const std::span<const uint8_t> bytes(out.data(), n);
  const std::string shown = BytesToHexText(bytes, n);
  FUZZ_CHECK(shown.size() == 3 * n);
  std::vector<uint8_t> back(n, 0);
  FUZZ_CHECK(HexTextToBytes(shown, back) == n);
  FUZZ_CHECK(std::equal(back.begin(), back.end(), bytes.begin()));
  FUZZ_CHECK(BytesToHexText(std::span<const uint8_t>(back), n) == shown);
  return 0;
}
