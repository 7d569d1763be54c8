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
// handled is marked raised in the journal. A slow client therefore slows
// only the events, never the terminals; records that pile up wait in the
// queue (UploadEventLimit; beyond it their events are dropped with a logged
// warning and the rows stay unraised in the journal).
//
// Stopping. Stop stops the manager first (the records waiting for their
// commit are stored and their events queued, every terminal gets its stop
// frame), then the raising thread raises what is queued and ends. Stop never
// waits on the main thread for the raising thread: `quiet` runs on the main
// thread once the thread raises no more events, or at once when the thread
// is inside an event (StopReal from inside an event handler). The thread is
// joined on the main thread after it has ended (on_end, posted by the
// thread as its last act).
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
  bool raising_ = false;     // GUARDED_BY(mu_)
  bool ended_ = false;       // GUARDED_BY(mu_)
  QuietWaiters quiet_;       // GUARDED_BY(mu_)

  const std::vector<int32_t> terminals_;
  TUploadManager manager_;  // calls the sink: stopped before the queue goes
  std::jthread thread_;     // last: starts after the members above exist
};

}  // namespace itarnvale
