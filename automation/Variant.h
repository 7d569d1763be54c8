// Automation values: what crosses the object interfaces in both directions.
//
// A Variant is one of: empty, null, a signed or unsigned integer of 8, 16,
// 32 or 64 bits, a single or double, a VARIANT_BOOL (true is -1), a BSTR
// (UTF-16 text), an ANSI text (LPSTR, bytes in the system code page), a
// one-dimensional byte array (lower bound 0), an array of values, a record
// (fields by name, in declared order) or an object reference.
//
// ChangeType converts a value to a declared type as automation clients
// expect: numbers to other numbers when they fit, texts holding numbers to
// numbers, numbers and booleans to texts; anything else is a type mismatch
// (TypeMismatch, which names the parameter when the caller gives one).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace itarnvale {

enum class VarType : uint8_t {
  Empty,
  Null,
  I1,
  UI1,
  I2,
  UI2,
  I4,
  UI4,
  I8,
  UI8,
  R4,
  R8,
  Bool,
  BStr,
  AnsiStr,
  Bytes,
  Array,
  Record,
  Object,
};

const char* VarTypeName(VarType t);

class Variant;

struct RecordValue {
  std::string type;  // the record type's name, e.g. "TNameList"
  std::vector<std::pair<std::string, Variant>> fields;
  // The field's value, or nullptr. Names compare without regard to case.
  const Variant* Find(const std::string& name) const;
  bool operator==(const RecordValue&) const;
};

struct ObjectRef {
  uint64_t id = 0;
  bool operator==(const ObjectRef&) const = default;
};

class TypeMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Variant {
 public:
  Variant() = default;
  static Variant Null();
  static Variant Int(VarType t, int64_t v);    // I1..I8; throws when v does not fit
  static Variant UInt(VarType t, uint64_t v);  // UI1..UI8; throws when v does not fit
  static Variant I4(int32_t v) { return Int(VarType::I4, v); }
  static Variant R8(double v);
  static Variant R4(float v);
  static Variant Bool(bool v);
  static Variant BStr(std::u16string v);
  static Variant FromUtf8(const std::string& utf8);  // a BSTR
  static Variant Ansi(std::string ansi_bytes);
  static Variant Bytes(std::vector<uint8_t> v);
  static Variant Array(std::vector<Variant> v);
  static Variant Record(RecordValue v);
  static Variant Object(ObjectRef v);

  VarType type() const { return type_; }
  bool is_empty() const { return type_ == VarType::Empty; }
  bool is_null() const { return type_ == VarType::Null; }

  // Raw access; each throws TypeMismatch on another type.
  int64_t int_value() const;     // signed kinds and Bool (-1 / 0)
  uint64_t uint_value() const;   // unsigned kinds
  double real_value() const;     // R4, R8
  bool bool_value() const;       // Bool
  const std::u16string& bstr() const;
  const std::string& ansi() const;
  const std::vector<uint8_t>& bytes() const;
  const std::vector<Variant>& array() const;
  const RecordValue& record() const;
  ObjectRef object() const;

  // Conversions to a declared type. `param` names the parameter in errors.
  Variant ChangeType(VarType target, const std::string& param = {}) const;
  int32_t ToInt32(const std::string& param = {}) const;
  int64_t ToInt64(const std::string& param = {}) const;
  double ToDouble(const std::string& param = {}) const;
  bool ToBool(const std::string& param = {}) const;
  std::string ToUtf8(const std::string& param = {}) const;  // BSTR or ANSI text as UTF-8

  bool operator==(const Variant& o) const;

 private:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, double, std::u16string,
                               std::string, std::vector<uint8_t>, std::vector<Variant>,
                               RecordValue, ObjectRef>;
  Variant(VarType t, Storage s) : type_(t), v_(std::move(s)) {}
  [[noreturn]] void Mismatch(VarType target, const std::string& param) const;
  VarType type_ = VarType::Empty;
  Storage v_;
};

// UTF-8 <-> UTF-16 for BSTRs. Malformed input becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);

}  // namespace itarnvale
