// The technicians' tools of the console: terminal search, firmware upgrade,
// flash read, flash test and erase, model and version, serial number.
//
// Unlike the automation objects, the tools neither look the terminal up in
// the directory nor use the device call cycle: they build a connection block
// from the page's connection settings and call the device library directly
// on the calling thread's connection. The console runs each tool on a device
// worker (DeviceWorkers.h), keyed by the block's device number, so a tool and
// the automation calls to the same terminal never overlap, and the main
// thread never waits for a terminal.
//
// Every outcome is reported through a ToolSink (log lines, the tool's
// progress bar and label, beeps, message boxes), never as a result code. The
// texts are the console's own, in Chinese, exactly as the page shows them.
//
// Thread-safety: the functions are called on one worker thread; the sink is
// called on that thread too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DeviceLibrary.h"
#include "DeviceRecord.h"
#include "JsonValue.h"
#include "Log.h"

namespace itarnvale {

// The status the device library answers when the terminal did not answer in
// time; the flash tools try a block again while they get it.
inline constexpr int32_t kLibraryTimeout = 7;
// Flash geometry of the tools: sectors of 4096 bytes, handled in blocks of
// 256 bytes, memory kind 4.
inline constexpr int32_t kFlashSector = 4096;
inline constexpr int32_t kFlashBlock = 256;
inline constexpr int32_t kFlashMemoryKind = 4;
static_assert(kFlashSector == 16 * kFlashBlock);
// The largest range the flash read keeps for its download.
inline constexpr uint32_t kFlashReadLimit = 64u * 1024 * 1024;

class ToolSink {
 public:
  virtual ~ToolSink() = default;
  virtual void Log(LogLevel level, const std::string& line) = 0;
  // The tool's progress bar (0..100) and the label beside it.
  virtual void Progress(int percent) = 0;
  virtual void Label(const std::string& text) = 0;
  // The short sound of success (true) or of an error (false).
  virtual void Beep(bool success) = 0;
  // A message box with an OK button.
  virtual void Message(const std::string& title, const std::string& text) = 0;
  // True once the server is ending: a long tool stops at its next step.
  virtual bool Stopped() = 0;
};

// The page's connection settings: {"type": "udp"|"com"|"tcp"|"usb", "ip",
// "port", "id", "comIndex" (0 for COM1), "baud"}; the values are the fields'
// texts (numbers are accepted too). A type that is none of those, or absent,
// means no device is chosen. A device number, port or speed that is not an
// integer counts as 0; the IP text is cut to its 16 bytes.
std::optional<TConnParamRec> ReadConnectionSettings(const Json& settings);

// Integer conversions of the fields: lenient (0 when the text is not an
// integer) and strict (nothing). Hexadecimal: digits only, at most 8.
int32_t IntOrZero(const std::string& text);
std::optional<int64_t> StrictInt(const std::string& text);
std::optional<uint32_t> StrictHex(const std::string& text);

// A search result row: "IP", "端口", "机号", "设备版本", "MAC 地址".
struct SearchRow {
  std::string ip, port, id, version, mac;
  bool operator==(const SearchRow&) const = default;
};
// Network search: SearchDev(buffer, 1, 10, 1), terminals numbered 1 to 10.
std::vector<SearchRow> SearchNetwork(const DeviceLibrary& lib);
// USB search: SearchUSBDevice; rows "USB-%.2d", "", number, "", serial.
std::vector<SearchRow> SearchUsb(const DeviceLibrary& lib);
// The search rows of a decoded search array (the first `count` entries).
std::vector<SearchRow> NetworkRows(const std::vector<TDeviceInfoRec>& entries);
std::vector<SearchRow> UsbRows(const std::vector<TDeviceInfoRec>& entries);

// The flash read's log lines for `bytes` read at `address`: 16 bytes a line,
// "%.6x " and the bytes as two upper-case digits and a space each.
std::vector<std::string> FlashHexLines(uint32_t address, ConstBytes bytes);

// Pauses of the flash test and erase, as the terminals were designed for
// (1 ms before each sector, 10 ms around each block); none when off.
struct FlashPacing {
  std::chrono::milliseconds sector{1};
  std::chrono::milliseconds block{10};
  static FlashPacing None() { return FlashPacing{std::chrono::milliseconds(0), std::chrono::milliseconds(0)}; }
};

// Firmware upgrade. `path_blank`: no file was chosen. Returns the
// library's code (or -1 when it did not get that far).
int32_t RunUpgrade(DeviceConnection& lib, const std::optional<TConnParamRec>& block, bool path_blank,
                   const std::filesystem::path& file, ToolSink& sink);

struct FlashReadRequest {
  uint32_t start = 0;
  uint32_t end = 0x1000;
  int32_t packet = 256;
  bool save = true;  // keep the bytes for the download
};
// Flash read. The bytes read go to *file when request.save (file may be
// null otherwise). Returns true when the read completed.
bool ReadFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const FlashReadRequest& request,
               ToolSink& sink, std::vector<uint8_t>* file);

// One sector of the flash test with a 4096-byte pattern of `pattern`
// bytes: 0, or 25 (erase), 26 (write or read), 27 (read back otherwise),
// or the first answer of the library other than 0 and the time-out.
int32_t TestFlashSector(DeviceConnection& lib, int32_t start, uint8_t pattern, const FlashPacing& pacing,
                        ToolSink& sink);
// Erases `size` bytes of flash sector by sector: 0, or the library's code
// after "擦除Flash出错.". The progress bar follows.
int32_t EraseFlash(DeviceConnection& lib, int32_t size, const FlashPacing& pacing, ToolSink& sink);

// Flash test of `size` bytes. Unless `from_resume_point`, *resume_point is
// reset to 0 first; a failed sector sets it to the sector's address.
void TestFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, int32_t size,
               bool from_resume_point, int32_t* resume_point, const FlashPacing& pacing, ToolSink& sink);
// Flash erase ("清空Flash").
void ClearFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, int32_t size,
                const FlashPacing& pacing, ToolSink& sink);

// Model and version texts ("型号:", "软件版本:", "版本字符串:"), UTF-8.
struct VersionTexts {
  std::string model, version, text;
};
// Reads them; the version string is cut before its first ", V".
std::optional<VersionTexts> ReadVersion(DeviceConnection& lib, const std::optional<TConnParamRec>& block,
                                        ToolSink& sink);
// Writes them; the version string followed by `suffix` (", V4.00").
bool WriteVersion(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const VersionTexts& texts,
                  const std::string& suffix, ToolSink& sink);

// The serial number in decimal.
std::optional<std::string> ReadSerial(DeviceConnection& lib, const std::optional<TConnParamRec>& block,
                                      ToolSink& sink);
// Writes the serial number of the field `text` (a 64-bit integer; a text
// that is not one stops the tool with a message box).
bool WriteSerial(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const std::string& text,
                 ToolSink& sink);

// The framework's message for a field that does not convert.
std::string NotAnInteger(const std::string& text);

}  // namespace itarnvale
