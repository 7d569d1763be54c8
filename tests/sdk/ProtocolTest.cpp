/*
 * Checks the device protocol codec from three sides: the frame check and its lookup table, whole
 * frames as EncodeFrame, DecodeFrame and the streaming FrameReader handle them, and the
 * per-function argument payloads described by the rows of kFunctions. SampleValue builds each
 * argument at the largest length its buffer allows, so the round-trip and store-pair tests reach
 * the limits. Separate cases push one value past its limit and expect encoding to throw and
 * decoding to refuse. Expected bytes are written as spaced hex and turned into vectors by Hex. The
 * name test reads the header at TARNVALE_HEADER at run time, and a seeded random test damages
 * payloads and frames to confirm that whatever decodes re-encodes to the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "AIDRecords.h"
#include "DeviceProtocol.h"

using namespace itarnvale;
using namespace itarnvale::sdk;

namespace {

// Parses two hex digits every three characters, so pairs must be separated by exactly one
// character; the loop stops once fewer than two characters remain, which makes the trailing space
// of the expected strings harmless.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Presents the string's characters as bytes for the codec; no terminator is included, so an empty
// string gives a zero-length input.
ConstBytes Span(const std::string& s) {
  return ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(FrameCheck, PublishedCheckValue) {
  // Three fixed inputs pin the check: the nine digits, the empty input, which must give zero, and
  // a single byte.
  EXPECT_EQ(FrameCheck(Span("123456789")), 0xCBF43926u);
  EXPECT_EQ(FrameCheck(Span("")), 0x00000000u);
  EXPECT_EQ(FrameCheck(Span("a")), 0xE8B7BE43u);
}

TEST(FrameCheck, TableEntries) {
  // Entries 0, 1, 128 and 255 are checked, covering both ends and the midpoint of a table indexed
  // by one byte.
  const auto& t = FrameCheckTable();
  EXPECT_EQ(t[0], 0x00000000u);
  EXPECT_EQ(t[1], 0x77073096u);
  EXPECT_EQ(t[128], 0xEDB88320u);
  EXPECT_EQ(t[255], 0x2D02EF8Du);
}

// The worked examples of docs/device-protocol.md.
TEST(Frame, WorkedExamplesByteForByte) {
  // A connect request carries no payload, so its encoding is only the fixed overhead, the 24 bytes
  // of the expected string.
  Frame connect{.sequence = 1, .device = 5, .function = fn::kConnectDevice};
  EXPECT_EQ(EncodeFrame(connect),
            Hex("A5 5A 00 00 00 00 01 00 00 00 05 00 00 00 01 00 00 00 00 00 74 6E 77 C6 "));
  // The reply's single double makes an 8-byte payload, growing the frame from 24 to 32 bytes; the
  // reply flag is carried in the top bit of the function code, which is why codes above 0x7FFF are
  // refused further down.
  Frame time_reply{.sequence = 7, .device = 5, .function = fn::kReadDeviceTime, .reply = true};
  // Row finds the row by name, and EncodeArgs encodes only the values that travel in the reply.
  time_reply.payload = EncodeArgs(Row("ReadDeviceTime"), Direction::kReply, {Value{.d = 45000.5}});
  EXPECT_EQ(EncodeFrame(time_reply),
            Hex("A5 5A 08 00 00 00 07 00 00 00 05 00 00 00 10 80 00 00 00 00 "
                "00 00 00 00 10 F9 E5 40 71 81 15 25 "));
}

TEST(Frame, RoundTripCases) {
  struct Case {
    const char* what;
    Frame f;
  };
  // A payload of exactly kMaxPayload must still encode; one byte more is refused in the next test.
  std::vector<uint8_t> big(frame_layout::kMaxPayload, 0x5C);
  // The cases reach the extremes of each header field: sequence 0xFFFFFFFF, negative device and
  // status, the largest 15-bit function code, and payloads from empty to maximal.
  const Case cases[] = {
      {"empty request", {.sequence = 0, .device = 0, .function = 1}},
      {"negative device and status",
       {.sequence = 0xFFFFFFFF, .device = -7, .function = 0x7FFF, .reply = true, .status = -1}},
      {"small payload", {.sequence = 9, .device = 300, .function = 0x10, .payload = {1, 2, 3}}},
      {"largest payload", {.sequence = 2, .device = 1, .function = 0x20, .payload = big}},
  };
  for (const auto& c : cases) {
    auto bytes = EncodeFrame(c.f);
    // Every encoded frame is exactly kOverhead bytes plus its payload, whatever the header values.
    ASSERT_EQ(bytes.size(), frame_layout::kOverhead + c.f.payload.size()) << c.what;
    Decoded d = DecodeFrame(bytes);
    ASSERT_EQ(d.error, FrameError::kNone) << c.what;
    // Decoding must give back a frame equal to the one encoded, so negative device and status
    // values and the reply flag must survive the trip.
    EXPECT_EQ(d.frame, c.f) << c.what;
  }
}

TEST(Frame, EncodeRefusesOversizedPayloadAndReplyBitInCode) {
  // One byte over kMaxPayload is refused with std::length_error.
  Frame f{.function = 1};
  f.payload.assign(frame_layout::kMaxPayload + 1, 0);
  EXPECT_THROW(EncodeFrame(f), std::length_error);
  // 0x8001 sets the top bit of the 16-bit function code, and the encoder refuses it with the same
  // exception type as an oversized payload.
  Frame g{.function = 0x8001};
  EXPECT_THROW(EncodeFrame(g), std::length_error);
}

TEST(Frame, DecodeRefusesDamagedDatagrams) {
  Frame f{.sequence = 3, .device = 5, .function = 0x10, .payload = {9, 8, 7, 6}};
  const auto good = EncodeFrame(f);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    FrameError want;
  };
  // Toggles the lowest bit of one byte in a copy of the good frame, leaving the length unchanged
  // so only content checks can catch it.
  auto flip = [&](size_t at) {
    auto b = good;
    b[at] ^= 0x01;
    return b;
  };
  // Keeps the first n bytes of the good frame.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto extra = good;
  extra.push_back(0);
  auto huge = good;
  // Only the length field is rewritten to one above kMaxPayload; the now stale check stays, yet
  // decoding must report kTooLong rather than kBadCheck, so the length is judged before the check.
  EncodeFixed32(huge, frame_layout::kLength, frame_layout::kMaxPayload + 1);
  // Every prefix shorter than the full frame is kTruncated and one extra byte is kTrailing, so
  // decoding demands the exact announced length; forty 'A' bytes give kBadMark rather than a
  // length error, showing the mark is checked first.
  const Case cases[] = {
      {"empty", {}, FrameError::kTruncated},
      {"one byte", cut(1), FrameError::kTruncated},
      {"header only", cut(frame_layout::kHeaderSize), FrameError::kTruncated},
      {"check missing one byte", cut(good.size() - 1), FrameError::kTruncated},
      {"trailing byte", extra, FrameError::kTrailing},
      {"garbage", std::vector<uint8_t>(40, 0x41), FrameError::kBadMark},
      {"first mark byte", flip(0), FrameError::kBadMark},
      {"second mark byte", flip(1), FrameError::kBadMark},
      {"sequence bit", flip(frame_layout::kSequence), FrameError::kBadCheck},
      {"device bit", flip(frame_layout::kDevice), FrameError::kBadCheck},
      {"payload bit", flip(frame_layout::kPayload + 2), FrameError::kBadCheck},
      {"check bit", flip(good.size() - 1), FrameError::kBadCheck},
      {"announced length above maximum", huge, FrameError::kTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeFrame(c.bytes).error, c.want) << c.what;
}

TEST(FrameReader, ReassemblesFramesFedByteByByte) {
  std::vector<uint8_t> stream;
  std::vector<Frame> sent;
  // Four frames with payloads of 0, 3, 6 and 9 bytes go back to back, so one payload is empty and
  // frame boundaries fall at varying offsets.
  for (uint32_t i = 0; i < 4; ++i) {
    Frame f{.sequence = i, .device = 5, .function = 0x10, .payload = std::vector<uint8_t>(i * 3, uint8_t(i))};
    auto b = EncodeFrame(f);
    stream.insert(stream.end(), b.begin(), b.end());
    sent.push_back(f);
  }
  FrameReader r;
  std::vector<Frame> got;
  for (uint8_t byte : stream) {
    // Each call feeds a single byte, so the reader must keep partial headers and payloads across
    // calls.
    r.Feed(ConstBytes(&byte, 1));
    while (auto f = r.Next()) got.push_back(*f);
    // A partly received frame is not an error: error() stays kNone after every byte.
    ASSERT_EQ(r.error(), FrameError::kNone);
  }
  // Frames must come out in the order sent, none lost or repeated.
  EXPECT_EQ(got, sent);
}

TEST(FrameReader, WantsExactlyTheAnnouncedRest) {
  Frame f{.sequence = 1, .device = 2, .function = 3, .payload = std::vector<uint8_t>(100, 1)};
  auto b = EncodeFrame(f);
  FrameReader r;
  // Before any input the reader asks for a full header.
  EXPECT_EQ(r.Wanted(), frame_layout::kHeaderSize);
  r.Feed(ConstBytes(b.data(), frame_layout::kHeaderSize));
  EXPECT_FALSE(r.Next());
  // After the header it asks for exactly the rest of this frame, the 100 payload bytes plus the
  // check, taken from the announced length, and Next yields nothing until then.
  EXPECT_EQ(r.Wanted(), b.size() - frame_layout::kHeaderSize);
}

TEST(FrameReader, RefusesOversizedLengthFromTheHeaderAlone) {
  std::vector<uint8_t> header(frame_layout::kHeaderSize, 0);
  header[0] = frame_layout::kMark0;
  header[1] = frame_layout::kMark1;
  // 0xFFFFFFF0 is far above kMaxPayload; the reader refuses it as soon as the header is complete,
  // without waiting for that many bytes.
  EncodeFixed32(header, frame_layout::kLength, 0xFFFFFFF0u);
  FrameReader r;
  r.Feed(header);
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.error(), FrameError::kTooLong);
  // A stream that lost its framing stays refused.
  auto good = EncodeFrame(Frame{.function = 1});
  // Feeding a well-formed frame afterwards neither clears the error nor yields the frame.
  r.Feed(good);
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.error(), FrameError::kTooLong);
}

TEST(FrameReader, GarbageIsABadMark) {
  FrameReader r;
  // Text that is not a frame at all, such as an HTTP request, fails at the two mark bytes.
  std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  r.Feed(Span(junk));
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(r.error(), FrameError::kBadMark);
}

// ---------------------------------------------------------------------------

Value SampleValue(const ArgSpec& s, int salt) {
  // Each value is filled to the largest size its argument allows; salt, the argument's index, is
  // mixed in so neighbouring arguments differ and a swap between them shows.
  Value v;
  switch (s.kind) {
    case ArgKind::kInInt32:
    case ArgKind::kInOutInt32:
    // Integers are negative and offset by the salt, so sign handling and argument order are both
    // tested.
    case ArgKind::kOutInt32: v.i = -1000 - salt; break;
    case ArgKind::kOutInt64:
    // All eight bytes of the int64 differ, so a wrong byte order or a cut to 32 bits changes the
    // result.
    case ArgKind::kInInt64: v.i = 0x0102030405060708LL + salt; break;
    // The int8 sample has the top bit of its byte set.
    case ArgKind::kOutInt8: v.i = 0xF0 + salt; break;
    case ArgKind::kInDouble:
    case ArgKind::kOutDouble: v.d = 45000.25 + salt; break;
    case ArgKind::kInText:
    case ArgKind::kOutText:
    case ArgKind::kInOutText:
    // Texts get size - 1 bytes, the longest that still leaves room for the terminator in a buffer
    // of s.size.
    case ArgKind::kOutRef: v.bytes.assign(s.size - 1, static_cast<uint8_t>('a' + salt)); break;
    // Wide text holds size - 1 UTF-16 units of two bytes each, again leaving one unit for the
    // terminator.
    case ArgKind::kInWideText: v.bytes.assign(2 * (s.size - 1), static_cast<uint8_t>('A' + salt)); break;
    case ArgKind::kInBlock:
    case ArgKind::kOutBlock:
    // Blocks and byte runs fill their buffer exactly, with no terminator to reserve.
    case ArgKind::kInBytes: v.bytes.assign(s.size, static_cast<uint8_t>(salt)); break;
    case ArgKind::kOutEntries:
      // Two entries of s.size bytes each, so the entry count and the byte length must agree.
      v.entries = 2;
      v.bytes.assign(2 * s.size, static_cast<uint8_t>(salt));
      break;
    case ArgKind::kOutAIDRecords:
      // Texts of every length up to the largest.
      v.entries = s.count;
      // Record i gets a text1 of (i * 131) % s.size units, scattering lengths between 0 and s.size
      // - 1; text2 is maximal for record 0 and i units after that, so empty, short and full texts
      // all occur.
      for (uint32_t i = 0; i < s.count; ++i) {
        const std::vector<uint8_t> r = EncodeAIDRecord(
            {.value = {static_cast<int32_t>(i), -salt, 7, 8},
             .text1 = std::vector<uint8_t>(2 * ((i * 131) % (s.size)), static_cast<uint8_t>('a' + i)),
             .text2 = std::vector<uint8_t>(i == 0 ? 2 * (s.size - 1) : 2 * i, 0x4E)});
        v.bytes.insert(v.bytes.end(), r.begin(), r.end());
      }
      break;
    // Kinds not listed keep a default Value.
    default: break;
  }
  return v;
}

Values SampleValues(const FunctionSpec& f, Direction dir) {
  Values vs;
  for (size_t a = 0; a < ArgCount(f); ++a) {
    // Only arguments that travel in the given direction get a value, but each keeps the salt of
    // its index in the whole row, so an in/out argument gets the same sample both ways.
    bool travels = dir == Direction::kRequest ? SentInRequest(f.args[a].kind)
                                              : SentInReply(f.args[a].kind);
    if (travels) vs.push_back(SampleValue(f.args[a], static_cast<int>(a)));
  }
  return vs;
}

TEST(FunctionTable, EveryRowRoundTripsBothDirections) {
  for (const auto& f : kFunctions) {
    for (Direction dir : {Direction::kRequest, Direction::kReply}) {
      Values vs = SampleValues(f, dir);
      auto payload = EncodeArgs(f, dir, vs);
      // Decoding must accept the encoding and give back exactly the sample values.
      auto back = DecodeArgs(f, dir, payload);
      ASSERT_TRUE(back) << f.name;
      EXPECT_EQ(*back, vs) << f.name;
      // A payload one byte short must be refused; an empty payload has no shorter form and skips
      // this.
      if (!payload.empty()) {
        auto shorter = payload;
        shorter.pop_back();
        EXPECT_FALSE(DecodeArgs(f, dir, shorter)) << f.name << " short";
      }
      auto longer = payload;
      longer.push_back(0);
      // One byte too many must be refused too, so DecodeArgs requires the payload to end exactly
      // after the last value.
      EXPECT_FALSE(DecodeArgs(f, dir, longer)) << f.name << " long";
      // ZeroValues gives default values for the row and direction; they must encode to something
      // decodable, which covers empty texts and zero counts.
      auto zero = ZeroValues(f, dir);
      EXPECT_TRUE(DecodeArgs(f, dir, EncodeArgs(f, dir, zero))) << f.name << " zero";
    }
  }
}

TEST(FunctionTable, ArgumentOrderOnTheWire) {
  const FunctionSpec& f = Row("NewSetCardTimeInterval");
  // Two int32 values in row order, each four bytes little-endian: 1, then 0x01020304 as 04 03 02
  // 01.
  auto p = EncodeArgs(f, Direction::kRequest, {Value{.i = 1}, Value{.i = 0x01020304}});
  EXPECT_EQ(p, Hex("01 00 00 00 04 03 02 01 "));
  const FunctionSpec& t = Row("NewSetDeviceGroupSetup");
  std::string text = "AB";
  // A text travels as a four-byte count followed by its characters, with no terminator on the
  // wire: "AB" gives 02 00 00 00 41 42.
  p = EncodeArgs(t, Direction::kRequest, {Value{.bytes = {text.begin(), text.end()}}});
  EXPECT_EQ(p, Hex("02 00 00 00 41 42 "));
  // The handle stays local: SetDeviceID carries only the new number.
  p = EncodeArgs(Row("SetDeviceID"), Direction::kRequest, {Value{.i = 6}});
  EXPECT_EQ(p, Hex("06 00 00 00 "));
}

TEST(FunctionTable, TextsAndEntriesAboveTheirBuffersAreRefused) {
  const FunctionSpec& t = Row("NewSetDeviceGroupSetup");
  Value v;
  v.bytes.assign(kTextBufferSize, 'x');  // no room for the terminator
  // A text of kTextBufferSize bytes is refused on encoding with std::invalid_argument.
  EXPECT_THROW(EncodeArgs(t, Direction::kRequest, {v}), std::invalid_argument);
  std::vector<uint8_t> p(4, 0);
  EncodeFixed32(p, 0, kTextBufferSize);
  p.resize(4 + kTextBufferSize, 'x');
  // The same length announced in a payload is refused on decoding, even though all its bytes are
  // present.
  EXPECT_FALSE(DecodeArgs(t, Direction::kRequest, p));

  const FunctionSpec& s = Row("SearchDev");
  std::vector<uint8_t> q(4, 0);
  EncodeFixed32(q, 0, kSearchEntries + 1);
  // A reply announcing kSearchEntries + 1 entries is refused.
  EXPECT_FALSE(DecodeArgs(s, Direction::kReply, q));
  EncodeFixed32(q, 0, 0xFFFFFFFFu);  // a count whose size would overflow
  EXPECT_FALSE(DecodeArgs(s, Direction::kReply, q));
}

// A Set's values are the values its Read sends (the slot: a door, an index)
// followed by what the Read answers.
TEST(FunctionTable, StorePairsShareOneLayout) {
  // Rows sharing a non-empty store key are grouped; each key must have exactly two rows, a Set and
  // a Read, each naming the other through StorePartner.
  std::map<std::string_view, std::vector<const FunctionSpec*>> pairs;
  for (const auto& f : kFunctions)
    if (!f.store.empty()) pairs[f.store].push_back(&f);
  ASSERT_FALSE(pairs.empty());
  size_t with_slot = 0;
  for (const auto& [key, rows] : pairs) {
    ASSERT_EQ(rows.size(), 2u) << key;
    EXPECT_EQ(StorePartner(*rows[0]), rows[1]) << key;
    EXPECT_EQ(StorePartner(*rows[1]), rows[0]) << key;
    // The Set is the row whose reply carries no values.
    const bool first_is_set = ZeroValues(*rows[0], Direction::kReply).empty();
    const FunctionSpec* set = first_is_set ? rows[0] : rows[1];
    const FunctionSpec* read = first_is_set ? rows[1] : rows[0];
    ASSERT_TRUE(ZeroValues(*set, Direction::kReply).empty()) << key << ": one Set";
    ASSERT_FALSE(ZeroValues(*read, Direction::kReply).empty()) << key << ": one Read";
    Values vs = SampleValues(*set, Direction::kRequest);
    // picks counts the values the Read sends in its request; a Read taking one door index gives
    // picks 1, so the Set's first value is the door and the rest are what the Read answers, and
    // the Set must hold at least one value past the slot.
    const size_t picks = ZeroValues(*read, Direction::kRequest).size();
    ASSERT_LT(picks, vs.size()) << key;
    if (picks > 0) ++with_slot;
    Values pick(vs.begin(), vs.begin() + static_cast<ptrdiff_t>(picks));
    Values kept(vs.begin() + static_cast<ptrdiff_t>(picks), vs.end());
    // The slot travels as the Read's request, the rest as its reply.
    auto slot = EncodeArgs(*read, Direction::kRequest, pick);
    EXPECT_EQ(DecodeArgs(*read, Direction::kRequest, slot), pick) << key;
    auto answer = EncodeArgs(*read, Direction::kReply, kept);
    EXPECT_EQ(DecodeArgs(*read, Direction::kReply, answer), kept) << key;
    // And byte for byte the Set's own request.
    slot.insert(slot.end(), answer.begin(), answer.end());
    // The Read's request bytes followed by its reply bytes must equal the Set's request byte for
    // byte, so one layout serves both.
    EXPECT_EQ(slot, EncodeArgs(*set, Direction::kRequest, vs)) << key;
  }
  // At least one pair has a slot, so the split above is exercised with picks above zero.
  EXPECT_GT(with_slot, 0u);
}

// One row per argument kind: the bytes on the wire, and what is refused.
TEST(FunctionTable, NewKindsOnTheWire) {
  // int64 in, after an int32.
  auto p = EncodeArgs(Row("PrivateSetDeviceSerial"), Direction::kRequest,
                      {Value{.i = 7}, Value{.i = (int64_t{1} << 40) + 5}});
  // The int64 follows the int32 as eight little-endian bytes: (1 << 40) + 5 gives 05 00 00 00 00
  // 01 00 00.
  EXPECT_EQ(p, Hex("07 00 00 00 05 00 00 00 00 01 00 00 "));
  // int8 out, then a reference.
  std::string mark = "M1";
  p = EncodeArgs(Row("NewReadClockMark"), Direction::kReply,
                 {Value{.i = 0xAB}, Value{.bytes = {mark.begin(), mark.end()}}});
  // An int8 takes a single byte with no padding, and the reference after it is a count and its
  // bytes: AB, then 02 00 00 00 4D 31.
  EXPECT_EQ(p, Hex("AB 02 00 00 00 4D 31 "));
  // UTF-16: the count is in units.
  p = EncodeArgs(Row("SetDeviceVoice"), Direction::kRequest,
                 {Value{.i = 2}, Value{.bytes = {0x41, 0x00, 0x2D, 0x4E}}});
  // Four bytes of UTF-16 are announced as 2 units, not 4 bytes.
  EXPECT_EQ(p, Hex("02 00 00 00 02 00 00 00 41 00 2D 4E "));
  // A byte run carries its own length, which may hold a NUL.
  p = EncodeArgs(Row("NewSetDisplayScreen"), Direction::kRequest,
                 {Value{.i = 5}, Value{.bytes = {0x01, 0x00, 0x86}}, Value{.i = 3}});
  // The run's count, 3, includes the 0x00 inside it, and the int32 after the run follows
  // immediately.
  EXPECT_EQ(p, Hex("05 00 00 00 03 00 00 00 01 00 86 03 00 00 00 "));
  // An in/out text travels both ways.
  const FunctionSpec& t = Row("PrivateDeviceFunction");
  std::string in = "ask";
  p = EncodeArgs(t, Direction::kRequest,
                 {Value{.i = 1}, Value{.bytes = {in.begin(), in.end()}}, Value{.i = 9}});
  EXPECT_EQ(p, Hex("01 00 00 00 03 00 00 00 61 73 6B 09 00 00 00 "));
  // For this row's reply direction the test only requires the sample values to round-trip.
  EXPECT_TRUE(DecodeArgs(t, Direction::kReply, EncodeArgs(t, Direction::kReply,
                                                          SampleValues(t, Direction::kReply))));
}

TEST(FunctionTable, NewKindsAboveTheirBuffersAreRefused) {
  struct Case {
    const char* function;
    Direction dir;
    size_t arg;             // the value that is too long
    size_t bytes;           // its length in bytes
  };
  // Each case puts one value one step past its limit: a text or byte run one byte too long, a
  // UTF-16 text with no unit left for its terminator or with an odd byte count, and the serial and
  // long-text fields at full size with no room for a terminator.
  const Case cases[] = {
      {"SetDeviceVoice", Direction::kRequest, 1, 2 * kTextBufferSize},    // no room for NUL
      {"SetDeviceVoice", Direction::kRequest, 1, 3},                      // half a unit
      {"NewSetDisplayScreen", Direction::kRequest, 1, kTextBufferSize + 1},
      {"NewReadClockMark", Direction::kReply, 1, kTextBufferSize},
      {"PrivateDeviceFunction", Direction::kRequest, 1, kTextBufferSize},
      {"PrivateDeviceFunction", Direction::kReply, 1, kTextBufferSize},
      {"ReadClockSerialNo", Direction::kReply, 0, kSerialTextSize},
      {"NewDownLoadCardList", Direction::kRequest, 5, kLongTextSize},
  };
  for (const auto& c : cases) {
    const FunctionSpec& f = Row(c.function);
    Values vs = SampleValues(f, c.dir);
    ASSERT_LT(c.arg, vs.size()) << c.function;
    // arg indexes the travelling values for that direction, not the row's arguments.
    vs[c.arg].bytes.assign(c.bytes, 0x33);
    EXPECT_THROW(EncodeArgs(f, c.dir, vs), std::invalid_argument) << c.function << c.bytes;
  }
  // Decoding refuses the same lengths announced on the wire.
  const FunctionSpec& w = Row("SetDeviceVoice");
  std::vector<uint8_t> q = Hex("02 00 00 00 ");
  size_t at = q.size();
  q.resize(at + 4);
  EncodeFixed32(q, at, kTextBufferSize);  // units: one too many
  q.resize(q.size() + 2 * kTextBufferSize, 0x41);
  // A UTF-16 count of kTextBufferSize units is refused even with all its bytes present.
  EXPECT_FALSE(DecodeArgs(w, Direction::kRequest, q));
  const FunctionSpec& b = Row("NewSetDisplayScreen");
  std::vector<uint8_t> r = Hex("05 00 00 00 ");
  at = r.size();
  r.resize(at + 4);
  EncodeFixed32(r, at, kTextBufferSize + 1);
  r.resize(r.size() + kTextBufferSize + 1, 0x41);
  // A four-byte int32 completes the payload, so the only fault is the run's announced length.
  r.resize(r.size() + 4, 0);
  EXPECT_FALSE(DecodeArgs(b, Direction::kRequest, r));
}

// Every row names its arguments as tarnvale.h does, in the same order.
TEST(FunctionTable, ParameterNamesAreTheHeaders) {
  // TARNVALE_HEADER is a macro holding the header's path; the test fails if that file cannot be
  // opened.
  std::ifstream in(TARNVALE_HEADER);
  ASSERT_TRUE(in) << TARNVALE_HEADER;
  std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Block comments are replaced by a space, so commented-out prototypes and comment text inside
  // parameter lists are not matched.
  for (size_t open; (open = header.find("/*")) != std::string::npos;)  // comments out
    header.replace(open, header.find("*/", open) + 2 - open, " ");
  std::map<std::string, std::string> declared;  // function -> "name,name,..."
  // Captures the function name and the parameter list of each declaration marked TARNVALE_API and
  // ending in a semicolon; the lazy return-type part lets pointer return types through.
  const std::regex prototype(R"(TARNVALE_API\s+[\w\s\*]+?\b(\w+)\s*\(([^)]*)\)\s*;)");
  const std::regex last_word(R"((\w+)\s*$)");
  for (std::sregex_iterator m(header.begin(), header.end(), prototype), end; m != end; ++m) {
    std::string names, list = (*m)[2];
    std::stringstream pieces(list);
    // The last word of each comma-separated piece is the parameter name, as in "const char* PWD"
    // giving PWD; a lone void is dropped, so f(void) gives an empty list.
    for (std::string piece; std::getline(pieces, piece, ',');) {
      std::smatch w;
      if (std::regex_search(piece, w, last_word) && w[1] != "void")
        names += (names.empty() ? "" : ",") + w[1].str();
    }
    declared[(*m)[1]] = names;
  }
  // SetClockAIDData takes one record by value; its row lists the record's
  // fields instead, as they travel.
  const std::map<std::string, std::string> by_fields = {
      {"SetClockAIDData", "handle,Value0,Value1,Value2,Value3,Text1,Text2"}};
  for (const FunctionSpec& f : kFunctions) {
    ASSERT_TRUE(declared.count(std::string(f.name))) << f.name << " is not declared";
    // SetClockAIDData's header takes the record as one parameter, so its row is checked against
    // the expanded field list instead.
    if (auto it = by_fields.find(std::string(f.name)); it != by_fields.end()) {
      EXPECT_EQ(declared[it->first], "handle,AIDData");
      EXPECT_EQ(f.params, it->second);
      continue;
    }
    EXPECT_EQ(declared[std::string(f.name)], f.params) << f.name;
  }
  // The header declares exactly one function more than the table has rows.
  EXPECT_EQ(declared.size(), kFunctionCount + 1) << "the rows and ConnectionPerThread";
  // ParamName gives the name at an argument index, and an empty string past the last one.
  EXPECT_EQ(ParamName(Row("NewSetManagerCard"), 3), "PWD");
  EXPECT_EQ(ParamName(Row("NewSetManagerCard"), 4), "");
}

// The identifier record on the wire, byte for byte (docs/device-protocol.md,
// "Application identifiers"): the same from the record codec and from
// SetClockAIDData's row, and eight of them make ReadClockAIDData's reply.
TEST(AIDRecords, WorkedExampleByteForByte) {
  // A record is four int32 values, then text1 as a unit count and its UTF-16 bytes, then text2 the
  // same way: here 2 units, then 1.
  const AIDWireRecord rec{.value = {3, 10, 20, -1}, .text1 = {0x41, 0x00, 0x30, 0x00}, .text2 = {0x2D, 0x4E}};
  const std::vector<uint8_t> want =
      Hex("03 00 00 00 0A 00 00 00 14 00 00 00 FF FF FF FF 02 00 00 00 41 00 30 00 01 00 00 00 2D 4E ");
  EXPECT_EQ(EncodeAIDRecord(rec), want);
  // kFixedSize covers the four values and both counts; three UTF-16 units add six bytes, making 30
  // in all.
  EXPECT_EQ(want.size(), aid_layout::kFixedSize + 2 * 3);
  // With a 2-unit text1, text2's count starts at 16 + 4 + 4 = 24 and its text at 28, which is what
  // the offset helpers must give.
  EXPECT_EQ(aid_layout::Text2UnitsAt(2), 24u);
  EXPECT_EQ(aid_layout::Text2At(2), 28u);
  size_t at = 0;
  // DecodeAIDRecord moves at past the bytes it consumed, here all 30.
  EXPECT_EQ(DecodeAIDRecord(want, &at), rec);
  EXPECT_EQ(at, want.size());
  // The Set's request is exactly the record.
  EXPECT_EQ(EncodeArgs(Row("SetClockAIDData"), Direction::kRequest,
                       {Value{.i = 3}, Value{.i = 10}, Value{.i = 20}, Value{.i = -1}, Value{.bytes = rec.text1},
                        Value{.bytes = rec.text2}}),
            want);
  // The Read's reply: eight records back to back, nothing else.
  std::vector<uint8_t> reply;
  for (int i = 0; i < 8; ++i) reply.insert(reply.end(), want.begin(), want.end());
  // The reply holds 240 bytes of eight records, and the decoded value keeps them as one byte run
  // with entries 8.
  auto v = DecodeArgs(Row("ReadClockAIDData"), Direction::kReply, reply);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0].entries, 8u);
  EXPECT_EQ((*v)[0].bytes, reply);
  // Dropping the last 30 bytes leaves seven whole records, which is refused, so the reply must
  // hold exactly eight.
  EXPECT_FALSE(DecodeArgs(Row("ReadClockAIDData"), Direction::kReply,
                          std::vector<uint8_t>(reply.begin(), reply.end() - 30)))
      << "seven records";
}

TEST(AIDRecords, CountsTheBytesDoNotBackAreRefused) {
  // Each byte string is too short for the fixed part or announces a text count that its bytes
  // cannot fill.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than the fixed part", "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00 00 00 00 "},
      {"n1 above 1023", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 "},
      {"n1 past the end", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 41 00 00 00 00 00 "},
      {"n2 past the end", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 "},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    EXPECT_FALSE(DecodeAIDRecord(Hex(c.bytes), &at)) << c.what;
    // A refused record leaves at at 0, so nothing is consumed.
    EXPECT_EQ(at, 0u) << c.what;
  }
  // 1024 UTF-16 units for text1 exceed the 1023 the decoder accepts, and a one-byte text2 is half
  // a unit; both throw std::invalid_argument.
  EXPECT_THROW(EncodeAIDRecord({.text1 = std::vector<uint8_t>(2 * 1024, 'x')}), std::invalid_argument);
  EXPECT_THROW(EncodeAIDRecord({.text2 = {0x41}}), std::invalid_argument);
  // Seven empty records of 24 bytes each under an entry count of 8 are refused when encoding the
  // reply.
  Value short_table{.bytes = std::vector<uint8_t>(7 * 24, 0), .entries = 8};
  EXPECT_THROW(EncodeArgs(Row("ReadClockAIDData"), Direction::kReply, {short_table}), std::invalid_argument);
}

TEST(FunctionTable, LookupByNameAndCode) {
  EXPECT_EQ(FindFunction("ReadDeviceTime")->code, fn::kReadDeviceTime);
  EXPECT_EQ(FindFunction(fn::kSetDeviceID)->name, "SetDeviceID");
  // Code 0, an unused code and an unknown name all give no row.
  EXPECT_EQ(FindFunction(uint16_t{0}), nullptr);
  EXPECT_EQ(FindFunction(uint16_t{0x7ABC}), nullptr);
  EXPECT_EQ(FindFunction("NoSuchFunction"), nullptr);
  EXPECT_EQ(FindFunction("GetDevHandle")->route, Route::kLocal);
}

// Damaged input of every kind: whatever decodes re-encodes to the same
// bytes, and nothing reads outside its buffer (the sanitizers watch).
TEST(Decoding, DamagedFramesAndPayloadsRoundTripOrAreRefused) {
  // A fixed seed makes every run damage the same inputs, so a failure reproduces.
  std::mt19937 rng(20240601);
  auto byte = [&] { return static_cast<uint8_t>(rng() & 0xFF); };
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    const FunctionSpec& f = kFunctions[rng() % kFunctionCount];
    Direction dir = rng() % 2 ? Direction::kRequest : Direction::kReply;
    // The payload starts as a valid encoding of sample values before it is damaged.
    std::vector<uint8_t> payload = EncodeArgs(f, dir, SampleValues(f, dir));
    // Damage: flip bytes, cut, or extend.
    switch (rng() % 3) {
      case 0:
        // Case 0 overwrites up to three random positions, possibly with the same value; case 1
        // cuts to a random shorter length; case 2 appends up to seven random bytes.
        for (int k = 0; k < 3 && !payload.empty(); ++k) payload[rng() % payload.size()] = byte();
        break;
      case 1: payload.resize(payload.empty() ? 0 : rng() % payload.size()); break;
      case 2: for (int k = rng() % 8; k > 0; --k) payload.push_back(byte()); break;
    }
    // Damaged payloads may still decode; when one does, re-encoding must give the same bytes, so
    // no two payloads decode to the same values.
    if (auto v = DecodeArgs(f, dir, payload)) {
      ++decoded;
      EXPECT_EQ(EncodeArgs(f, dir, *v), payload) << f.name;
    }
    // The function code is masked to 15 bits so EncodeFrame does not throw over the reply bit.
    Frame fr{.sequence = static_cast<uint32_t>(rng()), .device = static_cast<int32_t>(rng()),
             .function = static_cast<uint16_t>(rng() & 0x7FFF), .reply = rng() % 2 == 0,
             .status = static_cast<int32_t>(rng()), .payload = payload};
    std::vector<uint8_t> bytes = EncodeFrame(fr);
    int flips = static_cast<int>(rng() % 3);
    // Up to two bytes are overwritten, and one time in four the frame is cut to a random shorter
    // length, possibly zero.
    for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = byte();
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    Decoded d = DecodeFrame(bytes);
    if (d.error == FrameError::kNone) {
      EXPECT_EQ(EncodeFrame(d.frame), bytes);
    }
    // Only with no overwrite and no cut must the frame decode unchanged; an overwrite may still
    // leave a valid frame, which the re-encode check above covers.
    if (flips == 0 && bytes.size() == EncodeFrame(fr).size()) {
      EXPECT_EQ(d.error, FrameError::kNone);
      EXPECT_EQ(d.frame, fr);
    }
    FrameReader reader;
    reader.Feed(bytes);
    // The reader gets the whole damaged buffer at once; any frame it yields must span all of it,
    // since the buffer held at most one frame.
    while (auto g = reader.Next()) {
      EXPECT_EQ(EncodeFrame(*g).size(), bytes.size());
    }
  }
  // Some damaged payloads must decode, so the re-encode check above actually runs.
  EXPECT_GT(decoded, 0);
}

}  // namespace
