// Fuzz target: DecodeRecord with arbitrary format codes and record bytes.
//
// Input: the format codes up to the first 0x00 (at most 2048 of them, so a
// codes area without terminator is reachable), then the record bytes (at
// most 2048). Checks the decoder's invariants, and reads the last card
// number back into the bytes it came from (a round trip of that field).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "UntProtocol.h"

using namespace itarnvale;

namespace {

constexpr int32_t kTerminal = 0x123456;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written
}

uint8_t RecordByte(const TUploadBuffer& record, size_t pos) {
  return pos < record.size() ? record[pos] : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TUploadBuffer codes{}, record{};
  const size_t codeCount = std::min<size_t>(
      static_cast<size_t>(std::find(data, data + size, 0) - data), codes.size());
  std::copy_n(data, codeCount, codes.begin());
  const size_t recordAt = std::min(size, codeCount + 1);
  std::copy_n(data + recordAt, std::min(size - recordAt, record.size()), record.begin());

  TProtocol_UpLoad codec;
  TConnParamRec conn;
  conn.Dev_ID = kTerminal;
  codec.SetDeviceAddress(conn);
  TICRecord rec;
  codec.DecodeRecord(codes, record, rec, 2024);
  const auto& img = rec.bytes();

  FUZZ_CHECK(rec.Dev_ID() == kTerminal);
  // Shortest: a one-digit year from 0x02, "0000" and "00".
  const std::string cardTime = rec.Card_time();
  FUZZ_CHECK(cardTime.size() >= 7 && cardTime.size() <= upload_layout::kCardTimeMax);
  FUZZ_CHECK(std::all_of(cardTime.begin(), cardTime.end(), [](char c) { return c >= '0' && c <= '9'; }));
  FUZZ_CHECK(img[icrecord_layout::kCardTime.offset + upload_layout::kCardTimeMax] == 0);
  FUZZ_CHECK(std::memcmp(img.data() + upload_layout::kCardNoCopy.offset, img.data(), 16) == 0);

  // Walk the codes as the decoder does and find the last card-number code.
  size_t pos = 0, cardPos = 0;
  uint8_t cardCode = 0;
  for (size_t i = 0; i < codeCount; ++i) {
    if (IsCardNumberCode(codes[i])) {
      cardCode = codes[i];
      cardPos = pos;
    }
    pos += FormatCodeWidth(codes[i]);
  }
  if (cardCode == 0) {
    FUZZ_CHECK(std::memcmp(img.data(), img.data() + icrecord_layout::kEmpNo.offset, 16) == 0);
    return 0;
  }
  const std::string cardNo = rec.CardNo();
  const size_t width = FormatCodeWidth(cardCode);
  if (cardCode >= 0x70 && cardCode <= 0x7F) {
    FUZZ_CHECK(cardNo.size() == 2 * width);
    for (size_t k = 0; k < width; ++k) {
      const int hi = HexValue(cardNo[2 * k]), lo = HexValue(cardNo[2 * k + 1]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      FUZZ_CHECK(static_cast<uint8_t>(hi * 16 + lo) == RecordByte(record, cardPos + k));
    }
  } else {
    FUZZ_CHECK(cardNo.size() == 10);
    uint64_t x = 0;
    for (size_t k = 0; k < width; ++k) x = (x << 8) | RecordByte(record, cardPos + k);
    const int64_t number = static_cast<int64_t>(x);
    if (number >= 0) {
      FUZZ_CHECK(std::all_of(cardNo.begin(), cardNo.end(), [](char c) { return c >= '0' && c <= '9'; }));
      FUZZ_CHECK(std::stoull(cardNo) == static_cast<uint64_t>(number) % 10000000000ULL);
    }
  }
  return 0;
}
