#include "TarnvaleDevControl.h"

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
