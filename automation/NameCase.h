// Names of classes, members and parameters match whatever their letter
// case, as automation clients expect. Only ASCII letters fold: the type
// library's names are ASCII, and the process locale never enters.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace itarnvale::automation {

constexpr char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string FoldName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldChar(c);
  return out;
}

constexpr bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

}  // namespace itarnvale::automation
