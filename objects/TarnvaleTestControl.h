// TTestControl: the terminal's production and test functions: serial
// number and address, network identity, model and version texts, raw
// memory, a simulated card swipe, function and watchdog tests, the upgrade
// mode, display type and serial-port settings.
//
// The members that are one library call are rows (TestControlRows); the
// members whose data are bytes or pointers the library sets are
// hand-written (RegisterTestControl):
//   - ReadLanIPAndMac: the four text pointers start null; whatever the
//     status, a text the library points at comes back, a null one as "".
//   - ReadMemory: the library points at bytes it keeps; at most the count
//     it reports (never below 0, never above 1023) are copied, and
//     WordData comes back in the form the client sent it (bytes for a byte
//     array, else the text up to its first zero byte). CheckOunt and the
//     count are written whatever the status; the result is written to the
//     declared parameter Result.
//   - WriteMemory, FlushCard: the data are a byte array or a text; a stated
//     length above what was sent (or above 1024) gives 12 before any connect.
//   - TestDeviceFunction: the library works in a buffer of 1024 bytes;
//     DataResult comes back in the client's form, DataResultlen bytes of it
//     (clamped to 0..1023) for bytes.
// TestParam does nothing. Every device member runs the standard cycle.
//
// Thread-safety: the rows are immutable once built and run on the device
// worker that drives the terminal.
#pragma once

#include <vector>

#include "Binding.h"
#include "MemberRows.h"

namespace itarnvale {

class TTestControl {};

// The member rows of TestControl (the members that are one library call).
const std::vector<DeviceRow>& TestControlRows();

// Registers TestControl: rows and hand-written members.
void RegisterTestControl(ClassRegistry& registry);

}  // namespace itarnvale
