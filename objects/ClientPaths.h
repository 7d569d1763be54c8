// Files a client names (PhotoControl.SavePhoto, the USB-stick files): where
// they may lie. The folders come from AllowedFolders of [Options] in
// ITarnvale.ini (docs/settings.md).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace itarnvale {

// The allowed folders: AllowedFolders split at ';' (spaces around a folder
// dropped, a relative folder under `home`); without the key the home
// folder, /media and /run/media.
std::vector<std::filesystem::path> AllowedFolders(const std::filesystem::path& home);

// Where `client_path` lives: a relative path resolves under `home`; links
// and ".." are resolved, and the result must lie inside one of `folders`.
// nullopt for a path outside them, an empty one, or one naming a folder of
// the list itself.
std::optional<std::filesystem::path> AllowedClientPath(const std::filesystem::path& home,
                                                       const std::vector<std::filesystem::path>& folders,
                                                       const std::string& client_path);

}  // namespace itarnvale
