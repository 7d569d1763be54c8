// A terminal's stored records: the swipes it made, each marked new, handed
// out, read or deleted, and the record functions of the device protocol that work on them
// (docs/device-protocol.md, "Stored records").
//
// Records are kept oldest first; their POS_Sequ numbers increase with every
// record the terminal makes and are never reused, not even after all records
// are cleared, until the numbering is restarted (RestartNumbering: a unit
// replaced under the same terminal number, or a terminal reset). Record
// number n (NewReadRecordNotDel) is the n-th record held, counted from 1 at
// the oldest.
//
// Collection hands records out exactly once: a batch NewBatchReadRecord hands
// out stays the terminal's (marked handed) until the next read with isFirst 0
// acknowledges it (its records become read); a read with isFirst 1 hands the
// unacknowledged batch out again. Invariant: handed_ lists, oldest first, the
// POS_Sequ of every record marked handed, at most 16 of them.
//
// Thread-safety: none; the simulator's lock guards each store.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DeviceProtocol.h"

namespace itarnvale::sim {

enum class Mark : uint8_t { kNew, kRead, kDeleted, kHanded };

struct RecordCounts {
  int64_t fresh = 0;    // new: not handed out by a collection yet
  int64_t read = 0;     // handed out by NewBatchReadRecord and acknowledged
  int64_t deleted = 0;  // marked deleted (recoverable)
  int64_t handed = 0;   // handed out by NewBatchReadRecord, not acknowledged yet
  bool operator==(const RecordCounts&) const = default;
};

// Card numbers from a pattern: the pattern's '#' characters, taken left to
// right, are the digits of a number counting 1, 2, ... up to the largest the
// digits hold and then round again from 1; the other characters stay. The
// k-th card of "88####" (k from 1) is 88 followed by k as four digits.
// A pattern is 1 to 15 letters, digits and '#', at most 9 of them '#'.
bool ValidCardPattern(std::string_view pattern);
std::string CardNumber(std::string_view pattern, int64_t k);

// "yyyy-mm-dd hh:nn:ss" for a day number (days since 30 December 1899).
std::string DayNumberText(double days);

class RecordStore {
 public:
  static constexpr int32_t kDefaultCapacity = 100000;
  static constexpr size_t kBatchRecords = 16;
  // RecordLen of a format never set.
  static constexpr int32_t kDefaultRecordLen = static_cast<int32_t>(sdk::kRecordSize);

  // `dev_ver`: the terminal's version code written into every record.
  explicit RecordStore(int32_t capacity = kDefaultCapacity, int32_t dev_ver = 0)
      : capacity_(capacity), dev_ver_(dev_ver) {}

  // Keeps one new record. A full store first gives up its oldest deleted
  // record; when it holds no deleted record the swipe is not kept: false.
  bool Add(std::string_view card, int32_t dev_id, std::string_view card_time);

  int32_t capacity() const { return capacity_; }
  size_t size() const { return records_.size(); }
  RecordCounts Counts() const;
  // The card number of every record held, oldest first.
  std::vector<std::string> Cards() const;
  // POS_Sequ of every record held, oldest first.
  std::vector<int32_t> Sequences() const;
  // The POS_Sequ the next record gets.
  int32_t next_sequence() const { return next_sequ_; }
  // The count the next record's card number is made from (CardNumber): the
  // records made since the store began, plus one. Equal to next_sequence()
  // until the numbering is restarted; it goes on counting across a restart,
  // so the records made after it carry other cards than those before.
  int64_t next_card() const { return card_offset_ + next_sequ_; }
  // As a replaced unit under the same terminal number, or a terminal reset:
  // every record, the unacknowledged batch and the deleted records' cursor
  // are gone, and the next record takes POS_Sequ 1 again.
  void RestartNumbering();

  // True for the function codes Execute answers.
  static bool Serves(uint16_t code);
  // Runs one record function on its decoded request values. `store` is the
  // terminal's generic store, which keeps the two format descriptions. Sets
  // *out to the reply values (when the status is 0) and *changed when the
  // records or formats changed. Returns the status.
  int32_t Execute(uint16_t code, const sdk::Values& in,
                  std::map<std::string, std::vector<uint8_t>, std::less<>>& store,
                  sdk::Values* out, bool* changed);

  // State file lines of this store (records, counters), for the terminal
  // configured as `configured`:
  //   records <configured> next=<POS_Sequ> deleted-cursor=<POS_Sequ> [cards=<n>]
  // (cards=: the records made before the last restart of the numbering,
  // written when there are any)
  //   record <configured> <POS_Sequ> <n|h|r|d> <Dev_ID> <yyyy-mm-dd> <hh:nn:ss> <card>
  void Save(std::ostream& out, int64_t configured) const;
  // One line's words after its kind and configured id; false when they
  // cannot be read.
  bool Load(std::string_view kind, std::istream& words);
  static bool IsStateLine(std::string_view kind) { return kind == "records" || kind == "record"; }
  // True once a "records" line was loaded: the state file holds this store.
  bool loaded() const { return loaded_; }

 private:
  struct Stored {
    int32_t sequ = 0;
    Mark mark = Mark::kNew;
    int32_t dev_id = 0;
    std::string time;  // Card_time text
    std::string card;
  };

  // The batch block holding `picked` (at most 16), and its count.
  sdk::Values Batch(const std::vector<const Stored*>& picked) const;
  // Marks deleted, oldest first, at most `limit` records not deleted yet for
  // which `pick` holds; returns how many.
  int32_t MarkDeleted(size_t limit, const std::function<bool(const Stored&)>& pick);
  // Moves first_new_ past the records that are no longer new.
  void SkipPastNew();
  // The record with POS_Sequ `sequ`, or null when it is no longer held.
  Stored* Find(int32_t sequ);
  // The acknowledgement: every record still marked handed becomes read.
  void Acknowledge();

  int32_t capacity_;
  int32_t dev_ver_;
  std::vector<Stored> records_;  // oldest first, POS_Sequ increasing
  size_t first_new_ = 0;         // no record before this index is new
  int32_t next_sequ_ = 1;
  int32_t deleted_cursor_ = 0;   // POS_Sequ of the last deleted record handed out
  int64_t card_offset_ = 0;      // records made before the last restart of the numbering
  std::vector<int32_t> handed_;  // POS_Sequ of the unacknowledged batch
  bool loaded_ = false;
};

}  // namespace itarnvale::sim
