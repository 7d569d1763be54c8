// Message texts of awkward shapes for the parser's bounds: deep nesting,
// objects of many keys, long arrays.
#pragma once

#include <cstddef>
#include <string>

namespace itarnvale::test {

// `open` depth times, `inner`, `close` depth times.
inline std::string Nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// {"k0":0,"k1":1,...} with `keys` keys.
inline std::string ObjectOfKeys(size_t keys) {
  std::string s = "{";
  for (size_t i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

// [0,0,...] with `n` elements.
inline std::string ArrayOfZeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

}  // namespace itarnvale::test
