// The system ANSI code page.
//
// Texts inside fixed-width fields (device record, card record, name-list
// entries) and texts handed to the device library are single-byte or
// double-byte ANSI text in one code page, the "system ANSI code page" of the
// terminals' world (GBK / CP936 by default). Everything else in the server
// (ini files, logs, the database, automation texts) is UTF-8. This class
// converts between the two. Windows ANSI code pages are ASCII-compatible,
// which the fast paths rely on.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace itarnvale {

class CodePage {
 public:
  // Throws std::invalid_argument when the converter does not know `name`.
  explicit CodePage(std::string name);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  const std::string& Name() const { return name_; }

  // ANSI bytes to UTF-8. Never fails: a byte sequence that is not valid in
  // the code page becomes U+FFFD, and a double-byte character cut in half at
  // the end of the text (a full field ending in a lead byte) is dropped.
  std::string ToUtf8(std::string_view ansi) const;

  // UTF-8 to ANSI. Characters the code page cannot represent, and malformed
  // UTF-8, become '?'.
  std::string ToAnsi(std::string_view utf8) const;

  // As ToAnsi, cut to at most `width` bytes without splitting a character.
  std::string ToAnsiField(std::string_view utf8, size_t width) const;

  // Character boundaries in text that is already ANSI. The rule comes from
  // the code page's name alone (no converter is involved):
  //   - CP936 / GBK / GB2312 / EUC-CN, CP949 / UHC / EUC-KR, CP950 / BIG5:
  //     0x81..0xFE is a lead byte and its character is two bytes;
  //   - GB18030: as CP936, and a lead byte followed by a digit 0x30..0x39
  //     starts a four-byte character;
  //   - CP932 / SHIFT_JIS / SJIS / WINDOWS-31J: 0x81..0x9F and 0xE0..0xFC
  //     are lead bytes;
  //   - UTF-8 / CP65001: the length its first byte announces;
  //   - every other code page is single-byte.
  // Names are compared without regard to case, '-' and '_'.
  bool IsLeadByte(unsigned char b) const;

  // Bytes in the character that starts at ansi[pos] (REQUIRES pos <
  // ansi.size()); never more than the bytes left in the text, so a
  // character cut short at the end counts as what is left of it.
  size_t CharLengthAt(std::string_view ansi, size_t pos) const;

  // The longest head of `ansi` that has at most `width` bytes and does not
  // end inside a character.
  std::string_view CutAnsi(std::string_view ansi, size_t width) const;

 private:
  enum class Width { kSingle, kDouble, kGb18030, kShiftJis, kUtf8 };
  struct Converters;
  std::string name_;
  Width width_ = Width::kSingle;
  mutable std::mutex mu_;
  std::unique_ptr<Converters> conv_;  // GUARDED_BY(mu_)
};

// The process-wide code page, "CP936" until SetSystemCodePage is called
// (the host calls it once at start from the CodePage setting).
const CodePage& SystemCodePage();
void SetSystemCodePage(const std::string& name);

}  // namespace itarnvale
