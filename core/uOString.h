// Text helpers shared by the statements and the automation classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace itarnvale {

// Cuts a text into lines at CR, LF and CR LF (a CR LF is one break). A final
// line without a break counts; nothing follows a final break.
std::vector<std::string> SplitLines(std::string_view text);

// Joins lines with `sep` between them; `trailing` also ends the last line.
std::string JoinLines(const std::vector<std::string>& lines, std::string_view sep = "\r\n",
                      bool trailing = false);

// ASCII letters folded to lower case; other bytes unchanged.
std::string FoldCase(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Two upper-case hexadecimal digits and one space per byte ("0A FF ").
// With bytes: the first min(count, bytes.size()) of them. Without bytes
// (nullopt): "00 " count times.
std::string BytesToHexText(std::optional<std::span<const uint8_t>> bytes, size_t count);

// Reads "0A FF 10" back: the text padded with spaces to a multiple of three
// characters, count := length / 3, byte i := the two characters at 3*i as
// hexadecimal. The first min(4, out.size()) bytes of `out` are zeroed first.
// Writes at most out.size() bytes and returns how many it wrote. Throws
// std::invalid_argument naming the pair when a pair is not hexadecimal.
size_t HexTextToBytes(std::string_view text, std::span<uint8_t> out);

// Cuts a text at each `sep` and at line breaks (CR, LF). Empty parts are
// dropped. A part in single or double quotes is not cut inside the quotes;
// the enclosing quotes are removed and a doubled quote inside stands for
// one.
std::vector<std::string> SplitText(std::string_view text, char sep);

}  // namespace itarnvale
