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

 private:
  struct Converters;
  std::string name_;
  mutable std::mutex mu_;
  std::unique_ptr<Converters> conv_;  // GUARDED_BY(mu_)
};

// The process-wide code page, "CP936" until SetSystemCodePage is called
// (the host calls it once at start from the CodePage setting).
const CodePage& SystemCodePage();
void SetSystemCodePage(const std::string& name);

}  // namespace itarnvale
