// The upload frame protocol: terminals in upload mode exchange these frames
// with the server over UDP, without the device library.
//
// Frame layout (L = address length, n = data length; all numbers most
// significant byte first):
//
//   0        start mark 0xAE
//   1        control: low nibble L - 1, high nibble sequence number 0..15
//   2        address, L bytes (the terminal number)
//   2+L      length = n + 2 (command and data), 2 bytes
//   4+L      command, 2 bytes
//   6+L      data, n bytes
//   6+L+n    FrameCRC of bytes 0 .. 5+L+n, 2 bytes
//
// Frames are built, sent and parsed in this layout order, start mark first,
// in both directions. docs/upload-protocol.md describes the format and the
// record format codes in full.
//
// Buffers. Every data area, frame buffer and decoder input is a fixed
// 2048-byte TUploadBuffer, cleared before it is filled, with its used length
// beside it as a signed 32-bit count. No operation reads or writes outside
// those areas, whatever a datagram or a length argument holds.
//
// Thread safety: a codec keeps state (address block, last command, sequence
// counter) and is not safe for concurrent use; one owner thread uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ByteCodec.h"
#include "DeviceRecord.h"
#include "ICRecord.h"

namespace itarnvale {

inline constexpr size_t kUploadBufferSize = 2048;
using TUploadBuffer = std::array<uint8_t, kUploadBufferSize>;

// Commands of the upload protocol. The same code names the request and its
// answer; the direction tells them apart.
enum UploadCommand : uint16_t {
  cmdSetTime = 0x0181,
  cmdReadFormat = 0x0402,
  cmdRecord = 0x0A01,
  cmdState = 0x0A02,
  cmdLogin = 0x0A41,
  cmdStartUpload = 0x0A81,
  cmdStopUpload = 0x0A82,
};

// Outcome of every parsing operation: a valid frame (or frame part), or none.
enum FrameStatus : int32_t {
  fsValid = 0,
  fsInvalid = 1,
};

namespace frame_layout {
inline constexpr uint8_t kStartMark = 0xAE;
inline constexpr size_t kStart = 0;
inline constexpr size_t kControl = 1;
inline constexpr size_t kAddress = 2;
inline constexpr size_t kLengthWidth = 2;
inline constexpr size_t kCommandWidth = 2;
inline constexpr size_t kCheckWidth = 2;
// Everything but the address and the data.
inline constexpr size_t kOverhead = 1 + 1 + kLengthWidth + kCommandWidth + kCheckWidth;
static_assert(kOverhead == 8);
// The length field counts the command and the data.
inline constexpr size_t kLengthFieldMin = kCommandWidth;
// The control nibble allows 16 address bytes; the builder uses at most 3.
inline constexpr size_t kMaxParsedAddressLength = 16;
inline constexpr size_t kMaxBuiltAddressLength = 3;
inline constexpr int32_t kMaxTerminalNo = 0xFFFFFF;
// Largest data a frame to any addressable terminal can carry.
inline constexpr size_t kMaxData = kUploadBufferSize - kOverhead - kMaxBuiltAddressLength;
inline constexpr int32_t kSequenceModulus = 16;
}  // namespace frame_layout

// Data sizes of the frames the splitters read.
namespace upload_data {
inline constexpr size_t kRecordHeader = 1 + 1;    // index, record length m
inline constexpr size_t kLoginSize = 2 + 4 + 2 + 8;  // number, version, value, serial
static_assert(kLoginSize == 16);
inline constexpr size_t kTimeSyncSize = 2 + 1 + 1 + 1 + 1 + 1 + 1;
static_assert(kTimeSyncSize == 8);
}  // namespace upload_data

// Places in the 658-byte TICRecord that the record decoder fills beyond the
// named fields of icrecord_layout. The bytes belong to the device library's
// areas; their meaning belongs to the terminals, so they are named by offset.
namespace upload_layout {
inline constexpr size_t kBlanaceCopy = 455;
inline constexpr size_t kLib459 = 459;
inline constexpr size_t kLib463 = 463;
inline constexpr TextField kHexText145{145, 12 + 1};  // 12 digits and a terminator
inline constexpr TextField kHexText467{467, 11 + 1};  // 11 digits and a terminator
inline constexpr size_t kLib479 = 479;
inline constexpr size_t kLib483 = 483;
inline constexpr size_t kLib487 = 487;
inline constexpr size_t kLib491 = 491;
inline constexpr size_t kLib495 = 495;
inline constexpr size_t kLib499 = 499;
inline constexpr size_t kLib503 = 503;
inline constexpr size_t kLib507 = 507;
// Eight digits fill 511..518 exactly: a terminator would land on 519.
inline constexpr TextField kHexText511{511, 8};
inline constexpr size_t kLib519 = 519;
inline constexpr TextField kHexText527{527, 8 + 1};
inline constexpr size_t kLib543 = 543;
inline constexpr size_t kLib547 = 547;
inline constexpr size_t kLib551 = 551;
inline constexpr TextField kHexText555{555, 8 + 1};
inline constexpr size_t kLib564 = 564;
// A copy of CardNo, made when the decoder leaves this text empty.
inline constexpr TextField kCardNoCopy{568, 16};
inline constexpr size_t kLib589 = 589;
inline constexpr size_t kLib593 = 593;
// Raw-byte areas of the codes 0xB0..0xEF, 16 bytes each.
inline constexpr size_t kRaw266 = 266;
inline constexpr size_t kRaw282 = 282;
inline constexpr size_t kRaw298 = 298;
inline constexpr size_t kRaw314 = 314;
inline constexpr size_t kLib330 = 330;
inline constexpr size_t kLib334 = 334;
inline constexpr size_t kLib338 = 338;
static_assert(kHexText511.offset + kHexText511.width == kLib519);
static_assert(kHexText555.offset + kHexText555.width == kLib564);
static_assert(kHexText467.offset + kHexText467.width == kLib479);
static_assert(kRaw314 + 16 == kLib330);
static_assert(kCardNoCopy.offset + kCardNoCopy.width <= icrecord_layout::kSize);
// Card_time holds at most this many characters here (its field has 19).
inline constexpr size_t kCardTimeMax = 18;
}  // namespace upload_layout

// Record bytes a format code takes: 0 for codes the decoder does not know
// (they are skipped) and for the terminating 0x00.
size_t FormatCodeWidth(uint8_t code);
// Codes that write a card number (0x70..0x7F, 0x82..0x85, 0x88).
bool IsCardNumberCode(uint8_t code);

// The login data of a terminal (16 bytes).
struct TLoginData {
  int32_t DevID = 0;       // packed decimal, 0..9999
  double Version = 0;      // four bytes as "%.2d.%.2d%.2d%.2d"
  uint16_t LoginValue = 0;
  int64_t Serial = 0;      // packed decimal, sixteen digits
  bool operator==(const TLoginData&) const = default;
};

// What ParseFrame found. All fields are zero when no frame was found.
struct TReceivedFrame {
  int32_t Address = 0;     // 0 for address lengths of 4 and more
  uint16_t Command = 0;
  int32_t Sequence = 0;
  int32_t DataLength = 0;  // 0 .. 2048 - 9
  TUploadBuffer Data{};    // DataLength bytes, the rest zero
};

// The abstract frame codec. It holds the address block of the terminal the
// next frame is built for.
class TProtocol {
 public:
  virtual ~TProtocol() = default;

  // Copies the 136-byte connection block; its Dev_ID is the frame address.
  // Must precede every build for a terminal.
  void SetDeviceAddress(const TConnParamRec& conn);
  // REQUIRES: block.size() >= TConnParamRec::kSize (throws std::out_of_range).
  void SetDeviceAddress(ConstBytes block);
  const TConnParamRec::Image& DeviceAddress() const { return address_block_; }
  int32_t DeviceNo() const;

  // Assembles one frame for the current address block. `dataLength` bytes of
  // `data` are sent; `frame` receives the frame in layout order, the rest of
  // the area cleared.
  // Throws std::invalid_argument, leaving `frame` cleared, `frameLength` 0 and
  // the codec's state unchanged, when the terminal number lies outside
  // 0..16777215 or the data does not fit a frame (dataLength < 0 or a frame
  // longer than 2048 bytes).
  virtual void BuildFrame(uint16_t command, const TUploadBuffer& data, int32_t dataLength,
                          TUploadBuffer& frame, int32_t& frameLength) = 0;

  // Examines the first frame in the first `length` bytes of `buffer`
  // (length is clamped to 0..2048). Returns fsInvalid, with every field of
  // `out` zero, when there is no start mark, when the frame starting at the
  // first one does not lie wholly within the received bytes or has a length
  // field below 2, or when its check does not match. No later start mark is
  // tried.
  virtual FrameStatus ParseFrame(const TUploadBuffer& buffer, int32_t length,
                                 TReceivedFrame& out) = 0;

 protected:
  TConnParamRec::Image address_block_{};
};

class TProtocol_UpLoad : public TProtocol {
 public:
  TProtocol_UpLoad() = default;

  void BuildFrame(uint16_t command, const TUploadBuffer& data, int32_t dataLength,
                  TUploadBuffer& frame, int32_t& frameLength) override;
  FrameStatus ParseFrame(const TUploadBuffer& buffer, int32_t length,
                         TReceivedFrame& out) override;

  // The command of the last frame built, 0 before the first.
  int32_t LastCommand() const { return last_command_; }
  // The sequence number the next frame will carry. The counter runs on
  // across all terminals the codec serves: consecutive frames carry
  // consecutive numbers modulo 16 whatever terminal they go to.
  int32_t Sequence() const { return sequence_; }

  // Frame builders. Each throws as BuildFrame does.
  void BuildFormatRequest(TUploadBuffer& frame, int32_t& frameLength);
  void BuildStartUpload(TUploadBuffer& frame, int32_t& frameLength);
  void BuildRecordAck(uint8_t index, uint8_t status, TUploadBuffer& frame,
                      int32_t& frameLength);
  // Year, month, day, hour, minute, second and day of week (0 = Sunday) of
  // a local date and time. A year outside 0..65535 throws
  // std::invalid_argument.
  void BuildTimeSync(std::chrono::local_seconds when, TUploadBuffer& frame,
                     int32_t& frameLength);
  void BuildStopUpload(TUploadBuffer& frame, int32_t& frameLength);
  void BuildLoginReply(uint16_t value, TUploadBuffer& frame, int32_t& frameLength);

  // Data splitters for received frames. Each clears its outputs first and
  // returns fsInvalid when the data is shorter than its sizes say (or
  // dataLength lies outside 0..2048). Bytes after the described ones are
  // ignored.

  // Byte 0 into `head`, bytes 1 .. dataLength-1 (the format codes) into the
  // cleared `codes`, so that they are zero-terminated. A reply with no format
  // code (dataLength < 2) is invalid.
  [[nodiscard]] static FrameStatus ParseFormatReply(const TUploadBuffer& data,
                                                    int32_t dataLength, uint8_t& head,
                                                    TUploadBuffer& codes);
  // Record index (byte 0), record length m (byte 1) and the m record bytes
  // into the cleared `record`. Invalid when m + 2 > dataLength.
  [[nodiscard]] static FrameStatus ParseRecordFrame(const TUploadBuffer& data,
                                                    int32_t dataLength, uint8_t& index,
                                                    uint8_t& recordLength,
                                                    TUploadBuffer& record);
  // Byte 0: 0 means the terminal accepted the start.
  [[nodiscard]] static FrameStatus ParseStartReply(const TUploadBuffer& data,
                                                   int32_t dataLength, uint8_t& status);
  // The 16 login bytes. Invalid also when a packed-decimal field holds a
  // digit above 9.
  [[nodiscard]] static FrameStatus ParseLogin(const TUploadBuffer& data, int32_t dataLength,
                                              TLoginData& login);

  // Decodes one record by the terminal's format codes (zero-terminated, or
  // ending with the area) into `rec`, which the caller has cleared. Record
  // bytes beyond the area read as zero, like bytes the terminal did not send.
  // The current local year completes the year. Never throws: on any failure
  // all 658 bytes of `rec` are zero.
  void DecodeRecord(const TUploadBuffer& codes, const TUploadBuffer& record,
                    TICRecord& rec) const;
  // The same with the year that completes missing or one-byte years given.
  void DecodeRecord(const TUploadBuffer& codes, const TUploadBuffer& record, TICRecord& rec,
                    int currentYear) const;

 private:
  int32_t last_command_ = 0;
  int32_t sequence_ = 0;  // Invariant: 0..15.
};

// The local date and time now, as BuildTimeSync takes it.
std::chrono::local_seconds CurrentLocalTime();

}  // namespace itarnvale
