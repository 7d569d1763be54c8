// TDeviceInfoList (interface IDeviceInfoList): declared as a list of
// TDeviceInfo2 but holding nothing. Every operation is accepted and has no
// effect on data; the count is 0 unless RemoveAll set it (to 0).
#pragma once

#include <cstdint>

#include "TypeRecords.h"

namespace itarnvale {

class TDeviceInfoList {
 public:
  TDeviceInfo2 GetItems(int32_t /*Index*/) const { return TDeviceInfo2{}; }
  void SetItems(int32_t /*Index*/, const TDeviceInfo2& /*Value*/) {}
  void RemoveAll() { count_ = 0; }
  void Add(const TDeviceInfo2& /*Value*/, int32_t& /*Result*/) {}
  int32_t Count() const { return count_; }
  // Neither argument is written.
  void GetItem(TDeviceInfo2& /*Value*/, int32_t& /*Result*/) {}

 private:
  int32_t count_ = 0;
};

}  // namespace itarnvale
