/*
 * Converts text between UTF-8 and one ANSI code page through a pair of iconv descriptors, and
 * finds character boundaries in ANSI bytes from a width rule picked by the normalised code-page
 * name. The constructor opens both descriptors and picks the rule. ToUtf8 and ToAnsiField lock the
 * instance's mutex because each descriptor carries conversion state between calls; ASCII input and
 * the boundary helpers need no lock. The process-wide instance is published through an atomic
 * pointer, and replaced instances are kept alive so that references handed out earlier stay valid.
 */
#include "CodePage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace itarnvale {

namespace {

// Fast path for both conversions: ASCII bytes are the same in UTF-8 and in any ASCII-compatible
// code page, so such text is copied without taking the lock.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Length of the UTF-8 sequence introduced by `lead`, 0 for a stray byte.
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The name without case, '-' and '_': "cp-936" and "CP936" are one name.
std::string NormalisedName(std::string_view name) {
  std::string r;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    r.push_back(c);
  }
  return r;
}

}  // namespace

// (iconv_t)-1 is iconv_open's failure value and marks a descriptor that was not opened, so the
// destructor closes only the ones that were.
struct CodePage::Converters {
  iconv_t to_utf8 = reinterpret_cast<iconv_t>(-1);
  iconv_t to_ansi = reinterpret_cast<iconv_t>(-1);
  ~Converters() {
    if (to_utf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(to_utf8);
    if (to_ansi != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ansi);
  }
};

// conv_ is a member and is fully built before the body runs, so when the throw below leaves the
// constructor, its destructor still closes whichever descriptor did open.
CodePage::CodePage(std::string name) : name_(std::move(name)), conv_(new Converters) {
  conv_->to_utf8 = iconv_open("UTF-8", name_.c_str());
  conv_->to_ansi = iconv_open(name_.c_str(), "UTF-8");
  if (conv_->to_utf8 == reinterpret_cast<iconv_t>(-1) ||
      conv_->to_ansi == reinterpret_cast<iconv_t>(-1)) {
    throw std::invalid_argument("unknown code page \"" + name_ + "\"");
  }
  // The name lists do not overlap, so at most one assignment matches and their order does not
  // matter; any other name keeps kSingle. Example: "gb-18030" normalises to "GB18030" and gets
  // kGb18030.
  const std::string n = NormalisedName(name_);
  for (const char* dbcs : {"CP936", "GBK", "GB2312", "EUCCN", "CP949", "UHC", "EUCKR", "CP950",
                           "BIG5", "BIG5HKSCS"}) {
    if (n == dbcs) width_ = Width::kDouble;
  }
  if (n == "GB18030") width_ = Width::kGb18030;
  for (const char* sjis : {"CP932", "SHIFTJIS", "SJIS", "MS932", "WINDOWS31J"}) {
    if (n == sjis) width_ = Width::kShiftJis;
  }
  if (n == "UTF8" || n == "CP65001") width_ = Width::kUtf8;
}

bool CodePage::IsLeadByte(unsigned char b) const {
  switch (width_) {
    case Width::kSingle: return false;
    case Width::kDouble:
    case Width::kGb18030: return b >= 0x81 && b <= 0xFE;
    case Width::kShiftJis: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case Width::kUtf8: return b >= 0xC0;
  }
  return false;
}

size_t CodePage::CharLengthAt(std::string_view ansi, size_t pos) const {
  // Requires pos < ansi.size(), so left is at least 1, and the result is clamped to it. Example in
  // GB18030: 0x81 followed by 0x30 gives 4, but with only three bytes left the result is 3.
  const size_t left = ansi.size() - pos;
  const auto b = static_cast<unsigned char>(ansi[pos]);
  size_t len = 1;
  if (width_ == Width::kUtf8) {
    len = Utf8SequenceLength(b);
    if (len == 0) len = 1;
  } else if (IsLeadByte(b)) {
    len = 2;
    if (width_ == Width::kGb18030 && left >= 2) {
      const auto next = static_cast<unsigned char>(ansi[pos + 1]);
      if (next >= 0x30 && next <= 0x39) len = 4;
    }
  }
  return len < left ? len : left;
}

std::string_view CodePage::CutAnsi(std::string_view ansi, size_t width) const {
  size_t end = 0;
  while (end < ansi.size()) {
    size_t len = CharLengthAt(ansi, end);
    // end never passes width, because each step adds at most width - end, so the subtraction
    // cannot wrap. Example: width 3 over two two-byte characters takes the first (2 <= 3) and
    // stops at the second (2 > 1), giving 2 bytes.
    if (len > width - end) break;
    end += len;
  }
  return ansi.substr(0, end);
}

CodePage::~CodePage() = default;

std::string CodePage::ToUtf8(std::string_view ansi) const {
  if (IsAscii(ansi)) return std::string(ansi);
  std::lock_guard lock(mu_);
  // Resets the shift state that an earlier call may have left behind, for example one that stopped
  // on an incomplete character.
  iconv(conv_->to_utf8, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(ansi.size() * 2);
  char* in = const_cast<char*>(ansi.data());
  size_t in_left = ansi.size();
  char buf[256];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(conv_->to_utf8, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) continue;
    // E2BIG only means buf is full. What was converted has already been appended, so the loop goes
    // round again with an empty buf.
    if (errno == E2BIG) continue;
    if (errno == EINVAL) break;  // incomplete character at the end: dropped
    // EILSEQ: one byte that does not start a valid character.
    out.append("\xEF\xBF\xBD");
    // Any other error counts as one bad byte: one replacement character is appended, the byte is
    // skipped and the state is reset, so conversion resumes at the next byte.
    ++in;
    --in_left;
    iconv(conv_->to_utf8, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string CodePage::ToAnsi(std::string_view utf8) const {
  return ToAnsiField(utf8, std::string::npos);
}

std::string CodePage::ToAnsiField(std::string_view utf8, size_t width) const {
  if (IsAscii(utf8)) return std::string(utf8.substr(0, width));
  std::lock_guard lock(mu_);
  std::string out;
  size_t pos = 0;
  char buf[16];
  while (pos < utf8.size() && out.size() < width) {
    size_t len = Utf8SequenceLength(static_cast<unsigned char>(utf8[pos]));
    bool valid = len != 0 && pos + len <= utf8.size();
    for (size_t i = 1; valid && i < len; ++i)
      valid = (static_cast<unsigned char>(utf8[pos + i]) & 0xC0) == 0x80;
    std::string_view ch;
    size_t produced = 0;
    if (valid) {
      char* in = const_cast<char*>(utf8.data() + pos);
      size_t in_left = len;
      char* o = buf;
      size_t o_left = sizeof buf;
      iconv(conv_->to_ansi, nullptr, nullptr, nullptr, nullptr);
      size_t r = iconv(conv_->to_ansi, &in, &in_left, &o, &o_left);
      if (r != static_cast<size_t>(-1)) {
        // Flush any shift state so the character is complete.
        iconv(conv_->to_ansi, nullptr, nullptr, &o, &o_left);
        produced = static_cast<size_t>(o - buf);
      }
    } else {
      len = 1;
      // Skip the continuation bytes of a malformed sequence as one character.
      while (pos + len < utf8.size() &&
             (static_cast<unsigned char>(utf8[pos + len]) & 0xC0) == 0x80)
        ++len;
    }
    if (produced == 0) {
      buf[0] = '?';
      produced = 1;
    }
    // A character that does not fit ends the text rather than being skipped. Example: width 3 with
    // two characters of two ANSI bytes each keeps the first and stops before the second (2 + 2 >
    // 3).
    if (out.size() + produced > width) break;
    out.append(buf, produced);
    pos += len;
  }
  return out;
}

namespace {
std::mutex g_system_mu;
std::shared_ptr<CodePage> g_system;  // GUARDED_BY(g_system_mu)
// Lock-free path for SystemCodePage. The release stores pair with its acquire load, so a reader
// that sees the pointer also sees the finished object.
std::atomic<CodePage*> g_system_ptr{nullptr};
// Code pages replaced at run time stay alive: texts may be converting on
// other threads. The host sets the code page once at start.
std::vector<std::shared_ptr<CodePage>> g_retired;  // GUARDED_BY(g_system_mu)
}  // namespace

const CodePage& SystemCodePage() {
  // Double-checked: the lock is taken only while no instance exists, and the check is repeated
  // under it so that two first callers build a single CP936 instance.
  CodePage* p = g_system_ptr.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard lock(g_system_mu);
  if (!g_system) {
    g_system = std::make_shared<CodePage>("CP936");
    g_system_ptr.store(g_system.get(), std::memory_order_release);
  }
  return *g_system;
}

void SetSystemCodePage(const std::string& name) {
  // Built before the lock is taken, so a name iconv does not know throws here and leaves the
  // current code page in place.
  auto next = std::make_shared<CodePage>(name);
  std::lock_guard lock(g_system_mu);
  // The old instance moves to g_retired instead of being freed, because callers may still hold the
  // reference SystemCodePage returned.
  if (g_system) g_retired.push_back(g_system);
  g_system = next;
  g_system_ptr.store(g_system.get(), std::memory_order_release);
}

}  // namespace itarnvale
