// The device library's USB-stick files (docs/device-protocol.md, "USB-stick
// files"): a terminal's record file turned into a text file, and the
// name-list file a terminal loads from a stick, written entry by entry.
//
// No terminal is involved. The one name-list file being written is the
// process's: created by CreateNameListFile, written by WriteNameList, made
// visible under its final name by CloseNameListFile. It is written to a new
// file beside its final name and renamed there only when it is complete, so
// a stick never holds half a name list under that name.
//
// Thread-safety: safe for concurrent use (the open file is guarded by one
// lock); calls out of order answer 14.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace itarnvale::sdk::stick {

// Layout of the stick record file a terminal writes.
namespace records_layout {
inline constexpr char kMagic[] = "TNVRECS1";  // 8 bytes at 0, no terminator
inline constexpr size_t kMagicSize = 8;
inline constexpr size_t kDevice = 8;   // int32: the terminal's device number
inline constexpr size_t kCount = 12;   // u32: records that follow
inline constexpr size_t kHeaderSize = 8 + 4 + 4;
inline constexpr size_t kRecords = kHeaderSize;  // count x 658-byte records
}  // namespace records_layout

// The name of the name-list file for the terminal with serial `serial`.
std::string NameListFileName(int64_t serial);

int32_t RecordsToText(const char* stick_file, const char* out_file);
int32_t CreateNameListFile(int64_t serial, const char* device_type, int32_t devid, int32_t length,
                           const char* format, int32_t control, const char* disk);
// REQUIRES: entry holds 356 bytes. Zeroes them first.
int32_t LineToEntry(const char* line, uint8_t* entry);
// REQUIRES: entry holds 356 bytes.
int32_t WriteNameList(const uint8_t* entry);
int32_t CloseNameListFile();

}  // namespace itarnvale::sdk::stick
