/*
 * Builds and parses the frames of the terminals' upload protocol and decodes their records into
 * TICRecord images. A frame is a start mark, a control byte (address length and sequence), a
 * big-endian address, a length, a command, data and a CRC; BuildFrame writes it and ParseFrame
 * checks it, and the Build and Parse helpers fill or split the data of each command. A format
 * reply supplies a list of code bytes, and each record frame supplies bytes that DecodeRecord
 * walks in code order. A compile-time table of 256 rules (kRules) says how many bytes each code
 * takes and where its value lands in the record image. TProtocol keeps the connection block whose
 * DevId becomes the frame address and the record's DevId.
 */
#include "UntProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

#include "uVerify.h"

namespace itarnvale {

namespace {

// Indexed by a nibble (0..15) to give its upper-case hex digit.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Big-endian: the bytes 0x12 0x34 give 0x1234.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The inverse of Get16: the high byte goes first.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Splitters accept a data length only when it is non-negative and fits the area, so later copies
// of that many bytes stay inside TUploadBuffer.
bool InArea(int32_t length) {
  return length >= 0 && static_cast<size_t>(length) <= kUploadBufferSize;
}

// ---------------------------------------------------------------------------
// Record format codes, one rule per code byte.

enum class FieldAction : uint8_t {
  kSkip,          // unknown code: takes nothing, stores nothing
  kYearByte,      // the byte as "%.4d" into the year text
  kYearWord,      // big-endian 16-bit as decimal digits into the year text
  kMonthDayTime,  // four bytes, "%.2d" each, into the month-day-hour-minute text
  kSeconds,       // the byte as "%.2d" into the seconds text
  kByte,          // zero-extended, stored as 32 bits at `offset`
  kBigEndian,     // `width` bytes, most significant first, stored as 32 bits
  kLittleEndian,  // `width` bytes, least significant first, stored as 32 bits
  kBalance,       // big-endian 32-bit at Blanace and again at 455
  kHexText,       // the first `digits` upper-case hex digits of the bytes into `text`
  kExcess128,     // the byte minus 128 when above 128, otherwise 0
  kHexCard,       // CardNo: each byte as two hex digits
  kDecimalCard,   // CardNo: big-endian number, last 10 of ten zeros and its digits
  kRaw,           // the bytes as they are, at `offset`
};

// Fields that an action does not use keep their defaults, so an unknown code is kSkip with width
// 0.
struct FieldRule {
  FieldAction action = FieldAction::kSkip;
  uint8_t width = 0;   // record bytes taken
  size_t offset = 0;   // destination of numbers and raw bytes
  TextField text{0, 0};  // destination of texts; the text never leaves it
  uint8_t digits = 0;  // kHexText
};

// The widest field any code may take; TableFitsRecord enforces it and RecordReader::Take returns
// arrays of this size.
constexpr size_t kMaxFieldWidth = 16;

constexpr FieldRule Number(FieldAction action, uint8_t width, size_t offset) {
  return FieldRule{.action = action, .width = width, .offset = offset};
}

constexpr FieldRule HexText(uint8_t width, TextField text, uint8_t digits) {
  return FieldRule{.action = FieldAction::kHexText, .width = width, .text = text, .digits = digits};
}

// The explicit codes come first, then the ranges. Codes 0x82..0x85 and 0x88 read a decimal card of
// (code - 0x80) bytes, so 0x85 takes 5 bytes, and 0x86 matches neither the switch nor a range and
// becomes kSkip.
constexpr FieldRule RuleFor(uint8_t code) {
  using namespace icrecord_layout;
  using namespace upload_layout;
  using A = FieldAction;
  switch (code) {
    case 0x01: return FieldRule{.action = A::kYearByte, .width = 1};
    case 0x02: return FieldRule{.action = A::kYearWord, .width = 2};
    case 0x03: return FieldRule{.action = A::kMonthDayTime, .width = 4};
    case 0x04: return FieldRule{.action = A::kSeconds, .width = 1};
    case 0x05: return Number(A::kByte, 1, kMask);
    case 0x06: return Number(A::kByte, 1, kFlag);
    case 0x07: return Number(A::kByte, 1, kReserved2);
    case 0x11: return Number(A::kByte, 1, kDevVer);
    case 0x12: return Number(A::kByte, 1, kLib459);
    case 0x13: return Number(A::kByte, 1, kLib463);
    case 0x14: return Number(A::kBalance, 4, kBlanace);
    case 0x15: return Number(A::kBigEndian, 4, kConsume);
    case 0x16: return HexText(6, kHexText145, 12);
    case 0x17: return Number(A::kBigEndian, 4, kPosSequ);
    case 0x18: return HexText(6, kHexText467, 11);
    case 0x19: return Number(A::kByte, 1, kLib479);
    case 0x1A: return Number(A::kBigEndian, 4, kCardSequ);
    case 0x1B: return Number(A::kLittleEndian, 4, kLib483);
    case 0x1C: return Number(A::kByte, 1, kLib487);
    case 0x1D: return Number(A::kByte, 1, kLib491);
    case 0x1E: return Number(A::kByte, 1, kLib495);
    case 0x1F: return Number(A::kByte, 1, kLib499);
    case 0x21: return Number(A::kBigEndian, 2, kLib503);
    case 0x22: return Number(A::kByte, 1, kLib507);
    case 0x23: return HexText(4, kHexText511, 8);
    case 0x24: return Number(A::kLittleEndian, 2, kLib519);
    case 0x30: return Number(A::kByte, 1, kLib330);
    case 0x31: return Number(A::kByte, 1, kLib334);
    case 0x32: return Number(A::kByte, 1, kLib338);
    case 0x36: return Number(A::kByte, 1, kLib593);
    case 0x41: return Number(A::kExcess128, 1, kLib547);
    case 0x42: return Number(A::kByte, 1, kLib551);
    case 0x51: return Number(A::kByte, 1, kLib543);
    case 0x52: return HexText(4, kHexText527, 8);
    case 0x53: return HexText(4, kHexText555, 8);
    case 0x54: return Number(A::kBigEndian, 4, kLib564);
    case 0x56: return Number(A::kByte, 1, kLib589);
    case 0x82: case 0x83: case 0x84: case 0x85: case 0x88:
      return FieldRule{.action = A::kDecimalCard, .width = static_cast<uint8_t>(code - 0x80),
                       .text = kCardNo};
    default: break;
  }
  // Two codes per width: 0x70 and 0x71 take 1 byte, 0x7E and 0x7F take 8.
  if (code >= 0x70 && code <= 0x7F)
    return FieldRule{.action = A::kHexCard, .width = static_cast<uint8_t>((code - 0x70) / 2 + 1),
                     .text = kCardNo};
  // Raw-byte blocks: 0x90..0x9F take 1..16 bytes into Emp_No, and so on.
  struct RawBlock {
    uint8_t first;
    size_t offset;
  };
  // Each block covers 16 codes, and the width is code - first + 1, so 0xA3 copies 4 bytes to
  // Emp_No's offset. Codes 0xF0..0xFF fall through to kSkip.
  constexpr RawBlock kRawBlocks[] = {
      {.first = 0x90, .offset = kEmpNo.offset}, {.first = 0xA0, .offset = kEmpName.offset},
      {.first = 0xB0, .offset = kRaw266},       {.first = 0xC0, .offset = kRaw282},
      {.first = 0xD0, .offset = kRaw298},       {.first = 0xE0, .offset = kRaw314},
  };
  for (const RawBlock& b : kRawBlocks)
    if (code >= b.first && code <= b.first + 0x0F)
      return Number(A::kRaw, static_cast<uint8_t>(code - b.first + 1), b.offset);
  return FieldRule{};
}

// Entry 0 keeps the default kSkip rule; DecodeFields also treats a 0 code as the end of the list.
constexpr std::array<FieldRule, 256> MakeRules() {
  std::array<FieldRule, 256> rules{};
  for (unsigned c = 1; c < 256; ++c) rules[c] = RuleFor(static_cast<uint8_t>(c));
  return rules;
}

// Any uint8_t code indexes this table directly, since it has 256 entries.
constexpr std::array<FieldRule, 256> kRules = MakeRules();

// Spot checks of the table against the code list.
static_assert(kRules[0x00].action == FieldAction::kSkip && kRules[0x00].width == 0);
static_assert(kRules[0x08].action == FieldAction::kSkip && kRules[0x08].width == 0);
static_assert(kRules[0x70].width == 1 && kRules[0x71].width == 1 && kRules[0x7F].width == 8);
static_assert(kRules[0x88].width == 8 && kRules[0x86].width == 0);
static_assert(kRules[0x90].width == 1 && kRules[0x9F].width == 16);
static_assert(kRules[0xEF].width == 16 && kRules[0xEF].offset == upload_layout::kRaw314);
static_assert(kRules[0xF0].width == 0);

// Build-time bounds: every width fits Take's array, raw copies stay inside the record, and a hex
// text keeps no more digits than its field holds or than its bytes produce (two per byte). A new
// rule that breaks one of these stops compilation.
constexpr bool TableFitsRecord() {
  for (const FieldRule& r : kRules) {
    if (r.width > kMaxFieldWidth) return false;
    if (r.action == FieldAction::kRaw && r.offset + r.width > icrecord_layout::kSize) return false;
    if (r.action == FieldAction::kHexText && r.digits > r.text.width) return false;
    if (r.action == FieldAction::kHexText && r.digits > 2 * r.width) return false;
  }
  return true;
}
static_assert(TableFitsRecord());

// Writes v in decimal with at least `minDigits` digits ("%.Nd"); returns the
// number of characters. REQUIRES: out has room for 11 characters.
size_t FormatPadded(char* out, uint32_t v, size_t minDigits) {
  // 12 characters hold the 10 digits of any uint32_t. For v=7 and minDigits 4 this writes "0007"
  // and returns 4; for v=12345 it writes "12345" and returns 5.
  char digits[12];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  size_t n = static_cast<size_t>(res.ptr - digits);
  size_t pad = n < minDigits ? minDigits - n : 0;
  std::memset(out, '0', pad);
  std::memcpy(out + pad, digits, n);
  return pad + n;
}

// A short text being assembled on the stack.
template <size_t N>
struct SmallText {
  // Set and Append cut the text at N characters without notice; no terminator is kept.
  char chars[N] = {};
  size_t size = 0;
  std::string_view view() const { return std::string_view(chars, size); }
  void Set(std::string_view s) {
    size = std::min(s.size(), N);
    std::memcpy(chars, s.data(), size);
  }
  void Append(std::string_view s) {
    size_t n = std::min(s.size(), N - size);
    std::memcpy(chars + size, s.data(), n);
    size += n;
  }
};

// Reads the record bytes in order. Bytes beyond the area read as zero, like
// bytes the terminal did not send.
class RecordReader {
 public:
  // Holds a reference, so the record must outlive the reader.
  explicit RecordReader(const TUploadBuffer& record) : record_(record) {}

  // REQUIRES: n <= kMaxFieldWidth.
  std::array<uint8_t, kMaxFieldWidth> Take(size_t n) {
    std::array<uint8_t, kMaxFieldWidth> out{};
    // The position moves by n even past the end, so later fields keep reading zeros. With 2 bytes
    // left, Take(4) returns those 2 bytes and two zeros from the value-initialised array.
    if (pos_ < record_.size()) {
      size_t avail = std::min(n, record_.size() - pos_);
      std::copy_n(record_.begin() + static_cast<std::ptrdiff_t>(pos_), avail, out.begin());
    }
    pos_ += n;  // Bounded by 16 per code and 2048 codes: no overflow.
    return out;
  }

 private:
  const TUploadBuffer& record_;
  size_t pos_ = 0;
};

// Falls back to 1970 when localtime_r fails.
int CurrentLocalYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1970;
  return local.tm_year + 1900;
}

// Encodes the fields into img, made from rec.bytes(). Year, month-day-time and seconds are
// gathered separately and joined into Card_time once every code has been read.
void DecodeFields(const TUploadBuffer& codes, const TUploadBuffer& record, TICRecord& rec,
                  int32_t devId, int currentYear) {
  using namespace icrecord_layout;
  Bytes img(rec.bytes());
  // Written again after the loop, so a field written in between cannot leave another value in
  // DevId.
  EncodeInt32(img, kDevId, devId);

  SmallText<8> year;       // "%.4d" of a byte, or up to 5 digits of a word
  SmallText<12> monthDay;  // four "%.2d" of bytes: up to 12 characters
  SmallText<4> seconds;    // "%.2d" of a byte: up to 3 characters
  // "0000" as the year is what triggers the current-year completion below when no year code
  // occurs.
  year.Set("0000");
  monthDay.Set("0000");
  seconds.Set("00");
  // Set by the card codes; without one, CardNo is copied from Emp_No at the end.
  bool cardCode = false;

  RecordReader reader(record);
  // Stops at the first 0 code or the end of the list. An unknown code takes no bytes, so the next
  // code reads from the same position.
  for (size_t i = 0; i < codes.size() && codes[i] != 0; ++i) {
    const FieldRule& rule = kRules[codes[i]];
    const std::array<uint8_t, kMaxFieldWidth> v = reader.Take(rule.width);
    // 44 characters: 16 bytes of hex need 32, and a decimal card needs 10 zeros plus at most 20
    // characters.
    char text[2 * kMaxFieldWidth + 12];
    switch (rule.action) {
      case FieldAction::kSkip:
        break;
      case FieldAction::kYearByte:
        // A byte of 25 gives "0025", which the completion turns into the current century.
        year.Set(std::string_view(text, FormatPadded(text, v[0], 4)));
        break;
      case FieldAction::kYearWord:
        // Minimum one digit: a word of 5 gives "5", and a word of 0 gives "0", which does not
        // start with "00" and so is not completed.
        year.Set(std::string_view(text, FormatPadded(text, Get16(v.data()), 1)));
        break;
      case FieldAction::kMonthDayTime: {
        size_t n = 0;
        // Each byte gives at least 2 digits and 3 when above 99, so the text holds at most 12
        // characters, which SmallText<12> holds in full.
        for (size_t k = 0; k < 4; ++k) n += FormatPadded(text + n, v[k], 2);
        monthDay.Set(std::string_view(text, n));
        break;
      }
      case FieldAction::kSeconds:
        seconds.Set(std::string_view(text, FormatPadded(text, v[0], 2)));
        break;
      case FieldAction::kByte:
        EncodeFixed32(img, rule.offset, v[0]);
        break;
      case FieldAction::kBigEndian:
      case FieldAction::kBalance: {
        uint32_t x = 0;
        // Bytes 0x00 0x00 0x01 0x02 give 0x102 (258).
        for (size_t k = 0; k < rule.width; ++k) x = (x << 8) | v[k];
        EncodeFixed32(img, rule.offset, x);
        if (rule.action == FieldAction::kBalance)
          EncodeFixed32(img, upload_layout::kBlanaceCopy, x);
        break;
      }
      case FieldAction::kLittleEndian: {
        uint32_t x = 0;
        // Reads the bytes last to first: the 2 bytes 0x34 0x12 give 0x1234.
        for (size_t k = rule.width; k-- > 0;) x = (x << 8) | v[k];
        EncodeFixed32(img, rule.offset, x);
        break;
      }
      case FieldAction::kExcess128:
        // A byte of 133 gives 5; any byte of 128 or less gives 0.
        EncodeFixed32(img, rule.offset, v[0] > 128 ? v[0] - 128u : 0u);
        break;
      case FieldAction::kHexText:
      case FieldAction::kHexCard: {
        size_t n = 0;
        for (size_t k = 0; k < rule.width; ++k) {
          text[n++] = kHexDigits[v[k] >> 4];
          text[n++] = kHexDigits[v[k] & 0x0F];
        }
        // kHexText keeps only the first rule.digits characters: code 0x18 turns 6 bytes into 12
        // digits and keeps 11. kHexCard keeps all 2 * width digits.
        if (rule.action == FieldAction::kHexText) n = rule.digits;
        // EncodeText clears the whole field and never writes past it: a text
        // that fills its field has no terminator.
        EncodeText(img, rule.text, std::string_view(text, n));
        // Only kHexCard counts as a card code; kHexText does not.
        cardCode = cardCode || rule.action == FieldAction::kHexCard;
        break;
      }
      case FieldAction::kDecimalCard: {
        uint64_t x = 0;
        // Up to 8 bytes, most significant first, into 64 bits.
        for (size_t k = 0; k < rule.width; ++k) x = (x << 8) | v[k];
        // Eight bytes are held as a signed number, as the terminals mean them.
        const int64_t number = static_cast<int64_t>(x);
        // Ten zeros go before the number's digits, and the last 10 characters are kept: 12345
        // becomes "000000000012345" and then "0000012345". A number with more than 10 digits keeps
        // its last 10.
        std::memset(text, '0', 10);
        auto res = std::to_chars(text + 10, text + sizeof text, number);
        const size_t n = static_cast<size_t>(res.ptr - text);
        EncodeText(img, rule.text, std::string_view(text + n - 10, 10));
        cardCode = true;
        break;
      }
      case FieldAction::kRaw:
        // TableFitsRecord guarantees offset + width stays inside the record.
        std::copy_n(v.begin(), rule.width, img.begin() + static_cast<std::ptrdiff_t>(rule.offset));
        break;
    }
  }

  // Year completion: no year (or a one-byte 0) takes the current year; a
  // one-byte year takes the current century.
  char current[12];
  // Taken modulo 10000 and kept non-negative, then padded to 4 digits.
  const size_t currentLen =
      FormatPadded(current, static_cast<uint32_t>(((currentYear % 10000) + 10000) % 10000), 4);
  // A missing year or a byte of 0 ("0000") takes the whole current year. A byte of 1..99
  // ("0001".."0099") takes the first two digits of the current year. A byte of 100..255
  // ("0100".."0255") stays as it is.
  if (year.view().starts_with("0000")) {
    year.Set(std::string_view(current, currentLen));
  } else if (year.view().starts_with("00")) {
    year.chars[0] = current[0];
    year.chars[1] = current[1];
  }

  // Year, month-day-time and seconds are joined and cut at kCardTimeMax characters.
  SmallText<upload_layout::kCardTimeMax> cardTime;
  cardTime.Append(year.view());
  cardTime.Append(monthDay.view());
  cardTime.Append(seconds.view());
  EncodeText(img, kCardTime, cardTime.view());

  EncodeInt32(img, kDevId, devId);

  // Copies kCardNo.width bytes starting at Emp_No's offset.
  if (!cardCode) std::copy_n(img.begin() + kEmpNo.offset, kCardNo.width, img.begin() + kCardNo.offset);

  // Only the first byte is tested: a copy that some code already filled is kept, otherwise it
  // mirrors CardNo.
  if (img[upload_layout::kCardNoCopy.offset] == 0)
    std::copy_n(img.begin() + kCardNo.offset, kCardNo.width,
                img.begin() + upload_layout::kCardNoCopy.offset);
}

// Packed decimal: each nibble a decimal digit, most significant first.
bool ReadPackedDecimal(const uint8_t* p, size_t bytes, int64_t& value) {
  // Bytes 0x12 0x34 give 1234. A nibble above 9 returns false and leaves value untouched; 8 bytes
  // give at most 16 digits, which fit int64_t.
  int64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned hi = p[i] >> 4, lo = p[i] & 0x0F;
    if (hi > 9 || lo > 9) return false;
    v = v * 100 + hi * 10 + lo;
  }
  value = v;
  return true;
}

}  // namespace

// 0 for codes without a rule, so a caller can tell that such a code takes no record bytes.
size_t FormatCodeWidth(uint8_t code) { return kRules[code].width; }

// The codes that set CardNo themselves, so DecodeFields does not copy Emp_No into it.
bool IsCardNumberCode(uint8_t code) {
  return kRules[code].action == FieldAction::kHexCard ||
         kRules[code].action == FieldAction::kDecimalCard;
}

// ---------------------------------------------------------------------------
// TProtocol

void TProtocol::SetDeviceAddress(const TConnParamRec& conn) { conn.EncodeTo(address_block_); }

// Only the first TConnParamRec::kSize bytes are copied; any further bytes of the block are
// ignored.
void TProtocol::SetDeviceAddress(ConstBytes block) {
  RequireRoom(block.size(), 0, TConnParamRec::kSize);
  std::copy_n(block.begin(), TConnParamRec::kSize, address_block_.begin());
}

// Used both as the frame address and as the DevId of decoded records.
int32_t TProtocol::DeviceNo() const { return DecodeInt32(address_block_, conn_layout::kDevId); }

// ---------------------------------------------------------------------------
// TProtocol_UpLoad: frames

void TProtocol_UpLoad::BuildFrame(uint16_t command, const TUploadBuffer& data,
                                  int32_t dataLength, TUploadBuffer& frame,
                                  int32_t& frameLength) {
  using namespace frame_layout;
  // The frame is cleared before the checks, so a throw leaves an empty frame and a length of 0.
  frame.fill(0);
  frameLength = 0;
  const int32_t terminal = DeviceNo();
  if (terminal < 0 || terminal > kMaxTerminalNo)
    throw std::invalid_argument("terminal " + std::to_string(terminal) +
                                " cannot be addressed (0..16777215)");
  // Shortest big-endian form: terminal 200 takes 1 byte, 300 takes 2, 70000 takes 3.
  const size_t addressLength = terminal <= 0xFF ? 1 : terminal <= 0xFFFF ? 2 : 3;
  // The data must leave room for the fixed overhead and the address in the area.
  if (dataLength < 0 || static_cast<size_t>(dataLength) > kUploadBufferSize - kOverhead - addressLength)
    throw std::invalid_argument("frame data of " + std::to_string(dataLength) +
                                " bytes does not fit a frame");
  const size_t n = static_cast<size_t>(dataLength);

  // Set only once both checks have passed.
  last_command_ = command;
  uint8_t* p = frame.data();
  p[kStart] = kStartMark;
  // The low nibble is the address length minus 1 and the high nibble the sequence: a 2-byte
  // address with sequence 3 gives 0x31. ParseFrame reads it back the same way.
  p[kControl] = static_cast<uint8_t>((addressLength - 1) | (sequence_ << 4));
  for (size_t i = 0; i < addressLength; ++i)
    p[kAddress + i] = static_cast<uint8_t>(terminal >> (8 * (addressLength - 1 - i)));
  size_t pos = kAddress + addressLength;
  // The length counts the command and the data but not the CRC.
  Put16(p + pos, static_cast<uint16_t>(n + kCommandWidth));
  pos += kLengthWidth;
  Put16(p + pos, command);
  pos += kCommandWidth;
  std::copy_n(data.begin(), n, p + pos);
  pos += n;
  // The CRC covers everything from the start mark up to the end of the data; ParseFrame checks the
  // same span.
  Put16(p + pos, FrameCRC(std::span<const uint8_t>(p, pos)));
  pos += kCheckWidth;
  frameLength = static_cast<int32_t>(pos);
  // The sequence advances only for a frame that was built; a throw leaves it unchanged.
  sequence_ = (sequence_ + 1) % kSequenceModulus;
}

FrameStatus TProtocol_UpLoad::ParseFrame(const TUploadBuffer& buffer, int32_t length,
                                         TReceivedFrame& out) {
  using namespace frame_layout;
  out = TReceivedFrame{};
  // The length is clamped to the buffer, and a length of 0 or less means nothing was received.
  const size_t received = length <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), buffer.size());
  const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(received);
  // Bytes before the first start mark are skipped, and the frame is read from the mark onward.
  const auto mark = std::find(buffer.begin(), end, kStartMark);
  if (mark == end) return fsInvalid;
  const uint8_t* p = &*mark;
  const size_t avail = static_cast<size_t>(end - mark);

  if (avail < kAddress) return fsInvalid;
  // The nibble allows up to 16 address bytes; only lengths 1..3 set Address below.
  const size_t addressLength = static_cast<size_t>(p[kControl] & 0x0F) + 1;
  const size_t lengthAt = kAddress + addressLength;
  if (avail < lengthAt + kLengthWidth) return fsInvalid;
  const size_t lengthField = Get16(p + lengthAt);
  if (lengthField < kLengthFieldMin) return fsInvalid;
  // The frame's total size follows from the address length and the length field; a frame longer
  // than the bytes received is invalid.
  const size_t frameSize = addressLength + kOverhead - kCommandWidth + lengthField;
  if (frameSize > avail) return fsInvalid;
  const size_t checkAt = frameSize - kCheckWidth;
  if (FrameCRC(std::span<const uint8_t>(p, checkAt)) != Get16(p + checkAt)) return fsInvalid;

  // Address lengths above 3 leave Address at 0.
  if (addressLength == 1) out.Address = p[kAddress];
  else if (addressLength == 2) out.Address = Get16(p + kAddress);
  else if (addressLength == 3)
    out.Address = static_cast<int32_t>((static_cast<uint32_t>(p[kAddress]) << 16) | Get16(p + kAddress + 1));
  out.Sequence = p[kControl] >> 4;
  out.Command = Get16(p + lengthAt + kLengthWidth);
  const size_t dataLength = lengthField - kCommandWidth;
  out.DataLength = static_cast<int32_t>(dataLength);
  std::copy_n(p + lengthAt + kLengthWidth + kCommandWidth, dataLength, out.Data.begin());
  return fsValid;
}

// ---------------------------------------------------------------------------
// Builders

void TProtocol_UpLoad::BuildFormatRequest(TUploadBuffer& frame, int32_t& frameLength) {
  // A format request carries no data.
  const TUploadBuffer data{};
  BuildFrame(cmdReadFormat, data, 0, frame, frameLength);
}

void TProtocol_UpLoad::BuildStartUpload(TUploadBuffer& frame, int32_t& frameLength) {
  TUploadBuffer data{};
  // One data byte, 0x01.
  data[0] = 0x01;
  BuildFrame(cmdStartUpload, data, 1, frame, frameLength);
}

void TProtocol_UpLoad::BuildRecordAck(uint8_t index, uint8_t status, TUploadBuffer& frame,
                                      int32_t& frameLength) {
  TUploadBuffer data{};
  // The acknowledgement repeats the record's index and the status.
  data[0] = index;
  data[1] = status;
  BuildFrame(cmdRecord, data, 2, frame, frameLength);
}

void TProtocol_UpLoad::BuildTimeSync(std::chrono::local_seconds when, TUploadBuffer& frame,
                                     int32_t& frameLength) {
  using namespace std::chrono;
  // Splits the local time into a calendar day and a time of day; the weekday uses c_encoding, in
  // which Sunday is 0.
  const local_days day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{when - day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 0xFFFF) {
    // Cleared before throwing, the same way BuildFrame leaves a failed frame.
    frame.fill(0);
    frameLength = 0;
    throw std::invalid_argument("year " + std::to_string(y) + " does not fit 16 bits");
  }
  TUploadBuffer data{};
  Put16(data.data(), static_cast<uint16_t>(y));
  data[2] = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  data[3] = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  data[4] = static_cast<uint8_t>(hms.hours().count());
  data[5] = static_cast<uint8_t>(hms.minutes().count());
  data[6] = static_cast<uint8_t>(hms.seconds().count());
  data[7] = static_cast<uint8_t>(weekday{day}.c_encoding());
  BuildFrame(cmdSetTime, data, upload_data::kTimeSyncSize, frame, frameLength);
}

void TProtocol_UpLoad::BuildStopUpload(TUploadBuffer& frame, int32_t& frameLength) {
  const TUploadBuffer data{};
  BuildFrame(cmdStopUpload, data, 0, frame, frameLength);
}

void TProtocol_UpLoad::BuildLoginReply(uint16_t value, TUploadBuffer& frame,
                                       int32_t& frameLength) {
  TUploadBuffer data{};
  // The value is written big-endian into two data bytes.
  Put16(data.data(), value);
  BuildFrame(cmdLogin, data, 2, frame, frameLength);
}

// ---------------------------------------------------------------------------
// Splitters

FrameStatus TProtocol_UpLoad::ParseFormatReply(const TUploadBuffer& data, int32_t dataLength,
                                               uint8_t& head, TUploadBuffer& codes) {
  // Outputs are cleared first, so a rejected reply leaves zeros.
  head = 0;
  codes.fill(0);
  if (!InArea(dataLength) || dataLength < 2) return fsInvalid;
  head = data[0];
  // At most 2047 codes land in the 2048-byte area: a terminator always follows.
  std::copy_n(data.begin() + 1, dataLength - 1, codes.begin());
  return fsValid;
}

FrameStatus TProtocol_UpLoad::ParseRecordFrame(const TUploadBuffer& data, int32_t dataLength,
                                               uint8_t& index, uint8_t& recordLength,
                                               TUploadBuffer& record) {
  index = 0;
  recordLength = 0;
  record.fill(0);
  if (!InArea(dataLength) || static_cast<size_t>(dataLength) < upload_data::kRecordHeader)
    return fsInvalid;
  // The byte after the index gives the record's length m, and the frame must hold the header plus
  // m bytes.
  const size_t m = data[1];
  if (upload_data::kRecordHeader + m > static_cast<size_t>(dataLength)) return fsInvalid;
  index = data[0];
  recordLength = static_cast<uint8_t>(m);
  // The rest of record stays zero, which RecordReader reads like bytes that were not sent.
  std::copy_n(data.begin() + upload_data::kRecordHeader, m, record.begin());
  return fsValid;
}

FrameStatus TProtocol_UpLoad::ParseStartReply(const TUploadBuffer& data, int32_t dataLength,
                                              uint8_t& status) {
  status = 0;
  if (!InArea(dataLength) || dataLength < 1) return fsInvalid;
  status = data[0];
  return fsValid;
}

FrameStatus TProtocol_UpLoad::ParseLogin(const TUploadBuffer& data, int32_t dataLength,
                                         TLoginData& login) {
  login = TLoginData{};
  if (!InArea(dataLength) || static_cast<size_t>(dataLength) < upload_data::kLoginSize)
    return fsInvalid;
  // DevID is 2 packed bytes (4 digits); Serial is 8 packed bytes starting at offset 8 (16 digits).
  int64_t devId = 0, serial = 0;
  if (!ReadPackedDecimal(data.data(), 2, devId) || !ReadPackedDecimal(data.data() + 8, 8, serial))
    return fsInvalid;

  // "%.2d.%.2d%.2d%.2d" of bytes 2..5, read back as a number.
  char text[4 * 3 + 1];
  // Bytes 1, 2, 3, 4 give "01.020304", read as 1.020304. Bytes above 99 give 3 digits each, and
  // the 13-character buffer holds that case too.
  size_t n = FormatPadded(text, data[2], 2);
  text[n++] = '.';
  for (size_t i = 3; i < 6; ++i) n += FormatPadded(text + n, data[i], 2);
  double version = 0;
  auto res = std::from_chars(text, text + n, version);
  // Text that does not parse as a whole gives a version of 0.
  if (res.ec != std::errc() || res.ptr != text + n) version = 0;

  login.DevID = static_cast<int32_t>(devId);
  login.Version = version;
  // Big-endian, bytes 6 and 7.
  login.LoginValue = Get16(data.data() + 6);
  login.Serial = serial;
  return fsValid;
}

// ---------------------------------------------------------------------------
// Record decoder

void TProtocol_UpLoad::DecodeRecord(const TUploadBuffer& codes, const TUploadBuffer& record,
                                    TICRecord& rec) const {
  // Completes short years from the clock's current local year.
  DecodeRecord(codes, record, rec, CurrentLocalYear());
}

void TProtocol_UpLoad::DecodeRecord(const TUploadBuffer& codes, const TUploadBuffer& record,
                                    TICRecord& rec, int currentYear) const {
  try {
    // Any exception while decoding zeroes the whole record image.
    DecodeFields(codes, record, rec, DeviceNo(), currentYear);
  } catch (...) {
    // The record leaves whole or not at all.
    rec.bytes().fill(0);
  }
}

std::chrono::local_seconds CurrentLocalTime() {
  using namespace std::chrono;
  const std::time_t now = system_clock::to_time_t(system_clock::now());
  std::tm t{};
  // When localtime_r fails, the UTC seconds are used as local time. Otherwise the value is built
  // from the broken-down local time, so it includes the local offset.
  if (localtime_r(&now, &t) == nullptr) return local_seconds{seconds{now}};
  const local_days day{year{t.tm_year + 1900} / (t.tm_mon + 1) / t.tm_mday};
  return day + hours{t.tm_hour} + minutes{t.tm_min} + seconds{t.tm_sec};
}

}  // namespace itarnvale
