#include "TarnvaleDevControl.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "uConvert.h"

namespace itarnvale {

int32_t TDevControl::AddDevice(const std::optional<std::vector<uint8_t>>& DeviceInfo) {
  int32_t result = rcBadArgument;
  if (!DeviceInfo) return result;
  TDeviceInfoRec rec = TDeviceInfoRec::FromClientBytes(*DeviceInfo);
  result = data_.SaveDevice(rec);
  return result;
}

int32_t TDevControl::DelDevice(int32_t Dev_ID) { return data_.DeleteDevice(Dev_ID); }

std::vector<uint8_t> TDevControl::DeviceInfos(int32_t Dev_ID) {
  auto img = data_.GetDeviceInfo(Dev_ID).Encode();
  return std::vector<uint8_t>(img.begin(), img.end());
}

int32_t TDevControl::DeviceCount() { return data_.GetDeviceCount(); }

int32_t TDevControl::ReadAllDevice(std::vector<uint8_t>& DevList, int32_t& Count) {
  Count = data_.GetDeviceCount();
  if (Count <= 0) return rcNoDevice;
  std::vector<TDeviceInfoRec> all = data_.ReadAllDevices();
  // The count and the rows come from two statements; another server may add
  // or remove terminals in between. Exactly Count records are returned.
  all.resize(static_cast<size_t>(Count));
  DevList = EncodeRecords(all);
  return rcOK;
}

}  // namespace itarnvale

// ---- First-contact device methods ----

namespace itarnvale {

namespace {

using Library = DeviceCycle::Library;

// "yyyymmddhhnnss"
std::string FormatDeviceTime(TDateTime t) {
  DateTimeParts p = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

// A part of the time text as a decimal number; nothing when it is not one.
std::optional<int> NumberPart(std::string_view part) {
  int v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

// The time that SetDeviceDatetime sends: 12 or 14 characters, each part a
// decimal number or, when it is not one, the current component. Nothing for
// another length; throws std::invalid_argument for an impossible date.
std::optional<TDateTime> DeviceTimeFromText(std::string_view text, const DateTimeParts& now) {
  size_t year_len;
  if (text.size() == 12)
    year_len = 2;
  else if (text.size() == 14)
    year_len = 4;
  else
    return std::nullopt;
  auto part = [&](size_t at, size_t len, int current) {
    return NumberPart(text.substr(at, len)).value_or(current);
  };
  DateTimeParts p;
  if (year_len == 2) {
    auto yy = NumberPart(text.substr(0, 2));
    p.year = yy ? 2000 + *yy : now.year;
  } else {
    p.year = part(0, 4, now.year);
  }
  size_t at = year_len;
  p.month = part(at, 2, now.month);
  p.day = part(at + 2, 2, now.day);
  p.hour = part(at + 4, 2, now.hour);
  p.minute = part(at + 6, 2, now.minute);
  p.second = part(at + 8, 2, now.second);
  p.msec = 0;
  auto t = EncodeDateTime(p);
  if (!t) throw std::invalid_argument("'" + std::string(text) + "' is not a possible date and time");
  return t;
}

DeviceCycle& TDevControl::cycle() {
  if (!cycle_) throw std::logic_error("this DevControl has no device library");
  return *cycle_;
}

int32_t TDevControl::TestConnection(int32_t Dev_ID) {
  return cycle().Run(Dev_ID, {.operation = [](Library& lib, int32_t& Result) {
                                double scratch = 0;
                                Result = lib.CallWithHandle("ReadDeviceTime", &scratch);
                              }});
}

int32_t TDevControl::ReadDeviceDateTime(int32_t Dev_ID, std::string& vDateTime) {
  return cycle().Run(Dev_ID, {.operation = [&](Library& lib, int32_t& Result) {
                                double t = 0;
                                Result = lib.CallWithHandle("ReadDeviceTime", &t);
                                if (Result == rcOK) vDateTime = FormatDeviceTime(t);
                              }});
}

int32_t TDevControl::SetDeviceDatetime(int32_t Dev_ID, const std::string& DateTime) {
  TDateTime time = 0;
  return cycle().Run(Dev_ID, {.check =
                                  [&] {
                                    auto t = DeviceTimeFromText(DateTime, LocalNowParts());
                                    if (!t) return static_cast<int32_t>(rcBadArgument);
                                    time = *t;
                                    return static_cast<int32_t>(rcOK);
                                  },
                              .operation = [&](Library& lib, int32_t& Result) {
                                Result = lib.CallWithHandle("SetDeviceTime", time);
                              }});
}

int32_t TDevControl::ReadDeviceSerialNo(int32_t Dev_ID, int64_t& SerialNo) {
  return cycle().Run(Dev_ID, {.operation = [&](Library& lib, int32_t& Result) {
                                int32_t scratch = 0;
                                Result = lib.Call("InsideNewReadDeviceSerial", &scratch, &SerialNo);
                              }});
}

int32_t TDevControl::ModifyDeviceID(int32_t OldDev_ID, int32_t NewDev_ID) {
  return cycle().Run(OldDev_ID, {.operation = [&](Library& lib, int32_t& Result) {
    Result = lib.CallWithHandle("SetDeviceID", NewDev_ID);
    if (Result != rcOK) return;
    // The row keeps every column and changes only its number.
    long long n = data_.ExecSQL(data_.DeviceConnection(),
                                Sql{"UPDATE Deviceinfo SET dev_id=:p1 WHERE dev_id=:p2",
                                    {SqlValue(static_cast<long long>(NewDev_ID)),
                                     SqlValue(static_cast<long long>(OldDev_ID))}});
    if (n < 1) {
      data_.ErrorLog("ModifyDeviceID: terminal " + std::to_string(OldDev_ID) +
                     " now answers to " + std::to_string(NewDev_ID) +
                     ", but the directory row of " + std::to_string(OldDev_ID) +
                     " could not be renumbered");
      Result = rcDirectoryError;
    }
  }});
}

int32_t TDevControl::AutoSearchDev(int32_t CommType, int32_t MinDev_ID, int32_t MaxDev_ID,
                                   int32_t& Dev_Count, std::vector<uint8_t>& Dev_List,
                                   bool IsSearchDevID) {
  std::vector<uint8_t> buffer(devinfo_layout::kSearchArraySize, 0);
  Library& lib = cycle().library();
  if (CommType == ctUSB) {
    if (!lib.CallValue<int32_t>("SearchUSBDevice", buffer.data(), &Dev_Count))
      return kFunctionMissing;
  } else {
    auto n = lib.CallValue<int32_t>("SearchDev", buffer.data(), MaxDev_ID, MinDev_ID,
                                    int32_t{IsSearchDevID ? 1 : 0});
    if (!n) return kFunctionMissing;
    Dev_Count = *n;
  }
  if (Dev_Count > 0) Dev_List = std::move(buffer);
  return rcOK;
}

}  // namespace itarnvale
