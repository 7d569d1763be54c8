// The push protocol of active upload: terminals that connect to the
// library's listening port over TCP and push their logins, states and
// records (docs/device-protocol.md, "Active upload"). Shared by the device
// library's listening service and the simulator's pushing terminals.
//
// Every message is a device-protocol frame (DeviceProtocol.h): the terminal
// sends a request whose `device` is its terminal number and whose
// `sequence` counts its requests; the library answers with a reply of the
// same function and sequence. A terminal sends its next request only after
// the reply to the last one (stop and wait).
//
// Payload layouts (little-endian, offsets in bytes):
//   Login   request: serial[17] @0 (16 characters and a NUL), port i32 @17,
//                    heartbeat i32 @21 (seconds the terminal proposes)
//           reply:   heartbeat i32 @0 (seconds between its state frames)
//   State   request: serial[17] @0, state i32 @17, waiting i32 @21 (records
//                    the terminal still holds)
//           reply:   empty
//   Records request: serial[17] @0, batch i32 @17 (the terminal's batch
//                    number), count i32 @21 (1..16), count records of 658
//                    bytes @25
//           reply:   empty. Status 0: the batch is stored, the terminal
//                    deletes it; any other status: it keeps the batch and
//                    sends it again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ByteCodec.h"
#include "DeviceProtocol.h"

namespace itarnvale::sdk::push {

inline constexpr uint16_t kLogin = 0x0D01;
inline constexpr uint16_t kState = 0x0D02;
inline constexpr uint16_t kRecords = 0x0D03;

inline constexpr size_t kSerialSize = 17;
inline constexpr size_t kSerial = 0;
inline constexpr size_t kSecond = kSerial + kSerialSize;  // port, state, batch
inline constexpr size_t kThird = kSecond + 4;             // heartbeat, waiting, count
inline constexpr size_t kHeadSize = kThird + 4;
inline constexpr size_t kRecordSize = 658;
inline constexpr int32_t kMaxRecords = 16;
inline constexpr size_t kRecordsOffset = kHeadSize;
static_assert(kHeadSize == 17 + 4 + 4);
static_assert(kRecordsOffset + kMaxRecords * kRecordSize <= frame_layout::kMaxPayload);

// The fixed head every push request starts with.
struct Head {
  std::string serial;  // at most 16 characters
  int32_t second = 0;  // port / state / batch
  int32_t third = 0;   // heartbeat / waiting / count
};

inline std::vector<uint8_t> EncodeHead(const Head& h, size_t extra = 0) {
  std::vector<uint8_t> out(kHeadSize + extra, 0);
  const size_t n = std::min(h.serial.size(), kSerialSize - 1);
  std::copy_n(h.serial.begin(), n, out.begin() + kSerial);
  EncodeInt32(out, kSecond, h.second);
  EncodeInt32(out, kThird, h.third);
  return out;
}

// The head of a request; nullopt when the payload is shorter than a head.
// The serial is read up to its NUL, never past its 17 bytes.
inline std::optional<Head> DecodeHead(std::span<const uint8_t> payload) {
  if (payload.size() < kHeadSize) return std::nullopt;
  Head h;
  size_t n = 0;
  while (n < kSerialSize - 1 && payload[kSerial + n] != 0) ++n;
  h.serial.assign(payload.begin() + kSerial, payload.begin() + kSerial + n);
  h.second = DecodeInt32(payload, kSecond);
  h.third = DecodeInt32(payload, kThird);
  return h;
}

inline std::vector<uint8_t> EncodeRecords(const std::string& serial, int32_t batch,
                                          std::span<const uint8_t> records, int32_t count) {
  std::vector<uint8_t> out = EncodeHead({serial, batch, count}, static_cast<size_t>(count) * kRecordSize);
  std::copy_n(records.begin(), static_cast<size_t>(count) * kRecordSize, out.begin() + kRecordsOffset);
  return out;
}

// A records request is well formed when its count is 1..16 and the payload
// holds exactly that many records.
inline bool RecordsWellFormed(std::span<const uint8_t> payload, const Head& h) {
  return h.third >= 1 && h.third <= kMaxRecords &&
         payload.size() == kRecordsOffset + static_cast<size_t>(h.third) * kRecordSize;
}

// Why a push request is refused.
enum class RequestError {
  kNone,
  kUnknownFunction,  // not login, state or records (the library answers 11)
  kShortHead,        // fewer bytes than the 25-byte head (12)
  kBadLength,        // a login or state of another size than the head (12)
  kBadCount,         // records: count outside 1..16, or the payload does not
                     // hold exactly count records (12)
};

// A push request read from a frame's function and payload. `records` views
// the payload's count x 658 record bytes (records requests only).
struct Request {
  RequestError error = RequestError::kNone;
  uint16_t function = 0;
  Head head;
  std::span<const uint8_t> records;
};

inline Request DecodeRequest(uint16_t function, std::span<const uint8_t> payload) {
  Request r;
  r.function = function;
  if (function != kLogin && function != kState && function != kRecords) {
    r.error = RequestError::kUnknownFunction;
    return r;
  }
  std::optional<Head> head = DecodeHead(payload);
  if (!head) {
    r.error = RequestError::kShortHead;
    return r;
  }
  r.head = *head;
  if (function == kRecords) {
    if (!RecordsWellFormed(payload, r.head)) {
      r.error = RequestError::kBadCount;
      return r;
    }
    r.records = payload.subspan(kRecordsOffset);
    return r;
  }
  if (payload.size() != kHeadSize) r.error = RequestError::kBadLength;
  return r;
}

}  // namespace itarnvale::sdk::push
