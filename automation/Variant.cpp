/*
 * Implements the Variant value type. The factories check integer ranges and store each kind in one
 * storage alternative: signed kinds and Bool as int64, unsigned kinds as uint64, and R4 and R8 as
 * double. The accessors return that alternative or throw through Mismatch. ChangeType reduces
 * every integer conversion to a sign and a 64-bit magnitude checked against RangeOf in one place,
 * and it reads texts through ParseNumber, ToUtf8 and the system code page. Utf8ToUtf16 and
 * Utf16ToUtf8 translate BSTR text, replacing malformed input with U+FFFD.
 */
#include "Variant.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "CodePage.h"
#include "NameCase.h"

namespace itarnvale {

namespace {

// min is signed and max is unsigned, so one pair can hold both INT64_MIN and UINT64_MAX.
struct Range {
  int64_t min;
  uint64_t max;
};

Range RangeOf(VarType t) {
  switch (t) {
    case VarType::I1: return {INT8_MIN, INT8_MAX};
    case VarType::UI1: return {0, UINT8_MAX};
    case VarType::I2: return {INT16_MIN, INT16_MAX};
    case VarType::UI2: return {0, UINT16_MAX};
    case VarType::I4: return {INT32_MIN, INT32_MAX};
    case VarType::UI4: return {0, UINT32_MAX};
    case VarType::I8: return {INT64_MIN, INT64_MAX};
    case VarType::UI8: return {0, UINT64_MAX};
    // Every non-integer type gets {0, 0}.
    default: return {0, 0};
  }
}

bool IsSigned(VarType t) {
  return t == VarType::I1 || t == VarType::I2 || t == VarType::I4 || t == VarType::I8;
}
bool IsUnsigned(VarType t) {
  return t == VarType::UI1 || t == VarType::UI2 || t == VarType::UI4 || t == VarType::UI8;
}
bool IsInteger(VarType t) { return IsSigned(t) || IsUnsigned(t); }
bool IsReal(VarType t) { return t == VarType::R4 || t == VarType::R8; }

std::string Trim(const std::string& s) {
  // Only spaces and tabs are stripped, and an all-blank text becomes empty.
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A text as a number: a whole number exactly, anything else as a double.
struct ParsedNumber {
  bool ok = false;
  bool whole = false;
  bool negative = false;
  uint64_t magnitude = 0;
  double real = 0;
};

ParsedNumber ParseNumber(const std::string& text) {
  ParsedNumber p;
  std::string t = Trim(text);
  if (t.empty()) return p;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // A lone "-" or "+" leaves no digits, so digits_only is false and strtod then rejects it.
  bool digits_only = i < t.size();
  for (size_t k = i; k < t.size(); ++k) digits_only = digits_only && std::isdigit(static_cast<unsigned char>(t[k]));
  if (digits_only) {
    errno = 0;
    // strtoull sees the digits only, because the sign was skipped. A value above UINT64_MAX sets
    // ERANGE and falls to the strtod path, so "18446744073709551616" comes back as a real, not as
    // a whole number.
    unsigned long long m = std::strtoull(t.c_str() + i, nullptr, 10);
    if (errno == 0) {
      p.ok = p.whole = true;
      p.negative = t[0] == '-';
      p.magnitude = m;
      p.real = p.negative ? -static_cast<double>(m) : static_cast<double>(m);
      return p;
    }
  }
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed and the result finite. "12abc" and "inf" fail, while "1e3"
  // gives the real 1000 with whole false.
  if (end == t.c_str() + t.size() && std::isfinite(d)) {
    p.ok = true;
    p.real = d;
  }
  return p;
}

std::string FormatReal(double d) {
  char buf[64];
  // %.15g keeps 15 significant digits: 0.1 prints as "0.1" and 1e20 as "1e+20".
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

}  // namespace

const char* VarTypeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "Empty";
    case VarType::Null: return "Null";
    case VarType::I1: return "char";
    case VarType::UI1: return "unsigned char";
    case VarType::I2: return "short";
    case VarType::UI2: return "unsigned short";
    case VarType::I4: return "long";
    case VarType::UI4: return "unsigned long";
    case VarType::I8: return "int64";
    case VarType::UI8: return "uint64";
    case VarType::R4: return "single";
    case VarType::R8: return "double";
    case VarType::Bool: return "VARIANT_BOOL";
    case VarType::BStr: return "BSTR";
    case VarType::AnsiStr: return "LPSTR";
    case VarType::Bytes: return "byte array";
    case VarType::Array: return "array";
    case VarType::Record: return "record";
    case VarType::Object: return "object";
  }
  return "?";
}

const Variant* RecordValue::Find(const std::string& name) const {
  for (const auto& [n, v] : fields)
    if (automation::SameName(n, name)) return &v;
  return nullptr;
}

bool RecordValue::operator==(const RecordValue& o) const {
  return type == o.type && fields == o.fields;
}

Variant Variant::Null() { return Variant(VarType::Null, std::monostate{}); }

Variant Variant::Int(VarType t, int64_t v) {
  if (!IsSigned(t)) throw std::invalid_argument("Variant::Int needs a signed type");
  Range r = RangeOf(t);
  // Testing v > 0 before the unsigned cast keeps negative values out of the max comparison. For
  // I1, 200 throws and -128 fits.
  if (v < r.min || (v > 0 && static_cast<uint64_t>(v) > r.max))
    throw TypeMismatch(std::to_string(v) + " does not fit " + VarTypeName(t));
  return Variant(t, v);
}

Variant Variant::UInt(VarType t, uint64_t v) {
  if (!IsUnsigned(t)) throw std::invalid_argument("Variant::UInt needs an unsigned type");
  if (v > RangeOf(t).max) throw TypeMismatch(std::to_string(v) + " does not fit " + VarTypeName(t));
  return Variant(t, v);
}

Variant Variant::R8(double v) { return Variant(VarType::R8, v); }
Variant Variant::R4(float v) { return Variant(VarType::R4, static_cast<double>(v)); }
// True is stored as -1, so int_value returns -1 for it.
Variant Variant::Bool(bool v) { return Variant(VarType::Bool, static_cast<int64_t>(v ? -1 : 0)); }
Variant Variant::BStr(std::u16string v) { return Variant(VarType::BStr, std::move(v)); }
Variant Variant::FromUtf8(const std::string& utf8) { return BStr(Utf8ToUtf16(utf8)); }
Variant Variant::Ansi(std::string v) { return Variant(VarType::AnsiStr, std::move(v)); }
Variant Variant::Bytes(std::vector<uint8_t> v) { return Variant(VarType::Bytes, std::move(v)); }
Variant Variant::Array(std::vector<Variant> v) { return Variant(VarType::Array, std::move(v)); }
Variant Variant::Record(RecordValue v) { return Variant(VarType::Record, std::move(v)); }
Variant Variant::Object(ObjectRef v) { return Variant(VarType::Object, v); }

// Always throws. Integer values are quoted in the message through accessors that match type_.
void Variant::Mismatch(VarType target, const std::string& param) const {
  std::string what = "type mismatch";
  if (!param.empty()) what += " in parameter '" + param + "'";
  what += ": cannot convert ";
  what += VarTypeName(type_);
  if (type_ == VarType::BStr || type_ == VarType::AnsiStr) what += " \"" + ToUtf8() + "\"";
  if (IsInteger(type_)) what += " " + (IsSigned(type_) ? std::to_string(int_value()) : std::to_string(uint_value()));
  what += " to ";
  what += VarTypeName(target);
  throw TypeMismatch(what);
}

int64_t Variant::int_value() const {
  // Bool is readable here as -1 or 0.
  if (IsSigned(type_) || type_ == VarType::Bool) return std::get<int64_t>(v_);
  Mismatch(VarType::I8, {});
}
uint64_t Variant::uint_value() const {
  if (IsUnsigned(type_)) return std::get<uint64_t>(v_);
  Mismatch(VarType::UI8, {});
}
double Variant::real_value() const {
  if (IsReal(type_)) return std::get<double>(v_);
  Mismatch(VarType::R8, {});
}
bool Variant::bool_value() const {
  if (type_ == VarType::Bool) return std::get<int64_t>(v_) != 0;
  Mismatch(VarType::Bool, {});
}
const std::u16string& Variant::bstr() const {
  if (type_ == VarType::BStr) return std::get<std::u16string>(v_);
  Mismatch(VarType::BStr, {});
}
const std::string& Variant::ansi() const {
  if (type_ == VarType::AnsiStr) return std::get<std::string>(v_);
  Mismatch(VarType::AnsiStr, {});
}
const std::vector<uint8_t>& Variant::bytes() const {
  if (type_ == VarType::Bytes) return std::get<std::vector<uint8_t>>(v_);
  Mismatch(VarType::Bytes, {});
}
const std::vector<Variant>& Variant::array() const {
  if (type_ == VarType::Array) return std::get<std::vector<Variant>>(v_);
  Mismatch(VarType::Array, {});
}
const RecordValue& Variant::record() const {
  if (type_ == VarType::Record) return std::get<RecordValue>(v_);
  Mismatch(VarType::Record, {});
}
ObjectRef Variant::object() const {
  if (type_ == VarType::Object) return std::get<ObjectRef>(v_);
  Mismatch(VarType::Object, {});
}

Variant Variant::ChangeType(VarType target, const std::string& param) const {
  if (target == type_) return *this;
  // Every integer source is reduced to (negative, magnitude) and checked once at fit.
  if (IsInteger(target)) {
    Range r = RangeOf(target);
    bool negative = false;
    uint64_t magnitude = 0;
    if (type_ == VarType::Empty) {
      magnitude = 0;
    } else if (IsSigned(type_) || type_ == VarType::Bool) {
      int64_t v = std::get<int64_t>(v_);
      negative = v < 0;
      // Writing -(v+1)+1 avoids negating INT64_MIN, which gives INT64_MAX + 1 = 2^63. True (-1)
      // becomes magnitude 1 with negative set, so it converts to signed targets as -1 and is a
      // mismatch for unsigned ones.
      magnitude = negative ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    } else if (IsUnsigned(type_)) {
      magnitude = std::get<uint64_t>(v_);
    } else if (IsReal(type_) || type_ == VarType::BStr || type_ == VarType::AnsiStr) {
      double d;
      if (IsReal(type_)) {
        d = std::get<double>(v_);
      } else {
        ParsedNumber p = ParseNumber(ToUtf8());
        if (!p.ok) Mismatch(target, param);
        if (p.whole) {
          // "-0" gives magnitude 0 and is not negative, so it converts even to unsigned targets.
          negative = p.negative && p.magnitude != 0;
          magnitude = p.magnitude;
          // Whole texts skip the double, so they stay exact above 2^53: "9007199254740993"
          // converts to I8 unchanged.
          goto fit;
        }
        d = p.real;
      }
      // Automation rounds halves to even.
      d = std::nearbyint(d);
      // The magnitude must fit uint64_t, so a magnitude of 2^64 or more is refused before the
      // cast.
      if (!std::isfinite(d) || std::fabs(d) >= 1.8446744073709552e19) Mismatch(target, param);
      negative = d < 0;
      magnitude = static_cast<uint64_t>(std::fabs(d));
    } else {
      Mismatch(target, param);
    }
  fit:
    if (negative) {
      // r.min == 0 marks an unsigned target. Otherwise the limit is |min|, computed without
      // overflow: for I1 it is 128, so -128 fits and -129 is a mismatch.
      if (r.min == 0 || magnitude > static_cast<uint64_t>(-(r.min + 1)) + 1) Mismatch(target, param);
      // A magnitude of 2^63 cannot be negated as int64_t, so it maps straight to INT64_MIN.
      int64_t v = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
      return Variant(target, v);
    }
    // For example, 300 to UI1 (max 255) is a mismatch.
    if (magnitude > r.max) Mismatch(target, param);
    if (IsSigned(target)) return Variant(target, static_cast<int64_t>(magnitude));
    return Variant(target, magnitude);
  }
  if (IsReal(target)) {
    double d = 0;
    if (type_ == VarType::Empty) d = 0;
    else if (IsSigned(type_) || type_ == VarType::Bool) d = static_cast<double>(std::get<int64_t>(v_));
    else if (IsUnsigned(type_)) d = static_cast<double>(std::get<uint64_t>(v_));
    else if (IsReal(type_)) d = std::get<double>(v_);
    else if (type_ == VarType::BStr || type_ == VarType::AnsiStr) {
      // Texts use the parsed real even when whole, so "12" becomes 12.0.
      ParsedNumber p = ParseNumber(ToUtf8());
      if (!p.ok) Mismatch(target, param);
      d = p.real;
    } else {
      Mismatch(target, param);
    }
    if (target == VarType::R4) {
      // Magnitudes above the largest float are refused. Anything else is rounded to float
      // precision and stored back as double, as the R4 factory does.
      if (std::fabs(d) > std::numeric_limits<float>::max()) Mismatch(target, param);
      return Variant(target, static_cast<double>(static_cast<float>(d)));
    }
    return Variant(target, d);
  }
  switch (target) {
    case VarType::Bool: {
      // Empty gives false and nonzero numbers give true. Trimmed texts "true" and "false" are
      // matched with automation::SameName; otherwise a numeric text decides, so " 0.0 " gives
      // false.
      if (type_ == VarType::Empty) return Bool(false);
      if (IsSigned(type_)) return Bool(std::get<int64_t>(v_) != 0);
      if (IsUnsigned(type_)) return Bool(std::get<uint64_t>(v_) != 0);
      if (IsReal(type_)) return Bool(std::get<double>(v_) != 0);
      if (type_ == VarType::BStr || type_ == VarType::AnsiStr) {
        std::string t = Trim(ToUtf8());
        if (automation::SameName(t, "true")) return Bool(true);
        if (automation::SameName(t, "false")) return Bool(false);
        ParsedNumber p = ParseNumber(t);
        if (p.ok) return Bool(p.real != 0);
      }
      Mismatch(target, param);
    }
    case VarType::BStr:
      if (type_ == VarType::Empty) return BStr(u"");
      if (type_ == VarType::Null || type_ == VarType::Bytes || type_ == VarType::Array ||
          type_ == VarType::Record || type_ == VarType::Object)
        Mismatch(target, param);
      // Numbers and booleans pass through their ToUtf8 text, so true gives "True" and R8 2.5 gives
      // "2.5".
      return FromUtf8(ToUtf8());
    case VarType::AnsiStr:
      if (type_ == VarType::Empty) return Ansi("");
      // Bytes are ANSI text as they are (data for an LPSTR parameter).
      if (type_ == VarType::Bytes) return Ansi(std::string(bytes().begin(), bytes().end()));
      if (type_ == VarType::Null || type_ == VarType::Array ||
          type_ == VarType::Record || type_ == VarType::Object)
        Mismatch(target, param);
      // Other texts go to UTF-8 and then into the system code page.
      return Ansi(SystemCodePage().ToAnsi(ToUtf8()));
    case VarType::Bytes:
      if (type_ == VarType::Array) {
        std::vector<uint8_t> out;
        out.reserve(array().size());
        // Each element goes through ChangeType to UI1, so 256 or "x" throws with the parameter
        // named.
        for (const Variant& e : array()) out.push_back(static_cast<uint8_t>(e.ChangeType(VarType::UI1, param).uint_value()));
        return Bytes(std::move(out));
      }
      Mismatch(target, param);
    case VarType::Array:
      if (type_ == VarType::Bytes) {
        std::vector<Variant> out;
        out.reserve(bytes().size());
        // Each byte becomes a UI1 element.
        for (uint8_t b : bytes()) out.push_back(UInt(VarType::UI1, b));
        return Array(std::move(out));
      }
      Mismatch(target, param);
    // These targets convert only from the same type, which the early return at the top handles.
    case VarType::Null:
    case VarType::Empty:
    case VarType::Record:
    case VarType::Object:
    default:
      Mismatch(target, param);
  }
}

int32_t Variant::ToInt32(const std::string& param) const {
  // ChangeType to I4 has already checked the range, so the cast keeps the value.
  return static_cast<int32_t>(ChangeType(VarType::I4, param).int_value());
}
int64_t Variant::ToInt64(const std::string& param) const {
  return ChangeType(VarType::I8, param).int_value();
}
double Variant::ToDouble(const std::string& param) const {
  return ChangeType(VarType::R8, param).real_value();
}
bool Variant::ToBool(const std::string& param) const {
  return ChangeType(VarType::Bool, param).bool_value();
}

// Gives text for every scalar kind. Null, Bytes, Array, Record and Object throw, naming BStr as
// the target.
std::string Variant::ToUtf8(const std::string& param) const {
  switch (type_) {
    case VarType::BStr: return Utf16ToUtf8(std::get<std::u16string>(v_));
    case VarType::AnsiStr: return SystemCodePage().ToUtf8(std::get<std::string>(v_));
    case VarType::Empty: return {};
    case VarType::Bool: return std::get<int64_t>(v_) ? "True" : "False";
    case VarType::R4:
    case VarType::R8: return FormatReal(std::get<double>(v_));
    default:
      if (IsSigned(type_)) return std::to_string(std::get<int64_t>(v_));
      if (IsUnsigned(type_)) return std::to_string(std::get<uint64_t>(v_));
      Mismatch(VarType::BStr, param);
  }
}

// Both kind and storage are compared, so I4 5 differs from I8 5, and true differs from I2 -1.
bool Variant::operator==(const Variant& o) const { return type_ == o.type_ && v_ == o.v_; }

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    // The lead byte sets the sequence length and its payload bits. A byte that cannot start a
    // sequence (a stray continuation or 0xF8–0xFF) becomes U+FFFD.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // A truncated sequence or a byte that is not 10xxxxxx fails the whole sequence.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // kMin, indexed by length, rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only the lead byte is consumed on failure, so the bytes after it are examined again, and
      // each bad byte yields its own U+FFFD.
      ++i;
      continue;
    }
    // Code points beyond the BMP become a surrogate pair: U+1F600 gives 0xF600, then D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate followed by a low one is combined: D83D DE00 gives U+1F600, written as F0
    // 9F 98 80.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace itarnvale
