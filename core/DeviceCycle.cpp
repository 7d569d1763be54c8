#include "DeviceCycle.h"

#include <climits>
#include <exception>
#include <string>

#include "Log.h"

namespace itarnvale {

DeviceCycle::DeviceCycle(TDataController& data, const DeviceLibrary& lib) : data_(data), connection_(lib) {}

DeviceCycle::~DeviceCycle() {
  if (connection_open_) CloseDeviceConnection();
}

int32_t DeviceCycle::OpenDeviceConnection(const TConnParamRec& block) {
  connection_open_ = true;  // also when the connect fails
  return connection_.Connect(block);
}

void DeviceCycle::CloseDeviceConnection() {
  connection_open_ = false;
  connection_.Close();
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
      if (v == CycleVariant::kStandard || v == CycleVariant::kCloseAfterCall ||
          v == CycleVariant::kKeepOpenOnException)
        CloseDeviceConnection();
      return Result;
    }
  } catch (const std::exception& e) {
    LogError(std::string(steps.member.empty() ? "device method" : steps.member) + " on terminal " +
             std::to_string(Dev_ID) + ": lookup, check or connect failed: " + e.what());
    return rcException;
  } catch (...) {
    return rcException;
  }
  // Result holds kUnwritten until the operation writes a status.
  constexpr int32_t kUnwritten = INT32_MIN;
  Result = kUnwritten;
  try {
    steps.operation(connection_, Result);
  } catch (const std::exception& e) {
    Failed(Dev_ID, steps.member, e.what(), v, Result);
  } catch (...) {
    Failed(Dev_ID, steps.member, "unknown exception", v, Result);
  }
  if (Result == kUnwritten) Result = rcOK;  // an operation with nothing to report
  if (v == CycleVariant::kCloseAfterCall) CloseDeviceConnection();
  return Result;
}

void DeviceCycle::Failed(int32_t Dev_ID, std::string_view member, const char* what, CycleVariant v,
                         int32_t& Result) {
  LogError(std::string(member.empty() ? "device method" : member) + " on terminal " +
           std::to_string(Dev_ID) + " failed: " + what);
  if (Result == INT32_MIN || v == CycleVariant::kKeepOpenOnException) Result = rcException;
  if (v != CycleVariant::kKeepOpenOnException) {
    if (v == CycleVariant::kRawClose)
      connection_.Close();
    else if (v != CycleVariant::kCloseAfterCall)
      CloseDeviceConnection();
    // close-after-the-call closes in Run, whatever happened
  }
}

}  // namespace itarnvale
