// TClockControl: real-time collection with events. The collection itself
// (SetRealDevice, StartReal, StopReal, StartRealNotDel) joins with the
// polling thread; this file holds the event side that every collection
// path raises its events through, on the main thread.
//
// Thread-safety: the events are raised from the collection threads (each
// raise waits for the client on the raising thread); the binding's own
// EventOn* members raise them without waiting on the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace itarnvale {

// The client's event interface, as the object sees it. `connected()` tells
// whether a client is advised; events are raised only then.
class IClockControlEvents {
 public:
  virtual ~IClockControlEvents() = default;
  virtual bool connected() const = 0;
  virtual void OnRealState(int32_t Devid, int32_t DevState, int32_t RecordCount) = 0;
  virtual void OnReadRecord(const std::string& CardNo, const std::string& Emp_No,
                            const std::string& Emp_Name, int32_t Dev_ID,
                            const std::string& Card_time, int32_t Flag) = 0;
};

class TClockControl {
 public:
  explicit TClockControl(IClockControlEvents& events) : events_(events) {}

  void EventOnRealState(int32_t Devid, int32_t DevState, int32_t RecordCount) {
    if (events_.connected()) events_.OnRealState(Devid, DevState, RecordCount);
  }
  // Takes Card_time before Dev_ID; the event carries Dev_ID first.
  void EventOnReadRecord(const std::string& CardNo, const std::string& Emp_No,
                         const std::string& Emp_Name, const std::string& Card_time, int32_t Dev_ID,
                         int32_t Flag) {
    if (events_.connected()) events_.OnReadRecord(CardNo, Emp_No, Emp_Name, Dev_ID, Card_time, Flag);
  }

 private:
  IClockControlEvents& events_;
};

class ClassRegistry;
// Registers ClockControl (TarnvaleClockControl.cpp).
void RegisterClockControl(ClassRegistry& registry);

}  // namespace itarnvale
