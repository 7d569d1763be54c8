/*
 * Text helpers: splitting and joining lines, ASCII-only case folding and comparison, conversion
 * between bytes and "0A FF " hex text, and splitting separated lists with quoting. Each function
 * works only on its arguments and keeps no state.
 */
#include "uOString.h"

#include <algorithm>
#include <stdexcept>

namespace itarnvale {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      // A CR LF pair is one break: the LF is skipped so that it does not end a second, empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text after the last break becomes a line; a text that ends in a break adds no empty line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep, bool trailing) {
  std::string r;
  for (size_t i = 0; i < lines.size(); ++i) {
    r += lines[i];
    if (trailing || i + 1 < lines.size()) r += sep;
  }
  return r;
}

std::string FoldCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace itarnvale

namespace itarnvale {

std::string BytesToHexText(std::optional<std::span<const uint8_t>> bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!bytes) {
    std::string r;
    r.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) r += "00 ";
    return r;
  }
  size_t n = std::min(count, bytes->size());
  // The string starts filled with blanks, so only the two digit positions of each group need
  // writing.
  std::string r(n * 3, ' ');
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = (*bytes)[i];
    r[3 * i] = kDigits[b >> 4];
    r[3 * i + 1] = kDigits[b & 0x0F];
  }
  return r;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

size_t HexTextToBytes(std::string_view text, std::span<uint8_t> out) {
  std::fill_n(out.begin(), std::min<size_t>(4, out.size()), uint8_t{0});
  // Padding lets a final pair without its trailing space count: "0A FF" has 5 characters, is
  // padded to 6 and gives 2 bytes.
  std::string padded(text);
  while (padded.size() % 3 != 0) padded.push_back(' ');
  size_t count = std::min(padded.size() / 3, out.size());
  for (size_t i = 0; i < count; ++i) {
    // Only the first two characters of each group are checked; the third is not looked at.
    int hi = HexDigit(padded[3 * i]), lo = HexDigit(padded[3 * i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("'" + padded.substr(3 * i, 2) + "' at " + std::to_string(3 * i) +
                                  " is not a hexadecimal byte");
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return count;
}

std::vector<std::string> SplitText(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  size_t i = 0;
  auto flush = [&] {
    // Empty parts are dropped here, including an empty quoted part.
    if (!cur.empty()) parts.push_back(std::move(cur));
    cur.clear();
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == sep || c == '\r' || c == '\n') {
      flush();
      ++i;
    } else if ((c == '"' || c == '\'') && cur.empty()) {
      // A quoted part: up to the closing quote; a doubled quote is one.
      ++i;
      // A quote opens a quoted part only at the start of a part; anywhere else it is kept as text.
      // An unclosed quote takes the rest of the text. For example, a,"b,c",,d gives a, then b,c,
      // then d.
      while (i < text.size()) {
        if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            cur.push_back(c);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cur.push_back(text[i++]);
      }
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  // Flushes the last part, which has no separator after it.
  flush();
  return parts;
}

}  // namespace itarnvale
