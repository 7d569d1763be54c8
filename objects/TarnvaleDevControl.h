// TDevControl: terminal registry, clock, modes, network and identity of the
// terminals. This file holds the registry methods, which work on the
// directory alone; the device operations join it as their layers land.
//
// The methods take and give plain C++ values; the automation binding maps
// them to the DISPIDs and parameter forms of IDevControl. A method that
// lets an exception escape fails at the automation level with its message;
// `Result` codes are ordinary return values.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DataController.h"

namespace itarnvale {

class TDevControl {
 public:
  explicit TDevControl(TDataController& data) : data_(data) {}

  // Stores one device record given as bytes: the first min(size, 367) bytes
  // over a zeroed record. Nothing (empty, not a byte array) gives 12.
  int32_t AddDevice(const std::optional<std::vector<uint8_t>>& DeviceInfo);
  int32_t DelDevice(int32_t Dev_ID);
  // 367 bytes, all zero for a number that is not registered.
  std::vector<uint8_t> DeviceInfos(int32_t Dev_ID);
  int32_t DeviceCount();
  // Has no behaviour: `Value` is left as the caller passed it.
  void DeviceID(int32_t Index, int32_t& Value) {}
  // Count := the number of terminals (also when negative). When positive,
  // DevList := Count records back to back and the result is 0; otherwise
  // DevList is left as it was and the result is 10.
  int32_t ReadAllDevice(std::vector<uint8_t>& DevList, int32_t& Count);

 private:
  TDataController& data_;
};

}  // namespace itarnvale
