// TDevControl: terminal registry, clock, modes, network and identity of the
// terminals. This file holds the registry methods, which work on the
// directory alone, and the first-contact device methods, each one run of
// the device call cycle (DeviceCycle.h).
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
#include <string>
#include <string_view>
#include <vector>

#include "DataController.h"
#include "DeviceCycle.h"
#include "uConvert.h"

namespace itarnvale {

// The time SetDeviceDatetime sends, from its text: "yymmddhhnnss" (year
// 20yy) or "yyyymmddhhnnss", each part a decimal number or, when it is not
// one, `now`'s component. Nothing for another length; throws
// std::invalid_argument for an impossible date (month 13, 30 February).
std::optional<TDateTime> DeviceTimeFromText(std::string_view text, const DateTimeParts& now);

class TDevControl {
 public:
  // Registry methods only: a device method throws std::logic_error.
  explicit TDevControl(TDataController& data) : data_(data) {}
  TDevControl(TDataController& data, DeviceCycle& cycle) : data_(data), cycle_(&cycle) {}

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

  // ---- First-contact device methods (standard cycle) ----
  // The status of reading the terminal's clock.
  int32_t TestConnection(int32_t Dev_ID);
  // On 0, vDateTime := the terminal's time as "yyyymmddhhnnss"; otherwise
  // vDateTime is left as it was.
  int32_t ReadDeviceDateTime(int32_t Dev_ID, std::string& vDateTime);
  // DateTime "yymmddhhnnss" (year 20yy) or "yyyymmddhhnnss"; a part that is
  // not a number takes the current date's or time's component. Another
  // length gives 12 without connecting; an impossible date gives 8.
  int32_t SetDeviceDatetime(int32_t Dev_ID, const std::string& DateTime);
  int32_t ReadDeviceSerialNo(int32_t Dev_ID, int64_t& SerialNo);
  // Gives the terminal OldDev_ID the number NewDev_ID; on the terminal's 0
  // the directory row is renumbered in one statement, keeping every other
  // column. When the directory cannot follow, the result is -1 and the
  // error log names both numbers.
  int32_t ModifyDeviceID(int32_t OldDev_ID, int32_t NewDev_ID);
  // Network (or, for CommType 3, USB) search; no lookup, no connect.
  // Dev_Count := the number found; when positive, Dev_List := the whole
  // 58112-byte search array, otherwise Dev_List is left as it was. 0, or 11
  // when the library lacks the search function.
  int32_t AutoSearchDev(int32_t CommType, int32_t MinDev_ID, int32_t MaxDev_ID, int32_t& Dev_Count,
                        std::vector<uint8_t>& Dev_List, bool IsSearchDevID);

 private:
  DeviceCycle& cycle();

  TDataController& data_;
  DeviceCycle* cycle_ = nullptr;
};

}  // namespace itarnvale
