#include "ClientPaths.h"

#include "IniFile.h"

namespace itarnvale {

namespace fs = std::filesystem;

std::vector<fs::path> AllowedFolders(const fs::path& home) {
  const std::string list = IniFile::Load(home / "ITarnvale.ini").Get("Options", "AllowedFolders", "");
  if (list.empty()) return {home, "/media", "/run/media"};
  std::vector<fs::path> folders;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(at, end - at);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    if (!one.empty()) folders.push_back(fs::path(one).is_relative() ? home / one : fs::path(one));
    at = end + 1;
  }
  return folders;
}

std::optional<fs::path> AllowedClientPath(const fs::path& home, const std::vector<fs::path>& folders,
                                          const std::string& client_path) {
  if (client_path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p(client_path);
  if (p.is_relative()) p = home / p;
  const fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec || !resolved.has_filename()) return std::nullopt;
  for (const fs::path& folder : folders) {
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) continue;
    const fs::path rel = resolved.lexically_relative(base);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return resolved;
  }
  return std::nullopt;
}

}  // namespace itarnvale
