// TListControl: name lists on a terminal (allowed and blocked cards with
// their employees, pass periods and free texts) and the name-list cache of
// the built-in database, which keeps a repeated download from sending the
// same entries again.
//
// The members that are one library call are member rows (ListControlRows);
// the downloads, the read-backs, the deletions (which the cache follows) and
// the two members with conversions of their own are written by hand. Every
// device member runs the device call cycle in the variant that leaves a
// failed connect's block current.
//
// The cache (TDataController, "Namelist" and its in-memory copy) belongs to
// the process. An entry counts as cached when the copy holds a row with its
// key (terminal, card, employee number, week, begin, end, list kind; texts
// without regard to ASCII letter case) and the same name and free texts 1-4;
// every entry a terminal took is stored as an upsert on its key and the copy
// follows at once, as it follows every deletion a terminal confirmed.
// RefrushNameList loads the copy again from the table (rows written by
// someone else).
//
// Events. OnReadNameList is raised by ReadDBListCard after each entry it
// adds, with Stop reset to false before each raise; the client's Stop ends
// the read. OnAfterDownLoad is raised after each entry a download put on a
// terminal when AfterDownLoadEvents is set ([Options], docs/settings.md);
// the client's Stop ends the download. An event the client leaves unanswered
// for EventTimeout ends the read or the download as Stop would, and the call
// answers 7 (communication time-out). A read's events are raised from the
// main thread without blocking it; a download's from its terminal's worker,
// which waits for the reply (only that terminal's calls wait meanwhile).
//
// Thread-safety: the object holds its event channel only; members run on
// the main thread, the database thread and the terminal's worker as each
// handler says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Binding.h"
#include "DataController.h"
#include "MemberRows.h"
#include "NameListEntry.h"

namespace itarnvale {

class TListControl {
 public:
  explicit TListControl(std::shared_ptr<EventChannel> events) : events_(std::move(events)) {}
  EventChannel* events() const { return events_.get(); }
  const std::shared_ptr<EventChannel>& shared_events() const { return events_; }

 private:
  std::shared_ptr<EventChannel> events_;
};

// A flush: the pending entries of a batched download go to the terminal
// when this many are pending (and once more at the end).
inline constexpr size_t kFlushAt = 4;

// One entry of a batched download (DownLoadListCard, DownLoadListCardEx),
// its texts in ANSI.
struct LineEntry {
  size_t position = 0;  // from 1, its line in CardNoList
  std::string card, emp, name;
  std::string custom[4];
};

// A batched download's arguments, converted.
struct BatchedDownload {
  bool ex = false;
  int32_t list_type = 0;
  int32_t week = 0;
  std::string begin, end;    // ANSI, at most 1023 bytes
  std::vector<char> format;  // the list-card format, 1024 bytes, zero-ended
  std::vector<std::string> cards, emps, names;  // the line lists
  std::vector<std::string> custom[4];
};

// Entry `i` of `d` (line i of every list) unless the cache holds it for
// terminal `dev` as it would be sent (NameListHit). A line the entry needs
// that its list lacks throws std::out_of_range: an employee number or name
// always, a free text only for an entry that is sent (a missing one
// compares as empty).
std::optional<LineEntry> UncachedEntry(TDataController& data, const BatchedDownload& d, size_t i, int32_t dev);

// Whether pass periods are refused before any connect: they are not the
// same text, and TimeBitmapOf finds no valid periods in them (two empty
// texts, and two equal ones, download with no periods marked).
bool PassPeriodRefused(std::string_view begin, std::string_view end);

// ReadDeviceNameListCount's text of the six counts.
std::string NameListCountText(int32_t len, int32_t max_total, int32_t white, int32_t black, int32_t remain,
                              int32_t charge);

// The member rows of ListControl.
const std::vector<DeviceRow>& ListControlRows();

// Registers ListControl.
void RegisterListControl(ClassRegistry& registry);

}  // namespace itarnvale
