#include "JsonValue.h"

#include <cmath>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

namespace itarnvale {

namespace {
constexpr int64_t kMaxExact = int64_t{1} << 53;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Builds a document from the parser's events and holds it to JsonLimits:
// each bound is checked as the container, member or element that would pass
// it arrives, so nothing beyond a bound is ever built.
//
// Linear in the text, unlike nlohmann's own builder for ordered_json, which
// looks every key up in the object's member list (quadratic in the number
// of members) and appends to a vector of pair<const string, Json>, whose
// growth copies every member value, deeply, since such a pair cannot be
// moved. Here an open object's members gather in a vector of movable pairs
// and go into the object in one piece when it closes; a repeated key is
// found by scanning the first few members, then through a hash index.
class LimitedBuilder {
 public:
  explicit LimitedBuilder(const JsonLimits& limits) : limits_(limits) { open_.reserve(limits.max_depth); }

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(std::move(v)); }  // not in JSON text
  bool start_object(size_t) { return Open(Json::object()); }
  bool start_array(size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& k) {
    Level& l = open_.back();
    if (++l.count > limits_.max_object_keys)
      throw JsonLimitError("an object with more than " + std::to_string(limits_.max_object_keys) + " keys");
    const size_t n = l.members.size();
    size_t at = n;
    if (n < kScanned) {
      for (size_t i = 0; i < n && at == n; ++i)
        if (l.members[i].first == k) at = i;
    } else {
      if (l.index.empty())
        for (size_t i = 0; i < n; ++i) l.index.emplace(l.members[i].first, i);
      if (auto it = l.index.find(k); it != l.index.end()) at = it->second;
    }
    if (at < n) {  // a repeated key: its first place, the value that comes now
      member_ = &l.members[at].second;
      *member_ = nullptr;
      return true;
    }
    if (n >= kScanned) l.index.emplace(k, n);
    l.members.emplace_back(std::move(k), nullptr);
    member_ = &l.members.back().second;
    return true;
  }

  template <typename Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  Json TakeDocument() { return std::move(root_); }

  // What had been read when a bound was met: the open containers are closed
  // where they stand, innermost first (no recursion; at most max_depth).
  Json TakePartial() {
    while (!open_.empty()) Close();
    return std::move(root_);
  }

 private:
  static constexpr size_t kScanned = 8;  // members scanned for a repeated key before the index is made

  struct Level {
    Json* value;  // the array or object being read
    size_t count = 0;  // members (repeated keys too) or elements so far
    std::vector<std::pair<std::string, Json>> members;  // an object's, until it closes
    std::unordered_map<std::string, size_t> index;      // key -> place in members, past kScanned members
  };

  // Where the next value goes: the root, the member that key() opened, or
  // a new element at the end of the open array. A pointer stays good while
  // the value is read: its container grows again only after it is complete.
  Json* Slot() {
    if (++values_ > limits_.max_values)
      throw JsonLimitError("more than " + std::to_string(limits_.max_values) + " values");
    if (open_.empty()) return &root_;
    Level& l = open_.back();
    if (l.value->is_object()) return member_;
    if (++l.count > limits_.max_array_elements)
      throw JsonLimitError("an array with more than " + std::to_string(limits_.max_array_elements) + " elements");
    Json::array_t& a = l.value->get_ref<Json::array_t&>();
    a.emplace_back();
    return &a.back();
  }

  template <typename T>
  bool Put(T&& v) {
    *Slot() = Json(std::forward<T>(v));
    return true;
  }

  bool Open(Json empty) {
    if (open_.size() >= limits_.max_depth)
      throw JsonLimitError("nested more than " + std::to_string(limits_.max_depth) + " levels deep");
    Json* slot = Slot();
    *slot = std::move(empty);
    open_.push_back(Level{slot});
    return true;
  }

  bool Close() {
    Level& l = open_.back();
    if (l.value->is_object())
      l.value->get_ref<Json::object_t&>() =
          Json::object_t(std::make_move_iterator(l.members.begin()), std::make_move_iterator(l.members.end()));
    open_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  Json root_;
  std::vector<Level> open_;
  Json* member_ = nullptr;
  size_t values_ = 0;  // values met so far, containers included
};

}  // namespace

Json ParseJson(std::string_view text, const JsonLimits& limits, Json* partial) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so it would
  // read "123\0garbage" as 123. A JSON text never holds a raw NUL (inside a
  // string it must be escaped as \u0000), so one anywhere makes the whole
  // text malformed: a message is all of its bytes, not what comes before a NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
    throw Json::parse_error::create(101, nul + 1, "a NUL byte is not JSON text", nullptr);
  LimitedBuilder builder(limits);
  try {
    Json::sax_parse(text, &builder);
  } catch (const JsonLimitError&) {
    if (partial != nullptr) *partial = builder.TakePartial();
    throw;
  }
  return builder.TakeDocument();
}

std::string Base64Encode(const std::vector<uint8_t>& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (i + 1 == b.size()) {
    uint32_t n = b[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::vector<uint8_t> Base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0 || pad != 0) throw TypeMismatch("invalid base64 in $bytes");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (pad > 2 || bits >= 6) throw TypeMismatch("invalid base64 in $bytes");
  return out;
}

Json VariantToJson(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return Json{{"$empty", true}};
    case VarType::Null: return nullptr;
    case VarType::I1:
    case VarType::I2:
    case VarType::I4:
    case VarType::I8: {
      int64_t i = v.int_value();
      if (i > kMaxExact || i < -kMaxExact) return std::to_string(i);
      return i;
    }
    case VarType::UI1:
    case VarType::UI2:
    case VarType::UI4:
    case VarType::UI8: {
      uint64_t u = v.uint_value();
      if (u > static_cast<uint64_t>(kMaxExact)) return std::to_string(u);
      return u;
    }
    case VarType::R4:
    case VarType::R8: {
      double d = v.real_value();
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      return d;
    }
    case VarType::Bool: return v.bool_value();
    case VarType::BStr:
    case VarType::AnsiStr: return v.ToUtf8();
    case VarType::Bytes: return Json{{"$bytes", Base64Encode(v.bytes())}};
    case VarType::Array: {
      Json a = Json::array();
      for (const Variant& e : v.array()) a.push_back(VariantToJson(e));
      return a;
    }
    case VarType::Record: {
      Json o = Json::object();
      for (const auto& [name, value] : v.record().fields) o[name] = VariantToJson(value);
      return o;
    }
    case VarType::Object: return Json{{"$object", v.object().id}};
  }
  return nullptr;
}

Variant JsonToVariant(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Variant::Null();
    case Json::value_t::boolean: return Variant::Bool(j.get<bool>());
    case Json::value_t::number_integer: {
      int64_t i = j.get<int64_t>();
      if (i >= INT32_MIN && i <= INT32_MAX) return Variant::I4(static_cast<int32_t>(i));
      return Variant::Int(VarType::I8, i);
    }
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= INT32_MAX) return Variant::I4(static_cast<int32_t>(u));
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Variant::Int(VarType::I8, static_cast<int64_t>(u));
      return Variant::UInt(VarType::UI8, u);
    }
    case Json::value_t::number_float: return Variant::R8(j.get<double>());
    case Json::value_t::string: return Variant::FromUtf8(j.get<std::string>());
    case Json::value_t::array: {
      std::vector<Variant> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(JsonToVariant(e));
      return Variant::Array(std::move(items));
    }
    case Json::value_t::object: {
      if (j.contains("$bytes")) {
        if (j.size() != 1 || !j["$bytes"].is_string()) throw TypeMismatch("malformed $bytes value");
        return Variant::Bytes(Base64Decode(j["$bytes"].get<std::string>()));
      }
      if (j.contains("$empty")) {
        if (j.size() != 1) throw TypeMismatch("malformed $empty value");
        return Variant();
      }
      if (j.contains("$object")) {
        const Json& id = j["$object"];
        if (j.size() != 1 || !id.is_number_integer() || id.get<int64_t>() < 0)
          throw TypeMismatch("malformed $object value");
        return Variant::Object(ObjectRef{id.get<uint64_t>()});
      }
      RecordValue r;
      for (const auto& [key, value] : j.items()) {
        if (!key.empty() && key[0] == '$') throw TypeMismatch("unknown value form \"" + key + "\"");
        r.fields.emplace_back(key, JsonToVariant(value));
      }
      return Variant::Record(std::move(r));
    }
    default: throw TypeMismatch("value of unsupported JSON type");
  }
}

}  // namespace itarnvale
