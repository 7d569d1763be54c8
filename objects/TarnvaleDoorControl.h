// TDoorControl: the access-control side of a terminal: door output times and
// state, alarm and buzzer, door passwords, reader directions, multi-card
// opening, linkage between events and doors, and the door timetables.
//
// Every member is one library call and so one member row (DoorControlRows).
// Each runs the device call cycle (DeviceCycle.h) in the variant that leaves
// a failed connect's block current (no close after a failed connect). The
// object keeps nothing between calls.
//
// Timetables travel as text in both directions; the codecs are in
// DoorTables.h and the line formats in docs/comma-text.md. A written text
// that does not parse, a Count below 0 or above the table's entries and a
// card number longer than 15 characters give 12 in the cycle's check step,
// before any connect, so a half-understood table never reaches a terminal.
//
// Thread-safety: the rows are immutable once built and run on the device
// worker that drives the terminal.
#pragma once

#include <cstdint>
#include <vector>

#include "Binding.h"
#include "MemberRows.h"

namespace itarnvale {

class TDoorControl {};

// The member rows of DoorControl: all 46 members.
const std::vector<DeviceRow>& DoorControlRows();

// SetDeviceAlarm's and SetDeviceBuzz's switch: 1 for any nonzero
// VARIANT_BOOL (true is -1), 0 for false or nothing.
int32_t SwitchArg(const Variant& v);

// Registers DoorControl with its rows.
void RegisterDoorControl(ClassRegistry& registry);

}  // namespace itarnvale
