// Little-endian field codecs over bounds-checked byte spans.
//
// Every packed structure of the system (device record, connection block,
// card record, search entries) is read and written field by field through
// these helpers, at offsets named next to each layout. Nothing casts a buffer
// to a struct. A field that does not fit its span throws std::out_of_range:
// the checks stay in every build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace itarnvale {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

inline void RequireRoom(size_t size, size_t offset, size_t width) {
  if (offset > size || width > size - offset) {
    throw std::out_of_range("field at " + std::to_string(offset) + " width " +
                            std::to_string(width) + " outside " + std::to_string(size) +
                            "-byte buffer");
  }
}

inline void EncodeFixed32(Bytes dst, size_t offset, uint32_t v) {
  RequireRoom(dst.size(), offset, 4);
  dst[offset + 0] = static_cast<uint8_t>(v);
  dst[offset + 1] = static_cast<uint8_t>(v >> 8);
  dst[offset + 2] = static_cast<uint8_t>(v >> 16);
  dst[offset + 3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t DecodeFixed32(ConstBytes src, size_t offset) {
  RequireRoom(src.size(), offset, 4);
  return static_cast<uint32_t>(src[offset]) | (static_cast<uint32_t>(src[offset + 1]) << 8) |
         (static_cast<uint32_t>(src[offset + 2]) << 16) |
         (static_cast<uint32_t>(src[offset + 3]) << 24);
}

inline void EncodeInt32(Bytes dst, size_t offset, int32_t v) {
  EncodeFixed32(dst, offset, static_cast<uint32_t>(v));
}

inline int32_t DecodeInt32(ConstBytes src, size_t offset) {
  return static_cast<int32_t>(DecodeFixed32(src, offset));
}

inline void EncodeFixed64(Bytes dst, size_t offset, uint64_t v) {
  RequireRoom(dst.size(), offset, 8);
  for (size_t i = 0; i < 8; ++i) dst[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t DecodeFixed64(ConstBytes src, size_t offset) {
  RequireRoom(src.size(), offset, 8);
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(src[offset + i]) << (8 * i);
  return v;
}

// IEEE-754 binary64, little-endian.
inline void EncodeDouble(Bytes dst, size_t offset, double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  EncodeFixed64(dst, offset, bits);
}

inline double DecodeDouble(ConstBytes src, size_t offset) {
  uint64_t bits = DecodeFixed64(src, offset);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A fixed-width text field of single-byte (ANSI code page) text.
struct TextField {
  size_t offset;
  size_t width;
};

// Reads the field's bytes up to the first NUL or the field's end, whichever
// comes first. A field that is full has no terminator.
inline std::string DecodeText(ConstBytes src, TextField f) {
  RequireRoom(src.size(), f.offset, f.width);
  const char* p = reinterpret_cast<const char*>(src.data() + f.offset);
  size_t n = 0;
  while (n < f.width && p[n] != '\0') ++n;
  return std::string(p, n);
}

// Writes at most the field's width and zeroes the rest of the field. The
// caller cuts multi-byte texts at a character boundary first (see
// CodePage::ToAnsiField); this only guarantees the field's bounds.
inline void EncodeText(Bytes dst, TextField f, std::string_view ansi) {
  RequireRoom(dst.size(), f.offset, f.width);
  size_t n = ansi.size() < f.width ? ansi.size() : f.width;
  std::memset(dst.data() + f.offset, 0, f.width);
  if (n != 0) std::memcpy(dst.data() + f.offset, ansi.data(), n);
}

}  // namespace itarnvale
