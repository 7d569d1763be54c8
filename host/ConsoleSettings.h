// The console's settings files: the ticked rows of the real-time list
// (ITarnvale.ini [Options] RealReadList) and the interface language
// (TimeClock.ini [Settings] Language).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace itarnvale {

// Sets `key` of `section` in the initialisation file at `path` to `value`,
// keeping every other line as it was (comments, other keys, their order):
// the first line of that key in that section is replaced, or the key is
// added at the end of the section, or the section at the end of the file.
// Names compare without regard to letter case. The file is replaced
// atomically (written beside it, then renamed). Throws std::runtime_error.
void WriteIniValue(const std::filesystem::path& path, const std::string& section, const std::string& key,
                   const std::string& value);

// RealReadList: the first-column texts of the ticked rows, each followed by
// a comma, in row order.
std::string RealReadListValue(const std::vector<std::string>& ticked_first_columns);
// Whether the row with this first-column text is ticked by `stored`: its
// text followed by a comma occurs anywhere in it (so a row whose text is a
// tail of another's is ticked too, and a row with an empty text is ticked
// whenever the list is not empty).
bool RealReadListTicks(const std::string& stored, const std::string& first_column);

}  // namespace itarnvale
