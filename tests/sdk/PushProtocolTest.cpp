// The push protocol's codec (sdk/PushProtocol.h): the bytes of each request
// and reply as worked examples, and the requests the library refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "PushProtocol.h"

namespace itarnvale::sdk {
namespace {

// Skips spaces and reads two hex digits at a time, so any spacing works; the loop stops when fewer
// than two characters remain.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Gives count records of kRecordSize bytes each, every byte set to fill.
std::vector<uint8_t> Records(int count, uint8_t fill) {
  return std::vector<uint8_t>(static_cast<size_t>(count) * push::kRecordSize, fill);
}

TEST(PushProtocol, HeadLayout) {
  // The head is a 16-character serial with its NUL in bytes 0 to 16, then int32 fields at 17 and
  // 21, 25 bytes in all; records start right after it.
  EXPECT_EQ(push::kSerial, 0u);
  EXPECT_EQ(push::kSecond, 17u);
  EXPECT_EQ(push::kThird, 21u);
  EXPECT_EQ(push::kHeadSize, 25u);
  EXPECT_EQ(push::kRecordsOffset, 25u);
  EXPECT_EQ(push::kRecordSize, 658u);
}

// Whole frames, header and check included (the check is the CRC-32 of the
// frame's bytes before it).
TEST(PushProtocol, WorkedExamples) {
  struct Case {
    const char* what;
    Frame frame;
    const char* bytes;
  } cases[] = {
      {"login of terminal 7: serial 1234567890123456, port 5001, heartbeat 30",
       {.sequence = 1, .device = 7, .function = push::kLogin,
        .payload = push::EncodeHead({"1234567890123456", 5001, 30})},
       "A5 5A 19 00 00 00 01 00 00 00 07 00 00 00 01 0D 00 00 00 00 "
       "31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 00 89 13 00 00 1E 00 00 00 DA A1 91 F1"},
      {"the login's reply: heartbeat 60",
       {.sequence = 1, .device = 7, .function = push::kLogin, .reply = true, .payload = Hex("3C 00 00 00")},
       "A5 5A 04 00 00 00 01 00 00 00 07 00 00 00 01 8D 00 00 00 00 3C 00 00 00 E5 71 01 05"},
      {"state of terminal 70000 (three address bytes elsewhere): serial SN-42, working, 3 waiting",
       {.sequence = 2, .device = 70000, .function = push::kState, .payload = push::EncodeHead({"SN-42", 1, 3})},
       "A5 5A 19 00 00 00 02 00 00 00 70 11 01 00 02 0D 00 00 00 00 "
       "53 4E 2D 34 32 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 03 00 00 00 CA 85 E8 25"},
  };
  // Each frame must encode to the listed bytes and decode back; requests are then decoded as push
  // requests and their head re-encoded to the same payload.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<uint8_t> want = Hex(k.bytes);
    EXPECT_EQ(EncodeFrame(k.frame), want);
    Decoded d = DecodeFrame(ConstBytes(want.data(), want.size()));
    ASSERT_EQ(d.error, FrameError::kNone);
    EXPECT_EQ(d.frame, k.frame);
    // Replies are skipped here: the login reply's payload is a single int32, not a head.
    if (k.frame.reply) continue;
    push::Request r = push::DecodeRequest(d.frame.function, d.frame.payload);
    EXPECT_EQ(r.error, push::RequestError::kNone);
    EXPECT_EQ(push::EncodeHead(r.head), k.frame.payload);
  }
}

// A batch of one record: 25 + 658 bytes, the record right after the head.
TEST(PushProtocol, RecordsPayload) {
  std::vector<uint8_t> rec = Records(1, 0);
  // Each byte is its index times 7, cut to a byte, so a shifted or reordered copy of the record
  // would differ.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> p = push::EncodeRecords("1234567890123410", 1, rec, 1);
  // 683 bytes is the 25-byte head plus one 658-byte record.
  ASSERT_EQ(p.size(), 683u);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 25),
            Hex("31 32 33 34 35 36 37 38 39 30 31 32 33 34 31 30 00 01 00 00 00 01 00 00 00"));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 25, p.end()), rec);
  push::Request r = push::DecodeRequest(push::kRecords, p);
  ASSERT_EQ(r.error, push::RequestError::kNone);
  EXPECT_EQ(r.head.serial, "1234567890123410");
  EXPECT_EQ(r.head.second, 1);
  EXPECT_EQ(r.head.third, 1);
  // The decoded records cover exactly the bytes after the head.
  EXPECT_EQ(std::vector<uint8_t>(r.records.begin(), r.records.end()), rec);
}

// A serial is read up to its NUL and never past 16 characters; a longer one
// is cut when encoded.
TEST(PushProtocol, SerialIsBounded) {
  // A 26-letter serial is cut to its first 16 characters, P being the sixteenth, and the NUL still
  // sits at byte 16.
  std::vector<uint8_t> p = push::EncodeHead({"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 0});
  EXPECT_EQ(p[15], 'P');
  EXPECT_EQ(p[16], 0);  // 16 characters and the NUL
  p[16] = 'Q';          // a serial field without its NUL
  // With byte 16 overwritten, the decoder still stops after 16 characters instead of reading on
  // into the following fields.
  auto head = push::DecodeHead(p);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->serial, "ABCDEFGHIJKLMNOP");
}

TEST(PushProtocol, MalformedRequestsAreRefused) {
  std::vector<uint8_t> head = push::EncodeHead({"S", 1, 2});
  auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Builds a records request whose head announces count while held records follow it.
  auto records = [&](int32_t count, int held) {
    return with(push::EncodeHead({"S", 9, count}), Records(held, 0x5A));
  };
  struct Case {
    const char* what;
    uint16_t function;
    std::vector<uint8_t> payload;
    push::RequestError error;
  } cases[] = {
      {"login", push::kLogin, head, push::RequestError::kNone},
      {"login, empty", push::kLogin, {}, push::RequestError::kShortHead},
      {"login cut in its heartbeat", push::kLogin, std::vector<uint8_t>(head.begin(), head.end() - 1),
       push::RequestError::kShortHead},
      {"login with a byte more", push::kLogin, with(head, {0}), push::RequestError::kBadLength},
      {"state cut in its serial", push::kState, std::vector<uint8_t>(head.begin(), head.begin() + 10),
       push::RequestError::kShortHead},
      {"state with a record behind it", push::kState, with(head, Records(1, 1)), push::RequestError::kBadLength},
      {"records: 16", push::kRecords, records(16, 16), push::RequestError::kNone},
      {"records: count 0", push::kRecords, records(0, 0), push::RequestError::kBadCount},
      {"records: count 17", push::kRecords, records(17, 17), push::RequestError::kBadCount},
      {"records: count -1", push::kRecords, records(-1, 0), push::RequestError::kBadCount},
      {"records: count 2, one held", push::kRecords, records(2, 1), push::RequestError::kBadCount},
      {"records: count 1, two held", push::kRecords, records(1, 2), push::RequestError::kBadCount},
      {"records: the last record cut", push::kRecords,
       [&] {
         // Three records with the last byte of the third missing.
         auto p = records(3, 3);
         p.pop_back();
         return p;
       }(),
       push::RequestError::kBadCount},
      {"records: head only", push::kRecords, records(1, 0), push::RequestError::kBadCount},
      {"records: no head", push::kRecords, std::vector<uint8_t>(24, 0), push::RequestError::kShortHead},
      {"unknown function", 0x0D04, head, push::RequestError::kUnknownFunction},
      {"unknown function, empty", 0x0D00, {}, push::RequestError::kUnknownFunction},
      {"a device function", fn::kReadDeviceTime, head, push::RequestError::kUnknownFunction},
  };
  // The cases accept a count of 16, refuse 0, 17 and -1, and require the announced count to equal
  // the whole records present; login and state payloads must be exactly one head, and codes
  // outside the push functions, device function codes included, are unknown.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    push::Request r = push::DecodeRequest(k.function, k.payload);
    EXPECT_EQ(r.error, k.error);
    if (k.error != push::RequestError::kNone) {
      // A refused request carries no records.
      EXPECT_TRUE(r.records.empty());
    }
  }
}

// Frames cut or lengthened on the wire never reach the request decoder.
TEST(PushProtocol, TruncatedAndOverlongFramesAreRefused) {
  const std::vector<uint8_t> good =
      EncodeFrame({.sequence = 3, .device = 7, .function = push::kRecords,
                   .payload = push::EncodeRecords("S", 4, Records(2, 0x11), 2)});
  ASSERT_EQ(DecodeFrame(ConstBytes(good.data(), good.size())).error, FrameError::kNone);
  // Cutting one byte or all four bytes of the check, cutting right after the head, or cutting
  // right after the header all report kTruncated.
  for (size_t cut : {good.size() - 1, good.size() - 4, frame_layout::kHeaderSize + 25, frame_layout::kHeaderSize})
    EXPECT_EQ(DecodeFrame(ConstBytes(good.data(), cut)).error, FrameError::kTruncated) << cut;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(DecodeFrame(ConstBytes(longer.data(), longer.size())).error, FrameError::kTrailing);
  std::vector<uint8_t> flipped = good;
  // One bit flipped inside the payload leaves the length right and is caught by the check.
  flipped[frame_layout::kPayload + 30] ^= 1;
  EXPECT_EQ(DecodeFrame(ConstBytes(flipped.data(), flipped.size())).error, FrameError::kBadCheck);
  // A header announcing a payload above the maximum is refused from the
  // header alone, before any payload byte is read.
  std::vector<uint8_t> huge = good;
  // Only the length field is rewritten; the frame's bytes after the header stay as they were.
  EncodeFixed32(Bytes(huge), frame_layout::kLength, frame_layout::kMaxPayload + 1);
  EXPECT_EQ(InspectHeader(ConstBytes(huge.data(), frame_layout::kHeaderSize)).error, FrameError::kTooLong);
}

}  // namespace
}  // namespace itarnvale::sdk
