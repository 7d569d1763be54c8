/*
 * Converts between Variant byte arrays and raw buffers, clamping every copy to the smallest of the
 * requested count, the array's size and the buffer's size.
 */
#include "VariantBuffers.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace itarnvale {

namespace {
// The array's bytes, or nothing when v holds no array.
std::optional<std::vector<uint8_t>> ArrayBytes(const Variant& v) {
  if (v.type() == VarType::Bytes) return v.bytes();
  // An array of other elements is converted to bytes first.
  if (v.type() == VarType::Array) return v.ChangeType(VarType::Bytes).bytes();
  return std::nullopt;
}
}  // namespace

void BufferToVariant(std::span<const uint8_t> buffer, Variant& v, size_t n) {
  size_t k = std::min(n, buffer.size());
  v = Variant::Bytes(std::vector<uint8_t>(buffer.begin(), buffer.begin() + k));
}

size_t VariantToBuffer(const Variant& v, std::span<uint8_t> buffer, size_t n) {
  auto bytes = ArrayBytes(v);
  if (!bytes) return 0;
  size_t k = std::min({n, bytes->size(), buffer.size()});
  std::copy_n(bytes->begin(), k, buffer.begin());
  return k;
}

NewBuffer VariantToNewBuffer(const Variant& v, size_t n) {
  auto bytes = ArrayBytes(v);
  if (!bytes) return {};
  NewBuffer b;
  // The extra byte, zeroed by make_unique, always leaves a trailing zero: n 4 with a 6-byte array
  // gives five bytes, four copied and the last one zero.
  b.size = n + 1;
  b.data = std::make_unique<uint8_t[]>(b.size);  // zeroed
  std::copy_n(bytes->begin(), std::min(n, bytes->size()), b.data.get());
  return b;
}

}  // namespace itarnvale
