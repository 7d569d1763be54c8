// The state and operations shared by the two working lists: a count and
// exactly that many records, indexed from 0.
//
// The list owns its records outright: every record that enters is copied
// in, every record that leaves is a fresh copy the caller owns. An index
// outside 0..count-1 reads as an all-empty record and is ignored on write,
// without error. `Add` grows the list by exactly one element and writes
// nothing back to the caller.
//
// A list holds at most `limit` records (WorkingListLimit): an `Add` beyond
// that is refused and leaves the list as it was, so a client that adds
// without end cannot make the server hold without end.
//
// Thread-safety: one caller at a time (the main thread).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace itarnvale {

template <typename Record>
class WorkingList {
 public:
  static constexpr size_t kDefaultLimit = 100000;
  // The count is a signed 32-bit number: no limit goes beyond it.
  explicit WorkingList(size_t limit = kDefaultLimit) : limit_(std::min<size_t>(limit, INT32_MAX)) {}

  Record GetItems(int32_t Index) const {
    Record r{};
    if (Valid(Index)) r = items_[static_cast<size_t>(Index)];
    return r;
  }
  void SetItems(int32_t Index, const Record& Value) {
    if (Valid(Index)) items_[static_cast<size_t>(Index)] = Value;
  }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void RemoveAll() {
    items_.clear();
    items_.shrink_to_fit();
  }
  // Appends a copy of `Value`; false, the list unchanged, when it holds
  // `limit()` records already. `Result` is the caller's out-parameter, which
  // Add leaves as it was.
  [[nodiscard]] bool Add(const Record& Value, int32_t& /*Result*/) { return Add(Value); }
  [[nodiscard]] bool Add(const Record& Value) {
    if (items_.size() >= limit_) return false;
    items_.push_back(Value);
    return true;
  }
  size_t limit() const { return limit_; }

 private:
  bool Valid(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < items_.size(); }
  size_t limit_;
  std::vector<Record> items_;
};

}  // namespace itarnvale
