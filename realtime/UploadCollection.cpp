/*
 * Runs one upload collection. The constructor starts the upload manager for the given terminals,
 * and the manager reports back through OnState and OnRecord, which queue events under mu_ up to
 * event_limit_. The worker thread Run first raises journal leftovers, then takes queued events in
 * batches and hands them to events_ without holding the lock. It marks the rows the client read as
 * raised and gives the others back to the journal. Stop and Push divert record rows into unraised_
 * when they will not be raised, and Run returns those rows too. At its end, Run sets ended_,
 * releases quiet_ and posts on_end_ to the apartment.
 */
#include "UploadCollection.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Log.h"
#include "RecordJournal.h"

namespace itarnvale {

namespace {

// Keeps the order of setup.terminals; Run passes this list to RaiseLeftovers.
std::vector<int32_t> TerminalNumbers(const std::vector<PolledTerminal>& terminals) {
  std::vector<int32_t> out;
  out.reserve(terminals.size());
  for (const PolledTerminal& t : terminals) out.push_back(t.dev_id);
  return out;
}

}  // namespace

// An event_limit_ of 0 is raised to 1, so a zero setting does not drop every event. The worker
// thread starts here and runs Run.
UploadCollection::UploadCollection(Setup setup, RecordJournal& journal, Apartment& apartment,
                                   std::shared_ptr<PollingEvents> events, std::function<void()> on_end)
    : event_limit_(std::max<size_t>(1, setup.event_limit)),
      journal_(journal),
      apartment_(apartment),
      events_(std::move(events)),
      on_end_(std::move(on_end)),
      terminals_(TerminalNumbers(setup.terminals)),
      manager_(journal, *this, setup.options),
      thread_([this](std::stop_token stop) { Run(stop); }) {
  std::vector<TConnParamRec> conns;
  conns.reserve(setup.terminals.size());
  for (const PolledTerminal& t : setup.terminals) {
    // Each copied connection block takes the terminal's dev_id as its Dev_ID, the address the
    // codec puts in every frame.
    TConnParamRec c = t.block;
    c.Dev_ID = t.dev_id;
    conns.push_back(c);
  }
  // A failed start is only logged; the object and its worker thread stay in place.
  if (!manager_.Start(conns))
    LogError("ClockControl: the upload manager did not start for " + std::to_string(conns.size()) + " terminals");
}

UploadCollection::~UploadCollection() {
  // The manager stops first, so no event arrives after the worker is woken and joined.
  manager_.Stop();
  if (thread_.joinable()) {
    thread_.request_stop();
    ready_.notify_all();
    thread_.join();
  }
}

void UploadCollection::Stop(std::function<void()> quiet) {
  // The manager's last records are stored before the queue ends.
  manager_.Stop();
  thread_.request_stop();
  events_->Close();
  std::unique_lock lock(mu_);
  stopping_ = true;
  // Queued records are not raised after a stop; their rows go to unraised_, and Run hands them
  // back to the journal.
  for (const Event& e : queue_)
    if (e.is_record) unraised_.push_back(e.row);
  queue_.clear();
  ready_.notify_all();
  quiet_.Add(lock, true, std::move(quiet));
}

bool UploadCollection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void UploadCollection::Join() {
  if (thread_.joinable()) thread_.join();
}

void UploadCollection::OnState(int32_t terminal, int32_t state, int32_t record_count) {
  Event e;
  e.terminal = terminal;
  e.state = state;
  e.count = record_count;
  Push(std::move(e));
}

void UploadCollection::OnRecord(const JournalRow& row) {
  Event e;
  e.is_record = true;
  e.terminal = row.terminal;
  e.row = row.id;
  e.record = row.record;
  // The upload mode names the terminal the frame came from.
  e.record.SetInt32(icrecord_layout::kDevId, row.terminal);
  Push(std::move(e));
}

void UploadCollection::Push(Event e) {
  std::lock_guard lock(mu_);
  // When stopping, or when event_limit_ events wait, a record's row is kept for the journal and a
  // state event is lost. Drops during a stop are not counted. Otherwise only the first drop since
  // Run last reset dropped_ logs a warning.
  if (stopping_ || queue_.size() >= event_limit_) {
    if (e.is_record) unraised_.push_back(e.row);
    if (stopping_) return;
    if (dropped_++ == 0)
      LogWarning("ClockControl upload collection: " + std::to_string(queue_.size()) +
                 " events wait for the client (UploadEventLimit); further events are dropped, their records stay "
                 "in the record journal");
    return;
  }
  queue_.push_back(std::move(e));
  ready_.notify_all();
}

void UploadCollection::Run(std::stop_token stop) {
  // Rows whose events were not answered, given back after each batch.
  std::vector<int64_t> unanswered;
  try {
    RaiseLeftovers(
        journal_, terminals_, [this](const TICRecord& r) { return events_->ReadRecord(r); },
        [&stop] { return stop.stop_requested(); });
    for (;;) {
      std::deque<Event> batch;
      {
        std::unique_lock lock(mu_);
        // A stop request also ends the wait, so the rows in unraised_ are still collected before
        // the break.
        ready_.wait(lock, stop, [this] { return !queue_.empty() || !unraised_.empty(); });
        unanswered.insert(unanswered.end(), unraised_.begin(), unraised_.end());
        unraised_.clear();
        if (dropped_ > 0) {
          LogWarning("ClockControl upload collection: " + std::to_string(dropped_) + " events were dropped");
          dropped_ = 0;
        }
        if (stop.stop_requested()) break;  // what is queued is not raised (Stop took it)
        batch.swap(queue_);
      }
      std::vector<int64_t> answered;
      for (const Event& e : batch) {
        // No lock held: the client's handler may call back (StopReal). After
        // a stop nothing more is raised.
        if (stop.stop_requested()) {
          if (e.is_record) unanswered.push_back(e.row);
        } else if (e.is_record) {
          (events_->ReadRecord(e.record) ? answered : unanswered).push_back(e.row);
        } else {
          events_->RealState(e.terminal, e.state, e.count);
        }
      }
      if (!answered.empty()) journal_.MarkRaised(answered);
      // Rows stay in unanswered and are retried after the next batch when ReturnUnraised reports
      // failure.
      if (!unanswered.empty() && journal_.ReturnUnraised(unanswered)) unanswered.clear();
    }
  } catch (const std::exception& e) {
    LogError(std::string("ClockControl upload collection ended: ") + e.what());
  }
  {
    std::lock_guard lock(mu_);
    // Rows diverted by Push or Stop after the last batch are returned here, also after an
    // exception.
    unanswered.insert(unanswered.end(), unraised_.begin(), unraised_.end());
    unraised_.clear();
  }
  if (!unanswered.empty()) journal_.ReturnUnraised(unanswered);
  LogInfo("ClockControl: an upload collection of " + std::to_string(terminals_.size()) + " terminals ended");
  std::function<void()> on_end;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    quiet_.Release(apartment_);
    // on_end_ is moved out under the lock and posted once, outside it.
    on_end = std::move(on_end_);
  }
  if (on_end) apartment_.Post(std::move(on_end));
}

}  // namespace itarnvale
