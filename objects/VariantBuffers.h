// Byte arrays across the automation boundary: a Variant holding a
// one-dimensional, zero-based byte array <-> a buffer of known size.
//
// Each helper takes the real size of the buffer it reads or writes (the
// span) and never goes past it, whatever count a library or a client
// supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Variant.h"

namespace itarnvale {

// v := a new byte array of min(n, buffer.size()) bytes copied from buffer.
void BufferToVariant(std::span<const uint8_t> buffer, Variant& v, size_t n);

// When v holds a byte array of k bytes (or an array of numbers that convert
// to bytes): copies min(n, k, buffer.size()) bytes into buffer and returns
// how many; otherwise does nothing and returns 0.
size_t VariantToBuffer(const Variant& v, std::span<uint8_t> buffer, size_t n);

// A block owned by the caller: n + 1 zeroed bytes of which the first
// min(n, k) hold the array's bytes.
struct NewBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;  // n + 1
  std::span<uint8_t> span() { return {data.get(), size}; }
};

// When v holds an array of k elements, a new block as above; otherwise an
// empty NewBuffer (nothing allocated).
NewBuffer VariantToNewBuffer(const Variant& v, size_t n);

}  // namespace itarnvale
