// TICRecord: the device library's 658-byte record of one stored swipe, and
// the batch of 16 records the batch reads fill.
//
// The record is kept as its bytes: the library owns bytes 145-522 and
// 527-657, and records reach clients unchanged, so decoding must not lose
// anything. Named fields are read and written at their offsets below.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ByteCodec.h"

namespace itarnvale {

namespace icrecord_layout {
inline constexpr TextField kCardNo{0, 16};
inline constexpr TextField kEmpNo{16, 17};
inline constexpr TextField kEmpName{33, 17};
inline constexpr size_t kDevId = 50;
inline constexpr size_t kMask = 54;
inline constexpr TextField kCardTime{58, 19};
inline constexpr size_t kConsume = 77;
inline constexpr size_t kBlanace = 81;
inline constexpr size_t kTimes = 85;
inline constexpr size_t kFlag = 89;
inline constexpr size_t kPosSequ = 93;
inline constexpr size_t kCardSequ = 97;
inline constexpr TextField kOpCardNo{101, 10};
inline constexpr TextField kOverPwd{111, 10};
inline constexpr TextField kReserved1{121, 20};
inline constexpr size_t kReserved2 = 141;
inline constexpr size_t kLibraryArea1 = 145;  // 378 bytes of the library
inline constexpr size_t kDevVer = 523;
inline constexpr size_t kLibraryArea2 = 527;  // 131 bytes of the library
inline constexpr size_t kSize =
    16 + 17 + 17 + 4 + 4 + 19 + 4 * 6 + 10 + 10 + 20 + 4 + 378 + 4 + 131;
static_assert(kSize == 658);
static_assert(kLibraryArea1 + 378 == kDevVer);
static_assert(kLibraryArea2 + 131 == kSize);
inline constexpr size_t kBatchRecords = 16;
inline constexpr size_t kBatchSize = kBatchRecords * kSize;
static_assert(kBatchSize == 10528);
}  // namespace icrecord_layout

class TICRecord {
 public:
  static constexpr size_t kSize = icrecord_layout::kSize;
  using Image = std::array<uint8_t, kSize>;

  TICRecord() : bytes_{} {}
  explicit TICRecord(ConstBytes src);  // REQUIRES: src.size() >= kSize

  const Image& bytes() const { return bytes_; }
  Image& bytes() { return bytes_; }

  // Texts are ANSI bytes up to the first NUL or the field's end.
  std::string CardNo() const { return DecodeText(bytes_, icrecord_layout::kCardNo); }
  std::string Emp_No() const { return DecodeText(bytes_, icrecord_layout::kEmpNo); }
  std::string Emp_Name() const { return DecodeText(bytes_, icrecord_layout::kEmpName); }
  std::string Card_time() const { return DecodeText(bytes_, icrecord_layout::kCardTime); }
  std::string Op_CardNo() const { return DecodeText(bytes_, icrecord_layout::kOpCardNo); }
  std::string OverPwd() const { return DecodeText(bytes_, icrecord_layout::kOverPwd); }
  std::string reserved1() const { return DecodeText(bytes_, icrecord_layout::kReserved1); }
  int32_t Dev_ID() const { return DecodeInt32(bytes_, icrecord_layout::kDevId); }
  int32_t Mask() const { return DecodeInt32(bytes_, icrecord_layout::kMask); }
  int32_t Consume() const { return DecodeInt32(bytes_, icrecord_layout::kConsume); }
  int32_t Blanace() const { return DecodeInt32(bytes_, icrecord_layout::kBlanace); }
  int32_t Times() const { return DecodeInt32(bytes_, icrecord_layout::kTimes); }
  int32_t Flag() const { return DecodeInt32(bytes_, icrecord_layout::kFlag); }
  int32_t POS_Sequ() const { return DecodeInt32(bytes_, icrecord_layout::kPosSequ); }
  int32_t Card_Sequ() const { return DecodeInt32(bytes_, icrecord_layout::kCardSequ); }
  int32_t reserved2() const { return DecodeInt32(bytes_, icrecord_layout::kReserved2); }
  int32_t Dev_ver() const { return DecodeInt32(bytes_, icrecord_layout::kDevVer); }

  void SetText(TextField f, std::string_view ansi) { EncodeText(bytes_, f, ansi); }
  void SetInt32(size_t offset, int32_t v) { EncodeInt32(bytes_, offset, v); }

  bool operator==(const TICRecord&) const = default;

 private:
  Image bytes_;
};

// The batch buffer of the library's batch reads: 16 records, 10528 bytes.
// Valid records come first; `count` says how many.
std::vector<TICRecord> DecodeBatch(ConstBytes batch, int32_t count);
std::array<uint8_t, icrecord_layout::kBatchSize> EncodeBatch(std::span<const TICRecord> recs);

// One collected record as clients see it (type-library record TDeviceData):
// texts in UTF-8.
struct TDeviceData {
  std::string CardNo;
  std::string Emp_No;
  std::string Emp_Name;
  int32_t Dev_ID = 0;
  std::string Card_time;
  int32_t Mask = 0;
  int32_t Consume = 0;
  int32_t Blanace = 0;
  int32_t Times = 0;
  int32_t Flag = 0;
  int32_t Dev_ver = 0;
  int32_t POS_Sequ = 0;
  int32_t Card_Sequ = 0;
  std::string Op_CardNo;
  std::string OverPwd;
  std::string reserved1;
  int32_t reserved2 = 0;
  bool operator==(const TDeviceData&) const = default;
};

// Field for field, texts converted from the system code page; Card_time is
// at most 19 characters (its field), never spilling into Consume.
TDeviceData ToDeviceData(const TICRecord& rec);

}  // namespace itarnvale
