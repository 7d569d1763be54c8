// Text helpers shared by the statements and the automation classes.
#pragma once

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

}  // namespace itarnvale
