/*
 * Reads INI text into a map of sections, each a map of keys to values, with names folded to lower
 * case so lookups ignore case. Load reads the whole file and sets exists; Parse strips a UTF-8
 * BOM, skips blank and comment lines and tracks the current section. Get, Section and GetInt fold
 * the names they are given before looking them up.
 */
#include "IniFile.h"

#include <fstream>
#include <sstream>

namespace itarnvale {

namespace {
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // A line of only whitespace trims to an empty string.
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

// Only ASCII A to Z are folded; every other byte, UTF-8 included, is kept as it is.
std::string IniFile::Fold(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

IniFile IniFile::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives an empty IniFile with exists false.
  if (!in) return IniFile{};
  std::stringstream ss;
  ss << in.rdbuf();
  IniFile f = Parse(ss.str());
  f.exists_ = true;
  return f;
}

IniFile IniFile::Parse(const std::string& text_in) {
  IniFile f;
  std::string text = text_in;
  // rfind at position 0 tests for the BOM as a prefix only.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::istringstream lines(text);
  std::string line, section;
  while (std::getline(lines, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      size_t close = t.find(']');
      // Without a closing bracket the rest of the line is the name: "[Main" becomes section
      // "main". Keys before any header go to section "".
      section = Fold(Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    size_t eq = t.find('=');
    // A line with no '=' is skipped.
    if (eq == std::string::npos) continue;
    std::string key = Fold(Trim(t.substr(0, eq)));
    auto& sec = f.sections_[section];
    if (!sec.count(key)) sec[key] = Trim(t.substr(eq + 1));  // first one wins
  }
  return f;
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  auto s = sections_.find(Fold(section));
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(Fold(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

const std::map<std::string, std::string>* IniFile::Section(const std::string& section) const {
  auto s = sections_.find(Fold(section));
  return s == sections_.end() ? nullptr : &s->second;
}

int IniFile::GetInt(const std::string& section, const std::string& key, int def) const {
  auto v = Get(section, key);
  if (!v) return def;
  try {
    size_t used = 0;
    int r = std::stoi(*v, &used);
    // The whole value must be a number: "12abc" gives def. An out-of-range value throws, and def
    // is returned.
    return used == v->size() ? r : def;
  } catch (...) {
    return def;
  }
}

}  // namespace itarnvale
