// TDevControl: terminal registry, clock, modes, network and identity of the
// terminals. This file holds the registry methods, which work on the
// directory alone, and the first-contact device methods, each one run of
// the device call cycle (DeviceCycle.h).
//
// The methods take and give plain C++ values; the binding at the end of
// TarnvaleDevControl.cpp maps them, and the member rows, to the members of
// IDevControl. A method that lets an exception escape fails at the
// automation level with its message; `Result` codes are ordinary return
// values.
//
// Thread-safety: the registry methods run on the database thread, the
// device methods on the worker that drives the terminal; the data
// controller they share is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DataController.h"
#include "Binding.h"
#include "DeviceCycle.h"
#include "MemberRows.h"
#include "uConvert.h"

namespace itarnvale {

// The time SetDeviceDatetime sends, from its text: "yymmddhhnnss" (year
// 20yy) or "yyyymmddhhnnss", each part a decimal number or, when it is not
// one, `now`'s component. Nothing for another length; throws
// std::invalid_argument for an impossible date (month 13, 30 February).
std::optional<TDateTime> DeviceTimeFromText(std::string_view text, const DateTimeParts& now);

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
  // Count := the number of terminals (also when negative). When positive,
  // DevList := Count records back to back and the result is 0; otherwise
  // DevList is left as it was and the result is 10.
  int32_t ReadAllDevice(std::vector<uint8_t>& DevList, int32_t& Count);

  // ---- Hand-written device methods, run by the worker that drives the
  // terminal (the rows of TestConnection, ReadDeviceDateTime,
  // SetDeviceDatetime and ReadDeviceSerialNo are in DevControlRows) ----

  // Gives the terminal OldDev_ID the number NewDev_ID; on the terminal's 0
  // the directory row is renumbered in one statement, keeping every other
  // column. When the directory cannot follow, the result is -1 and the
  // error log names both numbers.
  int32_t ModifyDeviceID(DeviceCycle& cycle, int32_t OldDev_ID, int32_t NewDev_ID);
  // Network (or, for CommType 3, USB) search; no lookup, no connect.
  // Dev_Count := the number found; when positive, Dev_List := the whole
  // 58112-byte search array, otherwise Dev_List is left as it was. 0, or 11
  // when the library lacks the search function.
  static int32_t AutoSearchDev(DeviceConnection& lib, int32_t CommType, int32_t MinDev_ID, int32_t MaxDev_ID,
                               int32_t& Dev_Count, std::vector<uint8_t>& Dev_List, bool IsSearchDevID);

 private:
  TDataController& data_;
};

// The member rows of DevControl: its members that are one library call.
const std::vector<DeviceRow>& DevControlRows();
// Conversions of the rows, exposed for their tests.
// SetDeviceDatetime's text (null and Empty are ""): BadArgument (12) for a
// length other than 12 or 14; std::invalid_argument for an impossible date.
double DeviceTimeArg(const Variant& text);
// ReadDeviceDateTime's text: "yyyymmddhhnnss".
Variant DeviceTimeText(const double& time);
// A Wi-Fi name or password (ANSI) as the library takes it: at most
// kWifiTextBytes bytes, BadArgument (12) above.
inline constexpr size_t kWifiTextBytes = 31;
std::string WifiText(std::string_view ansi);

// The bell-time table (TRingTimeParam entries), as SetDeviceRingTimeParam
// takes it: 33 entries of 20 bytes, little-endian.
namespace ring_layout {
inline constexpr size_t kWeek = 0;  // 8-bit week and three padding bytes, checked as one
inline constexpr size_t kHour = 4;
inline constexpr size_t kMinute = 8;
inline constexpr size_t kSecond = 12;
inline constexpr size_t kTimeLen = 16;
inline constexpr size_t kEntrySize = 4 + 4 + 4 + 4 + 4;
inline constexpr size_t kEntries = 33;
inline constexpr size_t kTableSize = kEntries * kEntrySize;
static_assert(kTableSize == 660);
// The entries the check looks at (the 33rd is not examined).
inline constexpr size_t kCheckedEntries = 32;
}  // namespace ring_layout
// The first of the checked entries whose TimeLen is 0 while its week (with
// the padding), hour, minute or second is not: its index, or -1 when every
// empty entry is all zero.
int32_t FirstBadRingEntry(ConstBytes table);

// Adds the hand-written device members (TarnvaleDevControlSettings.cpp).
void AddDevControlSettings(ClassTable<TDevControl>& t, const BindingContext& ctx);

// Registers DevControl with its rows and hand-written members.
void RegisterDevControl(ClassRegistry& registry);

}  // namespace itarnvale
