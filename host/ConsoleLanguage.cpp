/*
 * Picks the console's language code from a setting or the server's locale, loads that language's
 * [Translations] section from the home folder's language file or the built-in copy, and rewrites
 * the script-free log-in page with those texts. ChooseLanguage's code feeds LoadTranslations, and
 * its Translations feed TranslatePage.
 */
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
  // Any setting other than AUTO is returned as written, even one that LoadTranslations later
  // refuses.
  if (FoldCase(setting) != "auto") return setting;
  return LanguageOfLocale(locale);
}

std::string ServerLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // An unset or empty variable falls through to the next one; with none set the locale is empty,
    // which LanguageOfLocale maps to CHS.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// With only these characters, the code cannot put a '/' or a '.' into the folder path built from
// it.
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
  // An unusable code returns found false with the code kept, so the page keeps its designed texts.
  if (!LanguageCodeUsable(code)) return t;
  const std::string relative = "Lang/" + code + "/FITarnvaleMain.ini";
  IniFile file = IniFile::Load(home / relative);
  // The file in the home folder comes first; the embedded copy is looked up under the same
  // relative name.
  if (!file.exists()) {
    const ConsoleFile* built_in = FindConsoleFile(relative);
    if (built_in == nullptr) return t;
    file = IniFile::Parse(std::string(built_in->data));
  }
  t.found = true;
  // A file without that section still counts as found, with no entries.
  if (const auto* section = file.Section("Translations")) t.entries = *section;
  return t;
}

}  // namespace itarnvale

namespace itarnvale {

namespace {

// Escapes the characters that could end the element's text or a double-quoted attribute.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Copies html in one pass: up to each data-key element's '>', then either its original text up to
// the next '<' or the escaped translation. Example: <b data-key="X.Caption">登录</b> with
// entries["x.caption"] = "Log in" becomes <b data-key="X.Caption">Log in</b>.
std::string TranslatePage(std::string_view html, const Translations& t) {
  constexpr std::string_view kAttribute = "data-key=\"";
  constexpr std::string_view kDesignedLang = "<html lang=\"zh-CN\">";
  std::string out;
  size_t at = 0;
  // Only the exact designed html tag is rewritten; at then starts after it, so the tag is not
  // copied twice.
  if (const size_t lang = html.find(kDesignedLang); lang != std::string_view::npos) {
    const char* code = t.code == "EN" ? "en" : t.code == "CHT" ? "zh-TW" : "zh-CN";
    out.append(html.substr(0, lang));
    out += std::string("<html lang=\"") + code + "\">";
    at = lang + kDesignedLang.size();
  }
  for (;;) {
    const size_t found = html.find(kAttribute, at);
    if (found == std::string_view::npos) break;
    const size_t key_start = found + kAttribute.size();
    const size_t key_end = html.find('"', key_start);
    // Each search starts from the previous one's result; a missing quote, '>' or '<' ends the
    // scan, and the rest is copied unchanged.
    const size_t tag_end = key_end == std::string_view::npos ? key_end : html.find('>', key_end);
    const size_t text_end = tag_end == std::string_view::npos ? tag_end : html.find('<', tag_end);
    if (text_end == std::string_view::npos) break;
    out.append(html.substr(at, tag_end + 1 - at));
    const auto it = t.entries.find(FoldCase(std::string(html.substr(key_start, key_end - key_start))));
    if (it == t.entries.end())
      out.append(html.substr(tag_end + 1, text_end - tag_end - 1));
    else
      out += HtmlEscaped(it->second);
    // Left at the '<', so the child tag or the closing tag is copied by the next step.
    at = text_end;
  }
  out.append(html.substr(at));
  return out;
}

}  // namespace itarnvale
