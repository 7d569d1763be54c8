#include "DeviceCycle.h"

#include <exception>

namespace itarnvale {

DeviceCycle::DeviceCycle(TDataController& data, DeviceLibrary& lib) : data_(data), caller_(lib) {}

DeviceCycle::~DeviceCycle() {
  if (connection_open_) CloseDeviceConnection();
}

int32_t DeviceCycle::OpenDeviceConnection(const TConnParamRec& block) {
  connection_open_ = true;  // also when the connect fails
  return caller_.Connect(block);
}

void DeviceCycle::CloseDeviceConnection() {
  connection_open_ = false;
  caller_.Close();
}

int32_t DeviceCycle::Run(int32_t Dev_ID, const Steps& steps) {
  const CycleVariant v = steps.variant;
  int32_t Result = rcOK;
  try {
    // The lookup's outcome is not examined: a number that is not in the
    // directory is an all-zero record, connected like any other.
    TDeviceInfoRec rec = data_.GetDeviceInfo(Dev_ID);
    if (steps.check) {
      Result = steps.check();
      if (Result != rcOK) return Result;
    }
    Result = OpenDeviceConnection(rec.conn);
    if (Result != rcOK) {
      if (v == CycleVariant::kStandard || v == CycleVariant::kCloseAfterCall)
        CloseDeviceConnection();
      return Result;
    }
  } catch (...) {
    return rcException;
  }
  try {
    steps.operation(caller_, Result);
  } catch (...) {
    if (v == CycleVariant::kRawClose)
      caller_.Close();
    else if (v != CycleVariant::kCloseAfterCall)
      CloseDeviceConnection();
    // close-after-the-call closes below, whatever happened
  }
  if (v == CycleVariant::kCloseAfterCall) CloseDeviceConnection();
  return Result;
}

}  // namespace itarnvale
