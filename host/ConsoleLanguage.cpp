#include "ConsoleLanguage.h"

#include <cstdlib>

#include "ConsoleFiles.h"
#include "IniFile.h"
#include "uOString.h"

namespace itarnvale {

namespace fs = std::filesystem;

std::string LanguageOfLocale(const std::string& locale) {
  // "zh_CN.UTF-8", "zh_TW", "en_GB.UTF-8@euro", "C"
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  const std::string lang = FoldCase(name.substr(0, name.find('_')));
  const std::string region = name.find('_') == std::string::npos ? "" : FoldCase(name.substr(name.find('_') + 1));
  if (lang == "zh") return region == "tw" || region == "hk" ? "CHT" : "CHS";
  if (lang == "en") return "EN";
  return "CHS";
}

std::string ChooseLanguage(const std::string& setting, const std::string& locale) {
  if (FoldCase(setting) != "auto") return setting;
  return LanguageOfLocale(locale);
}

std::string ServerLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool LanguageCodeUsable(const std::string& code) {
  if (code.empty() || code.size() > 16) return false;
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Translations LoadTranslations(const fs::path& home, const std::string& code) {
  Translations t;
  t.code = code;
  if (!LanguageCodeUsable(code)) return t;
  const std::string relative = "Lang/" + code + "/FITarnvaleMain.ini";
  IniFile file = IniFile::Load(home / relative);
  if (!file.exists()) {
    const ConsoleFile* built_in = FindConsoleFile(relative);
    if (built_in == nullptr) return t;
    file = IniFile::Parse(std::string(built_in->data));
  }
  t.found = true;
  if (const auto* section = file.Section("Translations")) t.entries = *section;
  return t;
}

}  // namespace itarnvale
