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
// Each field starts where the previous one ends: 0+2, 2+4, 6+4, 10+4, 14+2 and 16+4 give 20. The
// static_asserts below pin this chain.
inline constexpr size_t kMark = 0;       // 2 bytes: 0xA5 0x5A
// Counts payload bytes only; a frame is kOverhead + n bytes in all. InspectHeader reads this field
// to size a frame before its payload arrives.
inline constexpr size_t kLength = 2;     // u32: payload length n
// EncodeFrame and DecodeFrame copy it between Frame::sequence and the wire unchanged; the codec
// neither checks nor increments it.
inline constexpr size_t kSequence = 6;   // u32: sequence number
// Written and read as a signed 32-bit value, so a negative device number round-trips.
inline constexpr size_t kDevice = 10;    // i32: device number (Dev_ID)
// Written low byte first by hand. For example, function 0x0205 in a reply becomes 0x8205, sent as
// 0x05 then 0x82.
inline constexpr size_t kFunction = 14;  // u16: function code, bit 15 set in replies
// The last header field; like every header byte, it is covered by the frame's check.
inline constexpr size_t kStatus = 16;    // i32: 0 in requests, the status in replies
inline constexpr size_t kPayload = 20;   // n bytes, then the 4-byte check
// Twenty bytes, the sum of the field widths above; InspectHeader needs at least this many.
inline constexpr size_t kHeaderSize = 2 + 4 + 4 + 4 + 2 + 4;
// The FrameCheck value, stored little-endian right after the payload and covering every byte
// before it.
inline constexpr size_t kCheckSize = 4;
// Twenty-four bytes, the size of a frame with an empty payload. InspectHeader adds the announced
// length to it, so a 100-byte payload gives 124.
inline constexpr size_t kOverhead = kHeaderSize + kCheckSize;
// Together with the next assert, this ties the payload offset and header size to the field list,
// so resizing a field without moving the offsets fails to compile.
static_assert(kHeaderSize == kPayload);
static_assert(kStatus + 4 == kHeaderSize);
// DecodeFrame and InspectHeader compare the first two bytes with these two marks and refuse the
// frame with kBadMark on any difference.
inline constexpr uint8_t kMark0 = 0xA5;
inline constexpr uint8_t kMark1 = 0x5A;
// Bit 15 of the function field. EncodeFrame refuses a Frame whose function already has it, and
// RowIsWellFormed keeps every row's code below it, so a request code and a reply code never
// coincide.
inline constexpr uint16_t kReplyBit = 0x8000;
// Largest payload either side accepts; a header announcing more is refused
// before any payload byte is read.
inline constexpr uint32_t kMaxPayload = 256 * 1024;
// Largest frame a UDP datagram carries.
inline constexpr size_t kMaxDatagram = 65507;
}  // namespace frame_layout

// The decoded form of one frame: the header fields and the payload, without the mark, length or
// check, which EncodeFrame derives and DecodeFrame verifies. The defaulted equality compares all
// six fields, payload bytes included.
struct Frame {
  uint32_t sequence = 0;
  int32_t device = 0;
  uint16_t function = 0;  // without the reply bit
  // Travels as bit 15 of the 16-bit function field, not as a separate field.
  bool reply = false;
  // EncodeFrame writes it in either direction, and neither EncodeFrame nor DecodeFrame looks at
  // its value.
  int32_t status = 0;
  // At most kMaxPayload bytes, or EncodeFrame throws std::length_error.
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

// The complete frame bytes. Throws std::length_error when the payload is
// larger than kMaxPayload or the function code uses the reply bit.
std::vector<uint8_t> EncodeFrame(const Frame& f);

// kNone is the default of HeaderInfo, Decoded and FrameReader's latched error, so a
// default-constructed result means success.
enum class FrameError {
  kNone,
  kBadMark,      // the first two bytes are not the start mark
  kTooLong,      // the header announces a payload above kMaxPayload
  kBadCheck,     // the check does not match the bytes
  kTruncated,    // fewer bytes than the header announces (datagrams only)
  kTrailing,     // more bytes than the header announces (datagrams only)
};
// Returns a fixed text for each enumerator, and "unknown" for a value outside the enumeration,
// such as one cast from an integer.
std::string_view FrameErrorText(FrameError e);

// What the header says: the total frame size, or why the frame is refused.
// REQUIRES: header.size() >= kHeaderSize.
struct HeaderInfo {
  // A header with both a bad mark and an oversized length reports kBadMark, because the mark is
  // checked first.
  FrameError error = FrameError::kNone;
  // For example, a header announcing 100 payload bytes gives 124. The value stays 0 when an error
  // is set.
  size_t total = 0;  // kOverhead + payload length, when error is kNone
};
// Reads only the mark and length fields. Sequence, device, function and status are not looked at
// until DecodeFrame.
HeaderInfo InspectHeader(ConstBytes header);

// Decodes exactly one frame that fills `bytes` (a datagram, or the bytes the
// stream reader collected).
struct Decoded {
  // The first check that failed, in DecodeFrame's order: header, then actual against announced
  // size, then the check.
  FrameError error = FrameError::kNone;
  // Filled only when error is kNone; otherwise left default-constructed.
  Frame frame;
};
// A datagram of exactly kOverhead + n bytes can decode. One extra byte gives kTrailing, even if
// the frame before it is intact.
Decoded DecodeFrame(ConstBytes bytes);

// Incremental, length-driven reader for byte streams (TCP, serial lines).
// Feed bytes as they arrive; Next() hands out whole frames in order. The
// header is inspected as soon as it is complete, so an announced length above
// kMaxPayload is refused before the payload is waited for. After an error
// the stream has lost its framing: the owner closes the channel.
class FrameReader {
 public:
  // Appends the bytes to the internal buffer without decoding them. After an error has been
  // latched, the bytes are dropped.
  void Feed(ConstBytes bytes);
  // A frame when one is complete; nullopt when more bytes are needed or on
  // error (see error()).
  std::optional<Frame> Next();
  // Latched by Next(); no member here clears it, so the reader stays failed.
  FrameError error() const { return error_; }
  // Bytes still needed before Next() can make progress (at least 1).
  size_t Wanted() const;

 private:
  // Bytes fed but not yet returned as a frame. It may hold the start of the next frame after the
  // current one, and it is emptied on error.
  std::vector<uint8_t> buf_;
  // Set by Next() only. Feed() then drops input, and Next() returns nullopt at once.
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
  // Value 0, so the unfilled slots of a row's args array default to it. ArgCount stops at the
  // first kNone, and RowIsWellFormed refuses any other kind after one.
  kNone = 0,      // unused slot
  // Neither SentInRequest nor SentInReply holds for it, so it takes no Value in either direction.
  kHandle,        // uint32 handle of the current connection; not sent
  // Also never travels, so neither EncodeArgs nor DecodeArgs ever reads its size.
  kConnBlock,     // TConnParamRec by value (136 bytes); not sent
  // EncodeArgs sends only the low 32 bits of Value::i; DecodeArgs reads it back with DecodeInt32
  // into that 64-bit field.
  kInInt32,       // int32 value                 -> request: 4 bytes
  // EncodeArgs copies the double's bit pattern with memcpy and writes it as a 64-bit integer;
  // DecodeArgs reads it with DecodeDouble.
  kInDouble,      // double value                -> request: 8 bytes
  // The length prefix excludes the NUL. With size 1024 the longest text is 1023 bytes, and both
  // EncodeArgs and DecodeArgs refuse a longer one.
  kInText,        // const char*, NUL-terminated, at most size-1 bytes
                  //                             -> request: u32 length + bytes
  kInBlock,       // const uint8_t*, exactly size bytes -> request: size bytes
  // Yields one Value in each direction, so the request list and the reply list for the same row
  // both hold a slot for it.
  kInOutInt32,    // int32*                      -> request and reply: 4 bytes
  kOutInt32,      // int32*                      -> reply: 4 bytes
  // EncodeArgs casts Value::i to uint64 for the wire, and DecodeArgs casts back to int64, so all
  // 64 bits round-trip.
  kOutInt64,      // int64*                      -> reply: 8 bytes
  kOutDouble,     // double*                     -> reply: 8 bytes
  // Bounded like kInText: at most size - 1 bytes, for example 21 for kSerialTextSize.
  kOutText,       // char* buffer of size bytes  -> reply: u32 length + bytes
  // No length prefix: both sides take the size from the row, and EncodeArgs refuses a Value of any
  // other length.
  kOutBlock,      // uint8_t* buffer of size bytes -> reply: size bytes
  // A count above ArgSpec::count, or bytes not equal to count times size, is refused. For example,
  // 3 search entries travel as 4 + 3 * 227 = 685 bytes.
  kOutEntries,    // uint8_t* buffer of count entries of size bytes
                  //                             -> reply: u32 n + n * size bytes
  kInInt64,       // int64 value                 -> request: 8 bytes
  // Only the low 8 bits of Value::i are sent, so 300 travels as 44; DecodeArgs yields 0..255.
  kOutInt8,       // uint8_t*                    -> reply: 1 byte
  // Bounded like kInText in both directions. Its request value and reply value are separate
  // Values, so the reply may carry a different text.
  kInOutText,     // char* buffer of size bytes, read up to its NUL and rewritten
                  //                             -> request and reply: u32 length + bytes
  kInWideText,    // const uint16_t*, NUL-terminated UTF-16, at most size-1 units
                  //                             -> request: u32 units + 2 bytes each
  kInBytes,       // const uint8_t*, as many bytes as the int32 argument at
                  // length_arg says, at most size -> request: u32 length + bytes
  kOutRef,        // char** / uint8_t** set to bytes the library keeps (at most
                  // size-1, NUL after them)     -> reply: u32 length + bytes
  kCallback,      // function pointer; not sent (rows answered by the library)
  // DecodeArgs keeps the records' raw bytes in Value::bytes after checking that exactly count
  // records parse. EncodeArgs runs the same check before sending.
  kOutAIDRecords, // TAIDDataRec* buffer of count records; size: the UTF-16 units
                  // a text buffer holds, NUL included
                  //                             -> reply: count records in the
                  //                                form of AIDRecords.h
};

// One argument of a row: its kind plus the sizes that EncodeArgs, DecodeArgs and ZeroValues need.
// The tables build them through the arg:: helpers.
struct ArgSpec {
  ArgKind kind = ArgKind::kNone;
  // MaxBytes derives the wire limit from it: size for kInBytes, 2 * (size - 1) for kInWideText,
  // and size - 1 for the other texts. Blocks travel at exactly size bytes, and for kOutEntries it
  // is one entry's size.
  uint32_t size = 0;   // texts and blocks: the caller's buffer size
  // Also the record count of kOutAIDRecords, which EncodeArgs and DecodeArgs require exactly.
  // kOutEntries, by contrast, accepts any count up to it.
  uint32_t count = 0;  // kOutEntries: entries the buffer holds
  // An index into the same row's full args list, counting kinds that never travel, such as
  // kHandle. For example, InBytes(kDisplayBlockSize, 2) points at the row's third argument.
  uint8_t length_arg = 0;  // kInBytes: index of the kInInt32 argument with the length
  // kInText: a text that does not fit (size bytes or more before its NUL) is
  // refused with 12 before any traffic instead of being cut to size - 1.
  bool whole = false;
};

// What the C function returns.
enum class Returns : uint8_t {
  // The default of FunctionSpec::returns. Other values are set only on the rows that name them.
  kStatus,  // the status (reply header)
  // SearchUSBDevice returns it as well.
  kCount,   // number of entries found (SearchDev)
  kHandle,  // the current handle (GetDevHandle)
  kFound,   // non-zero when the looked-for item was found (GetLineValue)
  // Used by DeleteNameList and StartUpLoad.
  kFlag,    // 1 when the status is 0, else 0 (a true/false answer)
};

// How the library reaches the terminal for this function.
enum class Route : uint8_t {
  // Rows with this route must have code 0 and are the only ones allowed callbacks; RowIsWellFormed
  // checks both.
  kLocal,      // answered by the library without traffic
  // The default route, and the only one allowed for kWireFunctions rows.
  kConnected,  // one request over the current connection's channel
  // Used by SearchDev and SearchUSBDevice; both return kCount into a 256-entry OutEntries buffer.
  kSearch,     // one request to each search address or USB path, replies collected
};

// NewDownLoadCardListOfCustom fills all twelve slots; a row with more arguments would not fit the
// args array and would fail to compile.
inline constexpr size_t kMaxArgs = 12;

// One row, built as a constant with designated initializers. Fields left out keep the defaults
// below, so a row naming only name and route = kLocal has code 0, no arguments and returns
// kStatus.
struct FunctionSpec {
  // Unique across kFunctions and kWireFunctions; FindFunction and Row look rows up by it, matching
  // exactly.
  std::string_view name;
  // Zero exactly when route is kLocal. Non-zero codes are unique across both tables and stay below
  // kReplyBit.
  uint16_t code = 0;
  Route route = Route::kConnected;
  // Only the first ArgCount entries are used; the rest must stay kNone.
  std::array<ArgSpec, kMaxArgs> args{};
  Returns returns = Returns::kStatus;
  // Set and Read functions sharing a key keep one value in the terminal's
  // generic store: what the Set sent, the Read answers.
  std::string_view store;
  // The C parameter names of tarnvale.h, in argument order, separated by
  // commas ("" for a function without arguments). The simulator shows the
  // values a terminal keeps under these names.
  std::string_view params;
};

namespace arg {
// Brace initialization fills kind, then size, then count, in declaration order; fields left out
// are zero.
constexpr ArgSpec Handle() { return {ArgKind::kHandle}; }
// Its size of 136 equals kConnBlockSize.
constexpr ArgSpec ConnBlock() { return {ArgKind::kConnBlock, 136}; }
constexpr ArgSpec In32() { return {ArgKind::kInInt32}; }
constexpr ArgSpec InDouble() { return {ArgKind::kInDouble}; }
constexpr ArgSpec InText(uint32_t size) { return {ArgKind::kInText, size}; }
// Designated initializers skip count and length_arg, leaving them 0. RowIsWellFormed allows whole
// only on kInText.
constexpr ArgSpec InTextWhole(uint32_t size) {
  return {.kind = ArgKind::kInText, .size = size, .whole = true};
}
constexpr ArgSpec InBlock(uint32_t size) { return {ArgKind::kInBlock, size}; }
constexpr ArgSpec InOut32() { return {ArgKind::kInOutInt32}; }
constexpr ArgSpec Out32() { return {ArgKind::kOutInt32}; }
constexpr ArgSpec Out64() { return {ArgKind::kOutInt64}; }
constexpr ArgSpec OutDouble() { return {ArgKind::kOutDouble}; }
constexpr ArgSpec OutText(uint32_t size) { return {ArgKind::kOutText, size}; }
constexpr ArgSpec OutBlock(uint32_t size) { return {ArgKind::kOutBlock, size}; }
// Argument order is entry size, then capacity: OutEntries(kSearchEntrySize, kSearchEntries) means
// 256 entries of 227 bytes.
constexpr ArgSpec OutEntries(uint32_t size, uint32_t count) {
  return {ArgKind::kOutEntries, size, count};
}
constexpr ArgSpec In64() { return {ArgKind::kInInt64}; }
constexpr ArgSpec Out8() { return {ArgKind::kOutInt8}; }
constexpr ArgSpec InOutText(uint32_t size) { return {ArgKind::kInOutText, size}; }
constexpr ArgSpec InWideText(uint32_t size) { return {ArgKind::kInWideText, size}; }
// For example, PrivateWriteMemory's InBytes(kTextBufferSize, 3) names its fourth argument,
// WordCount, which must be an In32.
constexpr ArgSpec InBytes(uint32_t size, uint8_t length_arg) {
  return {.kind = ArgKind::kInBytes, .size = size, .length_arg = length_arg};
}
constexpr ArgSpec OutRef(uint32_t size) { return {ArgKind::kOutRef, size}; }
// Allowed only on kLocal rows; SetUpLoadProc and UpgradeProgram use it.
constexpr ArgSpec Callback() { return {ArgKind::kCallback}; }
// The size is fixed at 1024 units with the NUL, matching the 1023 units a record's text may carry
// in aid_layout::kMaxUnits.
constexpr ArgSpec OutAIDRecords(uint32_t count) { return {ArgKind::kOutAIDRecords, 1024, count}; }
}  // namespace arg

// Sizes the function rows name.
inline constexpr uint32_t kConnBlockSize = 4 + 4 + 4 + 16 + 4 + 100 + 4;
// 4 + 4 + 4 + 16 + 4 + 100 + 4 = 136, the same figure arg::ConnBlock uses.
static_assert(kConnBlockSize == 136);
// 8 + 4 + 4 + 16 + 4 + 4 + 4 + 21 + 26 = 91 bytes, followed by a whole 136-byte connection block,
// for 227.
inline constexpr uint32_t kSearchEntrySize = 8 + 4 + 4 + 16 + 4 + 4 + 4 + 21 + 26 + kConnBlockSize;
static_assert(kSearchEntrySize == 227);
inline constexpr uint32_t kSearchEntries = 256;
// The largest SearchDev reply is 4 + 58112 = 58116 bytes, under both kMaxPayload and kMaxDatagram,
// so a full search list fits in one datagram.
static_assert(kSearchEntrySize * kSearchEntries == 58112);
// Through MaxBytes this gives 1023-byte texts, 1024-byte byte runs and 1023-unit UTF-16 texts.
inline constexpr uint32_t kTextBufferSize = 1024;  // texts whose size is not named
// Travels as a block, so ReadRingTime and SetRingTime always move exactly 660 bytes.
inline constexpr uint32_t kRingTableSize = 660;
inline constexpr uint32_t kRecordSize = 658;              // one TICRecord
// 16 records of 658 bytes. The batch reads always answer with this whole block, whatever count
// they report.
inline constexpr uint32_t kBatchSize = 16 * kRecordSize;  // the record batch
static_assert(kBatchSize == 10528);
// Used only by the local GetLineValue row, so a line of this length never crosses the wire.
inline constexpr uint32_t kLineSize = 65536;  // GetLineValue's line, NUL included
// Allows 10239 bytes of text per argument; NewDownLoadCardListOfCustom carries seven such texts.
inline constexpr uint32_t kLongTextSize = 10240;      // list texts, strategy text
// Allows 21 bytes of text before the NUL.
inline constexpr uint32_t kSerialTextSize = 22;       // ReadClockSerialNo
// SetClockWIFI marks these texts whole, so a name or password of 32 bytes or more is refused
// rather than cut to 31.
inline constexpr uint32_t kWifiTextSize = 32;         // Wi-Fi name and password
inline constexpr uint32_t kWeekTableSize = 7 * 6;     // door timetables, entries x size
inline constexpr uint32_t kDayTableSize = 32 * 22;
inline constexpr uint32_t kTimeGroupTableSize = 16 * 40;
inline constexpr uint32_t kLinkageTableSize = 8 * 12;
inline constexpr uint32_t kMultiCardTableSize = 10 * 16;
inline constexpr uint32_t kPeriodTableSize = 32 * 37;  // door and meal time periods, state time
inline constexpr uint32_t kPassTimeTableSize = 16 * 36;  // pass time and holiday
inline constexpr uint32_t kBackLightTableSize = 8 * 12;
// Serves as a block size on reads, which always reply with 1024 bytes, and as the byte-run limit
// on writes, where fewer bytes may travel.
inline constexpr uint32_t kDisplayBlockSize = 1024;   // logo bitmaps, display setups
inline constexpr uint32_t kNameListEntrySize = 356;
// 16 entries of 356 bytes, 5696 in all; NewReadDeviceListCard and NewDownLoadNameList move this
// whole block.
inline constexpr uint32_t kNameListBatchSize = 16 * kNameListEntrySize;
// 4 + 4 + 4 + 384 = 396 bytes, as the assert below states.
inline constexpr uint32_t kM1FormatSize = 4 + 4 + 4 + 16 * 24;
inline constexpr uint32_t kPriceMenuSize = 10 * 4;
inline constexpr uint32_t kSpanPriceTableSize = 12 * 16;
inline constexpr uint32_t kEnterpriseTableSize = 4 * 12;
inline constexpr uint32_t kConsumeSpanTableSize = 4 * 16;
inline constexpr uint32_t kDinnerTableSize = 4 * 16;
// ReadPhotoData's reply block is always this size, even though a chunk carries at most
// kPhotoChunkBytes of photo.
inline constexpr uint32_t kPhotoChunkSize = 1024;
inline constexpr uint32_t kPhotoChunkBytes = 512;  // photo bytes one chunk carries at most
// Flash memory as the maintenance tools address it: memory kind 4, erased a
// sector at a time, written and read a block at a time.
inline constexpr int32_t kFlashMemoryKind = 4;
// One sector spans 4096 / 256 = 16 blocks.
inline constexpr uint32_t kFlashSectorSize = 4096;
inline constexpr uint32_t kFlashBlockSize = 256;
// Firmware travels in chunks of this many bytes (UpgradeData), font
// libraries too (FontData).
inline constexpr uint32_t kUpgradeChunkSize = 1024;
// FontData's byte-run limit. With its two In32 fields, a FontData request is at most 4 + 4 + (4 +
// 1024) = 1036 bytes.
inline constexpr uint32_t kFontChunkSize = 1024;
// The application-identifier record holds two text references, so its C
// size is the platform's; on the wire it has the one form of AIDRecords.h.
static_assert(kWeekTableSize == 42 && kDayTableSize == 704 && kTimeGroupTableSize == 640);
// These asserts, with the one above, pin each product so that a changed factor shows up at compile
// time.
static_assert(kPeriodTableSize == 1184 && kPassTimeTableSize == 576);
static_assert(kNameListBatchSize == 5696 && kM1FormatSize == 396);
static_assert(kSpanPriceTableSize == 192 && kEnterpriseTableSize == 48);

// Function codes (the wire's names for the rows below).
namespace fn {
// Each code a row uses must be non-zero, below kReplyBit and unique; TableIsWellFormed checks this
// for the rows, not for these constants themselves.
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
// Declared after 0x020E although its value is lower. FindFunction scans linearly, so the order of
// these constants and of the rows has no effect on lookup.
inline constexpr uint16_t kNewSetManagerCard = 0x0120;
inline constexpr uint16_t kNewReadManagerCard = 0x0121;
inline constexpr uint16_t kNewReadDeviceScheduling = 0x0122;
inline constexpr uint16_t kNewSetDeviceScheduling = 0x0123;
inline constexpr uint16_t kNewReadAllDeviceWorkMode = 0x0124;
inline constexpr uint16_t kNewSetAllDeviceWorkMode = 0x0125;
inline constexpr uint16_t kNewInitDeviceSetting = 0x0126;
inline constexpr uint16_t kNewControlDevice = 0x0127;
inline constexpr uint16_t kReadDeviceCardLength = 0x0128;
inline constexpr uint16_t kNewFixedUserParam = 0x0129;
inline constexpr uint16_t kReadClockSerialNo = 0x012A;
inline constexpr uint16_t kNewReadWordBmp = 0x012B;
inline constexpr uint16_t kNewWriteWordBmp = 0x012C;
inline constexpr uint16_t kNewReadWordParam = 0x012D;
inline constexpr uint16_t kNewWriteWordParam = 0x012E;
inline constexpr uint16_t kNewWriteWordPage = 0x012F;
// No constant has the value 0x0130; codes need not be contiguous, since lookup compares values
// only.
inline constexpr uint16_t kNewGetClockModel = 0x0131;
inline constexpr uint16_t kInsideNewReadCommBaudRate = 0x0132;
inline constexpr uint16_t kInsideNewSetCommBaudRate = 0x0133;
inline constexpr uint16_t kInsideNewSetLanIP = 0x0134;
inline constexpr uint16_t kInsideNewReadLanIP = 0x0135;
inline constexpr uint16_t kInsideNewSetDeviceTypeString = 0x0136;
inline constexpr uint16_t kNewReadDeviceCustomMask = 0x0137;
inline constexpr uint16_t kNewSetDeviceCustomMask = 0x0138;
inline constexpr uint16_t kNewReadRemoteIP = 0x0139;
inline constexpr uint16_t kNewSetRemoteIP = 0x013A;
inline constexpr uint16_t kReadRemoteIPEx = 0x013B;
inline constexpr uint16_t kSetRemoteIPEx = 0x013C;
inline constexpr uint16_t kReadDeviceLanguage = 0x013D;
inline constexpr uint16_t kSetDeviceLanguage = 0x013E;
// Its row has no store key, unlike ReadDeviceLanguage and SetDeviceLanguage, which share
// DeviceLanguage.
inline constexpr uint16_t kChangeDeviceLanguage = 0x013F;
inline constexpr uint16_t kReadEMAPKey = 0x0140;
inline constexpr uint16_t kSetEMAPKey = 0x0141;
inline constexpr uint16_t kReadClockWIFI = 0x0142;
inline constexpr uint16_t kSetClockWIFI = 0x0143;
inline constexpr uint16_t kReadDeviceVoice = 0x0144;
inline constexpr uint16_t kSetDeviceVoice = 0x0145;
inline constexpr uint16_t kReadCenProvClockID = 0x0146;
inline constexpr uint16_t kSetCenProvClockID = 0x0147;
// Placed after 0x0147 rather than next to 0x0128, its Read partner ReadDeviceCardLength; the two
// rows share the store key CardLength.
inline constexpr uint16_t kNewSetDeviceCardLength = 0x0148;
inline constexpr uint16_t kNewReadDoorParam = 0x0300;
inline constexpr uint16_t kNewSetDoorParam = 0x0301;
inline constexpr uint16_t kNewReadDoorState = 0x0302;
inline constexpr uint16_t kNewSetDoorOpen = 0x0303;
inline constexpr uint16_t kNewSetAlarm = 0x0304;
inline constexpr uint16_t kSetbuzz = 0x0305;
inline constexpr uint16_t kNewReadDoorTimeParam = 0x0306;
inline constexpr uint16_t kNewSetDoorTimeParam = 0x0307;
inline constexpr uint16_t kNewReadWeekProperty = 0x0308;
inline constexpr uint16_t kNewSetWeekProperty = 0x0309;
inline constexpr uint16_t kNewReadDayProperty = 0x030A;
inline constexpr uint16_t kNewSetDayProperty = 0x030B;
inline constexpr uint16_t kNewReadTimeGroup = 0x030C;
inline constexpr uint16_t kNewSetTimeGroup = 0x030D;
inline constexpr uint16_t kNewReadAutoCorrectTime = 0x030E;
inline constexpr uint16_t kNewSetAutoCorrectTime = 0x030F;
inline constexpr uint16_t kNewReadRecordWarning = 0x0310;
inline constexpr uint16_t kNewSetRecordWarning = 0x0311;
inline constexpr uint16_t kReadDoorPassword = 0x0312;
inline constexpr uint16_t kNewSetDoorPassword = 0x0313;
inline constexpr uint16_t kNewReadDoorControlParam = 0x0314;
inline constexpr uint16_t kNewSetDoorControlParam = 0x0315;
inline constexpr uint16_t kNewReadDoorLinkageParam = 0x0316;
inline constexpr uint16_t kNewSetDoorLinkageParam = 0x0317;
inline constexpr uint16_t kNewRealControlDoor = 0x0318;
inline constexpr uint16_t kNewRealReadDoorState = 0x0319;
inline constexpr uint16_t kNewReadDoorReaderEnterType = 0x031A;
inline constexpr uint16_t kNewSetDoorReaderEnterType = 0x031B;
inline constexpr uint16_t kNewReadCardCountOfOpenDoor = 0x031C;
inline constexpr uint16_t kNewSetCardCountOfOpenDoor = 0x031D;
inline constexpr uint16_t kNewReadCardArrayOfOpenDoor = 0x031E;
inline constexpr uint16_t kNewSetCardArrayOfOpenDoor = 0x031F;
inline constexpr uint16_t kNewReadCardFormatDirectory = 0x0320;
inline constexpr uint16_t kNewSetCardFormatDirectory = 0x0321;
inline constexpr uint16_t kNewReadBlackLightDisplayType = 0x0322;
inline constexpr uint16_t kNewSetBlackLightDisplayType = 0x0323;
inline constexpr uint16_t kNewReadDoorOpenKind = 0x0324;
inline constexpr uint16_t kNewSetDoorOpenKind = 0x0325;
inline constexpr uint16_t kNewReadTimePeriods = 0x0326;
inline constexpr uint16_t kNewSetTimePeriods = 0x0327;
inline constexpr uint16_t kNewReadStateTimeParamFor943 = 0x0328;
inline constexpr uint16_t kNewSetStateTimeParamFor943 = 0x0329;
inline constexpr uint16_t kNewReadPassTimeParamFor943 = 0x032A;
inline constexpr uint16_t kNewSetPassTimeParamFor943 = 0x032B;
inline constexpr uint16_t kNewReadHolidayParamFor943 = 0x032C;
inline constexpr uint16_t kNewSetHolidayParamFor943 = 0x032D;
inline constexpr uint16_t kNewReadSchedulingDisplayString = 0x0400;
inline constexpr uint16_t kNewSetSchedulingDisplayString = 0x0401;
inline constexpr uint16_t kNewReadDeviceLogoBmp = 0x0402;
inline constexpr uint16_t kNewSetDeviceLogoBmp = 0x0403;
inline constexpr uint16_t kNewReadDisplaySetup = 0x0404;
inline constexpr uint16_t kNewSetDisplaySetup = 0x0405;
inline constexpr uint16_t kNewSetDisplayScreen = 0x0406;
inline constexpr uint16_t kNewSetDisplayScroll = 0x0407;
inline constexpr uint16_t kNewReadDisplayBackLight = 0x0408;
inline constexpr uint16_t kNewSetDisplayBackLight = 0x0409;
inline constexpr uint16_t kNewReadTimeDisplayString = 0x040A;
inline constexpr uint16_t kNewSetTimeDisplayString = 0x040B;
inline constexpr uint16_t kNewReadClockInResult = 0x040C;
inline constexpr uint16_t kNewSetClockInResult = 0x040D;
inline constexpr uint16_t kNewSetClockMark = 0x040E;
inline constexpr uint16_t kNewReadClockMark = 0x040F;
inline constexpr uint16_t kNewReadCardResultType = 0x0410;
inline constexpr uint16_t kNewSetCardResultType = 0x0411;
inline constexpr uint16_t kNewReadDisplaySetupEx = 0x0412;
inline constexpr uint16_t kNewSetDisplaySetupEx = 0x0413;
inline constexpr uint16_t kNewReadPowerONDislpyString = 0x0414;
inline constexpr uint16_t kNewSetPowerONDislpyString = 0x0415;
inline constexpr uint16_t kNewReadDeviceLoginDisplayString = 0x0416;
inline constexpr uint16_t kNewSetDeviceLoginDisplayString = 0x0417;
inline constexpr uint16_t kNewReadListCardSaveFormat = 0x0500;
inline constexpr uint16_t kNewSetListCardSaveForamt = 0x0501;
inline constexpr uint16_t kNewSetListCardMaxCount = 0x0502;
inline constexpr uint16_t kNewReadListCardSaveParam = 0x0503;
// Its row takes a Handle and four Out32 values, so the request payload is empty.
inline constexpr uint16_t kReadListCardCount = 0x0504;
inline constexpr uint16_t kNewTestListCard = 0x0505;
inline constexpr uint16_t kNewSetAllowedCard = 0x0506;
inline constexpr uint16_t kNewDeleteAllowedCard = 0x0507;
inline constexpr uint16_t kNewSetBlackCard = 0x0508;
inline constexpr uint16_t kNewDeleteBlackCard = 0x0509;
inline constexpr uint16_t kNewSetAllowedCardEx = 0x050A;
inline constexpr uint16_t kNewDownLoadCardList = 0x050B;
inline constexpr uint16_t kNewDeleteAllAllowedCard = 0x050C;
inline constexpr uint16_t kNewDeleteAllBlackCard = 0x050D;
inline constexpr uint16_t kNewDeleteAllCard = 0x050E;
inline constexpr uint16_t kNewDeleteAllCardByEmpID = 0x050F;
inline constexpr uint16_t kNewReadBlockParam = 0x0540;
inline constexpr uint16_t kNewSetBlockParam = 0x0541;
inline constexpr uint16_t kNewControlICCard = 0x0542;
inline constexpr uint16_t kNewWriteICCardPassWord = 0x0543;
inline constexpr uint16_t kNewReadMFCardPasswordSelect = 0x0544;
inline constexpr uint16_t kNewSetMFCardPassWordSelect = 0x0545;
inline constexpr uint16_t kReadCheckCardParam = 0x0546;
inline constexpr uint16_t kSetCheckCardParam = 0x0547;
inline constexpr uint16_t kReadM1CardFormatParam = 0x0548;
inline constexpr uint16_t kSetM1CardFormatParam = 0x0549;
inline constexpr uint16_t kWriteRFIDCardPassword = 0x054A;
inline constexpr uint16_t kReadCPUTransactionFileInfo = 0x054B;
inline constexpr uint16_t kSetCPUTransactionFileInfo = 0x054C;
inline constexpr uint16_t kReadAuthorMode = 0x054D;
inline constexpr uint16_t kSetAuthorMode = 0x054E;
inline constexpr uint16_t kPrivateReadDeviceSerial = 0x0600;
inline constexpr uint16_t kPrivateSetDeviceSerial = 0x0601;
inline constexpr uint16_t kPrivateReadLanIPAndMac = 0x0602;
inline constexpr uint16_t kPrivateSetLanIPAndMac = 0x0603;
inline constexpr uint16_t kPrivateReadDeviceTypeAndEdition = 0x0604;
inline constexpr uint16_t kPrivateSetDeviceTypeAndEdition = 0x0605;
inline constexpr uint16_t kPrivateReadMemory = 0x0606;
inline constexpr uint16_t kPrivateReadSystemInfo = 0x0607;
inline constexpr uint16_t kPrivateWriteMemory = 0x0608;
inline constexpr uint16_t kPrivateFlushCard = 0x0609;
inline constexpr uint16_t kPrivateDeviceFunction = 0x060A;
inline constexpr uint16_t kPrivateWatchDog = 0x060B;
inline constexpr uint16_t kPrivateUpgrade = 0x060C;
inline constexpr uint16_t kPrivateAutoUpgrade = 0x060D;
inline constexpr uint16_t kPrivateNormalWork = 0x060E;
inline constexpr uint16_t kInsideNewReadLcdTypeAndMode = 0x060F;
inline constexpr uint16_t kInsideNewSetLcdTypeAndMode = 0x0610;
inline constexpr uint16_t kInsideNewReadCOMInfo = 0x0611;
inline constexpr uint16_t kInsideNewSetCOMInfo = 0x0612;
inline constexpr uint16_t kInsideNewReadCOMOuterModule = 0x0613;
inline constexpr uint16_t kInsideNewSetCOMOuterModule = 0x0614;
inline constexpr uint16_t kReadConsumeFixPrice = 0x0700;
inline constexpr uint16_t kSetConsumeFixPrice = 0x0701;
inline constexpr uint16_t kReadPriceOfmenu = 0x0702;
inline constexpr uint16_t kSetPriceOfmenu = 0x0703;
inline constexpr uint16_t kReadSpanTimeofPrice = 0x0704;
inline constexpr uint16_t kSetSpanTimeofPrice = 0x0705;
inline constexpr uint16_t kReadEnterpriseClockId = 0x0706;
inline constexpr uint16_t kSetEnterpriseClockId = 0x0707;
inline constexpr uint16_t kReadClockKeyAuth = 0x0708;
inline constexpr uint16_t kSetClockKeyAuth = 0x0709;
inline constexpr uint16_t kReadConsumeTimeSpan = 0x070A;
inline constexpr uint16_t kSetConsumeTimeSpan = 0x070B;
inline constexpr uint16_t kReadDayConsumeTimes = 0x070C;
inline constexpr uint16_t kSetDayConsumeTimes = 0x070D;
inline constexpr uint16_t kReadperConsumelimit = 0x070E;
inline constexpr uint16_t kSetperConsumelimit = 0x070F;
inline constexpr uint16_t kReadDayConsumelimit = 0x0710;
inline constexpr uint16_t kSetDayConsumelimit = 0x0711;
inline constexpr uint16_t kGetWorkModelSta = 0x0712;
inline constexpr uint16_t kSetWorkModelSta = 0x0713;
inline constexpr uint16_t kGetCurrentWorkModelSta = 0x0714;
inline constexpr uint16_t kGetConsumetimeParam = 0x0715;
inline constexpr uint16_t kSetConsumetimeParam = 0x0716;
inline constexpr uint16_t kReadCardContrParam = 0x0717;
inline constexpr uint16_t kSetCardContrParam = 0x0718;
inline constexpr uint16_t kReadSoundSet = 0x0719;
inline constexpr uint16_t kSetSoundSet = 0x071A;
inline constexpr uint16_t kReadRealTimeCardType = 0x071B;
inline constexpr uint16_t kSetRealTimeCardType = 0x071C;
inline constexpr uint16_t kReadTimePeriods = 0x071D;
inline constexpr uint16_t kSetTimePeriods = 0x071E;
// The Set code comes before the Read code here, unlike most pairs. Pairing goes by store key, not
// by code, and these two rows have no store key.
inline constexpr uint16_t kSetConsumeStrategy = 0x071F;
inline constexpr uint16_t kReadConsumeStrategy = 0x0720;
inline constexpr uint16_t kReadManagerCardEx = 0x0721;
inline constexpr uint16_t kSetManagerCardEx = 0x0722;
// Separate codes and rows from the 0x02xx format functions; this one keeps its own store key,
// MealRecordReturnFormat.
inline constexpr uint16_t kReadRecordReturnFormat = 0x0723;
inline constexpr uint16_t kSetRecordReturnFormat = 0x0724;
inline constexpr uint16_t kReadListCardSaveFormat = 0x0725;
inline constexpr uint16_t kSetListCardSaveForamt = 0x0726;
inline constexpr uint16_t kReadRecordSaveFormat = 0x0727;
inline constexpr uint16_t kSetRecordSaveFormat = 0x0728;
inline constexpr uint16_t kReadDinnerParam = 0x0729;
inline constexpr uint16_t kSetDinnerParam = 0x072A;
inline constexpr uint16_t kReadReserveMode = 0x072B;
inline constexpr uint16_t kWriteReserveMode = 0x072C;
inline constexpr uint16_t kReadVerifyMode = 0x072D;
inline constexpr uint16_t kWriteVerifyMode = 0x072E;
inline constexpr uint16_t kSetCPUCardKeySeed = 0x072F;
// Its row is named setStaticAuthor, starting with a lowercase letter; FindFunction and Row need
// that exact spelling.
inline constexpr uint16_t kSetStaticAuthor = 0x0730;
// Its reply is eight AID records back to back, from the row's OutAIDRecords(8).
inline constexpr uint16_t kReadClockAIDData = 0x0731;
// Its request is one record in AIDRecords.h's form: four In32 values fill offsets 0..15, and each
// InWideText supplies a unit count followed by its UTF-16LE bytes.
inline constexpr uint16_t kSetClockAIDData = 0x0732;
inline constexpr uint16_t kReadPhotoStorageInfo = 0x0800;
inline constexpr uint16_t kReadPhotoInfo = 0x0801;
inline constexpr uint16_t kReadPhotoType = 0x0802;
inline constexpr uint16_t kSetPhotoType = 0x0803;
// The reply is always one kPhotoChunkSize block, whatever Count asks for.
inline constexpr uint16_t kReadPhotoData = 0x0804;
inline constexpr uint16_t kNewReadNameListFormatEx = 0x0A00;
inline constexpr uint16_t kNewSetNameListFormatEx = 0x0A01;
inline constexpr uint16_t kNewReadDeviceListCard = 0x0A02;
inline constexpr uint16_t kNewDownLoadNameList = 0x0A03;
inline constexpr uint16_t kNewDownLoadCardListOfCustom = 0x0A04;
inline constexpr uint16_t kDownLoadNameListByString = 0x0A05;
inline constexpr uint16_t kReadDeviceNameListByString = 0x0A06;
inline constexpr uint16_t kDeleteNameList = 0x0A07;
inline constexpr uint16_t kReadDeviceNameListCount = 0x0A08;
// Its row sends a whole connection block as an InBlock and receives one search entry back.
inline constexpr uint16_t kCheckDeviceType = 0x0B00;
// The last code of an exported function; the six codes after it belong to kWireFunctions rows.
inline constexpr uint16_t kReadDeviceID = 0x0C00;
// Wire-only functions (kWireFunctions): no exported function of their own.
inline constexpr uint16_t kUpgradeBegin = 0x0C01;
// Carries offset, length and up to kUpgradeChunkSize bytes; the length travels both as an In32 and
// as the run's prefix.
inline constexpr uint16_t kUpgradeData = 0x0C02;
inline constexpr uint16_t kUpgradeEnd = 0x0C03;
inline constexpr uint16_t kFontBegin = 0x0C04;
// Shaped like UpgradeData but with its own code, so the two transfers cannot be mistaken for each
// other.
inline constexpr uint16_t kFontData = 0x0C05;
inline constexpr uint16_t kFontEnd = 0x0C06;
}  // namespace fn

using namespace arg;  // NOLINT: the table below reads as a list of signatures
// Row order means nothing to the codec: FindFunction returns the only row with a given name or
// code, and StorePartner finds pairs by key wherever they sit. Each row's args list every C
// parameter in order, including ones that never travel, so argument positions match the params
// names and length_arg indices. Adding a row means updating the count assertion below.
// TableIsWellFormed checks names, codes and param counts whenever this header is compiled.
inline constexpr FunctionSpec kFunctions[] = {
    // Connection: one current connection per process.
    {.name = "ConnectDevice", .code = fn::kConnectDevice, .args = {ConnBlock()}, .params = "param"},
    {.name = "ConnectNewDevice", .code = fn::kConnectNewDevice, .args = {ConnBlock()}, .params = "param"},
    {.name = "CloseDevice", .route = Route::kLocal},
    {.name = "GetDeviceCP", .route = Route::kLocal, .args = {OutBlock(kConnBlockSize)}, .params = "param"},
    {.name = "GetDevHandle", .route = Route::kLocal, .returns = Returns::kHandle},
    // Clock and identity.
    {.name = "ReadDeviceTime", .code = fn::kReadDeviceTime, .args = {Handle(), OutDouble()}, .params = "handle,time"},
    {.name = "SetDeviceTime", .code = fn::kSetDeviceTime, .args = {Handle(), InDouble()}, .params = "handle,time"},
    {.name = "InsideNewReadDeviceSerial",
     .code = fn::kInsideNewReadDeviceSerial,
     .args = {Out32(), Out64()},
     .params = "size,serial"},
    {.name = "SetDeviceID", .code = fn::kSetDeviceID, .args = {Handle(), In32()}, .params = "handle,newID"},
    {.name = "NewGetDeviceType", .code = fn::kNewGetDeviceType, .args = {OutDouble()}, .params = "generation"},
    {.name = "SearchDev",
     .code = fn::kSearchDev,
     .route = Route::kSearch,
     .args = {OutEntries(kSearchEntrySize, kSearchEntries), In32(), In32(), In32()},
     .returns = Returns::kCount,
     .params = "entries,MaxDev_ID,MinDev_ID,flag"},
    {.name = "SearchUSBDevice",
     .code = fn::kSearchUSBDevice,
     .route = Route::kSearch,
     .args = {OutEntries(kSearchEntrySize, kSearchEntries), Out32()},
     .returns = Returns::kCount,
     .params = "entries,count"},
    // Settings kept in the terminal's store.
    {.name = "NewReadDeviceWorkMode", .code = fn::kNewReadDeviceWorkMode, .args = {Out32()},
     .store = "WorkMode",
     .params = "WorkMode"},
    {.name = "NewSetDeviceWorkMode", .code = fn::kNewSetDeviceWorkMode, .args = {In32()},
     .store = "WorkMode",
     .params = "WorkMode"},
    {.name = "NewReadCardTimeInterval", .code = fn::kNewReadCardTimeInterval,
     .args = {Out32(), Out32()}, .store = "CardTimeInterval",
     .params = "TheSaveCard,BetweenTwoCard"},
    {.name = "NewSetCardTimeInterval", .code = fn::kNewSetCardTimeInterval,
     .args = {In32(), In32()}, .store = "CardTimeInterval",
     .params = "TheSaveCard,BetweenTwoCard"},
    {.name = "NewReadStateLampTime", .code = fn::kNewReadStateLampTime,
     .args = {Out32(), Out32()}, .store = "StateLampTime",
     .params = "GoodLed,ErrorLed"},
    {.name = "NewSetStateLampTime", .code = fn::kNewSetStateLampTime,
     .args = {In32(), In32()}, .store = "StateLampTime",
     .params = "GoodLed,ErrorLed"},
    {.name = "NewReadDeviceGroupSetup", .code = fn::kNewReadDeviceGroupSetup,
     .args = {OutText(kTextBufferSize)}, .store = "GroupSetup",
     .params = "GroupSetup"},
    {.name = "NewSetDeviceGroupSetup", .code = fn::kNewSetDeviceGroupSetup,
     .args = {InText(kTextBufferSize)}, .store = "GroupSetup",
     .params = "GroupSetup"},
    {.name = "NewReadDeviceRecordSaveMode", .code = fn::kNewReadDeviceRecordSaveMode,
     .args = {Out32()}, .store = "RecordSaveMode",
     .params = "RecordSaveMode"},
    {.name = "NewSetDeviceRecordSaveMode", .code = fn::kNewSetDeviceRecordSaveMode,
     .args = {In32()}, .store = "RecordSaveMode",
     .params = "RecordSaveMode"},
    {.name = "ReadRingTime", .code = fn::kReadRingTime,
     .args = {Handle(), Out32(), OutBlock(kRingTableSize)}, .store = "RingTime",
     .params = "handle,RingNum,table"},
    {.name = "SetRingTime", .code = fn::kSetRingTime,
     .args = {Handle(), In32(), InBlock(kRingTableSize)}, .store = "RingTime",
     .params = "handle,RingNum,table"},
    {.name = "NewReadDeviceWorkTime", .code = fn::kNewReadDeviceWorkTime,
     .args = {Out32(), Out32(), Out32(), Out32(), Out32(), Out32()}, .store = "WorkTime",
     .params = "FourthHour,EighthHour,TwelfthHour,SixteenthHour,TwentiethHour,TwentyFourthHour"},
    {.name = "NewSetDeviceWorkTime", .code = fn::kNewSetDeviceWorkTime,
     .args = {In32(), In32(), In32(), In32(), In32(), In32()}, .store = "WorkTime",
     .params = "FourthHour,EighthHour,TwelfthHour,SixteenthHour,TwentiethHour,TwentyFourthHour"},
    {.name = "NewReadInterfaceParam", .code = fn::kNewReadInterfaceParam,
     .args = {Out32(), Out32(), Out32()}, .store = "InterfaceParam",
     .params = "vIN1,vIN2,vIN3"},
    {.name = "NewSetInterfaceParam", .code = fn::kNewSetInterfaceParam,
     .args = {In32(), In32(), In32()}, .store = "InterfaceParam",
     .params = "vIN1,vIN2,vIN3"},
    {.name = "NewReadDeviceExtraInterMode", .code = fn::kNewReadDeviceExtraInterMode,
     .args = {Out32()}, .store = "ExtraInterMode",
     .params = "ExtraInterMode"},
    {.name = "NewSetDeviceExtraInterMode", .code = fn::kNewSetDeviceExtraInterMode,
     .args = {In32()}, .store = "ExtraInterMode",
     .params = "ExtraInterMode"},
    {.name = "NewReadDeviceRingControlMode", .code = fn::kNewReadDeviceRingControlMode,
     .args = {Out32()}, .store = "RingControlMode",
     .params = "RingControlMode"},
    {.name = "NewSetDeviceRingControlMode", .code = fn::kNewSetDeviceRingControlMode,
     .args = {In32()}, .store = "RingControlMode",
     .params = "RingControlMode"},
    {.name = "NewReadAttendMachineMode", .code = fn::kNewReadAttendMachineMode,
     .args = {Out32()}, .store = "AttendMachineMode",
     .params = "AttendMachineMode"},
    {.name = "NewSetAttendMachineMode", .code = fn::kNewSetAttendMachineMode,
     .args = {In32()}, .store = "AttendMachineMode",
     .params = "AttendMachineMode"},
    {.name = "NewReadDoorMachineMode", .code = fn::kNewReadDoorMachineMode,
     .args = {Out32()}, .store = "DoorMachineMode",
     .params = "DoorMachineMode"},
    {.name = "NewSetDoorMachineMode", .code = fn::kNewSetDoorMachineMode,
     .args = {In32()}, .store = "DoorMachineMode",
     .params = "DoorMachineMode"},
    {.name = "NewReadConsumeMachineMode", .code = fn::kNewReadConsumeMachineMode,
     .args = {Out32()}, .store = "ConsumeMachineMode",
     .params = "ConsumeMachineMode"},
    {.name = "NewSetConsumeMachineMode", .code = fn::kNewSetConsumeMachineMode,
     .args = {In32()}, .store = "ConsumeMachineMode",
     .params = "ConsumeMachineMode"},
    {.name = "ReadClockApplicationMode", .code = fn::kReadClockApplicationMode,
     .args = {Handle(), Out32()}, .store = "ClockApplicationMode",
     .params = "handle,AppMode"},
    {.name = "SetClockApplicationMode", .code = fn::kSetClockApplicationMode,
     .args = {Handle(), In32()}, .store = "ClockApplicationMode",
     .params = "handle,AppMode"},
    // Stored records and their two format descriptions (storage and return);
    // the terminal's record store answers these, not the generic store.
    {.name = "NewReadRecordSaveFormat", .code = fn::kNewReadRecordSaveFormat,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "RecordLen,RecordFmt"},
    {.name = "NewReadRecordReturnFormat", .code = fn::kNewReadRecordReturnFormat,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "RecordLen,RecordFmt"},
    {.name = "ReadDeviceRecordTotal", .code = fn::kReadDeviceRecordTotal,
     .args = {Handle(), Out32(), Out32()},
     .params = "handle,RecordMax,RecordSave"},
    {.name = "NewSetRecordSaveFormat", .code = fn::kNewSetRecordSaveFormat,
     .args = {InText(kTextBufferSize), In32()},
     .params = "RecordFmt,length"},
    {.name = "NewSetRecordReturnFormat", .code = fn::kNewSetRecordReturnFormat,
     .args = {In32(), InText(kTextBufferSize)},
     .params = "RecordLen,RecordFmt"},
    {.name = "NewBatchReadRecord", .code = fn::kNewBatchReadRecord,
     .args = {InText(kTextBufferSize), Out32(), OutBlock(kBatchSize), In32()},
     .params = "RecordFmt,count,batch,isFirst"},
    {.name = "NewReadRecordNotDel", .code = fn::kNewReadRecordNotDel,
     .args = {InText(kTextBufferSize), In32(), Out32(), OutBlock(kBatchSize)},
     .params = "RecordFmt,StratNo,count,batch"},
    {.name = "NewBatchReadDelRecord", .code = fn::kNewBatchReadDelRecord,
     .args = {InText(kTextBufferSize), In32(), Out32(), OutBlock(kBatchSize)},
     .params = "RecordFmt,Control,count,batch"},
    {.name = "NewClearAllReadCard", .code = fn::kNewClearAllReadCard},
    {.name = "NewDelRecord", .code = fn::kNewDelRecord, .args = {In32()}, .params = "count"},
    {.name = "NewReadRecordStorageFormatEx", .code = fn::kNewReadRecordStorageFormatEx,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "RecordLen,RecordFmt"},
    {.name = "NewReadRecordReturnFormatEx", .code = fn::kNewReadRecordReturnFormatEx,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "RecordLen,RecordFmt"},
    {.name = "NewSetRecordStorageFormatEx", .code = fn::kNewSetRecordStorageFormatEx,
     .args = {InText(kTextBufferSize)},
     .params = "RecordFmt"},
    {.name = "NewSetRecordReturnFormatEx", .code = fn::kNewSetRecordReturnFormatEx,
     .args = {InText(kTextBufferSize)},
     .params = "RecordFmt"},
    {.name = "DeleteRecrodBeforeDate", .code = fn::kDeleteRecrodBeforeDate,
     .args = {Handle(), In32(), In32(), In32(), Out32()},
     .params = "handle,iYear,iMonth,iDay,DeleteCount"},
    // Answered by the library alone: the value of a key in a "key=value" line.
    {.name = "GetLineValue", .route = Route::kLocal,
     .args = {InText(kLineSize), InText(kTextBufferSize), OutText(kTextBufferSize)},
     .returns = Returns::kFound,
     .params = "StrLine,StrKey,Value"},
    // Clock settings and modes, network, identity and fonts.
    {.name = "NewSetManagerCard",
     .code = fn::kNewSetManagerCard,
     .args = {In32(), In32(), InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "CardListNumber,Control,ManagerCard,PWD"},
    {.name = "NewReadManagerCard",
     .code = fn::kNewReadManagerCard,
     .args = {In32(), Out32(), OutText(kTextBufferSize)},
     .params = "Seq,Control,ManageCard"},
    {.name = "NewReadDeviceScheduling",
     .code = fn::kNewReadDeviceScheduling,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "SchedulingFlag,Scheduling"},
    {.name = "NewSetDeviceScheduling",
     .code = fn::kNewSetDeviceScheduling,
     .args = {InText(kTextBufferSize)},
     .params = "Scheduling"},
    {.name = "NewReadAllDeviceWorkMode",
     .code = fn::kNewReadAllDeviceWorkMode,
     .args = {Out32(), Out32(), Out32(), Out32(), Out32(), Out32(), Out32(), Out32()},
     .store = "AllDeviceWorkMode",
     .params = "WordMode,RecordSave,ExtraInter,RingControl,AttendMachine,DoorMachine,ConsumeMachine,OperateControl"},
    {.name = "NewSetAllDeviceWorkMode",
     .code = fn::kNewSetAllDeviceWorkMode,
     .args = {In32(), In32(), In32(), In32(), In32(), In32(), In32(), In32()},
     .store = "AllDeviceWorkMode",
     .params = "WordMode,RecordSave,ExtraInter,RingControl,AttendMachine,DoorMachine,ConsumeMachine,OperateControl"},
    {.name = "NewInitDeviceSetting", .code = fn::kNewInitDeviceSetting, .args = {In32()}, .params = "Setting"},
    {.name = "NewControlDevice", .code = fn::kNewControlDevice, .args = {In32()}, .params = "ControlWord"},
    {.name = "ReadDeviceCardLength",
     .code = fn::kReadDeviceCardLength,
     .args = {Out32()},
     .store = "CardLength",
     .params = "CardLength"},
    // The setter of the returned card-number length; a library that lacks it
    // leaves the setting to the terminal's own menu.
    {.name = "NewSetDeviceCardLength",
     .code = fn::kNewSetDeviceCardLength,
     .args = {In32()},
     .store = "CardLength",
     .params = "CardLength"},
    {.name = "NewFixedUserParam", .code = fn::kNewFixedUserParam, .args = {In32()}, .params = "Param"},
    {.name = "ReadClockSerialNo",
     .code = fn::kReadClockSerialNo,
     .args = {Handle(), OutText(kSerialTextSize)},
     .params = "handle,SerialNo"},
    {.name = "NewReadWordBmp",
     .code = fn::kNewReadWordBmp,
     .args = {InText(kTextBufferSize), OutRef(kTextBufferSize)},
     .store = "WordBmp",
     .params = "word,PointGrid"},
    {.name = "NewWriteWordBmp",
     .code = fn::kNewWriteWordBmp,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize)},
     .store = "WordBmp",
     .params = "word,PointGrid"},
    {.name = "NewReadWordParam",
     .code = fn::kNewReadWordParam,
     .args = {Out32(), Out32(), Out32()},
     .params = "WordlibraryType,StartAddr,EndAddr"},
    {.name = "NewWriteWordParam", .code = fn::kNewWriteWordParam, .args = {In32(), In32()}, .params = "WordType,StartAddr"},
    {.name = "NewWriteWordPage",
     .code = fn::kNewWriteWordPage,
     .args = {In32(), In32(), InText(kTextBufferSize)},
     .params = "PageAddr,SectAct,WriteData"},
    // The library reads the file and sends it with FontBegin, FontData and
    // FontEnd (kWireFunctions) over the current connection.
    {.name = "NewDownLoadFontLibrary",
     .route = Route::kLocal,
     .args = {In32(), InText(kTextBufferSize), In32()},
     .params = "FontType,FileName,Reserved"},
    {.name = "NewGetClockModel",
     .code = fn::kNewGetClockModel,
     .args = {Out32(), OutDouble(), Out32(), OutText(kTextBufferSize)},
     .params = "Model,Version,CLS,VersionText"},
    {.name = "InsideNewReadCommBaudRate",
     .code = fn::kInsideNewReadCommBaudRate,
     .args = {In32(), Out32()},
     .store = "CommBaudRate",
     .params = "PortIndex,BaudRate"},
    {.name = "InsideNewSetCommBaudRate",
     .code = fn::kInsideNewSetCommBaudRate,
     .args = {In32(), In32()},
     .store = "CommBaudRate",
     .params = "PortIndex,BaudRate"},
    {.name = "InsideNewSetLanIP",
     .code = fn::kInsideNewSetLanIP,
     .args = {In32(), InText(kTextBufferSize)},
     .params = "AddrType,LPAddr"},
    {.name = "InsideNewReadLanIP",
     .code = fn::kInsideNewReadLanIP,
     .args = {OutText(kTextBufferSize), OutText(kTextBufferSize), OutText(kTextBufferSize), Out32(), Out32(), Out32(), OutText(kTextBufferSize)},
     .params = "IPAddr,SubAddr,SubMask,TCPPort,UDPPort,AutoIP,MacAddr"},
    {.name = "InsideNewSetDeviceTypeString",
     .code = fn::kInsideNewSetDeviceTypeString,
     .args = {InText(kTextBufferSize)},
     .params = "DeviceTypeString"},
    {.name = "NewReadDeviceCustomMask",
     .code = fn::kNewReadDeviceCustomMask,
     .args = {OutText(kTextBufferSize)},
     .store = "CustomMask",
     .params = "strMask"},
    {.name = "NewSetDeviceCustomMask",
     .code = fn::kNewSetDeviceCustomMask,
     .args = {InText(kTextBufferSize)},
     .store = "CustomMask",
     .params = "strMask"},
    {.name = "NewReadRemoteIP",
     .code = fn::kNewReadRemoteIP,
     .args = {OutText(kTextBufferSize), Out32(), Out32(), OutText(kTextBufferSize), Out32()},
     .store = "RemoteIP",
     .params = "RemoteIP,RemotePort,RemoteType,RemoteParam,Length"},
    {.name = "NewSetRemoteIP",
     .code = fn::kNewSetRemoteIP,
     .args = {InText(kTextBufferSize), In32(), In32(), InText(kTextBufferSize), In32()},
     .store = "RemoteIP",
     .params = "RemoteIP,RemotePort,RemoteType,RemoteParam,Length"},
    {.name = "ReadRemoteIPEx",
     .code = fn::kReadRemoteIPEx,
     .args = {Handle(), OutText(kTextBufferSize), Out32(), Out32(), Out32(), Out32(), OutText(kTextBufferSize), Out32()},
     .store = "RemoteIPEx",
     .params = "handle,RemoteIP,RemotePort,RemoteType,LanType,WirelessType,RemoteParam,Length"},
    {.name = "SetRemoteIPEx",
     .code = fn::kSetRemoteIPEx,
     .args = {Handle(), InText(kTextBufferSize), In32(), In32(), In32(), In32(), InText(kTextBufferSize), In32()},
     .store = "RemoteIPEx",
     .params = "handle,RemoteIP,RemotePort,RemoteType,LanType,WirelessType,RemoteParam,Length"},
    {.name = "ReadDeviceLanguage",
     .code = fn::kReadDeviceLanguage,
     .args = {Out32()},
     .store = "DeviceLanguage",
     .params = "LanguageID"},
    {.name = "SetDeviceLanguage",
     .code = fn::kSetDeviceLanguage,
     .args = {In32()},
     .store = "DeviceLanguage",
     .params = "LanguageID"},
    {.name = "ChangeDeviceLanguage", .code = fn::kChangeDeviceLanguage, .args = {Handle(), In32()}, .params = "handle,ChsOrCht"},
    {.name = "TransformCodePage",
     .route = Route::kLocal,
     .args = {In32(), In32(), InText(kTextBufferSize), OutText(kTextBufferSize)},
     .params = "SourceCodePage,DescCodePage,Source,Desc"},
    {.name = "ReadEMAPKey",
     .code = fn::kReadEMAPKey,
     .args = {Handle(), OutText(kTextBufferSize), Out32()},
     .store = "EMAPKey",
     .params = "handle,EMAPKey,Length"},
    {.name = "SetEMAPKey",
     .code = fn::kSetEMAPKey,
     .args = {Handle(), InText(kTextBufferSize), In32()},
     .store = "EMAPKey",
     .params = "handle,EMAPKey,Length"},
    {.name = "ReadClockWIFI",
     .code = fn::kReadClockWIFI,
     .args = {Handle(), InOut32(), Out32(), OutText(kWifiTextSize), OutText(kWifiTextSize)},
     .params = "handle,wID,wMode,wName,wPassword"},
    {.name = "SetClockWIFI",
     .code = fn::kSetClockWIFI,
     .args = {Handle(), In32(), In32(), InTextWhole(kWifiTextSize), InTextWhole(kWifiTextSize)},
     .params = "handle,wID,wMode,wName,wPassword"},
    {.name = "ReadDeviceVoice",
     .code = fn::kReadDeviceVoice,
     .args = {Handle(), In32(), OutRef(kTextBufferSize)},
     .params = "handle,VoiceNo,VoiceWord"},
    {.name = "SetDeviceVoice",
     .code = fn::kSetDeviceVoice,
     .args = {Handle(), In32(), InWideText(kTextBufferSize)},
     .params = "handle,VoiceNo,VoiceWord"},
    {.name = "ReadCenProvClockID",
     .code = fn::kReadCenProvClockID,
     .args = {Handle(), OutText(kTextBufferSize), OutText(kTextBufferSize)},
     .params = "handle,CenterClockID,ProvClockID"},
    {.name = "SetCenProvClockID",
     .code = fn::kSetCenProvClockID,
     .args = {Handle(), InWideText(kTextBufferSize), InWideText(kTextBufferSize)},
     .params = "handle,CenterClockID,ProvClockID"},
    // Doors.
    {.name = "NewReadDoorParam",
     .code = fn::kNewReadDoorParam,
     .args = {Out32(), Out32()},
     .store = "DoorParam",
     .params = "DoorOpenTime,DoorTimeOut"},
    {.name = "NewSetDoorParam",
     .code = fn::kNewSetDoorParam,
     .args = {In32(), In32()},
     .store = "DoorParam",
     .params = "DoorOpenTime,DoorTimeOut"},
    {.name = "NewReadDoorState", .code = fn::kNewReadDoorState, .args = {OutRef(kTextBufferSize)}, .params = "DoorState"},
    {.name = "NewSetDoorOpen", .code = fn::kNewSetDoorOpen, .args = {InText(kTextBufferSize)}, .params = "DoorState"},
    {.name = "NewSetAlarm", .code = fn::kNewSetAlarm, .args = {In32()}, .params = "Alarm"},
    {.name = "Setbuzz", .code = fn::kSetbuzz, .args = {In32()}, .params = "Buzz"},
    {.name = "NewReadDoorTimeParam",
     .code = fn::kNewReadDoorTimeParam,
     .args = {In32(), Out32()},
     .store = "DoorTimeParam",
     .params = "TimeKind,TimeSecond"},
    {.name = "NewSetDoorTimeParam",
     .code = fn::kNewSetDoorTimeParam,
     .args = {In32(), In32()},
     .store = "DoorTimeParam",
     .params = "TimeKind,TimeSecond"},
    {.name = "NewReadWeekProperty",
     .code = fn::kNewReadWeekProperty,
     .args = {OutBlock(kWeekTableSize)},
     .store = "WeekProperty",
     .params = "Weeks"},
    {.name = "NewSetWeekProperty",
     .code = fn::kNewSetWeekProperty,
     .args = {InBlock(kWeekTableSize)},
     .store = "WeekProperty",
     .params = "Weeks"},
    {.name = "NewReadDayProperty",
     .code = fn::kNewReadDayProperty,
     .args = {Out32(), OutBlock(kDayTableSize)},
     .store = "DayProperty",
     .params = "Count,Days"},
    {.name = "NewSetDayProperty",
     .code = fn::kNewSetDayProperty,
     .args = {In32(), InBlock(kDayTableSize)},
     .store = "DayProperty",
     .params = "Count,Days"},
    {.name = "NewReadTimeGroup",
     .code = fn::kNewReadTimeGroup,
     .args = {Out32(), OutBlock(kTimeGroupTableSize)},
     .store = "TimeGroup",
     .params = "Count,TimeGroups"},
    {.name = "NewSetTimeGroup",
     .code = fn::kNewSetTimeGroup,
     .args = {In32(), InBlock(kTimeGroupTableSize)},
     .store = "TimeGroup",
     .params = "Count,TimeGroups"},
    {.name = "NewReadAutoCorrectTime",
     .code = fn::kNewReadAutoCorrectTime,
     .args = {Out32(), Out32(), Out32()},
     .store = "AutoCorrectTime",
     .params = "CorrectRound,CorrectType,CorrectSecond"},
    {.name = "NewSetAutoCorrectTime",
     .code = fn::kNewSetAutoCorrectTime,
     .args = {In32(), In32(), In32()},
     .store = "AutoCorrectTime",
     .params = "CorrectRound,CorrectType,CorrectSecond"},
    {.name = "NewReadRecordWarning",
     .code = fn::kNewReadRecordWarning,
     .args = {Out32()},
     .store = "RecordWarning",
     .params = "RecordWarning"},
    {.name = "NewSetRecordWarning",
     .code = fn::kNewSetRecordWarning,
     .args = {In32()},
     .store = "RecordWarning",
     .params = "RecordWarning"},
    {.name = "ReadDoorPassword",
     .code = fn::kReadDoorPassword,
     .args = {Handle(), In32(), Out32(), OutText(kTextBufferSize)},
     .store = "DoorPassword",
     .params = "handle,PWDType,Enabled,PWD"},
    {.name = "NewSetDoorPassword",
     .code = fn::kNewSetDoorPassword,
     .args = {In32(), In32(), InText(kTextBufferSize)},
     .store = "DoorPassword",
     .params = "PWDType,Enabled,PWD"},
    {.name = "NewReadDoorControlParam",
     .code = fn::kNewReadDoorControlParam,
     .args = {In32(), Out32(), Out32(), Out32(), Out32()},
     .store = "DoorControlParam",
     .params = "Door,EnableEnter,EnterMode,EnableOutput,OutputMode"},
    {.name = "NewSetDoorControlParam",
     .code = fn::kNewSetDoorControlParam,
     .args = {In32(), In32(), In32(), In32(), In32()},
     .store = "DoorControlParam",
     .params = "Door,EnableEnter,EnterMode,EnableOutput,OutputMode"},
    {.name = "NewReadDoorLinkageParam",
     .code = fn::kNewReadDoorLinkageParam,
     .args = {In32(), Out32(), Out32(), OutBlock(kLinkageTableSize)},
     .store = "DoorLinkageParam",
     .params = "LinkageIndex,EventIndex,DoorCount,LinkageParams"},
    {.name = "NewSetDoorLinkageParam",
     .code = fn::kNewSetDoorLinkageParam,
     .args = {In32(), In32(), In32(), InBlock(kLinkageTableSize)},
     .store = "DoorLinkageParam",
     .params = "LinkageIndex,EventIndex,DoorCount,LinkageParams"},
    {.name = "NewRealControlDoor", .code = fn::kNewRealControlDoor, .args = {In32()}, .params = "Action"},
    {.name = "NewRealReadDoorState", .code = fn::kNewRealReadDoorState, .args = {Out32()}, .params = "State"},
    {.name = "NewReadDoorReaderEnterType",
     .code = fn::kNewReadDoorReaderEnterType,
     .args = {In32(), Out32()},
     .store = "DoorReaderEnterType",
     .params = "ReaderIndex,EnterType"},
    {.name = "NewSetDoorReaderEnterType",
     .code = fn::kNewSetDoorReaderEnterType,
     .args = {In32(), In32()},
     .store = "DoorReaderEnterType",
     .params = "ReaderIndex,EnterType"},
    {.name = "NewReadCardCountOfOpenDoor",
     .code = fn::kNewReadCardCountOfOpenDoor,
     .args = {Out32()},
     .store = "CardCountOfOpenDoor",
     .params = "CardCount"},
    {.name = "NewSetCardCountOfOpenDoor",
     .code = fn::kNewSetCardCountOfOpenDoor,
     .args = {In32()},
     .store = "CardCountOfOpenDoor",
     .params = "CardCount"},
    {.name = "NewReadCardArrayOfOpenDoor",
     .code = fn::kNewReadCardArrayOfOpenDoor,
     .args = {In32(), Out32(), OutBlock(kMultiCardTableSize)},
     .store = "CardArrayOfOpenDoor",
     .params = "CardArrayIndex,Flag,Cards"},
    {.name = "NewSetCardArrayOfOpenDoor",
     .code = fn::kNewSetCardArrayOfOpenDoor,
     .args = {In32(), In32(), InBlock(kMultiCardTableSize)},
     .store = "CardArrayOfOpenDoor",
     .params = "CardArrayIndex,Flag,Cards"},
    {.name = "NewReadCardFormatDirectory",
     .code = fn::kNewReadCardFormatDirectory,
     .args = {Out32()},
     .store = "CardFormatDirectory",
     .params = "DirectorySection"},
    {.name = "NewSetCardFormatDirectory",
     .code = fn::kNewSetCardFormatDirectory,
     .args = {In32()},
     .store = "CardFormatDirectory",
     .params = "DirectorySection"},
    {.name = "NewReadBlackLightDisplayType",
     .code = fn::kNewReadBlackLightDisplayType,
     .args = {Out32()},
     .store = "BlackLightDisplayType",
     .params = "DisplayType"},
    {.name = "NewSetBlackLightDisplayType",
     .code = fn::kNewSetBlackLightDisplayType,
     .args = {In32()},
     .store = "BlackLightDisplayType",
     .params = "DisplayType"},
    {.name = "NewReadDoorOpenKind",
     .code = fn::kNewReadDoorOpenKind,
     .args = {Out32()},
     .store = "DoorOpenKind",
     .params = "OpenType"},
    {.name = "NewSetDoorOpenKind",
     .code = fn::kNewSetDoorOpenKind,
     .args = {In32()},
     .store = "DoorOpenKind",
     .params = "OpenType"},
    {.name = "NewReadTimePeriods",
     .code = fn::kNewReadTimePeriods,
     .args = {Out32(), OutBlock(kPeriodTableSize)},
     .store = "DoorTimePeriods",
     .params = "Count,TimePeriods"},
    {.name = "NewSetTimePeriods",
     .code = fn::kNewSetTimePeriods,
     .args = {In32(), InBlock(kPeriodTableSize)},
     .store = "DoorTimePeriods",
     .params = "Count,TimePeriods"},
    {.name = "NewReadStateTimeParamFor943",
     .code = fn::kNewReadStateTimeParamFor943,
     .args = {Out32(), OutBlock(kPeriodTableSize)},
     .store = "StateTimeFor943",
     .params = "Count,TimePeriods"},
    {.name = "NewSetStateTimeParamFor943",
     .code = fn::kNewSetStateTimeParamFor943,
     .args = {In32(), InBlock(kPeriodTableSize)},
     .store = "StateTimeFor943",
     .params = "Count,TimePeriods"},
    {.name = "NewReadPassTimeParamFor943",
     .code = fn::kNewReadPassTimeParamFor943,
     .args = {Out32(), OutBlock(kPassTimeTableSize)},
     .store = "PassTimeFor943",
     .params = "Count,TimePeriods"},
    {.name = "NewSetPassTimeParamFor943",
     .code = fn::kNewSetPassTimeParamFor943,
     .args = {In32(), InBlock(kPassTimeTableSize)},
     .store = "PassTimeFor943",
     .params = "Count,TimePeriods"},
    {.name = "NewReadHolidayParamFor943",
     .code = fn::kNewReadHolidayParamFor943,
     .args = {Out32(), OutBlock(kPassTimeTableSize)},
     .store = "HolidayFor943",
     .params = "Count,TimePeriods"},
    {.name = "NewSetHolidayParamFor943",
     .code = fn::kNewSetHolidayParamFor943,
     .args = {In32(), InBlock(kPassTimeTableSize)},
     .store = "HolidayFor943",
     .params = "Count,TimePeriods"},
    // Displays.
    {.name = "NewReadSchedulingDisplayString",
     .code = fn::kNewReadSchedulingDisplayString,
     .args = {Out32(), Out32(), OutText(kTextBufferSize)},
     .store = "SchedulingDisplayString",
     .params = "ControlWord,Count,DisplayString"},
    {.name = "NewSetSchedulingDisplayString",
     .code = fn::kNewSetSchedulingDisplayString,
     .args = {In32(), In32(), InText(kTextBufferSize)},
     .store = "SchedulingDisplayString",
     .params = "ControlWord,Count,DisplayString"},
    {.name = "NewReadDeviceLogoBmp",
     .code = fn::kNewReadDeviceLogoBmp,
     .args = {In32(), OutBlock(kDisplayBlockSize), Out32()},
     .params = "BmpID,BmpData,BmpDatalen"},
    {.name = "NewSetDeviceLogoBmp",
     .code = fn::kNewSetDeviceLogoBmp,
     .args = {In32(), InBytes(kDisplayBlockSize, 2), In32()},
     .params = "BmpID,BmpData,BmpDatalen"},
    {.name = "NewReadDisplaySetup",
     .code = fn::kNewReadDisplaySetup,
     .args = {In32(), OutBlock(kDisplayBlockSize), Out32()},
     .params = "DisplayID,DisplayInfo,DisplayInfoLen"},
    {.name = "NewSetDisplaySetup",
     .code = fn::kNewSetDisplaySetup,
     .args = {In32(), InBytes(kDisplayBlockSize, 2), In32()},
     .params = "DisplayID,DisplayInfo,DisplayInfoLen"},
    {.name = "NewSetDisplayScreen",
     .code = fn::kNewSetDisplayScreen,
     .args = {In32(), InBytes(kTextBufferSize, 2), In32()},
     .params = "DisplayTime,DisplayInfo,DisplayInfoLen"},
    {.name = "NewSetDisplayScroll",
     .code = fn::kNewSetDisplayScroll,
     .args = {In32(), InBytes(kTextBufferSize, 2), In32()},
     .params = "DisplayTime,DisplayInfo,DisplayInfoLen"},
    {.name = "NewReadDisplayBackLight",
     .code = fn::kNewReadDisplayBackLight,
     .args = {Out32(), OutBlock(kBackLightTableSize)},
     .store = "DisplayBackLight",
     .params = "BackLightTime,BackLightInfo"},
    {.name = "NewSetDisplayBackLight",
     .code = fn::kNewSetDisplayBackLight,
     .args = {In32(), InBlock(kBackLightTableSize)},
     .store = "DisplayBackLight",
     .params = "BackLightTime,BackLightInfo"},
    {.name = "NewReadTimeDisplayString",
     .code = fn::kNewReadTimeDisplayString,
     .args = {In32(), OutText(kTextBufferSize)},
     .store = "TimeDisplayString",
     .params = "TimeType,TimeString"},
    {.name = "NewSetTimeDisplayString",
     .code = fn::kNewSetTimeDisplayString,
     .args = {In32(), InText(kTextBufferSize)},
     .store = "TimeDisplayString",
     .params = "TimeType,TimeString"},
    {.name = "NewReadClockInResult",
     .code = fn::kNewReadClockInResult,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "DisplayStringCount,DisplayString"},
    {.name = "NewSetClockInResult",
     .code = fn::kNewSetClockInResult,
     .args = {InText(kTextBufferSize)},
     .params = "DisplayString"},
    {.name = "NewSetClockMark",
     .code = fn::kNewSetClockMark,
     .args = {In32(), InText(kTextBufferSize)},
     .params = "Device_Mask,Mask_String"},
    {.name = "NewReadClockMark",
     .code = fn::kNewReadClockMark,
     .args = {Out8(), OutRef(kTextBufferSize)},
     .params = "Device_Mask,Mask_String"},
    {.name = "NewReadCardResultType",
     .code = fn::kNewReadCardResultType,
     .args = {Out32(), Out32()},
     .store = "CardResultType",
     .params = "CardResultType,CardResultParam"},
    {.name = "NewSetCardResultType",
     .code = fn::kNewSetCardResultType,
     .args = {In32(), In32()},
     .store = "CardResultType",
     .params = "CardResultType,CardResultParam"},
    {.name = "NewReadDisplaySetupEx",
     .code = fn::kNewReadDisplaySetupEx,
     .args = {In32(), OutText(kTextBufferSize)},
     .store = "DisplaySetupEx",
     .params = "ScreenID,ScreenInfo"},
    {.name = "NewSetDisplaySetupEx",
     .code = fn::kNewSetDisplaySetupEx,
     .args = {In32(), InText(kTextBufferSize)},
     .store = "DisplaySetupEx",
     .params = "ScreenID,ScreenInfo"},
    {.name = "NewReadPowerONDislpyString",
     .code = fn::kNewReadPowerONDislpyString,
     .args = {OutText(kTextBufferSize)},
     .store = "PowerOnDisplayString",
     .params = "DisplayString"},
    {.name = "NewSetPowerONDislpyString",
     .code = fn::kNewSetPowerONDislpyString,
     .args = {InText(kTextBufferSize)},
     .store = "PowerOnDisplayString",
     .params = "DisplayString"},
    {.name = "NewReadDeviceLoginDisplayString",
     .code = fn::kNewReadDeviceLoginDisplayString,
     .args = {OutText(kTextBufferSize), OutText(kTextBufferSize)},
     .store = "LoginDisplayString",
     .params = "ConnectionString,DisconnectionString"},
    {.name = "NewSetDeviceLoginDisplayString",
     .code = fn::kNewSetDeviceLoginDisplayString,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize)},
     .store = "LoginDisplayString",
     .params = "ConnectionString,DisconnectionString"},
    // List cards and IC cards.
    {.name = "NewReadListCardSaveFormat",
     .code = fn::kNewReadListCardSaveFormat,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "ListCardLen,ListCardFmt"},
    {.name = "NewSetListCardSaveForamt",
     .code = fn::kNewSetListCardSaveForamt,
     .args = {InText(kTextBufferSize), In32()},
     .params = "ListCardFmt,ListCardFmtLen"},
    {.name = "NewSetListCardMaxCount", .code = fn::kNewSetListCardMaxCount, .args = {InOut32()}, .params = "MaxCount"},
    {.name = "NewReadListCardSaveParam",
     .code = fn::kNewReadListCardSaveParam,
     .args = {Out32(), Out32(), Out32(), Out32(), Out32()},
     .params = "ListCardLen,StartAddr,MaxCount,WhiteCount,BlackCardCount"},
    {.name = "ReadListCardCount",
     .code = fn::kReadListCardCount,
     .args = {Handle(), Out32(), Out32(), Out32(), Out32()},
     .params = "handle,ListCardLen,MaxCount,AllowCount,BlackCount"},
    {.name = "NewTestListCard",
     .code = fn::kNewTestListCard,
     .args = {InText(kTextBufferSize), InOutText(kTextBufferSize), Out32(), InOutText(kTextBufferSize)},
     .params = "Card,TestResult,ListCardCount,ListCardData"},
    {.name = "NewSetAllowedCard",
     .code = fn::kNewSetAllowedCard,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "ListCardFmt,Card,Emp_ID,Emp_Name"},
    {.name = "NewDeleteAllowedCard",
     .code = fn::kNewDeleteAllowedCard,
     .args = {InText(kTextBufferSize)},
     .params = "Card"},
    {.name = "NewSetBlackCard",
     .code = fn::kNewSetBlackCard,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "ListCardFmt,Card,Emp_ID,Emp_Name"},
    {.name = "NewDeleteBlackCard",
     .code = fn::kNewDeleteBlackCard,
     .args = {InText(kTextBufferSize)},
     .params = "Card"},
    {.name = "NewSetAllowedCardEx",
     .code = fn::kNewSetAllowedCardEx,
     .args = {InText(kTextBufferSize), In32(), InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "ListCardFmt,WeekPass,BeginPass,EndPass,Card,Emp_ID,Emp_Name"},
    {.name = "NewDownLoadCardList",
     .code = fn::kNewDownLoadCardList,
     .args = {InText(kTextBufferSize), In32(), In32(), InText(kTextBufferSize), InText(kTextBufferSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize)},
     .params = "ListCardFmt,CardType,WeekTime,BeginTime,EndTime,CardList,EmpIDList,EmpNameList"},
    {.name = "NewDeleteAllAllowedCard", .code = fn::kNewDeleteAllAllowedCard},
    {.name = "NewDeleteAllBlackCard", .code = fn::kNewDeleteAllBlackCard},
    {.name = "NewDeleteAllCard", .code = fn::kNewDeleteAllCard},
    {.name = "NewDeleteAllCardByEmpID",
     .code = fn::kNewDeleteAllCardByEmpID,
     .args = {InText(kTextBufferSize)},
     .params = "Card"},
    {.name = "NewReadBlockParam",
     .code = fn::kNewReadBlockParam,
     .args = {Out32(), Out32(), Out32()},
     .params = "BaseInfoBlockNo,ConsumeBlockNo,PunchCardBlockNo"},
    {.name = "NewSetBlockParam",
     .code = fn::kNewSetBlockParam,
     .args = {InOut32(), InOut32(), InOut32()},
     .params = "BaseInfoBlockNo,ConsumeBlockNo,PunchCardBlockNo"},
    {.name = "NewControlICCard",
     .code = fn::kNewControlICCard,
     .args = {In32(), In32(), InText(kTextBufferSize)},
     .params = "ControlWord,Block,dataPWD"},
    {.name = "NewWriteICCardPassWord",
     .code = fn::kNewWriteICCardPassWord,
     .args = {In32(), InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "PWDType,OldPWD,NewPWD"},
    {.name = "NewReadMFCardPasswordSelect",
     .code = fn::kNewReadMFCardPasswordSelect,
     .args = {Out32()},
     .store = "MFCardPasswordSelect",
     .params = "Select"},
    {.name = "NewSetMFCardPassWordSelect",
     .code = fn::kNewSetMFCardPassWordSelect,
     .args = {In32()},
     .store = "MFCardPasswordSelect",
     .params = "Select"},
    {.name = "ReadCheckCardParam",
     .code = fn::kReadCheckCardParam,
     .args = {Handle(), Out32(), Out32(), Out32(), Out32()},
     .store = "CheckCardParam",
     .params = "handle,M1Param,CPUParam,Param3,Param4"},
    {.name = "SetCheckCardParam",
     .code = fn::kSetCheckCardParam,
     .args = {Handle(), In32(), In32(), In32(), In32()},
     .store = "CheckCardParam",
     .params = "handle,M1Param,CPUParam,Param3,Param4"},
    {.name = "ReadM1CardFormatParam",
     .code = fn::kReadM1CardFormatParam,
     .args = {Handle(), In32(), OutBlock(kM1FormatSize)},
     .params = "handle,AIndex,Format"},
    {.name = "SetM1CardFormatParam",
     .code = fn::kSetM1CardFormatParam,
     .args = {Handle(), In32(), InBlock(kM1FormatSize), In32()},
     .params = "handle,AIndex,Format,FormatLen"},
    {.name = "WriteRFIDCardPassword",
     .code = fn::kWriteRFIDCardPassword,
     .args = {Handle(), In32(), InText(kTextBufferSize), In32()},
     .params = "handle,AIndex,APassword,Length"},
    {.name = "ReadCPUTransactionFileInfo",
     .code = fn::kReadCPUTransactionFileInfo,
     .args = {Handle(), Out32(), Out32(), OutText(kTextBufferSize), Out32()},
     .store = "CPUTransactionFileInfo",
     .params = "handle,EnabledBit,FID,AID,AIDLen"},
    {.name = "SetCPUTransactionFileInfo",
     .code = fn::kSetCPUTransactionFileInfo,
     .args = {Handle(), In32(), In32(), InText(kTextBufferSize), In32()},
     .store = "CPUTransactionFileInfo",
     .params = "handle,EnabledBit,FID,AID,AIDLen"},
    {.name = "ReadAuthorMode",
     .code = fn::kReadAuthorMode,
     .args = {Handle(), Out32()},
     .store = "AuthorMode",
     .params = "handle,AuthorMode"},
    {.name = "SetAuthorMode",
     .code = fn::kSetAuthorMode,
     .args = {Handle(), In32()},
     .store = "AuthorMode",
     .params = "handle,AuthorMode"},
    // Test and production functions.
    {.name = "PrivateReadDeviceSerial",
     .code = fn::kPrivateReadDeviceSerial,
     .args = {Out32(), Out64()},
     .store = "PrivateSerial",
     .params = "Addr,Serial"},
    {.name = "PrivateSetDeviceSerial",
     .code = fn::kPrivateSetDeviceSerial,
     .args = {In32(), In64()},
     .store = "PrivateSerial",
     .params = "Addr,Serial"},
    {.name = "PrivateReadLanIPAndMac",
     .code = fn::kPrivateReadLanIPAndMac,
     .args = {OutRef(kTextBufferSize), OutRef(kTextBufferSize), OutRef(kTextBufferSize), Out32(), Out32(), Out32(), OutRef(kTextBufferSize)},
     .store = "LanIPAndMac",
     .params = "IPAddr,SubNet,MaskAddr,TCPPort,UDPPort,AutoIP,MacAddr"},
    {.name = "PrivateSetLanIPAndMac",
     .code = fn::kPrivateSetLanIPAndMac,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize), In32(), In32(), In32(), InText(kTextBufferSize)},
     .store = "LanIPAndMac",
     .params = "IPAddr,SubNet,MaskAddr,TCPPort,UDPPort,AutoIP,MacAddr"},
    {.name = "PrivateReadDeviceTypeAndEdition",
     .code = fn::kPrivateReadDeviceTypeAndEdition,
     .args = {OutText(kTextBufferSize), OutText(kTextBufferSize), OutText(kTextBufferSize)},
     .store = "DeviceTypeAndEdition",
     .params = "DeviceType,SoftVersion,VersionString"},
    {.name = "PrivateSetDeviceTypeAndEdition",
     .code = fn::kPrivateSetDeviceTypeAndEdition,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize), InText(kTextBufferSize)},
     .store = "DeviceTypeAndEdition",
     .params = "DeviceType,SoftVersion,VersionString"},
    {.name = "PrivateReadMemory",
     .code = fn::kPrivateReadMemory,
     .args = {In32(), In32(), InOut32(), OutRef(kTextBufferSize), Out8()},
     .params = "MemoryType,MemoryAddr,WordCount,WordData,CheckCount"},
    {.name = "PrivateReadSystemInfo", .code = fn::kPrivateReadSystemInfo, .args = {InOut32()}, .params = "KeyNo"},
    {.name = "PrivateWriteMemory",
     .code = fn::kPrivateWriteMemory,
     .args = {In32(), In32(), In32(), In32(), InBytes(kTextBufferSize, 3)},
     .params = "MemoryType,MemoryAddr,WordAct,WordCount,WordData"},
    {.name = "PrivateFlushCard",
     .code = fn::kPrivateFlushCard,
     .args = {In32(), InBytes(kTextBufferSize, 2), In32()},
     .params = "CardDataType,CardData,CardDataLen"},
    {.name = "PrivateDeviceFunction",
     .code = fn::kPrivateDeviceFunction,
     .args = {In32(), Out32(), InOutText(kTextBufferSize), InOut32()},
     .params = "DeviceAct,ActResult,DataResult,DataResultLen"},
    {.name = "PrivateWatchDog", .code = fn::kPrivateWatchDog, .args = {In32()}, .params = "Act"},
    {.name = "PrivateUpgrade", .code = fn::kPrivateUpgrade, .args = {Out32()}, .params = "UpgradeResult"},
    {.name = "PrivateAutoUpgrade", .code = fn::kPrivateAutoUpgrade},
    {.name = "PrivateNormalWork", .code = fn::kPrivateNormalWork},
    {.name = "InsideNewReadLcdTypeAndMode",
     .code = fn::kInsideNewReadLcdTypeAndMode,
     .args = {Out32()},
     .store = "LcdTypeAndMode",
     .params = "TypeAndMode"},
    {.name = "InsideNewSetLcdTypeAndMode",
     .code = fn::kInsideNewSetLcdTypeAndMode,
     .args = {In32()},
     .store = "LcdTypeAndMode",
     .params = "TypeAndMode"},
    {.name = "InsideNewReadCOMInfo",
     .code = fn::kInsideNewReadCOMInfo,
     .args = {In32(), Out32()},
     .store = "COMInfo",
     .params = "COMIndex,Info"},
    {.name = "InsideNewSetCOMInfo",
     .code = fn::kInsideNewSetCOMInfo,
     .args = {In32(), In32()},
     .store = "COMInfo",
     .params = "COMIndex,Info"},
    {.name = "InsideNewReadCOMOuterModule",
     .code = fn::kInsideNewReadCOMOuterModule,
     .args = {In32(), Out32()},
     .store = "COMOuterModule",
     .params = "COMIndex,Info"},
    {.name = "InsideNewSetCOMOuterModule",
     .code = fn::kInsideNewSetCOMOuterModule,
     .args = {In32(), In32()},
     .store = "COMOuterModule",
     .params = "COMIndex,Info"},
    // Meal and consumption.
    {.name = "ReadConsumeFixPrice",
     .code = fn::kReadConsumeFixPrice,
     .args = {Handle(), Out32()},
     .store = "ConsumeFixPrice",
     .params = "handle,FixPrice"},
    {.name = "SetConsumeFixPrice",
     .code = fn::kSetConsumeFixPrice,
     .args = {Handle(), In32()},
     .store = "ConsumeFixPrice",
     .params = "handle,FixPrice"},
    {.name = "ReadPriceOfmenu",
     .code = fn::kReadPriceOfmenu,
     .args = {Handle(), OutBlock(kPriceMenuSize)},
     .store = "PriceOfmenu",
     .params = "handle,Prices"},
    {.name = "SetPriceOfmenu",
     .code = fn::kSetPriceOfmenu,
     .args = {Handle(), InBlock(kPriceMenuSize)},
     .store = "PriceOfmenu",
     .params = "handle,Prices"},
    {.name = "ReadSpanTimeofPrice",
     .code = fn::kReadSpanTimeofPrice,
     .args = {Handle(), OutBlock(kSpanPriceTableSize), Out32()},
     .store = "SpanTimeofPrice",
     .params = "handle,SpanTable,CountSpanTime"},
    {.name = "SetSpanTimeofPrice",
     .code = fn::kSetSpanTimeofPrice,
     .args = {Handle(), InBlock(kSpanPriceTableSize), In32()},
     .store = "SpanTimeofPrice",
     .params = "handle,SpanTable,CountSpanTime"},
    {.name = "ReadEnterpriseClockId",
     .code = fn::kReadEnterpriseClockId,
     .args = {Handle(), OutBlock(kEnterpriseTableSize)},
     .store = "EnterpriseClockId",
     .params = "handle,Table"},
    {.name = "SetEnterpriseClockId",
     .code = fn::kSetEnterpriseClockId,
     .args = {Handle(), InBlock(kEnterpriseTableSize)},
     .store = "EnterpriseClockId",
     .params = "handle,Table"},
    // Eight application-identifier records (AIDRecords.h); the library
    // keeps their texts for the calling thread.
    {.name = "ReadClockAIDData",
     .code = fn::kReadClockAIDData,
     .args = {Handle(), OutAIDRecords(8)},
     .params = "handle,AIDData"},
    // One record, by value in C: in place of that one argument the row
    // lists the record's fields, which travel in this order, so the
    // request is the record in the form of AIDRecords.h.
    {.name = "SetClockAIDData",
     .code = fn::kSetClockAIDData,
     .args = {Handle(), In32(), In32(), In32(), In32(), InWideText(kTextBufferSize), InWideText(kTextBufferSize)},
     .params = "handle,Value0,Value1,Value2,Value3,Text1,Text2"},
    {.name = "ReadClockKeyAuth",
     .code = fn::kReadClockKeyAuth,
     .args = {Handle(), Out32()},
     .store = "ClockKeyAuth",
     .params = "handle,KeyType"},
    {.name = "SetClockKeyAuth",
     .code = fn::kSetClockKeyAuth,
     .args = {Handle(), In32()},
     .store = "ClockKeyAuth",
     .params = "handle,KeyType"},
    {.name = "ReadConsumeTimeSpan",
     .code = fn::kReadConsumeTimeSpan,
     .args = {Handle(), OutBlock(kConsumeSpanTableSize)},
     .params = "handle,SpanTable"},
    {.name = "SetConsumeTimeSpan",
     .code = fn::kSetConsumeTimeSpan,
     .args = {Handle(), In32(), In32(), In32(), In32(), In32()},
     .params = "handle,TimeIndex,BeginTime,BeginSec,EndTime,EndSec"},
    {.name = "ReadDayConsumeTimes",
     .code = fn::kReadDayConsumeTimes,
     .args = {Handle(), Out32()},
     .store = "DayConsumeTimes",
     .params = "handle,Times"},
    {.name = "SetDayConsumeTimes",
     .code = fn::kSetDayConsumeTimes,
     .args = {Handle(), In32()},
     .store = "DayConsumeTimes",
     .params = "handle,Times"},
    {.name = "ReadperConsumelimit",
     .code = fn::kReadperConsumelimit,
     .args = {Handle(), Out32()},
     .store = "PerConsumeLimit",
     .params = "handle,Price"},
    {.name = "SetperConsumelimit",
     .code = fn::kSetperConsumelimit,
     .args = {Handle(), In32()},
     .store = "PerConsumeLimit",
     .params = "handle,Price"},
    {.name = "ReadDayConsumelimit",
     .code = fn::kReadDayConsumelimit,
     .args = {Handle(), Out32()},
     .store = "DayConsumeLimit",
     .params = "handle,DayPermit"},
    {.name = "SetDayConsumelimit",
     .code = fn::kSetDayConsumelimit,
     .args = {Handle(), In32()},
     .store = "DayConsumeLimit",
     .params = "handle,DayPermit"},
    {.name = "GetWorkModelSta",
     .code = fn::kGetWorkModelSta,
     .args = {Handle(), Out32(), Out32()},
     .store = "WorkModelSta",
     .params = "handle,Model,Sta"},
    {.name = "SetWorkModelSta",
     .code = fn::kSetWorkModelSta,
     .args = {Handle(), In32(), In32()},
     .store = "WorkModelSta",
     .params = "handle,Model,Sta"},
    {.name = "GetCurrentWorkModelSta",
     .code = fn::kGetCurrentWorkModelSta,
     .args = {Handle(), Out32(), Out32()},
     .params = "handle,Model,Sta"},
    {.name = "GetConsumetimeParam",
     .code = fn::kGetConsumetimeParam,
     .args = {Handle(), Out32(), Out32()},
     .store = "ConsumetimeParam",
     .params = "handle,CurModel,CurAllow"},
    {.name = "SetConsumetimeParam",
     .code = fn::kSetConsumetimeParam,
     .args = {Handle(), In32(), In32()},
     .store = "ConsumetimeParam",
     .params = "handle,CurModel,CurAllow"},
    {.name = "ReadCardContrParam",
     .code = fn::kReadCardContrParam,
     .args = {Handle(), In32(), Out32(), Out32(), Out32(), Out32(), Out32(), Out32(), Out32()},
     .params = "handle,CardType,Succ,SuportBmp,Prit,CardSta,ConsumeEncrpy,MallowEncrpy,ThreepEncrpy"},
    {.name = "SetCardContrParam",
     .code = fn::kSetCardContrParam,
     .args = {Handle(), In32(), In32(), In32(), In32(), In32(), In32(), In32()},
     .params = "handle,CardType,SuportBmp,Prit,CardSta,ConsumeEncrpy,MallowEncrpy,ThreepEncrpy"},
    {.name = "ReadSoundSet",
     .code = fn::kReadSoundSet,
     .args = {Handle(), Out32(), Out32(), Out32()},
     .store = "SoundSet",
     .params = "handle,ErrSound,WarmSound,KeySound"},
    {.name = "SetSoundSet",
     .code = fn::kSetSoundSet,
     .args = {Handle(), In32(), In32(), In32()},
     .store = "SoundSet",
     .params = "handle,ErrSound,WarmSound,KeySound"},
    {.name = "ReadRealTimeCardType",
     .code = fn::kReadRealTimeCardType,
     .args = {Handle(), Out32()},
     .store = "RealTimeCardType",
     .params = "handle,CardCodeType"},
    {.name = "SetRealTimeCardType",
     .code = fn::kSetRealTimeCardType,
     .args = {Handle(), In32()},
     .store = "RealTimeCardType",
     .params = "handle,CardCodeType"},
    {.name = "ReadTimePeriods",
     .code = fn::kReadTimePeriods,
     .args = {Handle(), Out32(), OutBlock(kPeriodTableSize)},
     .store = "MealTimePeriods",
     .params = "handle,Count,Periods"},
    {.name = "SetTimePeriods",
     .code = fn::kSetTimePeriods,
     .args = {Handle(), In32(), InBlock(kPeriodTableSize)},
     .store = "MealTimePeriods",
     .params = "handle,Count,Periods"},
    {.name = "SetConsumeStrategy",
     .code = fn::kSetConsumeStrategy,
     .args = {Handle(), InText(kLongTextSize), Out32(), Out32()},
     .params = "handle,Data,iResult,iCount"},
    {.name = "ReadConsumeStrategy",
     .code = fn::kReadConsumeStrategy,
     .args = {Handle(), In32(), In32(), In32(), Out32(), Out32(), OutText(kLongTextSize)},
     .params = "handle,BeginCustom,StartIndex,EndCustom,StrategyCount,LastCustom,StrategyData"},
    {.name = "ReadManagerCardEx",
     .code = fn::kReadManagerCardEx,
     .args = {Handle(), In32(), Out32(), OutBlock(kTextBufferSize)},
     .params = "handle,CardListNumber,Control,CanteenCard"},
    {.name = "SetManagerCardEx",
     .code = fn::kSetManagerCardEx,
     .args = {Handle(), In32(), In32(), InWideText(kTextBufferSize), InWideText(kTextBufferSize)},
     .params = "handle,CardNo,Control,CanteenCard,CanteenCardPwd"},
    {.name = "ReadRecordReturnFormat",
     .code = fn::kReadRecordReturnFormat,
     .args = {Handle(), Out32(), OutText(kTextBufferSize)},
     .store = "MealRecordReturnFormat",
     .params = "handle,Len,Fmt"},
    {.name = "SetRecordReturnFormat",
     .code = fn::kSetRecordReturnFormat,
     .args = {Handle(), In32(), InText(kTextBufferSize)},
     .store = "MealRecordReturnFormat",
     .params = "handle,Len,Fmt"},
    {.name = "ReadListCardSaveFormat",
     .code = fn::kReadListCardSaveFormat,
     .args = {Handle(), Out32(), OutBlock(kTextBufferSize)},
     .params = "handle,Len,Fmt"},
    {.name = "SetListCardSaveForamt",
     .code = fn::kSetListCardSaveForamt,
     .args = {Handle(), InBytes(kTextBufferSize, 2), In32()},
     .params = "handle,Fmt,Len"},
    {.name = "ReadRecordSaveFormat",
     .code = fn::kReadRecordSaveFormat,
     .args = {Handle(), Out32(), OutText(kTextBufferSize)},
     .params = "handle,Len,Fmt"},
    {.name = "SetRecordSaveFormat",
     .code = fn::kSetRecordSaveFormat,
     .args = {Handle(), InText(kTextBufferSize), In32()},
     .params = "handle,Fmt,Len"},
    {.name = "ReadDinnerParam",
     .code = fn::kReadDinnerParam,
     .args = {Handle(), OutBlock(kDinnerTableSize)},
     .store = "DinnerParam",
     .params = "handle,DinnerTable"},
    {.name = "SetDinnerParam",
     .code = fn::kSetDinnerParam,
     .args = {Handle(), InBlock(kDinnerTableSize)},
     .store = "DinnerParam",
     .params = "handle,DinnerTable"},
    {.name = "ReadReserveMode",
     .code = fn::kReadReserveMode,
     .args = {Handle(), Out32(), Out32(), Out32(), Out32()},
     .store = "ReserveMode",
     .params = "handle,ReserveMode,ValidateDay,ValidateDinner,ConsumeMode"},
    {.name = "WriteReserveMode",
     .code = fn::kWriteReserveMode,
     .args = {Handle(), In32(), In32(), In32(), In32()},
     .store = "ReserveMode",
     .params = "handle,ReserveMode,ValidateDay,ValidateDinner,ConsumeMode"},
    {.name = "ReadVerifyMode",
     .code = fn::kReadVerifyMode,
     .args = {Handle(), Out32(), Out32(), Out32()},
     .store = "VerifyMode",
     .params = "handle,VerifyMode,VerifyDinner,DeductMode"},
    {.name = "WriteVerifyMode",
     .code = fn::kWriteVerifyMode,
     .args = {Handle(), In32(), In32(), In32()},
     .store = "VerifyMode",
     .params = "handle,VerifyMode,VerifyDinner,DeductMode"},
    {.name = "SetCPUCardKeySeed",
     .code = fn::kSetCPUCardKeySeed,
     .args = {Handle(), InWideText(kTextBufferSize), InWideText(kTextBufferSize)},
     .params = "handle,Key,RandomKey"},
    {.name = "setStaticAuthor",
     .code = fn::kSetStaticAuthor,
     .args = {Handle(), In32(), In32(), InWideText(kTextBufferSize)},
     .params = "handle,SetIndex,CodeLen,AuthorCode"},
    // Photos.
    {.name = "ReadPhotoStorageInfo",
     .code = fn::kReadPhotoStorageInfo,
     .args = {Handle(), Out32(), Out32(), Out32(), Out32()},
     .params = "handle,RecordMax,RecordStorage,StorageLastIndex,PhotoType"},
    {.name = "ReadPhotoInfo", .code = fn::kReadPhotoInfo, .args = {Handle(), In32(), Out32()}, .params = "handle,PhotoIndex,PhotoSize"},
    {.name = "ReadPhotoType",
     .code = fn::kReadPhotoType,
     .args = {Handle(), Out32()},
     .store = "PhotoType",
     .params = "handle,PhotoType"},
    {.name = "SetPhotoType",
     .code = fn::kSetPhotoType,
     .args = {Handle(), In32()},
     .store = "PhotoType",
     .params = "handle,PhotoType"},
    {.name = "ReadPhotoData",
     .code = fn::kReadPhotoData,
     .args = {Handle(), In32(), In32(), In32(), OutBlock(kPhotoChunkSize)},
     .params = "handle,PhotoIndex,Offset,Count,Chunk"},
    // USB stick files.
    {.name = "UDiskToFile",
     .route = Route::kLocal,
     .args = {InText(kTextBufferSize), InText(kTextBufferSize)},
     .params = "UDiskFileName,OutFileName"},
    {.name = "UDiskCreateNameListFile",
     .route = Route::kLocal,
     .args = {In64(), InText(kTextBufferSize), In32(), In32(), InText(kTextBufferSize), In32(), InText(kTextBufferSize)},
     .params = "DevSerial,DeviceType,Devid,NameListLen,NameListFmt,NameListCtrl,Disk"},
    {.name = "LineToNameList",
     .route = Route::kLocal,
     .args = {InText(kTextBufferSize), OutBlock(kNameListEntrySize)},
     .params = "Line,NameList"},
    {.name = "UDiskWriteNameList", .route = Route::kLocal, .args = {InBlock(kNameListEntrySize)}, .params = "NameList"},
    {.name = "UDiskCloseFile", .route = Route::kLocal},
    // Name lists.
    {.name = "NewReadNameListFormatEx",
     .code = fn::kNewReadNameListFormatEx,
     .args = {Out32(), OutText(kTextBufferSize)},
     .params = "NameListLen,NameListFormat"},
    {.name = "NewSetNameListFormatEx",
     .code = fn::kNewSetNameListFormatEx,
     .args = {InText(kTextBufferSize)},
     .params = "NameListFormat"},
    {.name = "NewReadDeviceListCard",
     .code = fn::kNewReadDeviceListCard,
     .args = {InText(kTextBufferSize), In32(), InOut32(), OutBlock(kNameListBatchSize)},
     .params = "ListCardFmt,FromPos,Count,Entries"},
    {.name = "NewDownLoadNameList",
     .code = fn::kNewDownLoadNameList,
     .args = {In32(), InBlock(kNameListBatchSize)},
     .params = "Count,Entries"},
    {.name = "NewDownLoadCardListOfCustom",
     .code = fn::kNewDownLoadCardListOfCustom,
     .args = {InText(kTextBufferSize), In32(), In32(), InText(kTextBufferSize), InText(kTextBufferSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize), InText(kLongTextSize)},
     .params = "ListCardFmt,ListType,Week,BeginTime,EndTime,CardList,EmpNoList,EmpNameList,CustomList1,CustomList2,CustomList3,CustomList4"},
    {.name = "DownLoadNameListByString",
     .code = fn::kDownLoadNameListByString,
     .args = {Handle(), In32(), InText(kLongTextSize)},
     .params = "handle,NameListCount,NameLists"},
    {.name = "ReadDeviceNameListByString",
     .code = fn::kReadDeviceNameListByString,
     .args = {Handle(), In32(), Out32(), OutText(kLongTextSize)},
     .params = "handle,FromPos,NameListCount,NameListString"},
    {.name = "DeleteNameList",
     .code = fn::kDeleteNameList,
     .args = {Handle(), In32(), In32(), InText(kTextBufferSize)},
     .returns = Returns::kFlag,
     .params = "handle,ListType,DeleteAll,CardNo"},
    {.name = "ReadDeviceNameListCount",
     .code = fn::kReadDeviceNameListCount,
     .args = {Handle(), Out32(), Out32(), Out32(), Out32(), Out32(), Out32()},
     .params = "handle,NameListLen,MaxTotal,White,Black,Remain,Charge"},
    // Active upload.
    {.name = "CheckDeviceType",
     .code = fn::kCheckDeviceType,
     .args = {InBlock(kConnBlockSize), OutBlock(kSearchEntrySize)},
     .params = "param,entry"},
    {.name = "StartUpLoad", .route = Route::kLocal, .args = {In32()}, .returns = Returns::kFlag, .params = "ListPort"},
    {.name = "SetUpLoadProc", .route = Route::kLocal, .args = {Callback(), Callback(), Callback()}, .params = "LoginProc,StateProc,RecordProc"},
    {.name = "StopUpLoad", .route = Route::kLocal},
    // Maintenance tools.
    {.name = "ReadDeviceID", .code = fn::kReadDeviceID, .args = {Handle(), Out32()}, .params = "handle,DevID"},
    {.name = "UpgradeProgram",
     .route = Route::kLocal,
     .args = {InBlock(kConnBlockSize), InText(kTextBufferSize), Callback()},
     .params = "param,FileName,Progress"},
};
// Counts kFunctions only; the six kWireFunctions rows are not included.
inline constexpr size_t kFunctionCount = std::size(kFunctions);
// Forces a deliberate edit of this number whenever rows are added or removed.
static_assert(kFunctionCount == 296, "update the count when a row is added");

// Functions that exist only on the wire: the library sends them on behalf of
// an exported function (UpgradeProgram sends a begin, the data chunks and an
// end). They follow the same rules as kFunctions rows; FindFunction and Row
// find them too, but they are no exported C function.
inline constexpr FunctionSpec kWireFunctions[] = {
    // The image's size in bytes and its check (FrameCheck of the whole image).
    {.name = "UpgradeBegin",
     .code = fn::kUpgradeBegin,
     .args = {In32(), In32()},
     .params = "size,check"},
    // Offset, length (1..kUpgradeChunkSize) and the bytes.
    {.name = "UpgradeData",
     .code = fn::kUpgradeData,
     .args = {In32(), In32(), InBytes(kUpgradeChunkSize, 1)},
     .params = "offset,length,bytes"},
    // 1: check and install the image; 0: drop it, the old firmware stays.
    {.name = "UpgradeEnd", .code = fn::kUpgradeEnd, .args = {In32()}, .params = "install"},
    // NewDownLoadFontLibrary: the font type, the file's size in bytes, its
    // check (FrameCheck of the whole file) and the Reserved argument.
    {.name = "FontBegin",
     .code = fn::kFontBegin,
     .args = {In32(), In32(), In32(), In32()},
     .params = "FontType,FontSize,FontCheck,Reserved"},
    // Offset, length (1..kFontChunkSize) and the bytes.
    {.name = "FontData",
     .code = fn::kFontData,
     .args = {In32(), In32(), InBytes(kFontChunkSize, 1)},
     .params = "offset,length,bytes"},
    // 1: check and keep the font library; 0: drop it, the old one stays.
    {.name = "FontEnd", .code = fn::kFontEnd, .args = {In32()}, .params = "install"},
};

// Counts the leading non-kNone slots, for example 3 for ReadRingTime (Handle, Out32, OutBlock).
// The kMaxArgs bound stops a full row at 12.
constexpr size_t ArgCount(const FunctionSpec& f) {
  size_t n = 0;
  while (n < kMaxArgs && f.args[n].kind != ArgKind::kNone) ++n;
  return n;
}

// How many names `params` holds (0 for ""), and the a-th of them.
constexpr size_t ParamCount(std::string_view params) {
  // An empty string means zero names, not one empty name. Otherwise the count is commas plus one,
  // so "handle,time" gives 2.
  if (params.empty()) return 0;
  size_t n = 1;
  for (char c : params) n += c == ',';
  return n;
}
// Skips a names and returns the next one: for "handle,RingNum,table" and a = 1 it returns
// "RingNum". An index past the last name gives an empty view.
constexpr std::string_view ParamName(const FunctionSpec& f, size_t a) {
  std::string_view rest = f.params;
  for (size_t k = 0; k < a && !rest.empty(); ++k) {
    const size_t comma = rest.find(',');
    // Past the last comma the remainder becomes empty, which ends the loop early.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // For the last name, find returns npos and substr(0, npos) takes the rest of the string.
  return rest.substr(0, rest.find(','));
}

// Compile-time checks over the whole table: names and codes are unique,
// connected and searched rows have a code, local rows none, no row has a gap
// in its arguments, every buffer has a size, callbacks appear only in local
// rows, every byte run names an int32 length argument, only texts may be
// whole, and each argument has one non-empty name. Wire-only rows are
// connected rows whose names and codes no other row of either table uses.
constexpr bool RowIsWellFormed(const FunctionSpec& f) {
  // Each failed check returns false, so a bad row turns the static_assert on TableIsWellFormed
  // into a compile error rather than a runtime fault.
  if (f.name.empty()) return false;
  // Local rows have no wire code and every other row has one; for example, GetLineValue has code 0
  // and ReadDeviceTime has 0x0010.
  if ((f.route == Route::kLocal) != (f.code == 0)) return false;
  if ((f.code & frame_layout::kReplyBit) != 0) return false;
  // One name per argument keeps ParamName(f, a) defined for every argument index.
  if (ParamCount(f.params) != ArgCount(f)) return false;
  // Slots after the first kNone must also be kNone; otherwise ArgCount would stop early and hide
  // them.
  for (size_t a = ArgCount(f); a < kMaxArgs; ++a)
    if (f.args[a].kind != ArgKind::kNone) return false;
  for (size_t a = 0; a < ArgCount(f); ++a) {
    const ArgSpec& s = f.args[a];
    // Catches an empty name, such as one produced by a doubled comma in params.
    if (ParamName(f, a).empty()) return false;
    if (s.whole && s.kind != ArgKind::kInText) return false;
    // A callback cannot travel: only the library answers such a row.
    if (s.kind == ArgKind::kCallback && f.route != Route::kLocal) return false;
    // A byte run's length is an int32 argument of the same row.
    if (s.kind == ArgKind::kInBytes &&
        (s.length_arg >= ArgCount(f) || f.args[s.length_arg].kind != ArgKind::kInInt32))
      return false;
    // kOutEntries and the kinds that never travel are not listed here. A zero size on a listed
    // kind would give MaxBytes 0 or an empty block.
    bool sized = s.kind == ArgKind::kInText || s.kind == ArgKind::kOutText ||
                 s.kind == ArgKind::kInOutText || s.kind == ArgKind::kInWideText ||
                 s.kind == ArgKind::kInBytes || s.kind == ArgKind::kOutRef ||
                 s.kind == ArgKind::kInBlock || s.kind == ArgKind::kOutBlock ||
                 s.kind == ArgKind::kOutAIDRecords;
    if (sized && s.size == 0) return false;
  }
  return true;
}

// Runs at compile time. Each pair of rows is compared once (j > i), and code 0 is left out of the
// duplicate check because every local row has it.
constexpr bool TableIsWellFormed() {
  for (const FunctionSpec& w : kWireFunctions) {
    // A wire row must use the connected route, which through RowIsWellFormed also forces a
    // non-zero code.
    if (!RowIsWellFormed(w) || w.route != Route::kConnected) return false;
    // Compared against every kFunctions row; local rows there have code 0 and wire rows never do,
    // so code 0 cannot clash here.
    for (const FunctionSpec& f : kFunctions)
      if (f.name == w.name || f.code == w.code) return false;
    for (const FunctionSpec& o : kWireFunctions)
      if (&o != &w && (o.name == w.name || o.code == w.code)) return false;
  }
  for (size_t i = 0; i < kFunctionCount; ++i) {
    const FunctionSpec& f = kFunctions[i];
    if (!RowIsWellFormed(f)) return false;
    for (size_t j = i + 1; j < kFunctionCount; ++j) {
      if (f.name == kFunctions[j].name) return false;
      if (f.code != 0 && f.code == kFunctions[j].code) return false;
    }
  }
  return true;
}
// Evaluated wherever this header is compiled, so a malformed row stops every file that includes
// it.
static_assert(TableIsWellFormed());

// Both look in kFunctions and kWireFunctions.
constexpr const FunctionSpec* FindFunction(std::string_view name) {
  // Scans kFunctions first, then kWireFunctions. Names are unique across both, so the scan order
  // does not change the result.
  for (const auto& f : kFunctions)
    if (f.name == name) return &f;
  for (const auto& f : kWireFunctions)
    if (f.name == name) return &f;
  return nullptr;
}
constexpr const FunctionSpec* FindFunction(uint16_t code) {
  // Zero is refused because every local row has it. For example, FindFunction(0x0C02) returns the
  // wire row UpgradeData.
  if (code == 0) return nullptr;
  for (const auto& f : kFunctions)
    if (f.code == code) return &f;
  for (const auto& f : kWireFunctions)
    if (f.code == code) return &f;
  return nullptr;
}
// The other row of a Set/Read pair (the row with the same store key), or
// nullptr.
constexpr const FunctionSpec* StorePartner(const FunctionSpec& f) {
  // Searches only kFunctions, so wire rows, whose store is empty, never have a partner. The
  // address check keeps a row from matching itself.
  if (f.store.empty()) return nullptr;
  for (const auto& g : kFunctions)
    if (&g != &f && g.store == f.store) return &g;
  return nullptr;
}
// The row a name must have. Throws std::logic_error for a name the table
// does not hold (a programming error, found by the first call).
const FunctionSpec& Row(std::string_view name);

// True for kinds that travel in the request, resp. in the reply.
constexpr bool SentInRequest(ArgKind k) {
  // kInOutInt32 and kInOutText appear in both lists; kHandle, kConnBlock, kCallback and kNone
  // appear in neither.
  return k == ArgKind::kInInt32 || k == ArgKind::kInDouble || k == ArgKind::kInText ||
         k == ArgKind::kInBlock || k == ArgKind::kInOutInt32 || k == ArgKind::kInInt64 ||
         k == ArgKind::kInOutText || k == ArgKind::kInWideText || k == ArgKind::kInBytes;
}
constexpr bool SentInReply(ArgKind k) {
  // kOutEntries and kOutAIDRecords travel only in replies.
  return k == ArgKind::kInOutInt32 || k == ArgKind::kOutInt32 || k == ArgKind::kOutInt64 ||
         k == ArgKind::kOutDouble || k == ArgKind::kOutText || k == ArgKind::kOutBlock ||
         k == ArgKind::kOutEntries || k == ArgKind::kOutInt8 || k == ArgKind::kInOutText ||
         k == ArgKind::kOutRef || k == ArgKind::kOutAIDRecords;
}

// ---------------------------------------------------------------------------
// Argument values as they travel: one value per argument that is sent in the
// direction at hand, in argument order.
struct Value {
  // For 64-bit kinds it is cast to and from uint64; for kOutInt8 DecodeArgs fills 0..255.
  int64_t i = 0;             // the integer kinds
  double d = 0;              // kInDouble, kOutDouble
  // Length rules come from the row: exact size for blocks, at most MaxBytes for texts and runs,
  // and entries times size for kOutEntries.
  std::vector<uint8_t> bytes;  // texts (without NUL; UTF-16 as little-endian
                               // pairs), blocks, byte runs, entries
  uint32_t entries = 0;      // kOutEntries: number of entries in bytes;
                             // kOutAIDRecords: the records' count (bytes
                             // holds them in their wire form)
  bool operator==(const Value&) const = default;
};
using Values = std::vector<Value>;

// Selects, through SentInRequest or SentInReply, which arguments EncodeArgs, DecodeArgs and
// ZeroValues handle.
enum class Direction { kRequest, kReply };

// Encodes the values of the arguments that travel in `dir`. Texts longer
// than size-1 (UTF-16: size-1 units, an even byte count), byte runs above
// size and blocks of the wrong size are refused: std::invalid_argument.
std::vector<uint8_t> EncodeArgs(const FunctionSpec& f, Direction dir, const Values& values);

// Decodes a payload; nullopt when it does not match the row exactly (short,
// long, a text above its size, an entry count above the row's count).
std::optional<Values> DecodeArgs(const FunctionSpec& f, Direction dir, ConstBytes payload);

// Zero values for the arguments that travel in `dir` (a Read whose store
// key was never Set answers these).
Values ZeroValues(const FunctionSpec& f, Direction dir);

}  // namespace itarnvale::sdk
