// The device record, the connection block and the result codes.
//
// Layouts are packed and little-endian; every field has a named offset below
// and the sizes are locked by static_assert. Text fields carry ANSI bytes in
// the system code page (see CodePage.h); decoded structs keep those bytes as
// they are, and conversion to UTF-8 happens where a text leaves for the
// database or a client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteCodec.h"

namespace itarnvale {

// Communication types (CommType).
enum CommTypeCode : int32_t {
  ctSerial = 0,
  ctTCP = 1,
  ctUDP = 2,
  ctUSB = 3,
};

// Result codes the system itself produces; every other value is the device
// library's own status, passed through unchanged.
enum ResultCode : int32_t {
  rcOK = 0,
  rcDirectoryError = -1,
  rcException = 8,
  rcUpdateNoRow = 9,
  rcNoDevice = 10,
  rcBadArgument = 12,
};

// The text a person sees for a result code: the fixed table for 0..27,
// "错误代码为:" and the number above it. Negative codes have no table entry
// and read the same way as codes above 27.
std::string ResultText(int32_t code);

// Layout of TConnParamRec, offsets inside the 136-byte block.
namespace conn_layout {
inline constexpr size_t kDevId = 0;
inline constexpr size_t kComPort = 4;
inline constexpr size_t kComBaudrate = 8;
inline constexpr TextField kIPAddress{12, 16};
inline constexpr size_t kIPPort = 28;
inline constexpr TextField kUSBPath{32, 100};
inline constexpr size_t kCommType = 132;
inline constexpr size_t kSize = 4 + 4 + 4 + 16 + 4 + 100 + 4;
static_assert(kSize == 136);
static_assert(kCommType + 4 == kSize);
}  // namespace conn_layout

struct TConnParamRec {
  int32_t Dev_ID = 0;
  int32_t ComPort = 0;
  int32_t ComBaudrate = 0;
  std::string IPAddress;  // ANSI, at most 16 bytes
  int32_t IPPort = 0;
  std::string USBPath;    // ANSI, at most 100 bytes
  int32_t CommType = 0;

  static constexpr size_t kSize = conn_layout::kSize;
  using Image = std::array<uint8_t, kSize>;

  Image Encode() const;
  void EncodeTo(Bytes dst) const;  // REQUIRES: dst.size() >= kSize
  static TConnParamRec Decode(ConstBytes src);  // REQUIRES: src.size() >= kSize
  bool operator==(const TConnParamRec&) const = default;
};

// Layout of TDeviceInfoRec (367 bytes); TDeviceInfoEntry is its first 227.
namespace devinfo_layout {
inline constexpr size_t kVersion = 0;
inline constexpr size_t kReserved1 = 8;
inline constexpr size_t kDevtype = 12;
inline constexpr TextField kSerialNum{16, 16};
inline constexpr size_t kReserved2 = 32;
inline constexpr size_t kCls = 36;
inline constexpr size_t kClockType = 40;
inline constexpr TextField kDevName{44, 21};
inline constexpr TextField kMacAddr{65, 26};
inline constexpr size_t kConn = 91;
inline constexpr size_t kReserved3 = 227;
inline constexpr size_t kEntrySize = 8 + 4 + 4 + 16 + 4 + 4 + 4 + 21 + 26 + conn_layout::kSize;
inline constexpr size_t kRecordSize = kEntrySize + 140;
static_assert(kEntrySize == 227);
static_assert(kRecordSize == 367);
static_assert(kConn + conn_layout::kSize == kReserved3);
// The device library's search functions fill arrays of 256 entries.
inline constexpr size_t kSearchEntries = 256;
inline constexpr size_t kSearchArraySize = kSearchEntries * kEntrySize;
static_assert(kSearchArraySize == 58112);
}  // namespace devinfo_layout

struct TDeviceInfoRec {
  double version = 0;
  int32_t devtype = 0;
  std::string serial_num;  // ANSI, at most 16 bytes
  int32_t cls = 0;
  int32_t Clock_type = 0;
  std::string Dev_name;    // ANSI, at most 21 bytes
  std::string MacAddr;     // ANSI, at most 26 bytes; never stored in the directory
  TConnParamRec conn;

  static constexpr size_t kSize = devinfo_layout::kRecordSize;
  static constexpr size_t kEntrySize = devinfo_layout::kEntrySize;
  using Image = std::array<uint8_t, kSize>;

  // Reserved bytes are zero in every record the system produces.
  Image Encode() const;
  void EncodeEntryTo(Bytes dst) const;  // the 227-byte TDeviceInfoEntry
  // Reads the fields of a record or of an entry (reserved bytes ignored).
  // REQUIRES: src.size() >= kEntrySize.
  static TDeviceInfoRec Decode(ConstBytes src);
  // The client form of AddDevice: the first min(size, 367) bytes of `bytes`
  // over a zeroed record.
  static TDeviceInfoRec FromClientBytes(ConstBytes bytes);
  bool operator==(const TDeviceInfoRec&) const = default;
};

// Records back to back, as ReadAllDevice returns them.
std::vector<uint8_t> EncodeRecords(const std::vector<TDeviceInfoRec>& recs);

// A search array: 256 entries of 227 bytes (58112 bytes) whatever the number
// found. Encoding more than 256 entries throws; decoding reads at most
// min(count, 256) entries and never past the buffer.
std::vector<uint8_t> EncodeSearchArray(const std::vector<TDeviceInfoRec>& found);
std::vector<TDeviceInfoRec> DecodeSearchArray(ConstBytes array, int32_t count);

}  // namespace itarnvale
