// A set of name-list cache keys built for lookups: open addressing over
// 64-bit hashes, so a key that is absent usually costs one memory access,
// and a hit is confirmed against the stored key (a hash match alone never
// answers "cached": that would skip a download). Each key carries a value
// (the fields outside the key that a hit must match as well).
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace itarnvale {

class NameListIndex {
 public:
  void Clear() {
    slots_.clear();
    where_.clear();
    keys_.clear();
    values_.clear();
  }

  size_t size() const { return keys_.size(); }

  void Reserve(size_t n) {
    if (n * 2 > slots_.size()) Rehash(Capacity(n));
  }

  // Adds `key` (with an empty value) unless it is present.
  void Insert(std::string key) { Place(std::move(key), nullptr); }
  // Adds `key` with `value`, or gives the present `key` that value.
  void Put(std::string key, std::string value) { Place(std::move(key), &value); }

  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The value of `key`; nullptr when it is absent.
  const std::string* Find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    uint64_t h = Hash(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return nullptr;
      if (slots_[i] == h && keys_[where_[i]] == key) return &values_[where_[i]];
    }
  }

 private:
  // value null: keep a present key's value.
  void Place(std::string key, std::string* value) {
    if ((keys_.size() + 1) * 2 > slots_.size()) Rehash(Capacity(keys_.size() + 1));
    uint64_t h = Hash(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = h;
        where_[i] = static_cast<uint32_t>(keys_.size());
        keys_.push_back(std::move(key));
        values_.push_back(value != nullptr ? std::move(*value) : std::string());
        return;
      }
      if (slots_[i] == h && keys_[where_[i]] == key) {
        if (value != nullptr) values_[where_[i]] = std::move(*value);
        return;
      }
    }
  }
  static uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s) | 1; }
  static size_t Capacity(size_t n) {
    size_t c = 16;
    while (c < n * 2) c <<= 1;
    return c;
  }
  void Rehash(size_t capacity) {
    std::vector<uint64_t> slots(capacity, 0);
    std::vector<uint32_t> where(capacity, 0);
    size_t mask = capacity - 1;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] == 0) continue;
      size_t j = slots_[i] & mask;
      while (slots[j] != 0) j = (j + 1) & mask;
      slots[j] = slots_[i];
      where[j] = where_[i];
    }
    slots_.swap(slots);
    where_.swap(where);
  }

  std::vector<uint64_t> slots_;   // 0: empty; otherwise the key's hash (odd)
  std::vector<uint32_t> where_;   // index into keys_ of each used slot
  std::vector<std::string> keys_;
  std::vector<std::string> values_;  // parallel to keys_
};

}  // namespace itarnvale
