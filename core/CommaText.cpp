/*
 * Cuts comma-text lines into items, reads item texts as 32-bit integers, and converts bit masks to
 * and from binary-digit text. SplitCommaText walks the line once by index. All the strict and
 * lenient integer readers go through one parser, which differs only in whether hexadecimal
 * prefixes are accepted.
 */
#include "CommaText.h"

namespace itarnvale {

std::vector<std::string> SplitCommaText(std::string_view line) {
  std::vector<std::string> items;
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && IsBlank(line[i])) ++i;
  while (i < n) {
    std::string item;
    if (line[i] == '"') {
      ++i;
      while (i < n) {
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;  // the closing quote
          break;
        }
        item.push_back(line[i++]);
      }
    } else {
      size_t start = i;
      while (i < n && line[i] != ',' && !IsBlank(line[i])) ++i;
      item.assign(line.substr(start, i - start));
    }
    items.push_back(std::move(item));
    while (i < n && IsBlank(line[i])) ++i;
    if (i < n && line[i] == ',') {
      // Only a comma that is the line's very last byte adds the empty item; when blanks follow the
      // comma, the outer loop ends on them without adding another item.
      if (i + 1 == n) items.emplace_back();  // the line ends in a comma
      ++i;
      while (i < n && IsBlank(line[i])) ++i;
    }
  }
  return items;
}

namespace {

int DigitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

std::optional<int32_t> ParseInt(std::string_view s, bool allow_hex) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (allow_hex && i < s.size()) {
    // Hexadecimal starts with a lone '$', 'x' or 'X', or with "0x"/"0X"; "0x" with no digits
    // leaves i at the end and converts to nothing.
    if (s[i] == '$' || s[i] == 'x' || s[i] == 'X') {
      base = 16;
      ++i;
    } else if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
  }
  if (i == s.size()) return std::nullopt;  // no digits
  // Decimal may reach 2^31 (for the minus side); hexadecimal 2^32 - 1.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i], base);
    if (d < 0) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after every digit, so v never goes much beyond 2^36 and cannot overflow 64 bits;
    // leading zeros add nothing and pass.
    if (v > limit) return std::nullopt;
  }
  uint32_t bits = static_cast<uint32_t>(v);
  // Negating modulo 2^32 covers both ranges. "-2147483648" gives bits 0x80000000, whose negation
  // is itself and reads as INT32_MIN; "-$1" gives 0xFFFFFFFF, which reads as -1.
  if (negative) bits = 0u - bits;
  return static_cast<int32_t>(bits);
}

}  // namespace

std::optional<int32_t> TryStrictInt(std::string_view s) { return ParseInt(s, true); }

int32_t StrictInt(std::string_view s) {
  if (auto v = TryStrictInt(s)) return *v;
  throw TableTextError("'" + std::string(s) + "' is not an integer");
}

int32_t LenientInt(std::string_view s) { return TryStrictInt(s).value_or(0); }

std::optional<int32_t> TryStrictDecimal(std::string_view s) { return ParseInt(s, false); }

int32_t StrictDecimal(std::string_view s) {
  if (auto v = TryStrictDecimal(s)) return *v;
  throw TableTextError("'" + std::string(s) + "' is not a decimal integer");
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string BinaryDigits(uint32_t value) {
  std::string r;
  // A do-while, so that 0 still yields one digit.
  do {
    r.insert(r.begin(), static_cast<char>('0' + (value & 1u)));
    value >>= 1;
  } while (value != 0);
  return r;
}

std::string PaddedBinaryDigits(uint32_t value) {
  std::string r = BinaryDigits(value);
  if (r.size() < 7) r.insert(0, 7 - r.size(), '0');
  return r;
}

uint32_t MaskFromBinaryDigits(std::string_view text) {
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t bit = text.size() - 1 - i;
    // Bits 32 places or more from the right are skipped, because a shift of a 32-bit value by 32
    // or more is undefined.
    if (text[i] == '1' && bit < 32) mask |= 1u << bit;
  }
  return mask;
}

}  // namespace itarnvale
