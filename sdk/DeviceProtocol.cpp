/*
 * Implements the frame codec and the row-driven argument codec declared in DeviceProtocol.h.
 * EncodeFrame writes the header, the payload and a reflected CRC-32 over both. Incoming bytes take
 * one of two paths: a datagram goes straight to DecodeFrame, while a stream goes through
 * FrameReader, which buffers bytes, asks InspectHeader for each frame's total size and then hands
 * exactly that many bytes to DecodeFrame. EncodeArgs and DecodeArgs walk a FunctionSpec's
 * arguments in order and skip those that do not travel in the given Direction, so both sides must
 * use the same row and direction. ZeroValues builds a value list that EncodeArgs accepts for the
 * same row and direction.
 */
#include "DeviceProtocol.h"

#include <cstring>
#include <stdexcept>

#include "AIDRecords.h"

namespace itarnvale::sdk {

namespace {

// Builds the reflected CRC-32 table. Each entry is the register after eight shift-and-xor steps
// that start from the byte value. For example, i = 0x80 shifts right seven times down to 1, and
// the eighth step gives 0 ^ 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCheckTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
// Built at compile time, so FrameCheck needs no initialisation at run time. The two asserts pin
// entries 1 and 255 to their expected values.
constexpr std::array<uint32_t, 256> kCheckTable = MakeCheckTable();
static_assert(kCheckTable[1] == 0x77073096u);
static_assert(kCheckTable[255] == 0x2D02EF8Du);

}  // namespace

const std::array<uint32_t, 256>& FrameCheckTable() { return kCheckTable; }

// Starts from all ones and inverts at the end, so an empty span gives 0. For each byte, the low
// byte of (register xor byte) selects a table entry, which is xored with the register shifted
// right by eight.
uint32_t FrameCheck(ConstBytes data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCheckTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the header into a zero-filled buffer of kOverhead + n bytes, copies the payload, then
// computes the check over everything before the check. For example, a 5-byte payload gives a
// 29-byte frame with the check at offset 25.
std::vector<uint8_t> EncodeFrame(const Frame& f) {
  using namespace frame_layout;
  if (f.payload.size() > kMaxPayload) throw std::length_error("frame payload above maximum");
  if ((f.function & kReplyBit) != 0) throw std::length_error("function code uses the reply bit");
  std::vector<uint8_t> out(kOverhead + f.payload.size());
  Bytes b(out);
  b[kMark] = kMark0;
  b[kMark + 1] = kMark1;
  EncodeFixed32(b, kLength, static_cast<uint32_t>(f.payload.size()));
  EncodeFixed32(b, kSequence, f.sequence);
  EncodeInt32(b, kDevice, f.device);
  // Folds the reply flag into bit 15. The throw above has already ensured that the function code
  // alone does not use that bit.
  uint16_t code = static_cast<uint16_t>(f.function | (f.reply ? kReplyBit : 0));
  b[kFunction] = static_cast<uint8_t>(code);
  b[kFunction + 1] = static_cast<uint8_t>(code >> 8);
  EncodeInt32(b, kStatus, f.status);
  // The guard keeps memcpy from receiving an empty vector's data pointer, which may be null;
  // memcpy with null is undefined even for zero bytes.
  if (!f.payload.empty()) std::memcpy(out.data() + kPayload, f.payload.data(), f.payload.size());
  size_t check_at = kPayload + f.payload.size();
  // The check covers the mark and the header as well as the payload. A flipped header bit
  // therefore fails DecodeFrame's check even when the length still parses.
  EncodeFixed32(b, check_at, FrameCheck(ConstBytes(out.data(), check_at)));
  return out;
}

std::string_view FrameErrorText(FrameError e) {
  switch (e) {
    case FrameError::kNone: return "no error";
    case FrameError::kBadMark: return "bad start mark";
    case FrameError::kTooLong: return "announced length above maximum";
    case FrameError::kBadCheck: return "check mismatch";
    case FrameError::kTruncated: return "frame shorter than announced";
    case FrameError::kTrailing: return "bytes after the frame";
  }
  return "unknown";
}

// The header-size precondition is handed to RequireRoom before any field is read; DecodeFrame,
// Next and Wanted all check for kHeaderSize bytes first. The mark is checked before the length.
// Because n is at most kMaxPayload here, the size_t total cannot overflow.
HeaderInfo InspectHeader(ConstBytes header) {
  using namespace frame_layout;
  RequireRoom(header.size(), 0, kHeaderSize);
  if (header[kMark] != kMark0 || header[kMark + 1] != kMark1) return {FrameError::kBadMark, 0};
  uint32_t n = DecodeFixed32(header, kLength);
  if (n > kMaxPayload) return {FrameError::kTooLong, 0};
  return {FrameError::kNone, kOverhead + n};
}

// Checks in this order: short header, then mark and length, then too few bytes, then too many
// bytes, then the check. The first failure wins.
Decoded DecodeFrame(ConstBytes bytes) {
  using namespace frame_layout;
  Decoded d;
  // With fewer than 20 bytes, a wrong mark that can already be seen gives kBadMark. Anything else,
  // including a single byte, counts as truncated.
  if (bytes.size() < kHeaderSize) {
    d.error = (bytes.size() >= 2 && (bytes[0] != kMark0 || bytes[1] != kMark1))
                  ? FrameError::kBadMark
                  : FrameError::kTruncated;
    return d;
  }
  HeaderInfo h = InspectHeader(bytes);
  if (h.error != FrameError::kNone) {
    d.error = h.error;
    return d;
  }
  if (bytes.size() < h.total) {
    d.error = FrameError::kTruncated;
    return d;
  }
  // A datagram must hold one frame and nothing more. A trailing byte is an error even when the
  // frame before it is intact.
  if (bytes.size() > h.total) {
    d.error = FrameError::kTrailing;
    return d;
  }
  size_t check_at = h.total - kCheckSize;
  // The stored check sits at total - 4 and covers bytes [0, total - 4), mark and header included.
  if (DecodeFixed32(bytes, check_at) != FrameCheck(bytes.first(check_at))) {
    d.error = FrameError::kBadCheck;
    return d;
  }
  Frame& f = d.frame;
  f.sequence = DecodeFixed32(bytes, kSequence);
  f.device = DecodeInt32(bytes, kDevice);
  // The 16-bit code is read low byte first, and the reply bit is split off into its own field.
  uint16_t code = static_cast<uint16_t>(bytes[kFunction] | (bytes[kFunction + 1] << 8));
  f.reply = (code & kReplyBit) != 0;
  f.function = static_cast<uint16_t>(code & ~kReplyBit);
  f.status = DecodeInt32(bytes, kStatus);
  // The payload is whatever lies between the header and the check, possibly nothing.
  f.payload.assign(bytes.begin() + kPayload, bytes.begin() + static_cast<ptrdiff_t>(check_at));
  return d;
}

// Once an error is latched, input is dropped, because framing cannot be regained from the middle
// of a stream.
void FrameReader::Feed(ConstBytes bytes) {
  if (error_ != FrameError::kNone) return;
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Below a full header it asks for the rest of the header: with 7 bytes buffered it returns 13.
// With a header it asks for the rest of the frame: payload 100 with 50 bytes buffered gives 124 -
// 50 = 74. After a bad header, or with a whole frame already buffered, it returns 1.
size_t FrameReader::Wanted() const {
  using namespace frame_layout;
  if (buf_.size() < kHeaderSize) return kHeaderSize - buf_.size();
  HeaderInfo h = InspectHeader(buf_);
  if (h.error != FrameError::kNone || buf_.size() >= h.total) return 1;
  return h.total - buf_.size();
}

// Returns at most one frame per call, so a caller that fed several frames at once must loop until
// nullopt. After a frame, only its own bytes are erased and the rest stays for the next call.
std::optional<Frame> FrameReader::Next() {
  using namespace frame_layout;
  if (error_ != FrameError::kNone || buf_.size() < kHeaderSize) return std::nullopt;
  HeaderInfo h = InspectHeader(buf_);
  // A bad mark or an oversized length latches the error and drops the buffer before any payload is
  // waited for.
  if (h.error != FrameError::kNone) {
    error_ = h.error;
    buf_.clear();
    return std::nullopt;
  }
  if (buf_.size() < h.total) return std::nullopt;
  // The span is exactly h.total bytes, so kTruncated and kTrailing cannot occur here; only a check
  // mismatch can.
  Decoded d = DecodeFrame(ConstBytes(buf_.data(), h.total));
  if (d.error != FrameError::kNone) {
    error_ = d.error;
    buf_.clear();
    return std::nullopt;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(h.total));
  return std::move(d.frame);
}

// Wraps FindFunction for names the calling code expects to exist. A misspelled name throws at its
// first use.
const FunctionSpec& Row(std::string_view name) {
  const FunctionSpec* f = FindFunction(name);
  if (f == nullptr) throw std::logic_error("no function row " + std::string(name));
  return *f;
}

// ---------------------------------------------------------------------------

namespace {

bool Travels(ArgKind k, Direction dir) {
  return dir == Direction::kRequest ? SentInRequest(k) : SentInReply(k);
}

// Grows the vector by four bytes and encodes the value at the old end.
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  EncodeFixed32(out, at, v);
}

// Bytes a text, byte run or reference may carry: a text leaves room for its
// NUL (UTF-16: two bytes a unit), a byte run fills its buffer.
uint64_t MaxBytes(const ArgSpec& s) {
  // A zero size allows no bytes. This guard also keeps the size - 1 below from wrapping.
  if (s.size == 0) return 0;
  switch (s.kind) {
    case ArgKind::kInBytes: return s.size;
    // Computed in 64 bits. For example, size 1024 gives 2046 bytes, which is 1023 units.
    case ArgKind::kInWideText: return 2 * (uint64_t{s.size} - 1);
    default: return s.size - 1;
  }
}

void Append64(std::vector<uint8_t>& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 8);
  EncodeFixed64(out, at, v);
}

}  // namespace

// Consumes values in argument order, one for each argument that travels in dir. Both too few and
// too many values throw std::invalid_argument, and the message names the row.
std::vector<uint8_t> EncodeArgs(const FunctionSpec& f, Direction dir, const Values& values) {
  std::vector<uint8_t> out;
  size_t vi = 0;
  for (size_t a = 0; a < ArgCount(f); ++a) {
    const ArgSpec& s = f.args[a];
    if (!Travels(s.kind, dir)) continue;
    if (vi >= values.size()) throw std::invalid_argument(std::string(f.name) + ": too few values");
    const Value& v = values[vi++];
    switch (s.kind) {
      case ArgKind::kInInt32:
      case ArgKind::kInOutInt32:
      case ArgKind::kOutInt32:
        // Keeps the low 32 bits: -1 goes out as FF FF FF FF, and 0x100000005 goes out as 5.
        Append32(out, static_cast<uint32_t>(static_cast<int32_t>(v.i)));
        break;
      case ArgKind::kOutInt64:
      case ArgKind::kInInt64:
        Append64(out, static_cast<uint64_t>(v.i));
        break;
      case ArgKind::kOutInt8:
        out.push_back(static_cast<uint8_t>(v.i));
        break;
      case ArgKind::kInDouble:
      case ArgKind::kOutDouble: {
        uint64_t bits;
        // The double's bit pattern is copied out unchanged and sent as a 64-bit integer.
        std::memcpy(&bits, &v.d, sizeof bits);
        Append64(out, bits);
        break;
      }
      case ArgKind::kInText:
      case ArgKind::kOutText:
      case ArgKind::kInOutText:
      case ArgKind::kOutRef:
      case ArgKind::kInBytes:
        if (v.bytes.size() > MaxBytes(s))
          throw std::invalid_argument(std::string(f.name) + ": text longer than its buffer");
        Append32(out, static_cast<uint32_t>(v.bytes.size()));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case ArgKind::kInWideText:
        if (v.bytes.size() % 2 != 0 || v.bytes.size() > MaxBytes(s))
          throw std::invalid_argument(std::string(f.name) + ": text longer than its buffer");
        // The prefix counts UTF-16 units, not bytes: 6 bytes send a prefix of 3.
        Append32(out, static_cast<uint32_t>(v.bytes.size() / 2));
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case ArgKind::kInBlock:
      case ArgKind::kOutBlock:
        if (v.bytes.size() != s.size)
          throw std::invalid_argument(std::string(f.name) + ": block of the wrong size");
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case ArgKind::kOutEntries:
        // Up to s.count entries, each exactly s.size bytes; the entry count travels first.
        if (v.entries > s.count || v.bytes.size() != static_cast<size_t>(v.entries) * s.size)
          throw std::invalid_argument(std::string(f.name) + ": bad entry list");
        Append32(out, v.entries);
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case ArgKind::kOutAIDRecords:
        // The bytes must parse as exactly s.count records that fill them. They go out without a
        // length prefix, because each record carries its own text counts.
        if (v.entries != s.count || !DecodeAIDRecords(v.bytes, s.count))
          throw std::invalid_argument(std::string(f.name) + ": bad identifier records");
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
        break;
      case ArgKind::kNone:
      case ArgKind::kHandle:
      case ArgKind::kConnBlock:
      case ArgKind::kCallback:
        break;
    }
  }
  if (vi != values.size()) throw std::invalid_argument(std::string(f.name) + ": too many values");
  return out;
}

// Walks the row the same way as EncodeArgs. It refuses any payload that runs short, carries an
// out-of-range count, or leaves bytes over.
std::optional<Values> DecodeArgs(const FunctionSpec& f, Direction dir, ConstBytes p) {
  Values values;
  size_t at = 0;
  // Compares n with the bytes left rather than at + n with the size, so a huge n cannot overflow
  // the sum.
  auto room = [&](size_t n) { return at <= p.size() && n <= p.size() - at; };
  for (size_t a = 0; a < ArgCount(f); ++a) {
    const ArgSpec& s = f.args[a];
    if (!Travels(s.kind, dir)) continue;
    Value v;
    switch (s.kind) {
      case ArgKind::kInInt32:
      case ArgKind::kInOutInt32:
      case ArgKind::kOutInt32:
        if (!room(4)) return std::nullopt;
        v.i = DecodeInt32(p, at);
        at += 4;
        break;
      case ArgKind::kOutInt64:
      case ArgKind::kInInt64:
        if (!room(8)) return std::nullopt;
        v.i = static_cast<int64_t>(DecodeFixed64(p, at));
        at += 8;
        break;
      case ArgKind::kOutInt8:
        if (!room(1)) return std::nullopt;
        v.i = p[at];
        at += 1;
        break;
      case ArgKind::kInDouble:
      case ArgKind::kOutDouble:
        if (!room(8)) return std::nullopt;
        v.d = DecodeDouble(p, at);
        at += 8;
        break;
      case ArgKind::kInText:
      case ArgKind::kOutText:
      case ArgKind::kInOutText:
      case ArgKind::kOutRef:
      case ArgKind::kInBytes:
      case ArgKind::kInWideText: {
        if (!room(4)) return std::nullopt;
        uint64_t n = DecodeFixed32(p, at);
        at += 4;
        // Units become bytes before the limit check. For size 1024, 1023 units (2046 bytes) pass,
        // while 1024 units (2048 bytes) are refused.
        if (s.kind == ArgKind::kInWideText) n *= 2;
        if (n > MaxBytes(s) || !room(n)) return std::nullopt;
        v.bytes.assign(p.begin() + static_cast<ptrdiff_t>(at),
                       p.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        break;
      }
      case ArgKind::kInBlock:
      case ArgKind::kOutBlock:
        if (!room(s.size)) return std::nullopt;
        v.bytes.assign(p.begin() + static_cast<ptrdiff_t>(at),
                       p.begin() + static_cast<ptrdiff_t>(at + s.size));
        at += s.size;
        break;
      case ArgKind::kOutEntries: {
        if (!room(4)) return std::nullopt;
        uint32_t n = DecodeFixed32(p, at);
        at += 4;
        if (n > s.count || !room(static_cast<size_t>(n) * s.size)) return std::nullopt;
        size_t len = static_cast<size_t>(n) * s.size;
        v.entries = n;
        v.bytes.assign(p.begin() + static_cast<ptrdiff_t>(at),
                       p.begin() + static_cast<ptrdiff_t>(at + len));
        at += len;
        break;
      }
      case ArgKind::kOutAIDRecords: {
        // Exactly s.count records, each self-delimiting.
        const size_t begin = at;
        // DecodeAIDRecord advances at only on success. The raw record bytes from begin to at are
        // kept exactly as they arrived.
        for (uint32_t i = 0; i < s.count; ++i)
          if (!DecodeAIDRecord(p, &at)) return std::nullopt;
        v.entries = s.count;
        v.bytes.assign(p.begin() + static_cast<ptrdiff_t>(begin), p.begin() + static_cast<ptrdiff_t>(at));
        break;
      }
      case ArgKind::kNone:
      case ArgKind::kHandle:
      case ArgKind::kConnBlock:
      case ArgKind::kCallback:
        continue;
    }
    values.push_back(std::move(v));
  }
  // Any bytes after the last travelling argument make the whole payload invalid.
  if (at != p.size()) return std::nullopt;
  return values;
}

Values ZeroValues(const FunctionSpec& f, Direction dir) {
  Values values;
  for (size_t a = 0; a < ArgCount(f); ++a) {
    const ArgSpec& s = f.args[a];
    if (!Travels(s.kind, dir)) continue;
    Value v;
    if (s.kind == ArgKind::kInBlock || s.kind == ArgKind::kOutBlock) v.bytes.assign(s.size, 0);
    if (s.kind == ArgKind::kOutAIDRecords) {  // records of zeros with empty texts
      v.entries = s.count;
      v.bytes.assign(static_cast<size_t>(s.count) * aid_layout::kFixedSize, 0);
    }
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace itarnvale::sdk
