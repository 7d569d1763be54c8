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
//     conversions). An exception in it is swallowed and closes the
//     connection (CloseDeviceConnection; the raw-close variant calls the
//     library's CloseDevice directly and leaves ConnectionOpen set); Result
//     keeps the last value written to it (0 from the connect, when the
//     operation raised before writing one).
//   - After a successful operation the connection stays current, except in
//     the close-after-the-call variant.
//
// Thread-safety: main thread only (it owns the main thread's Caller and
// ConnectionOpen). Threads that drive terminals themselves use their own
// DeviceLibrary::Caller.
#pragma once

#include <cstdint>
#include <functional>

#include "DataController.h"
#include "DeviceLibrary.h"

namespace itarnvale {

enum class CycleVariant {
  kStandard,
  kNoCloseAfterFailedConnect,
  kRawClose,
  kCloseAfterCall,
};

class DeviceCycle {
 public:
  using Library = DeviceLibrary::Caller;
  // Checks the arguments once the terminal is looked up: 0 to go on, any
  // other value is the method's result (no connect). May throw (result 8).
  using Check = std::function<int32_t()>;
  // The call and its conversions; writes Result as it goes.
  using Operation = std::function<void(Library& lib, int32_t& Result)>;

  struct Steps {
    CycleVariant variant = CycleVariant::kStandard;
    Check check;  // optional
    Operation operation;
  };

  DeviceCycle(TDataController& data, DeviceLibrary& lib);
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

  Library& library() { return caller_; }
  TDataController& data() { return data_; }

 private:
  TDataController& data_;
  DeviceLibrary::Caller caller_;
  bool connection_open_ = false;
};

}  // namespace itarnvale
