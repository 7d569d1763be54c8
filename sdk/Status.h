// Statuses of the device library, numbered as the result-code table numbers
// them (0..27); each function returns them unchanged to its caller.
#pragma once

#include <cstdint>

namespace itarnvale::sdk::status {
inline constexpr int32_t kOK = 0;
inline constexpr int32_t kCheckError = 1;      // a frame failed its check
inline constexpr int32_t kReadError = 2;       // the channel failed while reading
inline constexpr int32_t kWriteError = 3;      // the channel failed while writing
inline constexpr int32_t kPortOpen = 5;        // the port cannot be opened
inline constexpr int32_t kNoHandle = 6;        // no current connection / wrong handle
inline constexpr int32_t kTimeout = 7;         // no reply in time
inline constexpr int32_t kUnknown = 8;         // unexpected failure inside the library
inline constexpr int32_t kFailed = 9;          // the reply could not be understood
inline constexpr int32_t kNotSupported = 11;   // the terminal does not know the function
inline constexpr int32_t kBadArgument = 12;    // an argument was refused before any traffic
inline constexpr int32_t kNotFinished = 13;    // stopped before the end (UpgradeProgram)
inline constexpr int32_t kBadSequence = 14;    // a piece arrived out of order
inline constexpr int32_t kBadUpgradeFile = 15; // not a firmware file, or unreadable
inline constexpr int32_t kConnectFailed = 16;  // connecting to the terminal failed
inline constexpr int32_t kNoUpgradeMode = 17;  // upgrade data or end without a begin
inline constexpr int32_t kUpgradeFailed = 18;  // the image failed its check: not installed
inline constexpr int32_t kWrongModel = 22;     // the firmware is for another model
inline constexpr int32_t kNoFile = 23;         // the file does not exist
inline constexpr int32_t kEraseFailed = 25;    // erasing the flash failed
inline constexpr int32_t kWriteFailed = 26;    // writing the flash failed
}  // namespace itarnvale::sdk::status
