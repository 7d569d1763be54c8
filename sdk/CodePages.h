// Text conversion between Windows code pages, by their numbers, through
// iconv. The device library's TransformCodePage and the simulated terminals
// (which keep UTF-16 texts and answer them in their own ANSI code page)
// share it.
//
// Thread-safety: safe for concurrent use (each call opens its own
// converters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace itarnvale::sdk {

// The converter's name of a code page number: 936 "CP936", 950 "CP950",
// 65001 "UTF-8", 1252 "CP1252", ... (docs/device-protocol.md lists them);
// empty for a number not in the list.
std::string_view CodePageName(int32_t code_page);

// The converter's name of UTF-16 little-endian text, for ConvertText.
inline constexpr std::string_view kUtf16 = "UTF-16LE";

enum class ConvertResult {
  kDone,         // *out holds the whole text
  kCut,          // *out holds the characters that fit in max_bytes, or `in`
                 // ended inside a character, which was dropped
  kUnknown,      // the converter does not know one of the two names
  kBadInput,     // `in` is not valid text in `from`
};

// Converts `in` from encoding `from` to encoding `to` (converter names, as
// CodePageName gives them). A character `to` cannot hold becomes '?'. The
// result holds at most `max_bytes` bytes and never a part of a character:
// conversion stops before the first character that would not fit.
ConvertResult ConvertText(std::string_view from, std::string_view to, std::string_view in,
                          size_t max_bytes, std::string* out);

}  // namespace itarnvale::sdk
