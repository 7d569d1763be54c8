// A terminal's memories other than its flash: the memory functions of the
// device protocol (PrivateReadMemory, PrivateWriteMemory) for memory kinds
// 1 (RAM, 64 KiB) and 2 (EEPROM, 8 KiB). docs/device-protocol.md, "Cards
// and test functions", describes what the terminal answers.
//
// Both start erased (every byte 0xFF), are written byte for byte (a write
// replaces what was there) and erased a page of 256 bytes at a time. With a
// state file they are kept there across restarts: each run of bytes that
// are not erased is one line
//   memory <configured> <kind> <offset> <hex bytes>
//
// Thread-safety: none; the simulator's lock guards each store.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"

namespace itarnvale::sim {

class MemoryStore {
 public:
  static constexpr int32_t kRam = 1;
  static constexpr int32_t kEeprom = 2;
  static constexpr uint32_t kRamSize = 64 * 1024;
  static constexpr uint32_t kEepromSize = 8 * 1024;
  static constexpr uint32_t kPageSize = 256;
  // The most bytes one read answers (what a reply's byte text carries).
  static constexpr uint32_t kMaxRead = 1023;
  static constexpr uint8_t kErased = 0xFF;

  MemoryStore();

  // True for a memory request of a kind this store holds.
  static bool Serves(uint16_t code, const sdk::Values& in);
  // Runs one memory function on its decoded request values; *out holds the
  // reply values when the status is 0.
  int32_t Execute(uint16_t code, const sdk::Values& in, sdk::Values* out);

  // State file lines (above): Save writes them for the terminal configured
  // as `configured`; Load takes one line's words after the id (false when
  // they are unreadable or outside the memory).
  void Save(std::ostream& out, int64_t configured) const;
  bool Load(std::string_view kind, std::istream& words);
  static bool IsStateLine(std::string_view kind) { return kind == "memory"; }
  // Whether the last Execute changed a memory.
  static bool Changes(uint16_t code) { return code == sdk::fn::kPrivateWriteMemory; }

  // The memory of `kind` (kRam or kEeprom).
  const std::vector<uint8_t>& memory(int32_t kind) const { return kind == kRam ? ram_ : eeprom_; }

 private:
  std::vector<uint8_t>& Of(int64_t kind) { return kind == kRam ? ram_ : eeprom_; }

  std::vector<uint8_t> ram_, eeprom_;
};

}  // namespace itarnvale::sim
