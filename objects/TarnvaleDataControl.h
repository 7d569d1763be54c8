// TDataControl: the records a terminal stored and the descriptions of how it
// stores and returns them.
//
// The members that are one library call are member rows (DataControlRows);
// the format reads and writes that carry a description as a byte array, the
// three batch reads and GetLineValue are written by hand below. The object
// keeps nothing between calls; what collection must remember across calls
// (which terminals' last batch is stored) is the process's
// RecordCollection, shared by every DataControl object.
//
// Collection, exactly once (docs/database.md): BatchReadRecord stores each
// batch it reads in one transaction before it returns, and only the next
// read (isFirst 0) tells the terminal to drop it. After the server starts,
// after a store that failed and after a read that failed, the next read of
// that terminal is sent with isFirst 1 whatever the client passed, so the
// terminal hands the batch out again; the record key stores a batch that
// comes twice once.
//
// Thread-safety: the members run on the device worker that drives their
// terminal (calls for one terminal one at a time); RecordCollection is safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Binding.h"
#include "DeviceCycle.h"
#include "ICRecord.h"
#include "MemberRows.h"

namespace itarnvale {

// Which terminals may be sent isFirst 0: those whose last batch read is
// stored. Invariant: a terminal is in the set only between a batch read
// whose records were all committed (or that handed out nothing) and the
// next read; a server that starts knows none.
class RecordCollection {
 public:
  // The isFirst to send for a client's `client_first` (any non-zero value
  // is 1).
  int32_t FirstFlag(int32_t Dev_ID, bool client_first) const;
  // After a read: `in_step` true when the batch it handed out is stored
  // (or it handed out nothing), false when the store or the read failed.
  void Settle(int32_t Dev_ID, bool in_step);

 private:
  mutable std::mutex mu_;
  std::set<int32_t> stored_;  // GUARDED_BY(mu_)
};

// The count a client's RecordCount asks for: 1..16 as it is, anything else
// 16.
int32_t RequestedRecordCount(int32_t client_count);
// The valid records of a batch read that answered `status` and `count`: 0
// for a failed read, otherwise the count clamped to 0..16.
int32_t ValidRecordCount(int32_t status, int32_t count);
// A format length a client gives, clamped to 0..min(array size, 1023).
size_t ClampFormatLength(int64_t length, size_t array_size);

class TDataControl {
 public:
  explicit TDataControl(RecordCollection& collection) : collection_(collection) {}

  // BatchReadRecord on `cycle`: reads up to 16 records and stores the valid
  // ones (all or none) before it returns. RecordCount := the count
  // (0..16; 0 for a failed read), Records := the 10528-byte batch whatever
  // the status (all zero for a failed read).
  int32_t BatchReadRecord(DeviceCycle& cycle, int32_t Dev_ID, const Variant& RecordFmt, int32_t& RecordCount,
                          std::vector<uint8_t>& Records, bool isFirst);

 private:
  RecordCollection& collection_;
};

// The member rows of DataControl.
const std::vector<DeviceRow>& DataControlRows();

// Registers DataControl.
void RegisterDataControl(ClassRegistry& registry);

// List cards deleted on terminal `dev` (DataControl and ListControl): the
// terminal first; on its 0 the name-list cache forgets the same cards (table
// and copy), so a later download sends them again. `card` (the one-card
// kinds) is the ANSI text the library takes; the cache keeps it as UTF-8.
// Result is the library's status, written before the cache is touched.
enum class ListDeletion { kOneAllowed, kOneBlocked, kAllAllowed, kAllBlocked, kAll };
void DeleteListCards(DeviceCycle::Library& lib, TDataController& data, int32_t dev, ListDeletion what,
                     const std::string& card, int32_t& Result);

}  // namespace itarnvale
