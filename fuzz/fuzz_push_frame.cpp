// Fuzz target: the push protocol of active upload (sdk/PushProtocol.h).
//
// 1. The input is a frame as the library's listening service receives it:
//    a frame that decodes goes through DecodeRequest; an accepted request
//    encodes again to the same payload (the serial up to its NUL), a refused
//    one is refused for the reason its lengths give.
// 2. The input names a request to build (function, serial, two numbers,
//    record bytes): encoded, framed, decoded and read back it gives the same
//    fields.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "FuzzCheck.h"
#include "PushProtocol.h"

using namespace itarnvale;
using namespace itarnvale::sdk;

namespace {

void CheckRequest(uint16_t function, const std::vector<uint8_t>& payload) {
  const push::Request r = push::DecodeRequest(function, payload);
  const bool known = function == push::kLogin || function == push::kState || function == push::kRecords;
  if (!known) {
    FUZZ_CHECK(r.error == push::RequestError::kUnknownFunction);
    return;
  }
  if (payload.size() < push::kHeadSize) {
    FUZZ_CHECK(r.error == push::RequestError::kShortHead);
    return;
  }
  FUZZ_CHECK(r.head.serial.size() <= push::kSerialSize - 1);
  FUZZ_CHECK(std::memcmp(r.head.serial.data(), payload.data(), r.head.serial.size()) == 0);
  FUZZ_CHECK(r.head.serial.find('\0') == std::string::npos);
  FUZZ_CHECK(r.head.second == DecodeInt32(ConstBytes(payload.data(), payload.size()), push::kSecond));
  FUZZ_CHECK(r.head.third == DecodeInt32(ConstBytes(payload.data(), payload.size()), push::kThird));
  if (function == push::kRecords) {
    const bool fits = r.head.third >= 1 && r.head.third <= push::kMaxRecords &&
                      payload.size() == push::kHeadSize + static_cast<size_t>(r.head.third) * push::kRecordSize;
    FUZZ_CHECK((r.error == push::RequestError::kNone) == fits);
    if (!fits) {
      FUZZ_CHECK(r.error == push::RequestError::kBadCount && r.records.empty());
      return;
    }
    FUZZ_CHECK(r.records.size() == static_cast<size_t>(r.head.third) * push::kRecordSize);
    std::vector<uint8_t> again = push::EncodeRecords(r.head.serial, r.head.second, r.records, r.head.third);
    FUZZ_CHECK(again.size() == payload.size());
    FUZZ_CHECK(std::equal(again.begin() + push::kSecond, again.end(), payload.begin() + push::kSecond));
    return;
  }
  FUZZ_CHECK((r.error == push::RequestError::kNone) == (payload.size() == push::kHeadSize));
  if (r.error != push::RequestError::kNone) {
    FUZZ_CHECK(r.error == push::RequestError::kBadLength);
    return;
  }
  std::vector<uint8_t> again = push::EncodeHead(r.head);
  FUZZ_CHECK(again.size() == payload.size());
  FUZZ_CHECK(std::equal(again.begin() + push::kSecond, again.end(), payload.begin() + push::kSecond));
}

void ReceivedFrame(const uint8_t* data, size_t size) {
  Decoded d = DecodeFrame(ConstBytes(data, size));
  if (d.error != FrameError::kNone) return;
  FUZZ_CHECK(d.frame.payload.size() + frame_layout::kOverhead == size);
  FUZZ_CHECK(EncodeFrame(d.frame) == std::vector<uint8_t>(data, data + size));
  if (!d.frame.reply) CheckRequest(d.frame.function, d.frame.payload);
  // The bare payload, as if the frame around it were valid.
  if (size >= 2) CheckRequest(static_cast<uint16_t>(0x0D00 | (data[0] & 3)), std::vector<uint8_t>(data + 2, data + size));
}

void BuildThenRead(const uint8_t* data, size_t size) {
  if (size < 9) return;
  const uint16_t function = static_cast<uint16_t>(push::kLogin + data[0] % 3);
  const int32_t second = static_cast<int32_t>(DecodeFixed32(ConstBytes(data + 1, 4), 0));
  const size_t serial_len = data[5] % 20;
  const size_t rest = size - 6;
  std::string serial(reinterpret_cast<const char*>(data + 6), std::min(serial_len, rest));
  serial.erase(std::find(serial.begin(), serial.end(), '\0'), serial.end());
  std::vector<uint8_t> payload;
  int32_t third = data[5] >> 4;
  if (function == push::kRecords) {
    const int32_t count = 1 + data[6] % push::kMaxRecords;
    std::vector<uint8_t> records(static_cast<size_t>(count) * push::kRecordSize, 0);
    for (size_t i = 0; i < records.size(); ++i) records[i] = data[i % size];
    payload = push::EncodeRecords(serial, second, records, count);
    third = count;
  } else {
    payload = push::EncodeHead({serial, second, third});
  }
  const Frame sent{.sequence = data[7], .device = second, .function = function, .payload = payload};
  const std::vector<uint8_t> bytes = EncodeFrame(sent);
  Decoded d = DecodeFrame(ConstBytes(bytes.data(), bytes.size()));
  FUZZ_CHECK(d.error == FrameError::kNone && d.frame == sent);
  const push::Request r = push::DecodeRequest(d.frame.function, d.frame.payload);
  FUZZ_CHECK(r.error == push::RequestError::kNone);
  FUZZ_CHECK(r.head.serial == serial.substr(0, push::kSerialSize - 1));
  FUZZ_CHECK(r.head.second == second && r.head.third == third);
  // Any cut of the frame is refused as truncated.
  const size_t cut = frame_layout::kHeaderSize + data[8] % (bytes.size() - frame_layout::kHeaderSize);
  FUZZ_CHECK(DecodeFrame(ConstBytes(bytes.data(), cut)).error == FrameError::kTruncated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReceivedFrame(data, size);
  BuildThenRead(data, size);
  return 0;
}
