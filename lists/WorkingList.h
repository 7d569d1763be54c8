// The state and operations shared by the two working lists: a count and
// exactly that many records, indexed from 0.
//
// The list owns its records outright: every record that enters is copied
// in, every record that leaves is a fresh copy the caller owns. An index
// outside 0..count-1 reads as an all-empty record and is ignored on write,
// without error. `Add` grows the list by exactly one element and writes
// nothing back to the caller.
//
// Thread-safety: one caller at a time (the main thread).
#pragma once

#include <cstdint>
#include <vector>

namespace itarnvale {

template <typename Record>
class WorkingList {
 public:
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
  // `Result` is the caller's out-parameter, which Add leaves as it was.
  void Add(const Record& Value, int32_t& /*Result*/) { items_.push_back(Value); }
  void Add(const Record& Value) { items_.push_back(Value); }

 private:
  bool Valid(int32_t i) const { return i >= 0 && static_cast<size_t>(i) < items_.size(); }
  std::vector<Record> items_;
};

}  // namespace itarnvale
