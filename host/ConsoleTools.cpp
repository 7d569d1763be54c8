/*
 * Connects to a terminal from the page's connection settings, runs one technician's tool through
 * the device library and reports each step to a ToolSink. ReadConnectionSettings builds the
 * optional connection block, and every tool starts by checking that block and connecting. The
 * flash tools share the same helpers: WhileTimeout for retries, Pause for pacing, and a Stopped
 * check at each step. The upgrade's progress callback finds its sink through a thread_local that
 * RunUpgrade sets only for the length of the library call.
 */
#include "ConsoleTools.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CodePage.h"
#include "uOString.h"

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

constexpr char kChooseDevice[] = "请选择一个设备.";
constexpr char kConnectFailed[] = "设备连接失败.";

// snprintf truncates anything past 511 characters and always ends the buffer with a NUL, so the
// returned string is at most 511 bytes.
std::string Printf(const char* format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// Gives an empty text for a non-object, a missing key or a value that is neither a string nor an
// integer, so {"port": 8080} yields "8080" but {"port": 80.5} yields "", which IntOrZero turns
// into 0.
std::string FieldText(const Json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return {};
  const Json& v = settings.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return {};
}

// A zero or negative duration skips the sleep entirely, which is how FlashPacing::None removes
// every pause.
void Pause(std::chrono::milliseconds ms) {
  if (ms.count() > 0) std::this_thread::sleep_for(ms);
}

// Up to three tries while the library answers its time-out.
template <typename F>
int32_t WhileTimeout(F call) {
  // Only the time-out status repeats the call; 0 or any other code returns at once. Three
  // time-outs in a row return 7, which the flash tools then treat as a failure.
  int32_t r = call();
  for (int i = 1; i < 3 && r == kLibraryTimeout; ++i) r = call();
  return r;
}

// True means the tool must stop: no device is chosen. RunUpgrade passes beep false, so it only
// logs.
bool NoDevice(const std::optional<TConnParamRec>& block, ToolSink& sink, bool beep) {
  if (block) return false;
  sink.Log(LogLevel::Error, kChooseDevice);
  if (beep) sink.Beep(false);
  return true;
}

int32_t Connect(DeviceConnection& lib, const TConnParamRec& block) {
  return lib.Call(TARNVALE_FUNCTION(ConnectDevice), ToAbi(block));
}

void CloseDevice(DeviceConnection& lib) { lib.Call(TARNVALE_FUNCTION(CloseDevice)); }

std::string VersionText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The 1024-byte text buffer the library fills, as UTF-8.
std::string BufferText(const std::array<char, 1024>& b) {
  // strnlen stops at the first NUL, or at 1024 when the library filled every byte, so the
  // conversion never reads past the array.
  return SystemCodePage().ToUtf8(std::string_view(b.data(), ::strnlen(b.data(), b.size())));
}

std::string Percent(const char* prefix, int64_t n, const char* suffix) {
  return prefix + std::to_string(n) + suffix;
}

// The sink the upgrade's progress callback reports to: the callback has no
// argument for it, and it runs on the upgrading thread.
thread_local ToolSink* upgrade_sink = nullptr;

// Answers 0 once the sink reports Stopped and 1 otherwise, and 1 when no sink is set on this
// thread. The product is taken in 64 bits so done*100 cannot overflow int32; for example total
// 2000 and done 500 give 25, and a total of 0 gives 0.
int32_t UpgradeProgress(int32_t total, int32_t done) {
  ToolSink* sink = upgrade_sink;
  if (sink == nullptr) return 1;
  const int64_t percent = total > 0 ? static_cast<int64_t>(done) * 100 / total : 0;
  sink->Progress(static_cast<int>(percent));
  return sink->Stopped() ? 0 : 1;
}

}  // namespace

// Values outside int32 also give 0, so "3000000000" yields 0 while " 12 " yields 12.
int32_t IntOrZero(const std::string& text) {
  const auto v = StrictInt(text);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int32_t>(*v);
}

// Only spaces are trimmed, not tabs, and one '+' is dropped. from_chars then needs the whole rest
// to be decimal digits with an optional '-': "12a" and "+" give nothing, as does a value beyond
// int64.
std::optional<int64_t> StrictInt(const std::string& text) {
  std::string_view s(text);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A text longer than 8 characters is refused before parsing, so "000000001" fails even though it
// fits. A "0x" prefix fails because parsing stops at the 'x'. Both letter cases are accepted.
std::optional<uint32_t> StrictHex(const std::string& text) {
  std::string_view s(text);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string NotAnInteger(const std::string& text) { return "'" + text + "' is not a valid integer value"; }

// The device number is read for every type, USB included. comIndex is 0-based on the page, so 0
// becomes ComPort 1. The IP text is converted to the system code page and cut to the record's
// field width. An unknown or absent type gives nullopt, which NoDevice reports later.
std::optional<TConnParamRec> ReadConnectionSettings(const Json& settings) {
  const std::string type = FieldText(settings, "type");
  TConnParamRec b;
  b.Dev_ID = IntOrZero(FieldText(settings, "id"));
  if (type == "udp" || type == "tcp") {
    b.IPAddress = std::string(SystemCodePage().ToAnsiField(FieldText(settings, "ip"), conn_layout::kIPAddress.width));
    b.IPPort = IntOrZero(FieldText(settings, "port"));
    b.CommType = type == "udp" ? ctUDP : ctTCP;
  } else if (type == "com") {
    b.ComPort = IntOrZero(FieldText(settings, "comIndex")) + 1;
    b.ComBaudrate = IntOrZero(FieldText(settings, "baud"));
    b.CommType = ctSerial;
  } else if (type == "usb") {
    b.CommType = ctUSB;
  } else {
    return std::nullopt;
  }
  return b;
}

// ---- Search ----

std::vector<SearchRow> NetworkRows(const std::vector<TDeviceInfoRec>& entries) {
  // One row per entry, in the array's order. The IP and MAC fields are converted from the system
  // code page.
  std::vector<SearchRow> rows;
  const CodePage& cp = SystemCodePage();
  for (const TDeviceInfoRec& e : entries)
    rows.push_back(SearchRow{cp.ToUtf8(e.conn.IPAddress), std::to_string(e.conn.IPPort), std::to_string(e.conn.Dev_ID),
                             VersionText(e.version), cp.ToUtf8(e.MacAddr)});
  return rows;
}

// Device number 3 gives "USB-03". Only the first 16 characters of the serial are kept, and the
// port and version columns stay empty.
std::vector<SearchRow> UsbRows(const std::vector<TDeviceInfoRec>& entries) {
  std::vector<SearchRow> rows;
  for (const TDeviceInfoRec& e : entries)
    rows.push_back(SearchRow{Printf("USB-%.2d", e.conn.Dev_ID), "", std::to_string(e.conn.Dev_ID), "",
                             SystemCodePage().ToUtf8(e.serial_num.substr(0, 16))});
  return rows;
}

// The buffer is zeroed at the array's full size. A failed call (no value) or a count of 0 or less
// gives no rows rather than an error.
std::vector<SearchRow> SearchNetwork(const DeviceLibrary& lib) {
  std::vector<uint8_t> buffer(devinfo_layout::kSearchArraySize, 0);
  const auto n = lib.Invoke(TARNVALE_FUNCTION(SearchDev), buffer.data(), int32_t{1}, int32_t{10}, int32_t{1});
  if (!n || *n <= 0) return {};
  return NetworkRows(DecodeSearchArray(buffer, *n));
}

// All three are required: the call succeeds, its status is 0 and the count is positive.
std::vector<SearchRow> SearchUsb(const DeviceLibrary& lib) {
  std::vector<uint8_t> buffer(devinfo_layout::kSearchArraySize, 0);
  int32_t count = 0;
  const auto status = lib.Invoke(TARNVALE_FUNCTION(SearchUSBDevice), buffer.data(), &count);
  if (!status || *status != 0 || count <= 0) return {};
  return UsbRows(DecodeSearchArray(buffer, count));
}

// ---- Upgrade ----

int32_t RunUpgrade(DeviceConnection& lib, const std::optional<TConnParamRec>& block, bool path_blank,
                   const fs::path& file, ToolSink& sink) {
  // The checks run in this order: the message box for a blank path, the device check (no beep),
  // then the file check. The error_code overload keeps is_regular_file from throwing, so an
  // unreadable or missing path simply counts as not a file.
  if (path_blank) {
    sink.Message("提示", "请选择一个升级文件!");
    return -1;
  }
  if (NoDevice(block, sink, false)) return -1;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    sink.Log(LogLevel::Error, "升级文件有错.");
    return -1;
  }
  // Set only around the library call, so UpgradeProgress reports to this sink, and only on this
  // thread.
  upgrade_sink = &sink;
  const int32_t code =
      lib.Call(TARNVALE_FUNCTION(UpgradeProgram), ToAbi(*block), file.string().c_str(), &UpgradeProgress);
  upgrade_sink = nullptr;
  if (code == 0) {
    sink.Log(LogLevel::Info, "升级成功.");
    sink.Message("提示", "升级成功,请重新启动设备!");
    // The bar is reset only after a successful upgrade; a failure leaves it where the callback
    // last put it.
    sink.Progress(0);
  } else {
    sink.Log(LogLevel::Error, "升级失败.错误信息为" + ResultText(code) + ".");
  }
  return code;
}

// ---- Flash read ----

std::vector<std::string> FlashHexLines(uint32_t address, ConstBytes bytes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < bytes.size(); at += 16, address += 16) {
    const size_t n = std::min<size_t>(16, bytes.size() - at);
    lines.push_back(Printf("%.6x ", address) + BytesToHexText(bytes.subspan(at, n), n));
  }
  return lines;
}

// Reads from start in packets of request.packet bytes, logging each packet as hex lines and
// appending it to *file when saving. Unlike the flash test, each packet gets exactly two attempts
// whatever the error code. The loop ends at end, at a short or empty packet, or when the sink is
// stopped.
bool ReadFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const FlashReadRequest& request,
               ToolSink& sink, std::vector<uint8_t>* file) {
  if (NoDevice(block, sink, true)) return false;
  if (Connect(lib, *block) != 0) {
    sink.Log(LogLevel::Error, kConnectFailed);
    sink.Beep(false);
    return false;
  }
  if (file != nullptr) file->clear();
  // Taken in 64 bits. For example, start 0, end 0x1000 and packet 256 give a span of 4096, so the
  // first packet shows 256*100/4096 = 6%.
  const int64_t span = static_cast<int64_t>(request.end) - request.start;
  int64_t total = 0;
  uint32_t address = request.start;
  while (address < request.end) {
    if (sink.Stopped()) return false;
    int32_t count = request.packet;
    uint8_t* data = nullptr;
    uint8_t check = 0;
    int32_t code = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      count = request.packet;
      code = lib.Call(TARNVALE_FUNCTION(PrivateReadMemory), kFlashMemoryKind, static_cast<int32_t>(address), &count,
                      &data, &check);
      if (code == 0) break;
    }
    if (code != 0) {
      sink.Log(LogLevel::Error, Printf("Flash读取失败.读取地址%.6x.读取数%d.错误代码%d.", address, count, code));
      sink.Beep(false);
      return false;
    }
    // A null pointer or a negative count is treated as 0 bytes, and a count above 1023 is capped
    // at 1023.
    const size_t got = data == nullptr || count < 0 ? 0 : static_cast<size_t>(std::min(count, 1023));
    const ConstBytes bytes(data, got);
    for (const std::string& line : FlashHexLines(address, bytes)) sink.Log(LogLevel::Info, line);
    if (request.save && file != nullptr) file->insert(file->end(), bytes.begin(), bytes.end());
    total += static_cast<int64_t>(got);
    const int64_t percent = span > 0 ? total * 100 / span : 100;
    sink.Progress(static_cast<int>(percent));
    sink.Label(Percent("完成百分比: ", percent, "% ."));
    // A packet shorter than requested (e.g. 100 of 256) is taken as the end of what the terminal
    // returns, so the read finishes as completed.
    if (count != request.packet || got == 0) break;
    address += static_cast<uint32_t>(got);
  }
  CloseDevice(lib);
  sink.Log(LogLevel::Info, "读取完成.总共读取" + std::to_string(total) + "字节.");
  sink.Beep(true);
  return true;
}

// ---- Flash test and erase ----

int32_t TestFlashSector(DeviceConnection& lib, int32_t start, uint8_t pattern, const FlashPacing& pacing,
                        ToolSink& sink) {
  // A first write with flag 1 at the sector start fails with 25, which the header calls the erase.
  // Then each of the 16 blocks is written with flag 0, read back and compared. A stop returns 8.
  std::array<uint8_t, kFlashBlock> block{};
  block.fill(pattern);
  const int32_t erased = WhileTimeout([&] {
    return lib.Call(TARNVALE_FUNCTION(PrivateWriteMemory), kFlashMemoryKind, start, int32_t{1}, kFlashBlock,
                    block.data());
  });
  if (erased != 0) return 25;
  for (int32_t k = 0; k < kFlashSector / kFlashBlock; ++k) {
    if (sink.Stopped()) return 8;
    const int32_t address = start + k * kFlashBlock;
    Pause(pacing.block);
    const int32_t written = WhileTimeout([&] {
      return lib.Call(TARNVALE_FUNCTION(PrivateWriteMemory), kFlashMemoryKind, address, int32_t{0}, kFlashBlock,
                      block.data());
    });
    if (written != 0) return 26;
    Pause(pacing.block);
    int32_t count = kFlashBlock;
    uint8_t* data = nullptr;
    uint8_t check = 0;
    const int32_t read = WhileTimeout([&] {
      count = kFlashBlock;
      return lib.Call(TARNVALE_FUNCTION(PrivateReadMemory), kFlashMemoryKind, address, &count, &data, &check);
    });
    if (read != 0) return 26;
    // A read that returns fewer than 256 bytes ends the sector with 0, and the block is not
    // compared.
    if (count != kFlashBlock) return 0;
    if (data == nullptr || std::memcmp(data, block.data(), kFlashBlock) != 0) return 27;
  }
  return 0;
}

// Only whole sectors are covered: size 10000 erases 0 and 4096 but not the 1808 bytes from 8192.
// The percentage is taken before each sector, so size 8192 shows 0% and then 50%, never 100%. A
// size below 4096 skips the loop, so there is no division by zero.
int32_t EraseFlash(DeviceConnection& lib, int32_t size, const FlashPacing& pacing, ToolSink& sink) {
  std::array<uint8_t, kFlashBlock> ff{};
  ff.fill(0xFF);
  int64_t shown = -1;
  // The address is held in 64 bits so address + kFlashSector cannot overflow near INT32_MAX.
  for (int64_t address = 0; address + kFlashSector <= size; address += kFlashSector) {
    if (sink.Stopped()) return 8;
    Pause(pacing.block);
    const int32_t code = WhileTimeout([&] {
      return lib.Call(TARNVALE_FUNCTION(PrivateWriteMemory), kFlashMemoryKind, static_cast<int32_t>(address),
                      int32_t{1}, kFlashBlock, ff.data());
    });
    if (code != 0) {
      sink.Log(LogLevel::Error, "擦除Flash出错.");
      return code;
    }
    const int64_t percent = address * 100 / size;
    if (percent != shown) {
      shown = percent;
      // The bar never goes below 1 (the first sector's 0% shows as 1), and it changes only when
      // the whole percentage does.
      sink.Progress(static_cast<int>(std::max<int64_t>(1, percent)));
      sink.Label(Percent("完成百分比:", percent, "%.  "));
    }
  }
  return 0;
}

namespace {

// The checks every flash tool starts with; true when it may go on.
bool FlashToolConnects(DeviceConnection& lib, const std::optional<TConnParamRec>& block, ToolSink& sink) {
  if (NoDevice(block, sink, true)) return false;
  if (Connect(lib, *block) != 0) {
    sink.Log(LogLevel::Error, kConnectFailed);
    sink.Beep(false);
    return false;
  }
  return true;
}

}  // namespace

// Starts at the sector containing *resume_point: 10000 resumes at sector 2 (8192), and a negative
// value counts as 0. Each sector is tested with 0x5A and then 0xA5. The flash is erased only when
// every sector passes. A stop returns with no erase.
void TestFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, int32_t size,
               bool from_resume_point, int32_t* resume_point, const FlashPacing& pacing, ToolSink& sink) {
  if (!FlashToolConnects(lib, block, sink)) return;
  if (!from_resume_point) {
    *resume_point = 0;
    sink.Progress(1);
  }
  sink.Log(LogLevel::Info, "开始测试Flash.");
  const int32_t sectors = size / kFlashSector;
  for (int32_t s = std::max(0, *resume_point) / kFlashSector; s < sectors; ++s) {
    if (sink.Stopped()) return;
    Pause(pacing.sector);
    const int32_t address = s * kFlashSector;
    for (uint8_t pattern : {uint8_t{0x5A}, uint8_t{0xA5}}) {
      const int32_t code = TestFlashSector(lib, address, pattern, pacing, sink);
      if (code != 0) {
        *resume_point = address;
        sink.Log(LogLevel::Error, Printf("Flash测试失败.错误信息:%s.错误地址:%.6x", ResultText(code).c_str(), address));
        sink.Beep(false);
        return;
      }
    }
    // Divides by sectors - 1 so the last sector shows 100: four sectors show 0, 33, 66 and 100.
    // One sector, or none, shows 100.
    const int64_t percent = sectors > 1 ? static_cast<int64_t>(s) * 100 / (sectors - 1) : 100;
    sink.Progress(static_cast<int>(percent));
    sink.Label(Percent("完成百分比:", percent, "%.  "));
    // The terminal's own screen shows the progress too.
    std::string screen = "\x01\x86\x0F\x02\x80";
    screen += "Finish " + std::to_string(percent) + "%";
    lib.Call(TARNVALE_FUNCTION(NewSetDisplayScreen), int32_t{5}, screen.c_str(), static_cast<int32_t>(screen.size()));
  }
  sink.Log(LogLevel::Info, "正在擦除Flash.");
  if (EraseFlash(lib, size, pacing, sink) == 0) {
    sink.Log(LogLevel::Info, "测试Flash完成.");
    sink.Beep(true);
  }
}

// The same connection check, erase and log lines as the end of TestFlash, without the test.
void ClearFlash(DeviceConnection& lib, const std::optional<TConnParamRec>& block, int32_t size,
                const FlashPacing& pacing, ToolSink& sink) {
  if (!FlashToolConnects(lib, block, sink)) return;
  sink.Log(LogLevel::Info, "正在擦除Flash.");
  if (EraseFlash(lib, size, pacing, sink) == 0) {
    sink.Log(LogLevel::Info, "测试Flash完成.");
    sink.Beep(true);
  }
}

// ---- Model, version and serial number ----

namespace {

// The same check as FlashToolConnects, but with ConnectNewDevice; the model, version and serial
// tools use this one.
bool ConnectsNew(DeviceConnection& lib, const std::optional<TConnParamRec>& block, ToolSink& sink) {
  if (NoDevice(block, sink, true)) return false;
  if (lib.Call(TARNVALE_FUNCTION(ConnectNewDevice), ToAbi(*block)) != 0) {
    sink.Log(LogLevel::Error, kConnectFailed);
    sink.Beep(false);
    return false;
  }
  return true;
}

}  // namespace

// Each buffer is 1024 zeroed bytes, so a text with no terminator still ends inside the array.
std::optional<VersionTexts> ReadVersion(DeviceConnection& lib, const std::optional<TConnParamRec>& block,
                                        ToolSink& sink) {
  if (!ConnectsNew(lib, block, sink)) return std::nullopt;
  std::array<char, 1024> model{}, version{}, text{};
  if (lib.Call(TARNVALE_FUNCTION(PrivateReadDeviceTypeAndEdition), model.data(), version.data(), text.data()) != 0) {
    sink.Log(LogLevel::Error, "读取失败.");
    sink.Beep(false);
    return std::nullopt;
  }
  VersionTexts out{BufferText(model), BufferText(version), BufferText(text)};
  // "ABC, V4.00" becomes "ABC". Writing it back with the suffix ", V4.00" then restores the same
  // text instead of adding a second version.
  if (const size_t cut = out.text.find(", V"); cut != std::string::npos) out.text.resize(cut);
  CloseDevice(lib);
  return out;
}

bool WriteVersion(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const VersionTexts& texts,
                  const std::string& suffix, ToolSink& sink) {
  if (!ConnectsNew(lib, block, sink)) return false;
  const CodePage& cp = SystemCodePage();
  // Each text is converted to the system code page and cut to 1023 bytes. The suffix is appended
  // before the cut, so a long text can lose it.
  const std::string model = cp.ToAnsiField(texts.model, 1023);
  const std::string version = cp.ToAnsiField(texts.version, 1023);
  const std::string text = cp.ToAnsiField(texts.text + suffix, 1023);
  if (lib.Call(TARNVALE_FUNCTION(PrivateSetDeviceTypeAndEdition), model.c_str(), version.c_str(), text.c_str()) != 0) {
    sink.Log(LogLevel::Error, "写入失败.");
    sink.Beep(false);
    return false;
  }
  return true;
}

// The first output is read into scratch and ignored. The device is closed before the code is
// checked, so a failure closes it too and returns nothing without a log line.
std::optional<std::string> ReadSerial(DeviceConnection& lib, const std::optional<TConnParamRec>& block,
                                      ToolSink& sink) {
  if (!ConnectsNew(lib, block, sink)) return std::nullopt;
  int32_t scratch = 0;
  uint64_t serial = 0;
  const int32_t code = lib.Call(TARNVALE_FUNCTION(PrivateReadDeviceSerial), &scratch, &serial);
  CloseDevice(lib);
  if (code != 0) return std::nullopt;
  return std::to_string(serial);
}

bool WriteSerial(DeviceConnection& lib, const std::optional<TConnParamRec>& block, const std::string& text,
                 ToolSink& sink) {
  if (!ConnectsNew(lib, block, sink)) return false;
  int32_t number = 0;
  // Its status is ignored; number is passed to PrivateSetDeviceSerial as it is left.
  lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceID), &number);
  const std::optional<int64_t> serial = StrictInt(text);
  if (!serial) {
    CloseDevice(lib);
    sink.Message("错误", NotAnInteger(text));
    return false;
  }
  // StrictInt accepts a '-', and the cast wraps a negative value, so "-1" is written as
  // 18446744073709551615.
  const int32_t code = lib.Call(TARNVALE_FUNCTION(PrivateSetDeviceSerial), number, static_cast<uint64_t>(*serial));
  if (code == 0) {
    sink.Beep(true);
    sink.Log(LogLevel::Info, "写序列号成功.");
  } else {
    sink.Beep(false);
    sink.Log(LogLevel::Error, "写序列号失败.");
  }
  CloseDevice(lib);
  return code == 0;
}

}  // namespace itarnvale
