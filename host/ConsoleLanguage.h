// The console's interface language. The code comes from TimeClock.ini
// [Settings] Language (default "AUTO"); the texts from the language file
// Lang/<code>/FITarnvaleMain.ini, section [Translations]: one key per text
// of the page, the key being the designed control's property path
// ("FITarnvaleMain.BitBtn6.Caption", "FITarnvaleMain.LV1.Columns.0.Caption",
// "FITarnvaleMain.cbCOM.Items"), the value the text shown instead. A list
// (Items) is one text: its lines joined with ",", a comma inside a line
// written ",,". The page applies the texts; a missing file or key keeps the
// designed (Chinese) text.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace itarnvale {

// The code a language setting names: itself unless it is "AUTO" (any letter
// case); for "AUTO" the server's locale decides.
std::string ChooseLanguage(const std::string& setting, const std::string& locale);
// zh_CN -> CHS, zh_TW and zh_HK -> CHT, en -> EN, any other (and none) -> CHS.
std::string LanguageOfLocale(const std::string& locale);
// The server's locale for messages: LC_ALL, else LC_MESSAGES, else LANG.
std::string ServerLocale();
// A code that can name a folder: 1 to 16 ASCII letters, digits, '_' or '-'.
bool LanguageCodeUsable(const std::string& code);

struct Translations {
  std::string code;                            // the language chosen
  bool found = false;                          // a language file was read
  std::map<std::string, std::string> entries;  // keys folded to lower case
};
// The language file of `code`: Lang/<code>/FITarnvaleMain.ini in the home
// folder, else the copy built into the program.
Translations LoadTranslations(const std::filesystem::path& home, const std::string& code);

// A page translated on the server, for the pages served without scripts
// (the log-in page): the text of every element that carries
// data-key="<key>" (up to its first child tag) becomes the key's text,
// HTML-escaped; an element whose key the file lacks keeps its text. The
// html element's lang follows the code (EN: en, CHT: zh-TW, else zh-CN).
std::string TranslatePage(std::string_view html, const Translations& t);

}  // namespace itarnvale
