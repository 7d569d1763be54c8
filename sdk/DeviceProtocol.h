// The wire protocol between the device library and the terminals.
//
// Frames, the frame check, the length-driven frame reader and the one table
// of device-library functions live here; docs/device-protocol.md describes
// the same layout for people. The library (sdk/Library.cpp) and the terminal
// simulator (sim/) both encode and decode through this file only, so a
// function added to kFunctions is understood by both sides.
//
// Every field is encoded at a named offset over a bounds-checked span
// (ByteCodec.h); nothing here casts a buffer to a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ByteCodec.h"

namespace itarnvale::sdk {

// ---------------------------------------------------------------------------
// Frame check: CRC-32 (polynomial 0x04C11DB7 reflected as 0xEDB88320, initial
// value 0xFFFFFFFF, final exclusive-or 0xFFFFFFFF), table-driven.
// Check value: the ASCII bytes "123456789" give 0xCBF43926.
uint32_t FrameCheck(ConstBytes data);
// The 256-entry table the check is computed with (exposed for its tests).
const std::array<uint32_t, 256>& FrameCheckTable();

// ---------------------------------------------------------------------------
// Frame layout. All numbers little-endian.
namespace frame_layout {
inline constexpr size_t kMark = 0;       // 2 bytes: 0xA5 0x5A
inline constexpr size_t kLength = 2;     // u32: payload length n
inline constexpr size_t kSequence = 6;   // u32: sequence number
inline constexpr size_t kDevice = 10;    // i32: device number (Dev_ID)
inline constexpr size_t kFunction = 14;  // u16: function code, bit 15 set in replies
inline constexpr size_t kStatus = 16;    // i32: 0 in requests, the status in replies
inline constexpr size_t kPayload = 20;   // n bytes, then the 4-byte check
inline constexpr size_t kHeaderSize = 2 + 4 + 4 + 4 + 2 + 4;
inline constexpr size_t kCheckSize = 4;
inline constexpr size_t kOverhead = kHeaderSize + kCheckSize;
static_assert(kHeaderSize == kPayload);
static_assert(kStatus + 4 == kHeaderSize);
inline constexpr uint8_t kMark0 = 0xA5;
inline constexpr uint8_t kMark1 = 0x5A;
inline constexpr uint16_t kReplyBit = 0x8000;
// Largest payload either side accepts; a header announcing more is refused
// before any payload byte is read.
inline constexpr uint32_t kMaxPayload = 256 * 1024;
// Largest frame a UDP datagram carries.
inline constexpr size_t kMaxDatagram = 65507;
}  // namespace frame_layout

struct Frame {
  uint32_t sequence = 0;
  int32_t device = 0;
  uint16_t function = 0;  // without the reply bit
  bool reply = false;
  int32_t status = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

// The complete frame bytes. Throws std::length_error when the payload is
// larger than kMaxPayload or the function code uses the reply bit.
std::vector<uint8_t> EncodeFrame(const Frame& f);

enum class FrameError {
  kNone,
  kBadMark,      // the first two bytes are not the start mark
  kTooLong,      // the header announces a payload above kMaxPayload
  kBadCheck,     // the check does not match the bytes
  kTruncated,    // fewer bytes than the header announces (datagrams only)
  kTrailing,     // more bytes than the header announces (datagrams only)
};
std::string_view FrameErrorText(FrameError e);

// What the header says: the total frame size, or why the frame is refused.
// REQUIRES: header.size() >= kHeaderSize.
struct HeaderInfo {
  FrameError error = FrameError::kNone;
  size_t total = 0;  // kOverhead + payload length, when error is kNone
};
HeaderInfo InspectHeader(ConstBytes header);

// Decodes exactly one frame that fills `bytes` (a datagram, or the bytes the
// stream reader collected).
struct Decoded {
  FrameError error = FrameError::kNone;
  Frame frame;
};
Decoded DecodeFrame(ConstBytes bytes);

// Incremental, length-driven reader for byte streams (TCP, serial lines).
// Feed bytes as they arrive; Next() hands out whole frames in order. The
// header is inspected as soon as it is complete, so an announced length above
// kMaxPayload is refused before the payload is waited for. After an error
// the stream has lost its framing: the owner closes the channel.
class FrameReader {
 public:
  void Feed(ConstBytes bytes);
  // A frame when one is complete; nullopt when more bytes are needed or on
  // error (see error()).
  std::optional<Frame> Next();
  FrameError error() const { return error_; }
  // Bytes still needed before Next() can make progress (at least 1).
  size_t Wanted() const;

 private:
  std::vector<uint8_t> buf_;
  FrameError error_ = FrameError::kNone;
};

// ---------------------------------------------------------------------------
// The function table.
//
// Each device-library function is one row: its name, its code on the wire
// (0 for functions answered by the library alone), its C arguments in order
// and how each one travels. Requests carry the in-values in argument order,
// replies the out-values in argument order; both sides encode and decode
// through EncodeArgs/DecodeArgs below, driven by the row.

enum class ArgKind : uint8_t {
  kNone = 0,      // unused slot
  kHandle,        // uint32 handle of the current connection; not sent
  kConnBlock,     // TConnParamRec by value (136 bytes); not sent
  kInInt32,       // int32 value                 -> request: 4 bytes
  kInDouble,      // double value                -> request: 8 bytes
  kInText,        // const char*, NUL-terminated, at most size-1 bytes
                  //                             -> request: u32 length + bytes
  kInBlock,       // const uint8_t*, exactly size bytes -> request: size bytes
  kInOutInt32,    // int32*                      -> request and reply: 4 bytes
  kOutInt32,      // int32*                      -> reply: 4 bytes
  kOutInt64,      // int64*                      -> reply: 8 bytes
  kOutDouble,     // double*                     -> reply: 8 bytes
  kOutText,       // char* buffer of size bytes  -> reply: u32 length + bytes
  kOutBlock,      // uint8_t* buffer of size bytes -> reply: size bytes
  kOutEntries,    // uint8_t* buffer of count entries of size bytes
                  //                             -> reply: u32 n + n * size bytes
};

struct ArgSpec {
  ArgKind kind = ArgKind::kNone;
  uint32_t size = 0;   // texts and blocks: the caller's buffer size
  uint32_t count = 0;  // kOutEntries: entries the buffer holds
};

// What the C function returns.
enum class Returns : uint8_t {
  kStatus,  // the status (reply header)
  kCount,   // number of entries found (SearchDev)
  kHandle,  // the current handle (GetDevHandle)
  kFound,   // non-zero when the looked-for item was found (GetLineValue)
};

// How the library reaches the terminal for this function.
enum class Route : uint8_t {
  kLocal,      // answered by the library without traffic
  kConnected,  // one request over the current connection's channel
  kSearch,     // one request to each search address or USB path, replies collected
};

inline constexpr size_t kMaxArgs = 8;

struct FunctionSpec {
  std::string_view name;
  uint16_t code = 0;
  Route route = Route::kConnected;
  std::array<ArgSpec, kMaxArgs> args{};
  Returns returns = Returns::kStatus;
  // Set and Read functions sharing a key keep one value in the terminal's
  // generic store: what the Set sent, the Read answers.
  std::string_view store;
};

namespace arg {
constexpr ArgSpec Handle() { return {ArgKind::kHandle}; }
constexpr ArgSpec ConnBlock() { return {ArgKind::kConnBlock, 136}; }
constexpr ArgSpec In32() { return {ArgKind::kInInt32}; }
constexpr ArgSpec InDouble() { return {ArgKind::kInDouble}; }
constexpr ArgSpec InText(uint32_t size) { return {ArgKind::kInText, size}; }
constexpr ArgSpec InBlock(uint32_t size) { return {ArgKind::kInBlock, size}; }
constexpr ArgSpec InOut32() { return {ArgKind::kInOutInt32}; }
constexpr ArgSpec Out32() { return {ArgKind::kOutInt32}; }
constexpr ArgSpec Out64() { return {ArgKind::kOutInt64}; }
constexpr ArgSpec OutDouble() { return {ArgKind::kOutDouble}; }
constexpr ArgSpec OutText(uint32_t size) { return {ArgKind::kOutText, size}; }
constexpr ArgSpec OutBlock(uint32_t size) { return {ArgKind::kOutBlock, size}; }
constexpr ArgSpec OutEntries(uint32_t size, uint32_t count) {
  return {ArgKind::kOutEntries, size, count};
}
}  // namespace arg

// Sizes the function rows name.
inline constexpr uint32_t kConnBlockSize = 4 + 4 + 4 + 16 + 4 + 100 + 4;
static_assert(kConnBlockSize == 136);
inline constexpr uint32_t kSearchEntrySize = 8 + 4 + 4 + 16 + 4 + 4 + 4 + 21 + 26 + kConnBlockSize;
static_assert(kSearchEntrySize == 227);
inline constexpr uint32_t kSearchEntries = 256;
static_assert(kSearchEntrySize * kSearchEntries == 58112);
inline constexpr uint32_t kTextBufferSize = 1024;  // texts whose size is not named
inline constexpr uint32_t kRingTableSize = 660;
inline constexpr uint32_t kRecordSize = 658;              // one TICRecord
inline constexpr uint32_t kBatchSize = 16 * kRecordSize;  // the record batch
static_assert(kBatchSize == 10528);
inline constexpr uint32_t kLineSize = 65536;  // GetLineValue's line, NUL included

// Function codes (the wire's names for the rows below).
namespace fn {
inline constexpr uint16_t kConnectDevice = 0x0001;
inline constexpr uint16_t kConnectNewDevice = 0x0002;
inline constexpr uint16_t kReadDeviceTime = 0x0010;
inline constexpr uint16_t kSetDeviceTime = 0x0011;
inline constexpr uint16_t kInsideNewReadDeviceSerial = 0x0012;
inline constexpr uint16_t kSetDeviceID = 0x0013;
inline constexpr uint16_t kNewGetDeviceType = 0x0014;
inline constexpr uint16_t kSearchDev = 0x0020;
inline constexpr uint16_t kSearchUSBDevice = 0x0021;
inline constexpr uint16_t kNewReadDeviceWorkMode = 0x0100;
inline constexpr uint16_t kNewSetDeviceWorkMode = 0x0101;
inline constexpr uint16_t kNewReadCardTimeInterval = 0x0102;
inline constexpr uint16_t kNewSetCardTimeInterval = 0x0103;
inline constexpr uint16_t kNewReadStateLampTime = 0x0104;
inline constexpr uint16_t kNewSetStateLampTime = 0x0105;
inline constexpr uint16_t kNewReadDeviceGroupSetup = 0x0106;
inline constexpr uint16_t kNewSetDeviceGroupSetup = 0x0107;
inline constexpr uint16_t kNewReadDeviceRecordSaveMode = 0x0108;
inline constexpr uint16_t kNewSetDeviceRecordSaveMode = 0x0109;
inline constexpr uint16_t kReadRingTime = 0x010A;
inline constexpr uint16_t kSetRingTime = 0x010B;
inline constexpr uint16_t kNewReadDeviceWorkTime = 0x010C;
inline constexpr uint16_t kNewSetDeviceWorkTime = 0x010D;
inline constexpr uint16_t kNewReadInterfaceParam = 0x010E;
inline constexpr uint16_t kNewSetInterfaceParam = 0x010F;
inline constexpr uint16_t kNewReadDeviceExtraInterMode = 0x0110;
inline constexpr uint16_t kNewSetDeviceExtraInterMode = 0x0111;
inline constexpr uint16_t kNewReadDeviceRingControlMode = 0x0112;
inline constexpr uint16_t kNewSetDeviceRingControlMode = 0x0113;
inline constexpr uint16_t kNewReadAttendMachineMode = 0x0114;
inline constexpr uint16_t kNewSetAttendMachineMode = 0x0115;
inline constexpr uint16_t kNewReadDoorMachineMode = 0x0116;
inline constexpr uint16_t kNewSetDoorMachineMode = 0x0117;
inline constexpr uint16_t kNewReadConsumeMachineMode = 0x0118;
inline constexpr uint16_t kNewSetConsumeMachineMode = 0x0119;
inline constexpr uint16_t kReadClockApplicationMode = 0x011A;
inline constexpr uint16_t kSetClockApplicationMode = 0x011B;
inline constexpr uint16_t kNewReadRecordSaveFormat = 0x0200;
inline constexpr uint16_t kNewReadRecordReturnFormat = 0x0201;
inline constexpr uint16_t kReadDeviceRecordTotal = 0x0202;
inline constexpr uint16_t kNewSetRecordSaveFormat = 0x0203;
inline constexpr uint16_t kNewSetRecordReturnFormat = 0x0204;
inline constexpr uint16_t kNewBatchReadRecord = 0x0205;
inline constexpr uint16_t kNewReadRecordNotDel = 0x0206;
inline constexpr uint16_t kNewBatchReadDelRecord = 0x0207;
inline constexpr uint16_t kNewClearAllReadCard = 0x0208;
inline constexpr uint16_t kNewDelRecord = 0x0209;
inline constexpr uint16_t kNewReadRecordStorageFormatEx = 0x020A;
inline constexpr uint16_t kNewReadRecordReturnFormatEx = 0x020B;
inline constexpr uint16_t kNewSetRecordStorageFormatEx = 0x020C;
inline constexpr uint16_t kNewSetRecordReturnFormatEx = 0x020D;
inline constexpr uint16_t kDeleteRecrodBeforeDate = 0x020E;
}  // namespace fn

using namespace arg;  // NOLINT: the table below reads as a list of signatures
inline constexpr FunctionSpec kFunctions[] = {
    // Connection: one current connection per process.
    {.name = "ConnectDevice", .code = fn::kConnectDevice, .args = {ConnBlock()}},
    {.name = "ConnectNewDevice", .code = fn::kConnectNewDevice, .args = {ConnBlock()}},
    {.name = "CloseDevice", .route = Route::kLocal},
    {.name = "GetDeviceCP", .route = Route::kLocal, .args = {OutBlock(kConnBlockSize)}},
    {.name = "GetDevHandle", .route = Route::kLocal, .returns = Returns::kHandle},
    // Clock and identity.
    {.name = "ReadDeviceTime", .code = fn::kReadDeviceTime, .args = {Handle(), OutDouble()}},
    {.name = "SetDeviceTime", .code = fn::kSetDeviceTime, .args = {Handle(), InDouble()}},
    {.name = "InsideNewReadDeviceSerial",
     .code = fn::kInsideNewReadDeviceSerial,
     .args = {Out32(), Out64()}},
    {.name = "SetDeviceID", .code = fn::kSetDeviceID, .args = {Handle(), In32()}},
    {.name = "NewGetDeviceType", .code = fn::kNewGetDeviceType, .args = {OutDouble()}},
    {.name = "SearchDev",
     .code = fn::kSearchDev,
     .route = Route::kSearch,
     .args = {OutEntries(kSearchEntrySize, kSearchEntries), In32(), In32(), In32()},
     .returns = Returns::kCount},
    {.name = "SearchUSBDevice",
     .code = fn::kSearchUSBDevice,
     .route = Route::kSearch,
     .args = {OutEntries(kSearchEntrySize, kSearchEntries), Out32()},
     .returns = Returns::kCount},
    // Settings kept in the terminal's store.
    {.name = "NewReadDeviceWorkMode", .code = fn::kNewReadDeviceWorkMode, .args = {Out32()},
     .store = "WorkMode"},
    {.name = "NewSetDeviceWorkMode", .code = fn::kNewSetDeviceWorkMode, .args = {In32()},
     .store = "WorkMode"},
    {.name = "NewReadCardTimeInterval", .code = fn::kNewReadCardTimeInterval,
     .args = {Out32(), Out32()}, .store = "CardTimeInterval"},
    {.name = "NewSetCardTimeInterval", .code = fn::kNewSetCardTimeInterval,
     .args = {In32(), In32()}, .store = "CardTimeInterval"},
    {.name = "NewReadStateLampTime", .code = fn::kNewReadStateLampTime,
     .args = {Out32(), Out32()}, .store = "StateLampTime"},
    {.name = "NewSetStateLampTime", .code = fn::kNewSetStateLampTime,
     .args = {In32(), In32()}, .store = "StateLampTime"},
    {.name = "NewReadDeviceGroupSetup", .code = fn::kNewReadDeviceGroupSetup,
     .args = {OutText(kTextBufferSize)}, .store = "GroupSetup"},
    {.name = "NewSetDeviceGroupSetup", .code = fn::kNewSetDeviceGroupSetup,
     .args = {InText(kTextBufferSize)}, .store = "GroupSetup"},
    {.name = "NewReadDeviceRecordSaveMode", .code = fn::kNewReadDeviceRecordSaveMode,
     .args = {Out32()}, .store = "RecordSaveMode"},
    {.name = "NewSetDeviceRecordSaveMode", .code = fn::kNewSetDeviceRecordSaveMode,
     .args = {In32()}, .store = "RecordSaveMode"},
    {.name = "ReadRingTime", .code = fn::kReadRingTime,
     .args = {Handle(), Out32(), OutBlock(kRingTableSize)}, .store = "RingTime"},
    {.name = "SetRingTime", .code = fn::kSetRingTime,
     .args = {Handle(), In32(), InBlock(kRingTableSize)}, .store = "RingTime"},
    {.name = "NewReadDeviceWorkTime", .code = fn::kNewReadDeviceWorkTime,
     .args = {Out32(), Out32(), Out32(), Out32(), Out32(), Out32()}, .store = "WorkTime"},
    {.name = "NewSetDeviceWorkTime", .code = fn::kNewSetDeviceWorkTime,
     .args = {In32(), In32(), In32(), In32(), In32(), In32()}, .store = "WorkTime"},
    {.name = "NewReadInterfaceParam", .code = fn::kNewReadInterfaceParam,
     .args = {Out32(), Out32(), Out32()}, .store = "InterfaceParam"},
    {.name = "NewSetInterfaceParam", .code = fn::kNewSetInterfaceParam,
     .args = {In32(), In32(), In32()}, .store = "InterfaceParam"},
    {.name = "NewReadDeviceExtraInterMode", .code = fn::kNewReadDeviceExtraInterMode,
     .args = {Out32()}, .store = "ExtraInterMode"},
    {.name = "NewSetDeviceExtraInterMode", .code = fn::kNewSetDeviceExtraInterMode,
     .args = {In32()}, .store = "ExtraInterMode"},
    {.name = "NewReadDeviceRingControlMode", .code = fn::kNewReadDeviceRingControlMode,
     .args = {Out32()}, .store = "RingControlMode"},
    {.name = "NewSetDeviceRingControlMode", .code = fn::kNewSetDeviceRingControlMode,
     .args = {In32()}, .store = "RingControlMode"},
    {.name = "NewReadAttendMachineMode", .code = fn::kNewReadAttendMachineMode,
     .args = {Out32()}, .store = "AttendMachineMode"},
    {.name = "NewSetAttendMachineMode", .code = fn::kNewSetAttendMachineMode,
     .args = {In32()}, .store = "AttendMachineMode"},
    {.name = "NewReadDoorMachineMode", .code = fn::kNewReadDoorMachineMode,
     .args = {Out32()}, .store = "DoorMachineMode"},
    {.name = "NewSetDoorMachineMode", .code = fn::kNewSetDoorMachineMode,
     .args = {In32()}, .store = "DoorMachineMode"},
    {.name = "NewReadConsumeMachineMode", .code = fn::kNewReadConsumeMachineMode,
     .args = {Out32()}, .store = "ConsumeMachineMode"},
    {.name = "NewSetConsumeMachineMode", .code = fn::kNewSetConsumeMachineMode,
     .args = {In32()}, .store = "ConsumeMachineMode"},
    {.name = "ReadClockApplicationMode", .code = fn::kReadClockApplicationMode,
     .args = {Handle(), Out32()}, .store = "ClockApplicationMode"},
    {.name = "SetClockApplicationMode", .code = fn::kSetClockApplicationMode,
     .args = {Handle(), In32()}, .store = "ClockApplicationMode"},
    // Stored records and their two format descriptions (storage and return);
    // the terminal's record store answers these, not the generic store.
    {.name = "NewReadRecordSaveFormat", .code = fn::kNewReadRecordSaveFormat,
     .args = {Out32(), OutText(kTextBufferSize)}},
    {.name = "NewReadRecordReturnFormat", .code = fn::kNewReadRecordReturnFormat,
     .args = {Out32(), OutText(kTextBufferSize)}},
    {.name = "ReadDeviceRecordTotal", .code = fn::kReadDeviceRecordTotal,
     .args = {Handle(), Out32(), Out32()}},
    {.name = "NewSetRecordSaveFormat", .code = fn::kNewSetRecordSaveFormat,
     .args = {InText(kTextBufferSize), In32()}},
    {.name = "NewSetRecordReturnFormat", .code = fn::kNewSetRecordReturnFormat,
     .args = {In32(), InText(kTextBufferSize)}},
    {.name = "NewBatchReadRecord", .code = fn::kNewBatchReadRecord,
     .args = {InText(kTextBufferSize), Out32(), OutBlock(kBatchSize), In32()}},
    {.name = "NewReadRecordNotDel", .code = fn::kNewReadRecordNotDel,
     .args = {InText(kTextBufferSize), In32(), Out32(), OutBlock(kBatchSize)}},
    {.name = "NewBatchReadDelRecord", .code = fn::kNewBatchReadDelRecord,
     .args = {InText(kTextBufferSize), In32(), Out32(), OutBlock(kBatchSize)}},
    {.name = "NewClearAllReadCard", .code = fn::kNewClearAllReadCard},
    {.name = "NewDelRecord", .code = fn::kNewDelRecord, .args = {In32()}},
    {.name = "NewReadRecordStorageFormatEx", .code = fn::kNewReadRecordStorageFormatEx,
     .args = {Out32(), OutText(kTextBufferSize)}},
    {.name = "NewReadRecordReturnFormatEx", .code = fn::kNewReadRecordReturnFormatEx,
     .args = {Out32(), OutText(kTextBufferSize)}},
    {.name = "NewSetRecordStorageFormatEx", .code = fn::kNewSetRecordStorageFormatEx,
     .args = {InText(kTextBufferSize)}},
    {.name = "NewSetRecordReturnFormatEx", .code = fn::kNewSetRecordReturnFormatEx,
     .args = {InText(kTextBufferSize)}},
    {.name = "DeleteRecrodBeforeDate", .code = fn::kDeleteRecrodBeforeDate,
     .args = {Handle(), In32(), In32(), In32(), Out32()}},
    // Answered by the library alone: the value of a key in a "key=value" line.
    {.name = "GetLineValue", .route = Route::kLocal,
     .args = {InText(kLineSize), InText(kTextBufferSize), OutText(kTextBufferSize)},
     .returns = Returns::kFound},
};
inline constexpr size_t kFunctionCount = std::size(kFunctions);
static_assert(kFunctionCount == 56, "update the count when a row is added");

constexpr size_t ArgCount(const FunctionSpec& f) {
  size_t n = 0;
  while (n < kMaxArgs && f.args[n].kind != ArgKind::kNone) ++n;
  return n;
}

// Compile-time checks over the whole table: names and codes are unique,
// connected and searched rows have a code, local rows none, and no row has a
// gap in its arguments.
constexpr bool TableIsWellFormed() {
  for (size_t i = 0; i < kFunctionCount; ++i) {
    const FunctionSpec& f = kFunctions[i];
    if (f.name.empty()) return false;
    if ((f.route == Route::kLocal) != (f.code == 0)) return false;
    if ((f.code & frame_layout::kReplyBit) != 0) return false;
    for (size_t a = ArgCount(f); a < kMaxArgs; ++a)
      if (f.args[a].kind != ArgKind::kNone) return false;
    for (size_t j = i + 1; j < kFunctionCount; ++j) {
      if (f.name == kFunctions[j].name) return false;
      if (f.code != 0 && f.code == kFunctions[j].code) return false;
    }
  }
  return true;
}
static_assert(TableIsWellFormed());

constexpr const FunctionSpec* FindFunction(std::string_view name) {
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  return nullptr;
}
constexpr const FunctionSpec* FindFunction(uint16_t code) {
  if (code == 0) return nullptr;
  for (const auto& f : kFunctions)
    if (f.code == code) return &f;
  return nullptr;
}
// The row a name must have. Throws std::logic_error for a name the table
// does not hold (a programming error, found by the first call).
const FunctionSpec& Row(std::string_view name);

// True for kinds that travel in the request, resp. in the reply.
constexpr bool SentInRequest(ArgKind k) {
  return k == ArgKind::kInInt32 || k == ArgKind::kInDouble || k == ArgKind::kInText ||
         k == ArgKind::kInBlock || k == ArgKind::kInOutInt32;
}
constexpr bool SentInReply(ArgKind k) {
  return k == ArgKind::kInOutInt32 || k == ArgKind::kOutInt32 || k == ArgKind::kOutInt64 ||
         k == ArgKind::kOutDouble || k == ArgKind::kOutText || k == ArgKind::kOutBlock ||
         k == ArgKind::kOutEntries;
}

// ---------------------------------------------------------------------------
// Argument values as they travel: one value per argument that is sent in the
// direction at hand, in argument order.
struct Value {
  int64_t i = 0;             // kInInt32, kInOutInt32, kOutInt32, kOutInt64
  double d = 0;              // kInDouble, kOutDouble
  std::vector<uint8_t> bytes;  // texts (without NUL), blocks, entries
  uint32_t entries = 0;      // kOutEntries: number of entries in bytes
  bool operator==(const Value&) const = default;
};
using Values = std::vector<Value>;

enum class Direction { kRequest, kReply };

// Encodes the values of the arguments that travel in `dir`. Texts longer
// than size-1 and blocks of the wrong size are refused: std::invalid_argument.
std::vector<uint8_t> EncodeArgs(const FunctionSpec& f, Direction dir, const Values& values);

// Decodes a payload; nullopt when it does not match the row exactly (short,
// long, a text above its size, an entry count above the row's count).
std::optional<Values> DecodeArgs(const FunctionSpec& f, Direction dir, ConstBytes payload);

// Zero values for the arguments that travel in `dir` (a Read whose store
// key was never Set answers these).
Values ZeroValues(const FunctionSpec& f, Direction dir);

}  // namespace itarnvale::sdk
