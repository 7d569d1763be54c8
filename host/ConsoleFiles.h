// The web console's files, embedded into the program at build time from
// host/console/ (cmake/EmbedConsoleFiles.cmake): the page needs no folder
// of its own and nothing from the network.
#pragma once

#include <string_view>

namespace itarnvale {

struct ConsoleFile {
  std::string_view name;  // "index.html", "app.js", "lang/EN.ini", ...
  std::string_view content_type;
  std::string_view data;
};

// The file of that name, or null.
const ConsoleFile* FindConsoleFile(std::string_view name);

}  // namespace itarnvale
