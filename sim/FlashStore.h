// A terminal's flash memory and its firmware upgrade: the memory functions
// of the device protocol (PrivateReadMemory, PrivateWriteMemory, memory kind
// 4) and the wire-only upgrade functions (UpgradeBegin, UpgradeData,
// UpgradeEnd). docs/device-protocol.md, "Flash memory" and "Firmware
// upgrade", describes what the terminal answers.
//
// The flash behaves as NOR flash does: erased bytes read 0xFF, erasing works
// a sector (4096 bytes) at a time, and a write can only clear bits: the byte
// kept is the old byte AND the byte written.
//
// Thread-safety: none; the simulator's lock guards each store.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"

namespace itarnvale::sim {

// The first line of a firmware file: "TARNVALE-FW version=<x>[ model=<n>]",
// ended by '\n'; the image bytes follow.
struct FirmwareHeader {
  double version = 0;
  std::optional<int32_t> model;  // absent: fits every model
};
std::optional<FirmwareHeader> ParseFirmwareHeader(ConstBytes file);

class FlashStore {
 public:
  static constexpr uint32_t kMiB = 1024 * 1024;
  static constexpr uint32_t kSectorSize = sdk::kFlashSectorSize;
  static constexpr uint32_t kBlockSize = sdk::kFlashBlockSize;

  // `size`: a whole number of sectors.
  explicit FlashStore(uint32_t size = 2 * kMiB) : size_(size) {}

  uint32_t size() const { return size_; }
  // The bytes at [address, address + n); REQUIRES: inside the flash.
  std::vector<uint8_t> Read(uint32_t address, uint32_t n) const;

  // True for the function codes Execute answers.
  static bool Serves(uint16_t code);
  // Runs one function on its decoded request values. `version` is the
  // terminal's firmware version (a completed upgrade changes it), `model`
  // its model. Sets *out to the reply values (when the status is 0) and
  // *changed when the flash or the version changed. Returns the status.
  int32_t Execute(uint16_t code, const sdk::Values& in, double* version, int32_t model,
                  sdk::Values* out, bool* changed);

  // Fault knobs: the next `n` erases answer 25, the next `n` writes 26,
  // and change nothing.
  void FailErases(int n) { fail_erases_ = n; }
  void FailWrites(int n) { fail_writes_ = n; }
  void ClearFaults() { fail_erases_ = fail_writes_ = 0; }

  // The version a completed upgrade (or the state file) set; nullopt while
  // the configured one holds.
  std::optional<double> upgraded_version() const { return upgraded_; }

  // State file lines, for the terminal configured as `configured`:
  //   sector <configured> <address in hex> <8192 hex digits>
  //     (only sectors holding a byte other than 0xFF)
  //   firmware <configured> version=<x>   (after an upgrade)
  void Save(std::ostream& out, int64_t configured) const;
  // One line's words after its kind and configured id; false when they
  // cannot be read.
  bool Load(std::string_view kind, std::istream& words);
  static bool IsStateLine(std::string_view kind) { return kind == "sector" || kind == "firmware"; }

 private:
  int32_t ReadMemory(const sdk::Values& in, sdk::Values* out) const;
  int32_t WriteMemory(const sdk::Values& in, bool* changed);
  int32_t Begin(const sdk::Values& in);
  int32_t Data(const sdk::Values& in);
  int32_t End(const sdk::Values& in, double* version, int32_t model, bool* changed);

  struct Upgrade {
    uint32_t total = 0;
    uint32_t check = 0;
    std::vector<uint8_t> image;  // received so far, in order
  };

  uint32_t size_;
  std::map<uint32_t, std::vector<uint8_t>> sectors_;  // sector address -> its bytes
  std::optional<Upgrade> upgrade_;                    // between a begin and its end
  std::optional<double> upgraded_;
  int fail_erases_ = 0;
  int fail_writes_ = 0;
};

}  // namespace itarnvale::sim
