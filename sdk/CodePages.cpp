#include "CodePages.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace itarnvale::sdk {

namespace {

struct Entry {
  int32_t number;
  std::string_view name;
};

// Windows code page numbers and the converter names that decode them.
constexpr Entry kCodePages[] = {
    {437, "CP437"},        {866, "CP866"},        {874, "CP874"},   {932, "CP932"},
    {936, "CP936"},        {949, "CP949"},        {950, "CP950"},   {1250, "CP1250"},
    {1251, "CP1251"},      {1252, "CP1252"},      {1253, "CP1253"}, {1254, "CP1254"},
    {1255, "CP1255"},      {1256, "CP1256"},      {1257, "CP1257"}, {1258, "CP1258"},
    {20127, "US-ASCII"},   {28591, "ISO-8859-1"}, {54936, "GB18030"}, {65001, "UTF-8"},
};

// One iconv descriptor, closed when it goes.
class Converter {
 public:
  Converter(std::string_view to, std::string_view from)
      : cd_(::iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
  ~Converter() {
    if (valid()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string_view CodePageName(int32_t code_page) {
  for (const Entry& e : kCodePages)
    if (e.number == code_page) return e.name;
  return {};
}

ConvertResult ConvertText(std::string_view from, std::string_view to, std::string_view in,
                          size_t max_bytes, std::string* out) {
  out->clear();
  if (from.empty() || to.empty()) return ConvertResult::kUnknown;
  // Decoded first into code points, strictly: an invalid or cut sequence
  // refuses the whole text.
  Converter decode("UTF-32LE", from);
  Converter encode(to, "UTF-32LE");
  if (!decode.valid() || !encode.valid()) return ConvertResult::kUnknown;
  std::string points(in.size() * 4 + 4, '\0');
  char* src = const_cast<char*>(in.data());  // iconv's interface; it does not write
  size_t src_left = in.size();
  char* dst = points.data();
  size_t dst_left = points.size();
  bool cut = false;
  if (::iconv(decode.get(), &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
    // A character cut in half at the end (a text cut to its buffer) is
    // dropped; anything else invalid refuses the text.
    if (errno != EINVAL) return ConvertResult::kBadInput;
    cut = true;
  }
  points.resize(points.size() - dst_left);
  // Then encoded one character at a time: one the target cannot hold is
  // '?', and the text ends before a character that would not fit.
  for (size_t at = 0; at + 4 <= points.size(); at += 4) {
    char one[16];
    char* p = points.data() + at;
    size_t p_left = 4;
    char* o = one;
    size_t o_left = sizeof one;
    std::string_view encoded;
    if (::iconv(encode.get(), &p, &p_left, &o, &o_left) == static_cast<size_t>(-1)) {
      ::iconv(encode.get(), nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      encoded = "?";
    } else {
      encoded = std::string_view(one, sizeof one - o_left);
    }
    if (out->size() + encoded.size() > max_bytes) return ConvertResult::kCut;
    out->append(encoded);
  }
  return cut ? ConvertResult::kCut : ConvertResult::kDone;
}

}  // namespace itarnvale::sdk
