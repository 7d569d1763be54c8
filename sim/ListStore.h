// A terminal's name lists: the cards it allows, blocks or lets through its
// doors, with their employees and pass periods, and the list functions of the
// device protocol that work on them (docs/device-protocol.md, "Name lists").
//
// The terminal holds one entry per card number, whatever its list: adding a
// card that is held already replaces that entry (and may move it to another
// list). Entries are kept in the order they were first added; a replaced
// entry keeps its place. The capacity bounds the entries of all lists
// together.
//
// Thread-safety: none; the simulator's lock guards each store.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"
#include "NameListEntry.h"

namespace itarnvale::sim {

struct ListCounts {
  int32_t capacity = 0;
  int64_t total = 0;
  int64_t allowed = 0;    // list kind 1
  int64_t blocked = 0;    // list kind 0
  int64_t door_pass = 0;  // list kind 2
  bool operator==(const ListCounts&) const = default;
};

class ListStore {
 public:
  static constexpr int32_t kDefaultCapacity = 10000;
  static constexpr int32_t kMaxCapacity = 1000000;
  // List kinds. A terminal keeps kinds 0 to 15; the three below are the
  // ones its own functions add.
  static constexpr int32_t kBlocked = 0;
  static constexpr int32_t kAllowed = 1;
  static constexpr int32_t kDoorPass = 2;
  static constexpr int32_t kKinds = 16;
  // ListCardLen and NameListLen: the size of one entry.
  static constexpr int32_t kEntryLength = static_cast<int32_t>(namelist_layout::kSize);

  explicit ListStore(int32_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  ListCounts Counts() const;

  // The functions this store answers, run as RecordStore runs its own: the
  // generic store keeps the two format texts; *changed tells the caller to
  // write the state file.
  static bool Serves(uint16_t code);
  int32_t Execute(uint16_t code, const sdk::Values& in,
                  std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                  sdk::Values* out, bool* changed);

  // State file lines, for the terminal configured as `configured`:
  //   lists <configured> capacity=<N>
  //   listentry <configured> <the entry's 356 bytes in hex, cut after the last non-zero byte>
  // Load takes one line's words after its kind and id; false when unreadable.
  void Save(std::ostream& out, int64_t configured) const;
  bool Load(std::string_view kind, std::istream& words);
  static bool IsStateLine(std::string_view kind) { return kind == "lists" || kind == "listentry"; }

  // The entries held, in order.
  const std::vector<NameListFields>& entries() const { return entries_; }
  // Entries the add and download functions have carried to this store since
  // it was made, refused ones included (not kept in the state file).
  int64_t entries_received() const { return entries_received_; }

 private:
  // Adds or replaces every entry, in order; nothing when the new cards would
  // not fit. Returns the status.
  int32_t Put(const std::vector<NameListFields>& batch, bool* changed);
  // Removes the entries of list `kind` (any list when negative) for which
  // `pick` holds; returns how many.
  template <typename Pick>
  size_t Remove(int32_t kind, Pick pick);
  NameListFields* Find(std::string_view card);

  int32_t capacity_;
  std::vector<NameListFields> entries_;  // in the order first added
  int64_t entries_received_ = 0;
};

}  // namespace itarnvale::sim
