// The server's home folder: `--home DIR`, else $ITARNVALE_HOME, else the
// folder of the executable. The ini files, the SQLite files, the error log
// and the sibling marker live there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace itarnvale {

std::filesystem::path ResolveHomeFolder(const std::optional<std::string>& home_option);

}  // namespace itarnvale
