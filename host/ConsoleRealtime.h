// The console's real-time tab: collection of the ticked rows' terminals by
// the polling collection ClockControl uses (PollingCollection.h), records
// stored through the record journal as there, and what each terminal did
// last, for the list.
//
// The collection's events come on its polling thread; they are handed to
// the main thread without waiting for it (the console is no automation
// client, so nothing there has to answer), and the main thread keeps each
// terminal's state, record count, last contact and last record. Records the
// console shows stay unraised in the journal: it is not a client.
//
// Events of a collection that was stopped and replaced are ignored, so a
// late event never mixes into a newer collection's rows.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Apartment.h"
#include "JsonValue.h"
#include "PollingCollection.h"

namespace itarnvale {

class ClockCollections;

// What the list shows of one terminal.
struct ConsoleLiveTerminal {
  int32_t state = 0;          // the last OnRealState's DevState
  int32_t records = 0;        // records collected since the start
  std::string last_contact;   // "yyyy-mm-dd hh:nn:ss" of the last pass that reached it
  std::string last_card;      // the newest record's card number and time
  std::string last_time;
  bool operator==(const ConsoleLiveTerminal&) const = default;
};

class ConsoleRealtime {
 public:
  // `on_change` runs on the main thread after a visible change.
  ConsoleRealtime(Apartment& apartment, std::shared_ptr<ClockCollections> collections,
                  std::function<void()> on_change);
  // Asks a running collection to stop (nothing waits for it).
  ~ConsoleRealtime();
  ConsoleRealtime(const ConsoleRealtime&) = delete;
  ConsoleRealtime& operator=(const ConsoleRealtime&) = delete;

  // Starts collecting from `terminals` in delete mode with `pause` after
  // each pass; a running collection is stopped first. An empty list starts
  // nothing. Throws std::runtime_error when collection cannot start (the
  // record journal is not open).
  void Start(std::vector<PolledTerminal> terminals, std::chrono::milliseconds pause);
  // Stops; `ended` runs on the main thread once no job of the collection
  // runs any more (at once when none runs).
  void Stop(std::function<void()> ended);
  bool collecting() const { return current_ != 0; }

  // Changes with every visible change of the terminals' rows.
  uint64_t version() const { return shared_->version; }
  // {"version", "terminals": [{"devId", "state", "records", "lastContact",
  // "lastCard", "lastTime"}]}, by device number.
  Json LiveJson() const;

 private:
  struct Shared {
    uint64_t generation = 0;  // the running collection's; events of others are ignored
    uint64_t version = 1;
    std::map<int32_t, ConsoleLiveTerminal> terminals;
    std::function<void()> on_change;
  };
  class Events;

  Apartment& apartment_;
  std::shared_ptr<ClockCollections> collections_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint64_t current_ = 0;  // the collection's id in collections_, 0 for none
};

}  // namespace itarnvale
