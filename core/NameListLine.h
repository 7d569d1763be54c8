// The text form of one name-list entry, as the library's LineToNameList
// reads it and the USB-stick name-list file carries it:
//
//   ListType,CardNo,Emp_No,Emp_Name,Dev_ID,Week,TimeBits,Custom1,Custom2,Custom3,Custom4,Password,Right
//
// numbers in decimal, TimeBits the six bitmap bytes as 12 hexadecimal digits
// (byte 0 first). A line needs ListType and CardNo; the fields after them
// may be left out (empty texts, zero numbers, no periods). Texts are ANSI
// bytes and cannot hold a comma, CR or LF. docs/device-protocol.md, "Name
// lists", describes the same form.
//
// Header-only: the device library uses it without linking the server's core.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "NameListEntry.h"

namespace itarnvale {

enum class NameListLineError {
  kNone,
  kBadCard,   // a card number that is empty or longer than its field
  kBadField,  // anything else: too many fields, a number that is none, a text too long
};

inline constexpr int32_t kNameListKinds = 16;  // list kinds 0..15

namespace namelist_line_detail {

inline bool Number(std::string_view s, int32_t* v) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *v);
  return ec == std::errc() && p == end;
}

inline int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

inline bool TextOk(std::string_view s, TextField f) {
  return s.size() <= f.width && s.find_first_of(",\r\n") == std::string_view::npos;
}

}  // namespace namelist_line_detail

// Reads one line into *e (reset first). kNone when it is a whole entry.
inline NameListLineError ParseNameListLine(std::string_view line, NameListFields* e) {
  namespace L = namelist_layout;
  namespace d = namelist_line_detail;
  constexpr size_t kFields = 13;
  *e = NameListFields{};
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    f.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (f.size() < 2 || f.size() > kFields) return NameListLineError::kBadField;
  f.resize(kFields);
  for (std::string_view s : f)
    if (s.find_first_of("\r\n") != std::string_view::npos) return NameListLineError::kBadField;
  if (!d::Number(f[0], &e->list_type) || e->list_type < 0 || e->list_type >= kNameListKinds)
    return NameListLineError::kBadField;
  if (f[1].empty() || f[1].size() > L::kCardNo.width) return NameListLineError::kBadCard;
  auto number = [&](std::string_view s, int32_t* v) { return s.empty() || d::Number(s, v); };
  if (!d::TextOk(f[2], L::kEmpNo) || !d::TextOk(f[3], L::kEmpName) || !number(f[4], &e->dev_id) ||
      !number(f[5], &e->week) || !d::TextOk(f[11], L::kPassword) || !number(f[12], &e->right))
    return NameListLineError::kBadField;
  if (!f[6].empty()) {
    if (f[6].size() != 2 * e->time_bits.size()) return NameListLineError::kBadField;
    for (size_t i = 0; i < e->time_bits.size(); ++i) {
      const int hi = d::HexDigit(f[6][2 * i]), lo = d::HexDigit(f[6][2 * i + 1]);
      if (hi < 0 || lo < 0) return NameListLineError::kBadField;
      e->time_bits[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
  }
  for (size_t k = 0; k < 4; ++k) {
    if (!d::TextOk(f[7 + k], L::kCustom[k])) return NameListLineError::kBadField;
    e->custom[k] = f[7 + k];
  }
  e->card_no = f[1];
  e->emp_no = f[2];
  e->emp_name = f[3];
  e->password = f[11];
  return NameListLineError::kNone;
}

// The line of an entry: all 13 fields, hexadecimal digits in upper case, no
// line break. Empty when a text holds a comma, CR or LF (no line carries it).
inline std::string NameListLine(const NameListFields& e) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string bits;
  for (uint8_t b : e.time_bits) {
    bits.push_back(kDigits[b >> 4]);
    bits.push_back(kDigits[b & 15]);
  }
  const std::string_view texts[] = {e.card_no,   e.emp_no,    e.emp_name,  e.custom[0],
                                    e.custom[1], e.custom[2], e.custom[3], e.password};
  for (std::string_view t : texts)
    if (t.find_first_of(",\r\n") != std::string_view::npos) return {};
  std::string line = std::to_string(e.list_type) + "," + e.card_no + "," + e.emp_no + "," + e.emp_name + "," +
                     std::to_string(e.dev_id) + "," + std::to_string(e.week) + "," + bits;
  for (const std::string& c : e.custom) line += "," + c;
  return line + "," + e.password + "," + std::to_string(e.right);
}

}  // namespace itarnvale
