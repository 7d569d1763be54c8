// Polling collection: one thread per started ClockControl that goes over its
// terminals pass after pass, reads each terminal's new records in batches of
// up to 16, stores them, and raises the state and record events.
//
// DESIGN. The library work never runs on the polling thread: each pass
// submits one job per terminal to the device workers (DeviceWorkers.h), on
// the terminal's own lane, so a polled terminal is serialised with every
// other call to it and each worker uses its own library connection. A job
// connects, reads one batch, commits the batch to the record journal and
// closes; it never waits for the main thread. The polling thread then takes
// the jobs' outcomes in list order and raises, with no lock held, one
// OnRealState per terminal and an OnReadRecord per record the journal
// stored fresh. A pass is followed by a pause (RealPollPause) that a stop
// cuts short.
//
// What is stored when (docs/realtime.md):
//   - Delete mode: a batch is committed before the terminal is told to drop
//     it; only the next read with isFirst 0 tells it, and that read is sent
//     only when the previous batch was committed. After a start, an empty
//     batch, a failed read or a failed commit the next read is sent with
//     isFirst 1, which hands the unacknowledged batch out again; the
//     journal's key stores a batch that comes twice once.
//   - Keep mode: the library numbers stored records from 1. The cursor is
//     the number of records already read; the next batch starts at record
//     cursor + 1. The cursor moves only over committed batches, and goes
//     back to 0 when the terminal holds fewer records than it (the terminal
//     was cleared), so collection never stalls.
//   - Events are raised only for records the journal stored fresh, so a
//     terminal that hands a record out again raises nothing again. A
//     record whose event an advised client answered is marked raised in the
//     journal; one whose event nobody answered (nobody advised, the event
//     time-out, the connection gone, the collection stopped) is given back
//     to the journal unraised (RecordJournal::ReturnUnraised).
//   - Before its first pass a collection raises the records of its
//     terminals that were stored but never answered, in this run or an
//     earlier one (RaiseLeftovers).
//
// Stopping. A stop ends the collection after the pass in progress. Stop
// never waits on the main thread for the polling thread: its completion
// runs on the main thread when the thread has ended (the records the pass
// stored are raised meanwhile), or at once when the thread is inside an
// event, since the stop may come from that event's handler: then the
// collection's events are closed (PollingEvents::Close) and the rest of the
// pass raises nothing; its records stay unraised in the journal. Either
// way no event follows the completion. The thread is joined on the main
// thread only after it has ended (posted by the thread as its very last
// act).
//
// Thread-safety: Start/Stop on the main thread; the rest is the polling
// thread's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "Apartment.h"
#include "DeviceCycle.h"
#include "DeviceRecord.h"
#include "DeviceWorkers.h"
#include "ICRecord.h"

namespace itarnvale {

class RecordJournal;

// The states OnRealState carries.
inline constexpr int32_t kRealStateOnline = 1;
inline constexpr int32_t kRealStateUnreachable = -1;
// The terminal's lane was full: it was not polled in this pass.
inline constexpr int32_t kRealStateBusy = 2;

// The polling thread's events, raised on the polling thread; each returns
// whether an advised client answered it (false: nobody advised, no answer
// within the event time-out, the connection went, the events were closed,
// or the wait ended).
class PollingEvents {
 public:
  virtual ~PollingEvents() = default;
  virtual bool RealState(int32_t Devid, int32_t DevState, int32_t RecordCount) = 0;
  virtual bool ReadRecord(const TICRecord& record) = 0;
  // Main thread: no event is raised from now on, and one already handed to
  // the main thread but not yet sent to the client is dropped (not
  // answered). A stop that answers before its collection's thread has
  // ended closes its events first, so nothing reaches the client after it.
  virtual void Close() {}
};

struct PolledTerminal {
  int32_t dev_id = 0;   // the number the client named
  TConnParamRec block;  // its directory record's connection block (zero when not in the directory)
  int32_t model = 0;    // its directory record's devtype
};

// One terminal's counters, kept by the polling thread for its life.
struct PollCounters {
  int32_t record_count = 0;  // records read since the thread started (committed batches)
  int32_t cursor = 0;        // keep mode: records read from the terminal's store
  bool acknowledge = false;  // delete mode: the next read may send isFirst 0
};

// What one terminal's job found in one pass.
struct PollOutcome {
  int32_t state = kRealStateUnreachable;
  int32_t count_before = 0;         // RecordCount for the state event
  PollCounters counters;            // after this pass
  std::vector<TICRecord> fresh;     // stored fresh in this pass, in batch order
  std::vector<int64_t> fresh_ids;   // their journal rows
};

// One terminal's work in one pass, on a device worker's cycle: connect,
// format, one batch read (delete or keep mode), commit, close. Never
// throws; an exception is logged and leaves the counters as a failed read
// does.
PollOutcome PollTerminal(DeviceCycle& cycle, const PolledTerminal& t, const PollCounters& before, bool keep,
                         RecordJournal& journal);

// The keep mode's next start index (records numbered from 1) and the
// cursor after a stored count that dropped below it.
int32_t KeepModeStart(int32_t cursor);
int32_t KeepModeCursor(int32_t cursor, int32_t stored_on_terminal);

// Raises the records stored for `terminals` whose events no client answered
// (a server killed between a commit and its event, records stored while no
// client was advised, events left unanswered or cut off by a stop), oldest
// first, each once per call. `raise` raises one record event (Dev_ID set to
// the row's terminal) and answers whether a client answered it; answered
// rows are marked raised, the others are given back to the journal when
// the call ends, for the next start. Ends early once `stopping` holds.
void RaiseLeftovers(RecordJournal& journal, const std::vector<int32_t>& terminals,
                    const std::function<bool(const TICRecord&)>& raise, const std::function<bool()>& stopping);

// The stop hand-shake of a collection's thread, kept under its owner's
// mutex: Stop's `quiet` runs at once when the thread has ended or is inside
// an event (or the collection was quiet already), else on the main thread
// once the thread raises no more.
class QuietWaiters {
 public:
  // Stop. REQUIRES: `lock` holds the owner's mutex; it is released before
  // `quiet` runs at once.
  void Add(std::unique_lock<std::mutex>& lock, bool now, std::function<void()> quiet) {
    if (now || quiet_) {
      quiet_ = true;
      lock.unlock();
      if (quiet) quiet();
      return;
    }
    if (quiet) waiting_.push_back(std::move(quiet));
  }
  // The thread raises no more: the waiters go to the main thread.
  // REQUIRES: the owner's mutex held.
  void Release(Apartment& apartment) {
    quiet_ = true;
    for (auto& w : waiting_) apartment.Post(std::move(w));
    waiting_.clear();
  }

 private:
  bool quiet_ = false;  // stop asked and no event will follow
  std::vector<std::function<void()>> waiting_;
};

// A running collection of a ClockControl, as its owner stops and joins it.
class RealCollection {
 public:
  virtual ~RealCollection() = default;
  // Main thread. Asks the collection to stop; `quiet` runs on the main
  // thread once it raises no more events (at once when that holds now).
  virtual void Stop(std::function<void()> quiet) = 0;
  virtual bool ended() const = 0;
  // Main thread, after the collection's thread has ended: joins it.
  virtual void Join() = 0;
};

class PollingCollection : public RealCollection {
 public:
  struct Setup {
    std::vector<PolledTerminal> terminals;
    bool keep = false;  // keep mode (StartRealNotDel)
    std::chrono::milliseconds pause{10};
  };

  // Starts the thread. `on_end` is posted to the main thread when the
  // thread has ended (it joins the thread there).
  PollingCollection(Setup setup, DeviceWorkers& workers, RecordJournal& journal, Apartment& apartment,
                    std::shared_ptr<PollingEvents> events, std::function<void()> on_end);
  // REQUIRES: ended() (the owner joins only a thread that has ended).
  ~PollingCollection() override;
  PollingCollection(const PollingCollection&) = delete;
  PollingCollection& operator=(const PollingCollection&) = delete;

  // Main thread. Asks the thread to stop; `quiet` runs on the main thread
  // once the thread raises no more events (at once when that holds now).
  void Stop(std::function<void()> quiet) override;
  bool ended() const override;
  // Main thread, after the thread has ended: joins it.
  void Join() override;

 private:
  void Run(std::stop_token stop);
  // Runs `raise` (one event) marked as raising, with no lock held; its
  // answer. False without running it once the events are closed.
  bool Raise(const std::function<bool()>& raise);
  // Marks the answered rows raised and gives the others back.
  void Settle(const std::vector<int64_t>& answered, const std::vector<int64_t>& unanswered);

  const Setup setup_;
  DeviceWorkers& workers_;
  RecordJournal& journal_;
  Apartment& apartment_;
  std::shared_ptr<PollingEvents> events_;
  std::function<void()> on_end_;

  mutable std::mutex mu_;
  std::condition_variable_any pause_;
  bool raising_ = false;  // GUARDED_BY(mu_): inside an event
  bool closed_ = false;   // GUARDED_BY(mu_): events closed by a stop
  bool ended_ = false;    // GUARDED_BY(mu_)
  QuietWaiters quiet_;    // GUARDED_BY(mu_)
  std::jthread thread_;   // last: starts after the members above exist
};

}  // namespace itarnvale
