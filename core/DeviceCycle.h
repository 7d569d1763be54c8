// The device call cycle: look the terminal up in the directory, make it the
// library's current connection, make the call, and decide whether to close.
//
// Every device method is one Run(Dev_ID, steps) whose steps name the cycle
// variant, an optional check of the arguments (run after the lookup, before
// any connect) and the operation. Result-code rules, the same for all:
//   - An exception in the lookup, the check or the connect gives 8
//     (rcException) and closes nothing.
//   - A check that answers non-zero ends the method with that code, no
//     connect.
//   - A non-zero connect status is the result; the standard and the
//     close-after-the-call variants then close the connection.
//   - The operation writes Result itself (the library's status, then its
//     conversions). An exception in it is logged with the member and the
//     terminal, and closes the connection (CloseDeviceConnection; the
//     raw-close variant calls the library's CloseDevice directly and leaves
//     ConnectionOpen set); Result keeps the last status written to it, or is
//     8 when the operation raised before writing one (a conversion fault
//     never reads as success).
//   - After a successful operation the connection stays current, except in
//     the close-after-the-call variant.
//
// Thread-safety: a DeviceCycle belongs to one thread (a device worker,
// DeviceWorkers.h): it holds that thread's library connection and its
// ConnectionOpen flag. The data controller it looks terminals up in is safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "DataController.h"
#include "DeviceLibrary.h"

namespace itarnvale {

enum class CycleVariant {
  kStandard,
  kNoCloseAfterFailedConnect,
  kRawClose,
  kCloseAfterCall,
  // Closes after a failed connect like the standard variant, but an
  // exception in the operation closes nothing and makes the result 8,
  // whatever status had been written (the canteen members' rule).
  kKeepOpenOnException,
};

class DeviceCycle {
 public:
  using Library = DeviceConnection;
  // Checks the arguments once the terminal is looked up: 0 to go on, any
  // other value is the method's result (no connect). May throw (result 8).
  using Check = std::function<int32_t()>;
  // The call and its conversions; writes Result as it goes.
  using Operation = std::function<void(Library& lib, int32_t& Result)>;

  struct Steps {
    CycleVariant variant = CycleVariant::kStandard;
    // The member for the error log ("DevControl.ReadDeviceDateTime").
    std::string_view member;
    Check check;  // optional
    Operation operation;
  };

  DeviceCycle(TDataController& data, const DeviceLibrary& lib);
  // Closes the connection when ConnectionOpen is set.
  ~DeviceCycle();
  DeviceCycle(const DeviceCycle&) = delete;
  DeviceCycle& operator=(const DeviceCycle&) = delete;

  int32_t Run(int32_t Dev_ID, const Steps& steps);

  // ConnectionOpen := true; closes the current connection when it belongs
  // to another terminal; ConnectDevice(block).
  int32_t OpenDeviceConnection(const TConnParamRec& block);
  // ConnectionOpen := false; CloseDevice.
  void CloseDeviceConnection();
  bool ConnectionOpen() const { return connection_open_; }

  Library& library() { return connection_; }
  TDataController& data() { return data_; }

 private:
  // The operation raised: logs it, closes as the variant says, and makes the
  // result 8 when the operation had written no status.
  void Failed(int32_t Dev_ID, std::string_view member, const char* what, CycleVariant v,
              int32_t& Result);

  TDataController& data_;
  DeviceConnection connection_;
  bool connection_open_ = false;
};

}  // namespace itarnvale
