// Upload collection: the part of a started ClockControl whose terminals push
// their records over UDP (TUploadManager, UploadManager.h) instead of being
// polled.
//
// DESIGN. The manager's loop stores every record in the record journal and
// acknowledges it to the terminal; it never waits for a client. Its states
// and stored records are queued here (bounded, first in first out) and one
// raising thread hands them to the main thread one at a time, waiting for
// each client's handler, exactly as a polling collection raises its events:
// OnRealState(Devid, DevState, RecordCount) and OnReadRecord with Dev_ID the
// terminal the frame came from. A record whose event an advised client
// answered is marked raised in the journal; one whose event nobody answered
// is given back to the journal unraised (RecordJournal::ReturnUnraised), so
// the next start raises it again. A slow client therefore slows only the
// events, never the terminals; records that pile up wait in the queue
// (UploadEventLimit; beyond it their events are dropped with a logged
// warning and the rows are given back unraised).
//
// Stopping. Stop stops the manager first (the records waiting for their
// commit are stored, every terminal gets its stop frame), then closes the
// collection's events (PollingEvents::Close) and ends the queue: the events
// still queued are not raised, and their records are given back unraised by
// the raising thread before it ends. So `quiet` runs at once, and no event
// reaches the client after it, however many were queued; an event already
// sent may still be answered meanwhile. Stop never waits on the main thread
// for the raising thread; the thread is joined on the main thread after it
// has ended (on_end, posted by the thread as its last act).
//
// Thread-safety: construction, Stop and Join on the main thread; the
// manager's loop calls the sink; the rest is the raising thread's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "Apartment.h"
#include "PollingCollection.h"
#include "UploadManager.h"

namespace itarnvale {

class UploadCollection : public RealCollection, private UploadSink {
 public:
  struct Setup {
    std::vector<PolledTerminal> terminals;  // the upload group
    TUploadManager::Options options;
    size_t event_limit = 100000;  // events waiting to be raised
  };

  // Starts the raising thread and the manager. `on_end` is posted to the
  // main thread when the raising thread has ended.
  UploadCollection(Setup setup, RecordJournal& journal, Apartment& apartment, std::shared_ptr<PollingEvents> events,
                   std::function<void()> on_end);
  ~UploadCollection() override;
  UploadCollection(const UploadCollection&) = delete;
  UploadCollection& operator=(const UploadCollection&) = delete;

  void Stop(std::function<void()> quiet) override;
  bool ended() const override;
  void Join() override;

 private:
  struct Event {
    bool is_record = false;
    int32_t terminal = 0, state = 0, count = 0;
    int64_t row = 0;
    TICRecord record;
  };
  // UploadSink, on the manager's loop: queue only.
  void OnState(int32_t terminal, int32_t state, int32_t record_count) override;
  void OnRecord(const JournalRow& row) override;
  void Push(Event e);
  void Run(std::stop_token stop);

  const size_t event_limit_;
  RecordJournal& journal_;
  Apartment& apartment_;
  std::shared_ptr<PollingEvents> events_;
  std::function<void()> on_end_;

  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Event> queue_;  // GUARDED_BY(mu_)
  size_t dropped_ = 0;       // GUARDED_BY(mu_): events dropped since the last warning
  // GUARDED_BY(mu_): rows of records whose events were dropped, to be given
  // back unraised by the raising thread.
  std::vector<int64_t> unraised_;
  bool stopping_ = false;    // GUARDED_BY(mu_): Stop has run; nothing more is queued
  bool ended_ = false;       // GUARDED_BY(mu_)
  QuietWaiters quiet_;       // GUARDED_BY(mu_)

  const std::vector<int32_t> terminals_;
  TUploadManager manager_;  // calls the sink: stopped before the queue goes
  std::jthread thread_;     // last: starts after the members above exist
};

}  // namespace itarnvale
