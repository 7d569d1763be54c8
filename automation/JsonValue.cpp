#include "JsonValue.h"

#include <cmath>

namespace itarnvale {

namespace {
constexpr int64_t kMaxExact = int64_t{1} << 53;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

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
