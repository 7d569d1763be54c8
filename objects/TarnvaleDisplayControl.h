// TDisplayControl: what a terminal shows on its screen: shift-scheduling
// texts, logo bitmaps, display setups (a binary and a text form), one screen
// of text shown at once or scrolled, the backlight schedule, time formats,
// the texts shown when a card is presented, the device mark, the punch
// result display, the power-on text and the connected / disconnected texts.
//
// Every member but the two contrast members is one library call and so one
// member row (DisplayControlRows), run in the standard device call cycle
// (DeviceCycle.h). The library offers no contrast function:
// ReadDisplayContrast only looks the terminal up and connects (its Result is
// the connect's status, Contrast is not written), SetDisplayContrast does
// nothing at all (no terminal, no Result).
//
// Texts go to the library through 1024-byte buffers: a longer text is cut
// at a character boundary of the ANSI code page, keeping the terminator.
// Lengths a client gives for bytes the library reads (BmpDatalen,
// DisplayInfoLen) are checked in the cycle's check step: below 0, above
// 1024 or above the byte array given gives 12 before any connect.
//
// Thread-safety: the rows are immutable once built and run on the device
// worker that drives the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Binding.h"
#include "MemberRows.h"

namespace itarnvale {

class TDisplayControl {};

// The member rows of DisplayControl: every member but the contrast pair.
const std::vector<DeviceRow>& DisplayControlRows();

// SetTimeDisplayString's and SetCardAccessDisplayString's rewrite: every CR
// LF becomes CR; a lone CR or LF stays.
std::string CrLfToCr(std::string_view ansi);
// ReadDeviceMask's mark, written back whatever the status.
Variant MarkValue(const uint8_t& mark);

// Registers DisplayControl with its rows and the two contrast members.
void RegisterDisplayControl(ClassRegistry& registry);

}  // namespace itarnvale
