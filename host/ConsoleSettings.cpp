/*
 * Sets one key in an INI-style file, and turns the real-time list's ticked first columns into a
 * stored string and back. WriteIniValue reads every line, matches section and key
 * case-insensitively, then replaces the key's line, inserts it after the section's last non-blank
 * line, or appends a new section. It writes the result beside the file and renames it over the
 * original. RealReadListValue and RealReadListTicks share the "value," form.
 */
#include "ConsoleSettings.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

void WriteIniValue(const fs::path& path, const std::string& section, const std::string& key,
                   const std::string& value) {
  std::vector<std::string> lines;
  {
    // A missing or unreadable file leaves `lines` empty, so the section and key are appended as a
    // new file.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const std::string want_section = Lower(section);
  const std::string want_key = Lower(key);
  const std::string entry = key + "=" + value;
  bool in_section = false;
  bool done = false;
  // Stays at the end of the file when the wanted section is the last one, since no later header
  // breaks the loop.
  size_t section_end = lines.size();  // insertion point for a new key
  bool section_found = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    std::string t = Trim(lines[i]);
    // Only the first line may carry a UTF-8 byte-order mark; it is dropped before the header test.
    if (i == 0 && t.rfind("\xEF\xBB\xBF", 0) == 0) t = t.substr(3);
    if (!t.empty() && t.front() == '[') {
      if (in_section) {
        section_end = i;
        // Back over blank lines, so the key joins the section's last one.
        while (section_end > 0 && Trim(lines[section_end - 1]).empty()) --section_end;
        break;
      }
      const size_t close = t.find(']');
      in_section = close != std::string::npos && Lower(Trim(t.substr(1, close - 1))) == want_section;
      if (in_section) section_found = true;
      continue;
    }
    if (!in_section || t.empty() || t.front() == ';' || t.front() == '#') continue;
    const size_t eq = t.find('=');
    if (eq != std::string::npos && Lower(Trim(t.substr(0, eq))) == want_key) {
      // Only the first matching key is replaced; `done` ends the loop, so later duplicates stay.
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (section_found) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), entry);
    } else {
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    }
  }
  std::ostringstream text;
  for (const std::string& l : lines) text << l << "\n";
  // A failed write throws before the rename, leaving the original file untouched.
  fs::path tmp = path;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text.str();
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot replace " + path.string() + ": " + ec.message());
}

std::string RealReadListValue(const std::vector<std::string>& ticked) {
  std::string out;
  // Every entry gets a trailing comma: {"3","7"} gives "3,7,", which RealReadListTicks searches
  // for "7,".
  for (const std::string& t : ticked) out += t + ",";
  return out;
}

bool RealReadListTicks(const std::string& stored, const std::string& first_column) {
  return stored.find(first_column + ",") != std::string::npos;
}

}  // namespace itarnvale
