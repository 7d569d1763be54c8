/*
 * Exercises the upload protocol codec end to end. Frames built by TProtocol_UpLoad are compared
 * byte for byte with worked examples and then read back through ParseFrame, while hand-made,
 * truncated and corrupted datagrams test what the parser rejects. Each frame is the start mark
 * 0xAE, then a control byte with the sequence in the high nibble and the address length minus one
 * in the low nibble, then the big-endian terminal address, then a two-byte length covering command
 * plus data, then the two-byte command, the data and a big-endian check over every preceding byte.
 * The builders keep codec state, the sequence counter and the last command, which several tests
 * show a refused build leaves unchanged. The static data splitters work on a data area that has
 * already been extracted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "UntProtocol.h"
#include "uVerify.h"

using namespace itarnvale;

namespace {

// Turns spaced hex text into bytes two digits at a time. Spaces are dropped first, so "AE 00" and
// "AE00" give the same bytes, and an odd trailing digit is ignored.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the bytes to the front of a zero-initialised frame area, so every byte past the input
// reads as zero; the input must be no longer than the area.
TUploadBuffer Area(const std::vector<uint8_t>& bytes) {
  TUploadBuffer b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

// The first n bytes of an area, for comparing only the part a builder or splitter reported as
// used; n must lie between 0 and the area size.
std::vector<uint8_t> Used(const TUploadBuffer& b, int32_t n) {
  return std::vector<uint8_t>(b.begin(), b.begin() + n);
}

// True when every byte from index from to the end is zero; from equal to the size gives true.
// Tests use it to confirm that builders and splitters cleared everything they did not write.
bool RestIsZero(const TUploadBuffer& b, size_t from) {
  for (size_t i = from; i < b.size(); ++i)
    if (b[i] != 0) return false;
  return true;
}

// Bit-by-bit reference of the check, independent of the table.
uint16_t BitwiseCrc(const uint8_t* p, size_t n) {
  // Shifts most-significant bit first with polynomial 0x1021, starting from 0xA1EC and with no
  // final XOR, so it can be checked against the table-driven FrameCRC.
  uint16_t crc = 0xA1EC;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b)
      crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Gives the codec a UDP connection block for terminal devId; the address bytes of later frames
// follow this Dev_ID.
void SetTerminal(TProtocol& codec, int32_t devId) {
  TConnParamRec conn;
  conn.Dev_ID = devId;
  conn.IPAddress = "127.0.0.1";
  conn.IPPort = 5005;
  conn.CommType = ctUDP;
  codec.SetDeviceAddress(conn);
}

// A frame assembled by hand, with a correct check over whatever it holds.
std::vector<uint8_t> HandFrame(uint8_t control, const std::vector<uint8_t>& address,
                               uint16_t lengthField, uint16_t command,
                               const std::vector<uint8_t>& data) {
  // The length field is written exactly as passed rather than computed from data, so a test can
  // make it disagree with the bytes that follow.
  std::vector<uint8_t> f{0xAE, control};
  f.insert(f.end(), address.begin(), address.end());
  f.push_back(static_cast<uint8_t>(lengthField >> 8));
  f.push_back(static_cast<uint8_t>(lengthField));
  f.push_back(static_cast<uint8_t>(command >> 8));
  f.push_back(static_cast<uint8_t>(command));
  f.insert(f.end(), data.begin(), data.end());
  uint16_t crc = BitwiseCrc(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

// Uses a fresh codec and a count equal to the vector size, so no builder state takes part in the
// result.
FrameStatus Parse(const std::vector<uint8_t>& bytes, TReceivedFrame& out) {
  TProtocol_UpLoad codec;
  return codec.ParseFrame(Area(bytes), static_cast<int32_t>(bytes.size()), out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame check

TEST(FrameCRC, CheckValueAndTable) {
  const char* check = "123456789";
  EXPECT_EQ(FrameCRC(std::span(reinterpret_cast<const uint8_t*>(check), 9)), 0xA320);
  // Entry 0 is zero and entries 1 and 2 are the polynomial and its one-bit shift; an empty input
  // returns the initial value unchanged.
  EXPECT_EQ(kFrameCrcTable[0], 0x0000);
  EXPECT_EQ(kFrameCrcTable[1], 0x1021);
  EXPECT_EQ(kFrameCrcTable[2], 0x2042);
  EXPECT_EQ(kFrameCrcTable[255], 0x1EF0);
  EXPECT_EQ(FrameCRC({}), kFrameCrcInit);
}

TEST(FrameCRC, TableMatchesBitwiseReferenceAndContinues) {
  // A fixed seed keeps the random data the same on every run.
  std::mt19937 rng(12345);
  for (size_t n : {1u, 2u, 7u, 64u, 2046u}) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const uint16_t whole = FrameCRC(bytes);
    EXPECT_EQ(whole, BitwiseCrc(bytes.data(), n)) << n;
    // Cutting at n/3 checks that FrameCRCUpdate resumes from a partial check. For n of 1 and 2 the
    // cut is 0, so the first part is empty and the resume starts from the initial value.
    const size_t cut = n / 3;
    EXPECT_EQ(FrameCRCUpdate(FrameCRC(std::span(bytes).first(cut)), std::span(bytes).subspan(cut)),
              whole)
        << n;
  }
}

// ---------------------------------------------------------------------------
// Building

TEST(BuildFrame, WorkedFormatRequestToTerminal1) {
  TProtocol_UpLoad codec;
  SetTerminal(codec, 1);
  TUploadBuffer frame;
  frame.fill(0x55);  // the builder clears the whole area
  // Starting at -1 shows that the builder writes the length instead of leaving it.
  int32_t len = -1;
  codec.BuildFormatRequest(frame, len);
  // Traced: mark AE, control 00 (sequence 0, one address byte), address 01, length 0002 (command
  // only), command 04 02, check 22 85, nine bytes in all.
  EXPECT_EQ(Used(frame, len), Hex("AE 00 01 00 02 04 02 22 85"));
  EXPECT_TRUE(RestIsZero(frame, static_cast<size_t>(len)));
  EXPECT_EQ(codec.LastCommand(), cmdReadFormat);
  // Sequence reports the number the next frame will carry, so after one build it reads 1.
  EXPECT_EQ(codec.Sequence(), 1);
}

TEST(BuildFrame, WorkedAckOfIndex7ToTerminal300WithSequence5) {
  TProtocol_UpLoad codec;
  SetTerminal(codec, 300);
  TUploadBuffer frame;
  int32_t len = 0;
  // The five stop frames use sequences 0 to 4, so the acknowledgement carries 5.
  for (int i = 0; i < 5; ++i) codec.BuildStopUpload(frame, len);
  codec.BuildRecordAck(7, 0, frame, len);
  // Control 0x51 is sequence 5 with a two-byte address, and 01 2C is 300. Length 0004 covers
  // command 0A 01 plus index 07 and status 00, and 77 76 is the check.
  EXPECT_EQ(Used(frame, len), Hex("AE 51 01 2C 00 04 0A 01 07 00 77 76"));
  EXPECT_EQ(codec.LastCommand(), cmdRecord);
}

TEST(BuildFrame, AddressLengthFollowsTheTerminalNumber) {
  struct Case {
    int32_t devId;
    std::vector<uint8_t> address;
    int32_t parsedAddress;
  } cases[] = {
      {0, {0x00}, 0},
      {255, {0xFF}, 255},
      {256, {0x01, 0x00}, 256},
      {65535, {0xFF, 0xFF}, 65535},
      {65536, {0x01, 0x00, 0x00}, 65536},  // terminals above 65535 have three bytes
      {70000, {0x01, 0x11, 0x70}, 70000},
      {16777215, {0xFF, 0xFF, 0xFF}, 16777215},
  };
  for (const Case& c : cases) {
    TProtocol_UpLoad codec;
    SetTerminal(codec, c.devId);
    TUploadBuffer frame;
    int32_t len = 0;
    codec.BuildStartUpload(frame, len);
    const size_t L = c.address.size();
    // Eight fixed bytes (mark, control, two length, two command, two check), plus L address bytes,
    // plus one data byte.
    ASSERT_EQ(len, static_cast<int32_t>(8 + L + 1)) << c.devId;
    // The low nibble of the control byte holds the address length minus one: 0 for terminals up to
    // 255, 2 for those above 65535.
    EXPECT_EQ(frame[1] & 0x0F, L - 1) << c.devId;
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 2, frame.begin() + 2 + L), c.address) << c.devId;
    // The length field's high byte sits right after the L address bytes, at index 2+L.
    EXPECT_EQ(frame[2 + L], 0x00);
    EXPECT_EQ(frame[3 + L], 0x03);  // command and one data byte
    TReceivedFrame out;
    // Round trip: the codec's own parser reads back the address, the command and the single data
    // byte 0x01.
    ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid) << c.devId;
    EXPECT_EQ(out.Address, c.parsedAddress) << c.devId;
    EXPECT_EQ(out.Command, cmdStartUpload);
    EXPECT_EQ(out.DataLength, 1);
    EXPECT_EQ(out.Data[0], 0x01);
  }
}

TEST(BuildFrame, RefusesTerminalsThatCannotBeAddressed) {
  // Terminals below 0 or above 16777215, the largest three-byte address, cannot be addressed;
  // INT32_MIN and INT32_MAX cover the extremes.
  for (int32_t devId : {-1, 16777216, INT32_MIN, INT32_MAX}) {
    TProtocol_UpLoad codec;
    SetTerminal(codec, 1);
    TUploadBuffer frame;
    int32_t len = 0;
    codec.BuildStopUpload(frame, len);  // sequence 1, last command stop
    // The bad terminal is set only after a good build, so the checks below can show that a refused
    // build keeps the sequence and last command from that build.
    SetTerminal(codec, devId);
    frame.fill(0x55);
    len = 99;
    // A refused build still leaves len at 0 and the whole area zero, so neither the stale 0x55
    // bytes nor 99 survive.
    EXPECT_THROW(codec.BuildRecordAck(1, 0, frame, len), std::invalid_argument) << devId;
    EXPECT_EQ(len, 0) << devId;
    EXPECT_TRUE(RestIsZero(frame, 0)) << devId;
    EXPECT_EQ(codec.Sequence(), 1) << devId;
    EXPECT_EQ(codec.LastCommand(), cmdStopUpload) << devId;
  }
}

TEST(BuildFrame, DataMustFitTheFrameArea) {
  struct Case {
    int32_t devId;
    size_t addressLength;
  } cases[] = {{1, 1}, {300, 2}, {70000, 3}};
  for (const Case& c : cases) {
    TProtocol_UpLoad codec;
    SetTerminal(codec, c.devId);
    TUploadBuffer data;
    // Distinct byte values, so a shifted or truncated copy would be caught.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    TUploadBuffer frame;
    int32_t len = 0;
    // The largest data is the 2048-byte area minus eight fixed bytes and the address: 2039 for one
    // address byte, 2037 for three.
    const int32_t largest = static_cast<int32_t>(2048 - 8 - c.addressLength);
    // Negative counts and any count past the largest throw and reset len to 0.
    for (int32_t bad : {-1, INT32_MIN, largest + 1, 2048, INT32_MAX}) {
      EXPECT_THROW(codec.BuildFrame(0x1234, data, bad, frame, len), std::invalid_argument) << bad;
      EXPECT_EQ(len, 0);
    }
    // None of the refused builds used up a sequence number.
    EXPECT_EQ(codec.Sequence(), 0);
    codec.BuildFrame(0x1234, data, largest, frame, len);
    // The largest data fills the 2048-byte area exactly.
    EXPECT_EQ(len, 2048);
    TReceivedFrame out;
    ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid);
    EXPECT_EQ(out.DataLength, largest);
    EXPECT_EQ(out.Command, 0x1234);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + largest, out.Data.begin()));
    EXPECT_TRUE(RestIsZero(out.Data, static_cast<size_t>(largest)));
  }
}

TEST(BuildFrame, SequenceWrapsAt16AcrossTerminals) {
  TProtocol_UpLoad codec;
  // Switching terminals between builds shows that the sequence counter belongs to the codec, not
  // to the terminal.
  const int32_t terminals[] = {1, 300, 70000};
  TUploadBuffer frame;
  int32_t len = 0;
  for (int i = 0; i < 40; ++i) {
    SetTerminal(codec, terminals[i % 3]);
    codec.BuildRecordAck(static_cast<uint8_t>(i), 0, frame, len);
    // Forty frames run the counter through 0 to 15 twice and partway into a third round.
    EXPECT_EQ(frame[1] >> 4, i % 16) << "frame " << i;
    TReceivedFrame out;
    ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid);
    EXPECT_EQ(out.Sequence, i % 16);
  }
  // The 17th frame of a fresh codec carries 0 again.
  TProtocol_UpLoad fresh;
  SetTerminal(fresh, 9);
  // Sixteen builds use 0 to 15, and the counter wraps, so Sequence reads 0 before the seventeenth.
  for (int i = 0; i < 16; ++i) fresh.BuildStopUpload(frame, len);
  EXPECT_EQ(fresh.Sequence(), 0);
  fresh.BuildStopUpload(frame, len);
  // Control 0x00 means sequence 0 with the one-byte address of terminal 9.
  EXPECT_EQ(frame[1], 0x00);
}

TEST(BuildFrame, BuildersCarryTheirCommandAndData) {
  using std::chrono::local_days;
  using namespace std::chrono_literals;
  TProtocol_UpLoad codec;
  SetTerminal(codec, 42);
  TUploadBuffer frame;
  int32_t len = 0;
  // Time sync data is the year big-endian, then month, day, hour, minute, second and weekday with
  // Sunday as 0: 2024 gives 07 E8, day 29 gives 1D, Thursday gives 04. A login reply value travels
  // big-endian, so 0xBEEF becomes BE EF.
  struct Case {
    std::string name;
    std::function<void()> build;
    uint16_t command;
    std::vector<uint8_t> data;
  } cases[] = {
      {"format request", [&] { codec.BuildFormatRequest(frame, len); }, cmdReadFormat, {}},
      {"start", [&] { codec.BuildStartUpload(frame, len); }, cmdStartUpload, {0x01}},
      {"ack", [&] { codec.BuildRecordAck(0xFE, 0x00, frame, len); }, cmdRecord, {0xFE, 0x00}},
      {"ack status", [&] { codec.BuildRecordAck(3, 0x9C, frame, len); }, cmdRecord, {0x03, 0x9C}},
      // Thursday 29 February 2024, 13:05:09.
      {"time",
       [&] { codec.BuildTimeSync(local_days{2024y / 2 / 29} + 13h + 5min + 9s, frame, len); },
       cmdSetTime, Hex("07 E8 02 1D 0D 05 09 04")},
      // Sunday 31 December 2023, 23:59:59.
      {"time sunday",
       [&] { codec.BuildTimeSync(local_days{2023y / 12 / 31} + 23h + 59min + 59s, frame, len); },
       cmdSetTime, Hex("07 E7 0C 1F 17 3B 3B 00")},
      {"stop", [&] { codec.BuildStopUpload(frame, len); }, cmdStopUpload, {}},
      {"login reply", [&] { codec.BuildLoginReply(2, frame, len); }, cmdLogin, {0x00, 0x02}},
      {"login reply big", [&] { codec.BuildLoginReply(0xBEEF, frame, len); }, cmdLogin, {0xBE, 0xEF}},
  };
  for (const Case& c : cases) {
    c.build();
    EXPECT_EQ(codec.LastCommand(), c.command) << c.name;
    // Nine bytes is a frame with one address byte (terminal 42) and no data; each data byte adds
    // one.
    ASSERT_EQ(len, static_cast<int32_t>(9 + c.data.size())) << c.name;
    TReceivedFrame out;
    ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid) << c.name;
    EXPECT_EQ(out.Address, 42);
    EXPECT_EQ(out.Command, c.command) << c.name;
    EXPECT_EQ(Used(out.Data, out.DataLength), c.data) << c.name;
  }
}

TEST(BuildFrame, TimeSyncRefusesNegativeYears) {
  using namespace std::chrono;
  TProtocol_UpLoad codec;
  SetTerminal(codec, 1);
  TUploadBuffer frame;
  // len starts at 5 so the refusal can be seen to reset it.
  int32_t len = 5;
  EXPECT_THROW(codec.BuildTimeSync(local_days{year{-1} / 1 / 1}, frame, len),
               std::invalid_argument);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(codec.Sequence(), 0);
  // The other extreme, year 32767, is accepted and encoded big-endian as 7F FF.
  codec.BuildTimeSync(local_days{year{32767} / 12 / 31}, frame, len);
  TReceivedFrame out;
  ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid);
  EXPECT_EQ(out.Data[0], 0x7F);
  EXPECT_EQ(out.Data[1], 0xFF);
  EXPECT_EQ(out.Data[2], 12);
  EXPECT_EQ(out.Data[3], 31);
}

TEST(SetDeviceAddress, KeepsTheWholeConnectionBlock) {
  TProtocol_UpLoad codec;
  TConnParamRec conn;
  conn.Dev_ID = 77;
  conn.IPAddress = "127.1.2.3";
  conn.IPPort = 4370;
  conn.CommType = ctUDP;
  codec.SetDeviceAddress(conn);
  // The codec keeps the whole encoded connection block, not only Dev_ID.
  EXPECT_EQ(codec.DeviceAddress(), conn.Encode());
  EXPECT_EQ(codec.DeviceNo(), 77);
  const TConnParamRec::Image image = conn.Encode();
  std::vector<uint8_t> block(image.begin(), image.end());
  // Changing the first image byte from 77 to 78 changes DeviceNo, so the span overload takes the
  // device number from the block it is given.
  block[0] = 78;
  codec.SetDeviceAddress(std::span<const uint8_t>(block));
  EXPECT_EQ(codec.DeviceNo(), 78);
  // A block one byte short of a full image makes the span overload throw std::out_of_range.
  block.pop_back();
  EXPECT_THROW(codec.SetDeviceAddress(std::span<const uint8_t>(block)), std::out_of_range);
}

// ---------------------------------------------------------------------------
// Parsing

TEST(ParseFrame, SkipsGarbageBeforeTheStartMarkAndIgnoresTrailingBytes) {
  const std::vector<uint8_t> frame = Hex("AE 51 01 2C 00 04 0A 01 07 00 77 76");
  // None of these prefixes contains 0xAE; AD and AF lie on either side of it, showing that only
  // the exact mark counts.
  for (const char* garbage : {"", "00", "01 02 03 FF", "AD AF 00 00 00 00 00 00 00 00"}) {
    // Trailing bytes, even another start mark, are ignored once a full frame has been read.
    for (const char* trailing : {"", "AE 00 01", "FF FF FF"}) {
      std::vector<uint8_t> datagram = Hex(garbage);
      datagram.insert(datagram.end(), frame.begin(), frame.end());
      auto tail = Hex(trailing);
      datagram.insert(datagram.end(), tail.begin(), tail.end());
      TReceivedFrame out;
      ASSERT_EQ(Parse(datagram, out), fsValid) << garbage << "|" << trailing;
      EXPECT_EQ(out.Address, 300);
      EXPECT_EQ(out.Sequence, 5);
      EXPECT_EQ(out.Command, cmdRecord);
      EXPECT_EQ(Used(out.Data, out.DataLength), Hex("07 00"));
      EXPECT_TRUE(RestIsZero(out.Data, 2));
    }
  }
}

TEST(ParseFrame, FirstStartMarkThatIsNotAFrameRejectsTheDatagram) {
  const std::vector<uint8_t> frame = Hex("AE 00 01 00 02 04 02 22 85");
  // Each lead puts a bad 0xAE before the good frame: a lone mark, a two-byte stub, a frame whose
  // last check byte is wrong, and control 0x0F. The parser does not move on to the good frame
  // after it.
  for (const char* lead : {"AE", "AE 00", "AE 00 01 00 02 04 02 22 86", "00 AE 0F"}) {
    std::vector<uint8_t> datagram = Hex(lead);
    datagram.insert(datagram.end(), frame.begin(), frame.end());
    TReceivedFrame out;
    EXPECT_EQ(Parse(datagram, out), fsInvalid) << lead;
  }
  TReceivedFrame out;
  // A datagram with no start mark and an empty datagram are both invalid.
  EXPECT_EQ(Parse(Hex("00 01 02 03 AD AF"), out), fsInvalid);
  EXPECT_EQ(Parse({}, out), fsInvalid);
}

TEST(ParseFrame, TruncatedFramesAreRejectedAtEveryLength) {
  TProtocol_UpLoad codec;
  SetTerminal(codec, 70000);
  TUploadBuffer data{};
  for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  TUploadBuffer frame;
  int32_t len = 0;
  // Terminal 70000 needs a three-byte address, so the full frame is 8 + 3 + 20 = 31 bytes.
  codec.BuildFrame(cmdRecord, data, 20, frame, len);
  TReceivedFrame out;
  ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid);
  for (int32_t cut = 0; cut < len; ++cut) {
    // The bytes past `cut` stay in the area: only the count says they are absent.
    EXPECT_EQ(codec.ParseFrame(frame, cut, out), fsInvalid) << cut;
  }
  // A negative count is invalid too.
  EXPECT_EQ(codec.ParseFrame(frame, -5, out), fsInvalid);
  // A count above the area means the whole area.
  EXPECT_EQ(codec.ParseFrame(frame, INT32_MAX, out), fsValid);
}

TEST(ParseFrame, AnySingleBitErrorIsRejected) {
  for (const char* text :
       {"AE 00 01 00 02 04 02 22 85", "AE 51 01 2C 00 04 0A 01 07 00 77 76"}) {
    // Each of the eight bits in every byte is flipped in turn, mark and check bytes included.
    const std::vector<uint8_t> good = Hex(text);
    for (size_t i = 0; i < good.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<uint8_t> bad = good;
        bad[i] ^= static_cast<uint8_t>(1 << bit);
        TReceivedFrame out;
        EXPECT_EQ(Parse(bad, out), fsInvalid) << text << " byte " << i << " bit " << bit;
      }
    }
  }
}

TEST(ParseFrame, LengthFieldsBelowTwoAreRejected) {
  // The check sits exactly where the length field puts the frame's end, and
  // is correct there: only the length itself is wrong (it cannot even hold
  // the command).
  for (uint16_t lengthField : {0, 1}) {
    for (uint8_t control : {0x00, 0x31}) {
      // Header for a one-byte address (control 0x00) or a two-byte address with sequence 3
      // (control 0x31), with address bytes 0x05.
      std::vector<uint8_t> f = {0xAE, control};
      f.resize(f.size() + (control & 0x0F) + 1, 0x05);
      f.push_back(0x00);
      f.push_back(static_cast<uint8_t>(lengthField));
      // With length 1, one byte follows the length field, so the check still lands where that
      // length says the frame ends.
      if (lengthField == 1) f.push_back(0x0A);
      const uint16_t crc = BitwiseCrc(f.data(), f.size());
      f.push_back(static_cast<uint8_t>(crc >> 8));
      f.push_back(static_cast<uint8_t>(crc));
      // Zero padding gives the parser enough bytes, so the only thing left to reject is the length
      // field.
      f.resize(64, 0);  // plenty of bytes after it
      TReceivedFrame out;
      // Non-zero starting values show that a rejected parse clears Address and DataLength.
      out.Address = 9;
      out.DataLength = 9;
      EXPECT_EQ(Parse(f, out), fsInvalid) << lengthField << " " << int(control);
      EXPECT_EQ(out.Address, 0);
      EXPECT_EQ(out.DataLength, 0);
    }
  }
  // Length 2: a command without data is a frame.
  TReceivedFrame out;
  // Command 0x0A02 with no data parses as cmdState.
  EXPECT_EQ(Parse(HandFrame(0x00, {0x05}, 2, 0x0A02, {}), out), fsValid);
  EXPECT_EQ(out.Command, cmdState);
  EXPECT_EQ(out.DataLength, 0);
}

TEST(ParseFrame, AddressesUpToThreeBytesAreReadLongerOnesSteppedOverAsZero) {
  struct Case {
    uint8_t control;
    int32_t address;
    int32_t sequence;
  } cases[] = {{0x00, 0xAB, 0}, {0x31, 0xABAB, 3}, {0xF2, 0xABABAB, 15}, {0x03, 0, 0},
               {0x0F, 0, 0}, {0x7A, 0, 7}};
  for (const Case& c : cases) {
    // The address is the low nibble plus one bytes of 0xAB. Lengths of 1, 2 and 3 are read;
    // lengths of 4, 16 and 11 are stepped over and give address 0, while the high nibble still
    // supplies the sequence.
    std::vector<uint8_t> address(static_cast<size_t>(c.control & 0x0F) + 1, 0xAB);
    TReceivedFrame out;
    // Length field 5 covers the command 0x0A01 and three data bytes.
    ASSERT_EQ(Parse(HandFrame(c.control, address, 5, 0x0A01, {1, 2, 3}), out), fsValid)
        << int(c.control);
    EXPECT_EQ(out.Address, c.address);
    EXPECT_EQ(out.Sequence, c.sequence);
    EXPECT_EQ(out.Command, cmdRecord);
    EXPECT_EQ(Used(out.Data, out.DataLength), (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(ParseFrame, FrameReachingPastTheAreaIsRejected) {
  // A length field that claims more than the 2048-byte area holds.
  std::vector<uint8_t> datagram(2048, 0x11);
  // Length 0xFFFF points far beyond the 2048 bytes the area holds.
  const std::vector<uint8_t> head = {0xAE, 0x00, 0x01, 0xFF, 0xFF, 0x0A, 0x01};
  std::copy(head.begin(), head.end(), datagram.begin());
  TReceivedFrame out;
  EXPECT_EQ(Parse(datagram, out), fsInvalid);
  // A start mark on the last byte of the area.
  std::vector<uint8_t> last(2048, 0x00);
  // A mark with no byte after it cannot start a frame.
  last[2047] = 0xAE;
  EXPECT_EQ(Parse(last, out), fsInvalid);
}

// ---------------------------------------------------------------------------
// Data splitters

TEST(ParseFormatReply, CodesFollowTheFirstByteZeroTerminated) {
  // A valid reply needs a head byte, at least one code and a length of at most 2048. On failure
  // head reads 0 and codes are all zero.
  struct Case {
    std::vector<uint8_t> data;
    int32_t length;
    FrameStatus status;
    uint8_t head;
    std::vector<uint8_t> codes;
  } cases[] = {
      {{0x09, 0x01, 0x03, 0x04, 0x84}, 5, fsValid, 0x09, {0x01, 0x03, 0x04, 0x84}},
      {{0x09, 0x05}, 2, fsValid, 0x09, {0x05}},
      {{0x09, 0x05, 0x06}, 2, fsValid, 0x09, {0x05}},  // bytes past the length are not codes
      {{0x09}, 1, fsInvalid, 0, {}},                  // no format code
      {{}, 0, fsInvalid, 0, {}},
      {{0x09, 0x05}, -1, fsInvalid, 0, {}},
      {{0x09, 0x05}, 2049, fsInvalid, 0, {}},
  };
  for (const Case& c : cases) {
    // The 0x77 and 0x66 pre-fills show that the splitter writes head and clears codes in every
    // case, valid or not.
    uint8_t head = 0x77;
    TUploadBuffer codes;
    codes.fill(0x66);
    EXPECT_EQ(TProtocol_UpLoad::ParseFormatReply(Area(c.data), c.length, head, codes), c.status)
        << c.length;
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(Used(codes, static_cast<int32_t>(c.codes.size())), c.codes);
    EXPECT_TRUE(RestIsZero(codes, c.codes.size()));
  }
  // The longest reply still leaves a terminator in the area.
  TUploadBuffer full;
  // A full 2048-byte reply yields 2047 codes at indices 0 to 2046, leaving index 2047 as the zero
  // terminator.
  full.fill(0x05);
  uint8_t head = 0;
  TUploadBuffer codes;
  ASSERT_EQ(TProtocol_UpLoad::ParseFormatReply(full, 2048, head, codes), fsValid);
  EXPECT_EQ(codes[2046], 0x05);
  EXPECT_EQ(codes[2047], 0x00);
}

TEST(ParseRecordFrame, RecordLengthMustFitTheData) {
  // Data is the index, the record length m, then m record bytes. Extra bytes are ignored; too few
  // make the frame invalid, with index, m and the record cleared.
  struct Case {
    std::vector<uint8_t> data;
    int32_t length;
    FrameStatus status;
    uint8_t index;
    std::vector<uint8_t> record;
  } cases[] = {
      {{0x07, 0x03, 0xA1, 0xA2, 0xA3}, 5, fsValid, 0x07, {0xA1, 0xA2, 0xA3}},
      {{0x07, 0x03, 0xA1, 0xA2, 0xA3, 0xA4}, 6, fsValid, 0x07, {0xA1, 0xA2, 0xA3}},
      {{0xFF, 0x00}, 2, fsValid, 0xFF, {}},
      {{0x07, 0x03, 0xA1, 0xA2, 0xA3}, 4, fsInvalid, 0, {}},  // one record byte short
      {{0x07, 0xFF}, 2, fsInvalid, 0, {}},
      {{0x07}, 1, fsInvalid, 0, {}},
      {{}, 0, fsInvalid, 0, {}},
      {{0x07, 0x00}, -2, fsInvalid, 0, {}},
  };
  for (const Case& c : cases) {
    // Pre-filled outputs prove they are overwritten on failure too.
    uint8_t index = 0x55, m = 0x55;
    TUploadBuffer record;
    record.fill(0x66);
    EXPECT_EQ(TProtocol_UpLoad::ParseRecordFrame(Area(c.data), c.length, index, m, record),
              c.status)
        << c.length;
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(m, c.record.size());
    EXPECT_EQ(Used(record, m), c.record);
    EXPECT_TRUE(RestIsZero(record, m));
  }
}

TEST(ParseStartReply, ReadsTheStatusByte) {
  uint8_t status = 9;
  EXPECT_EQ(TProtocol_UpLoad::ParseStartReply(Area({0x00}), 1, status), fsValid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(TProtocol_UpLoad::ParseStartReply(Area({0x03, 0x01}), 2, status), fsValid);
  EXPECT_EQ(status, 3);
  // Length 0 is invalid even though the area holds 0x03, and status is reset to 0.
  EXPECT_EQ(TProtocol_UpLoad::ParseStartReply(Area({0x03}), 0, status), fsInvalid);
  EXPECT_EQ(status, 0);
}

TEST(ParseLogin, DecodesPackedDecimalVersionValueAndSerial) {
  // A login is 16 bytes: a packed-decimal DevID (01 23 gives 123), four version bytes printed in
  // decimal after the point (01 02 03 04 gives 1.020304), a big-endian 16-bit LoginValue and an
  // eight-byte packed-decimal serial.
  struct Case {
    std::string data;
    FrameStatus status;
    TLoginData login;
  } cases[] = {
      {"01 23 01 02 03 04 00 07 12 34 56 78 90 12 34 56", fsValid,
       {.DevID = 123, .Version = 1.020304, .LoginValue = 7, .Serial = 1234567890123456}},
      {"99 99 63 63 63 63 FF FE 99 99 99 99 99 99 99 99", fsValid,
       {.DevID = 9999, .Version = 99.999999, .LoginValue = 0xFFFE, .Serial = 9999999999999999}},
      // Bytes above 99 print three digits: "255.255255255".
      {"00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 01", fsValid,
       {.DevID = 0, .Version = 255.255255255, .LoginValue = 0, .Serial = 1}},
      // A digit above 9 in any nibble of either packed field drops the login.
      {"0A 23 01 02 03 04 00 07 12 34 56 78 90 12 34 56", fsInvalid, {}},
      {"A1 23 01 02 03 04 00 07 12 34 56 78 90 12 34 56", fsInvalid, {}},
      {"01 2F 01 02 03 04 00 07 12 34 56 78 90 12 34 56", fsInvalid, {}},
      {"01 23 01 02 03 04 00 07 12 34 56 78 90 12 34 5B", fsInvalid, {}},
      {"01 23 01 02 03 04 00 07 C2 34 56 78 90 12 34 56", fsInvalid, {}},
      {"01 23 01 02 03 04 00 07 12 34 56 7D 90 12 34 56", fsInvalid, {}},
  };
  for (const Case& c : cases) {
    // Every field starts at 5, so each case shows what ParseLogin writes, including the zeroes on
    // failure.
    TLoginData login{.DevID = 5, .Version = 5, .LoginValue = 5, .Serial = 5};
    auto bytes = Hex(c.data);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(TProtocol_UpLoad::ParseLogin(Area(bytes), 16, login), c.status) << c.data;
    EXPECT_EQ(login.DevID, c.login.DevID) << c.data;
    EXPECT_DOUBLE_EQ(login.Version, c.login.Version) << c.data;
    EXPECT_EQ(login.LoginValue, c.login.LoginValue) << c.data;
    EXPECT_EQ(login.Serial, c.login.Serial) << c.data;
  }
  TLoginData login;
  auto bytes = Hex("01 23 01 02 03 04 00 07 12 34 56 78 90 12 34 56");
  // Fifteen bytes are one short of a login, which is invalid and clears DevID.
  EXPECT_EQ(TProtocol_UpLoad::ParseLogin(Area(bytes), 15, login), fsInvalid);
  EXPECT_EQ(login.DevID, 0);
}

TEST(BuildFrame, TimeSyncOfTheCurrentLocalTime) {
  // Sampling the clock before and after the build keeps a change of minute or day during the call
  // from failing the test. Seconds, in Data[6], are not compared.
  std::time_t before = std::time(nullptr);
  TProtocol_UpLoad codec;
  SetTerminal(codec, 1);
  TUploadBuffer frame;
  int32_t len = 0;
  codec.BuildTimeSync(CurrentLocalTime(), frame, len);
  std::time_t after = std::time(nullptr);
  TReceivedFrame out;
  ASSERT_EQ(codec.ParseFrame(frame, len, out), fsValid);
  ASSERT_EQ(out.DataLength, 8);
  // Compare with the C library's local time on either side of the call.
  bool matched = false;
  for (std::time_t t : {before, after}) {
    std::tm local{};
    localtime_r(&t, &local);
    // Data[7] is the weekday, counted like tm_wday with Sunday as 0.
    const int year = (out.Data[0] << 8) | out.Data[1];
    matched = matched || (year == local.tm_year + 1900 && out.Data[2] == local.tm_mon + 1 &&
                          out.Data[3] == local.tm_mday && out.Data[4] == local.tm_hour &&
                          out.Data[5] == local.tm_min && out.Data[7] == local.tm_wday);
  }
  EXPECT_TRUE(matched);
}
