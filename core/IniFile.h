// Initialisation files (UTF-8, optional BOM): [Section] and Key=Value lines,
// section and key names compared without regard to letter case, ';' and '#'
// starting comment lines. A missing file reads as empty.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace itarnvale {

class IniFile {
 public:
  IniFile() = default;
  static IniFile Load(const std::filesystem::path& path);
  static IniFile Parse(const std::string& text);

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& def) const {
    return Get(section, key).value_or(def);
  }
  int GetInt(const std::string& section, const std::string& key, int def) const;
  bool exists() const { return exists_; }
  // Every key of a section (names folded to lower case) with its value;
  // null when the file has no such section.
  const std::map<std::string, std::string>* Section(const std::string& section) const;

 private:
  static std::string Fold(const std::string& s);
  bool exists_ = false;
  std::map<std::string, std::map<std::string, std::string>> sections_;  // folded names
};

}  // namespace itarnvale
