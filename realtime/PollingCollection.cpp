/*
 * Polls a list of terminals pass after pass: the library work runs as device-worker jobs, while
 * this thread raises the events and settles the journal rows. PollTerminal runs on a worker and
 * connects, reads the record format and one batch, commits the batch to the journal and closes,
 * returning the new counters and the records stored fresh. Run first raises the leftovers, then in
 * each pass submits one job per terminal, takes the futures in list order, raises events through
 * Raise and settles each terminal's rows. Stop, Raise and the end of Run coordinate through mu_,
 * raising_, closed_, ended_ and quiet_.
 */
#include "PollingCollection.h"

#include <algorithm>
#include <exception>
#include <future>
#include <string>

#include "Log.h"
#include "RecordJournal.h"

namespace itarnvale {

namespace {

constexpr int32_t kBatchRecords = static_cast<int32_t>(icrecord_layout::kBatchRecords);
constexpr size_t kFormatBuffer = 1024;

std::string Terminal(int32_t dev) { return "terminal " + std::to_string(dev); }

}  // namespace

// Keep mode numbers stored records from 1, so a cursor of 5 (five read) starts the next batch at
// record 6.
int32_t KeepModeStart(int32_t cursor) { return cursor + 1; }

int32_t KeepModeCursor(int32_t cursor, int32_t stored_on_terminal) {
  // A cursor of 40 with 12 stored gives 0, so reading restarts from record 1. With 40 stored the
  // cursor stays 40, and the caller then reads an empty batch.
  return stored_on_terminal < cursor ? 0 : cursor;
}

PollOutcome PollTerminal(DeviceCycle& cycle, const PolledTerminal& t, const PollCounters& before, bool keep,
                         RecordJournal& journal) {
  PollOutcome out;
  out.counters = before;
  // count_before is the record count before this pass, even if the pass commits a batch.
  out.count_before = before.record_count;
  // Until a batch is known to be committed, the next read must not
  // acknowledge anything.
  out.counters.acknowledge = false;
  try {
    if (cycle.OpenDeviceConnection(t.block) != rcOK) {
      out.state = kRealStateUnreachable;
      // The counters come back unchanged apart from acknowledge, which is false.
      return out;  // no close after a failed connect
    }
    out.state = kRealStateOnline;
    DeviceConnection& lib = cycle.library();
    int32_t record_len = 0;
    std::vector<char> format(kFormatBuffer, 0);
    // When the format call fails, the state stays online and nothing is read or stored this pass.
    if (lib.Call(TARNVALE_FUNCTION(NewReadRecordReturnFormat), &record_len, format.data()) == rcOK) {
      // Forces a terminator in case the library filled the whole buffer.
      format.back() = 0;
      std::vector<uint8_t> batch(icrecord_layout::kBatchSize, 0);
      int32_t count = 0;
      int32_t status = rcOK;
      bool read = false;
      if (keep) {
        int32_t capacity = 0, stored = 0;
        // When the total cannot be read, `read` stays false and the cursor is left as it was.
        if (lib.CallWithHandle(TARNVALE_FUNCTION(ReadDeviceRecordTotal), &capacity, &stored) == rcOK) {
          const int32_t cursor = KeepModeCursor(out.counters.cursor, stored);
          if (cursor != out.counters.cursor)
            LogInfo(Terminal(t.dev_id) + " holds " + std::to_string(stored) + " records, fewer than the " +
                    std::to_string(out.counters.cursor) + " read: it was cleared, reading from its first record");
          out.counters.cursor = cursor;
          if (stored > cursor) {
            // count is in/out: it is set to the batch's capacity before the call, and the library
            // is expected to overwrite it with the number actually returned.
            count = kBatchRecords;
            status = lib.Call(TARNVALE_FUNCTION(NewReadRecordNotDel), static_cast<const char*>(format.data()),
                              KeepModeStart(cursor), &count, batch.data());
            read = status == rcOK;
          } else {
            read = true;  // nothing new: an empty batch
          }
        }
      } else {
        count = kBatchRecords;
        status = lib.Call(TARNVALE_FUNCTION(NewBatchReadRecord), static_cast<const char*>(format.data()), &count,
                          batch.data(), before.acknowledge ? 0 : 1);
        read = status == rcOK;
      }
      if (read) {
        // Bounds a library-reported count before it sizes the decode, e.g. -3 becomes 0 and 20
        // becomes 16.
        count = std::clamp(count, 0, kBatchRecords);
        std::vector<TICRecord> records = DecodeBatch(batch, count);
        std::vector<JournalEntry> entries;
        entries.reserve(records.size());
        for (const TICRecord& r : records) {
          JournalEntry e;
          e.terminal = t.dev_id;
          // A non-positive sequence leaves the entry's number unset.
          if (r.POS_Sequ() > 0) e.number = r.POS_Sequ();
          e.raw.assign(r.bytes().begin(), r.bytes().end());
          e.record = r;
          entries.push_back(std::move(e));
        }
        std::optional<std::vector<JournalAppend>> stored =
            entries.empty() ? std::optional<std::vector<JournalAppend>>(std::vector<JournalAppend>{})
                            : journal.Append(entries);
        if (stored) {
          out.counters.record_count += count;
          // Only keep mode moves the cursor: for example, cursor 6 with 16 committed becomes 22.
          out.counters.cursor += keep ? count : 0;
          // isFirst 0 acknowledges the batch just committed; after an empty
          // one the next read starts afresh.
          out.counters.acknowledge = count > 0;
          // Pairs the i-th append result with the i-th decoded record. Only rows marked fresh are
          // raised, so a batch handed out twice raises nothing new.
          for (size_t i = 0; i < stored->size(); ++i) {
            if (!(*stored)[i].fresh) continue;
            out.fresh.push_back(records[i]);
            out.fresh_ids.push_back((*stored)[i].id);
          }
        } else {
          // acknowledge stays false and the cursor is unchanged, so the next pass asks for the
          // same records again.
          LogWarning(Terminal(t.dev_id) + ": a batch of " + std::to_string(count) +
                     " records was not stored; it is read again");
        }
      }
    }
    cycle.CloseDeviceConnection();
  } catch (const std::exception& e) {
    LogError("ClockControl polling, " + Terminal(t.dev_id) + ": " + e.what());
    // The connection is closed on the exception path as well. The outcome returned is whatever was
    // set before the throw.
    cycle.CloseDeviceConnection();
  }
  return out;
}

void RaiseLeftovers(RecordJournal& journal, const std::vector<int32_t>& terminals,
                    const std::function<bool(const TICRecord&)>& raise, const std::function<bool()>& stopping) {
  constexpr size_t kRowsAtOnce = 256;
  size_t total = 0, answered = 0;
  // Given back only at the end: taken again now, they would come round in
  // this same call.
  std::vector<int64_t> unanswered;
  while (!stopping()) {
    // Rows are taken in chunks of kRowsAtOnce until the journal has none left for these terminals.
    std::vector<JournalRow> rows = journal.TakeUnraised(kRowsAtOnce, terminals);
    if (rows.empty()) break;
    if (total == 0) LogInfo("ClockControl: raising records stored earlier whose events no client answered");
    total += rows.size();
    std::vector<int64_t> raised;
    for (JournalRow& row : rows) {
      row.record.SetInt32(icrecord_layout::kDevId, row.terminal);
      // Dev_ID is set from the row's terminal before raising. After a stop, the remaining rows go
      // to `unanswered` without being raised.
      if (!stopping() && raise(row.record)) raised.push_back(row.id);
      else unanswered.push_back(row.id);
    }
    answered += raised.size();
    if (!raised.empty()) journal.MarkRaised(raised);
  }
  // Unanswered rows are given back only now, so TakeUnraised cannot hand them out again within
  // this loop.
  if (!unanswered.empty()) journal.ReturnUnraised(unanswered);
  if (total > 0)
    LogInfo("ClockControl: " + std::to_string(answered) + " of " + std::to_string(total) +
            " records stored earlier were raised and answered");
}

// ---- PollingCollection ----

PollingCollection::PollingCollection(Setup setup, DeviceWorkers& workers, RecordJournal& journal,
                                     Apartment& apartment, std::shared_ptr<PollingEvents> events,
                                     std::function<void()> on_end)
    : setup_(std::move(setup)),
      workers_(workers),
      journal_(journal),
      apartment_(apartment),
      events_(std::move(events)),
      on_end_(std::move(on_end)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

PollingCollection::~PollingCollection() {
  // Requests a stop and joins only when the owner has not already joined the thread.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void PollingCollection::Stop(std::function<void()> quiet) {
  thread_.request_stop();
  std::unique_lock lock(mu_);
  pause_.notify_all();
  // Only while an event is in flight on a live thread are the events closed. Raise then refuses
  // any later event, which it counts as unanswered.
  if (raising_ && !ended_) {
    // The stop may come from the handler of the event in flight, so it
    // cannot wait for the pass: it answers now, and nothing follows it.
    closed_ = true;
    events_->Close();
  }
  // `now` holds when the thread has ended or is inside an event, so `quiet` runs at once.
  // Otherwise it waits for Release at the end of Run.
  quiet_.Add(lock, ended_ || raising_, std::move(quiet));
}

bool PollingCollection::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void PollingCollection::Join() {
  if (thread_.joinable()) thread_.join();
}

bool PollingCollection::Raise(const std::function<bool()>& raise) {
  {
    std::lock_guard lock(mu_);
    // Once closed, no event runs, and its record rows go back to the journal unraised.
    if (closed_) return false;
    raising_ = true;
  }
  const bool answered = raise();  // no lock held: the client's handler may call back
  std::lock_guard lock(mu_);
  raising_ = false;
  return answered;
}

void PollingCollection::Settle(const std::vector<int64_t>& answered, const std::vector<int64_t>& unanswered) {
  if (!answered.empty()) journal_.MarkRaised(answered);
  if (!unanswered.empty()) journal_.ReturnUnraised(unanswered);
}

void PollingCollection::Run(std::stop_token stop) {
  // Counters are kept per terminal index and start at zero for each collection.
  std::vector<PollCounters> counters(setup_.terminals.size());
  try {
    std::vector<int32_t> ids;
    for (const PolledTerminal& t : setup_.terminals) ids.push_back(t.dev_id);
    RaiseLeftovers(
        journal_, ids,
        [this](const TICRecord& r) { return Raise([&] { return events_->ReadRecord(r); }); },
        [&stop] { return stop.stop_requested(); });
    while (!stop.stop_requested()) {
      // The pass's jobs run at once, each on its terminal's lane; their
      // outcomes are taken in list order.
      std::vector<std::optional<std::future<PollOutcome>>> jobs;
      jobs.reserve(setup_.terminals.size());
      for (size_t i = 0; i < setup_.terminals.size(); ++i) {
        auto promise = std::make_shared<std::promise<PollOutcome>>();
        std::future<PollOutcome> future = promise->get_future();
        const PolledTerminal t = setup_.terminals[i];
        const PollCounters before = counters[i];
        const bool keep = setup_.keep;
        RecordJournal* journal = &journal_;
        // The job captures copies of the terminal and its counters, plus a pointer to the journal.
        // The promise is held through a shared_ptr so the lambda stays copyable.
        DeviceWorkers::Queued q = workers_.Submit(t.dev_id, [promise, t, before, keep, journal](DeviceCycle& cycle) {
          promise->set_value(PollTerminal(cycle, t, before, keep, *journal));
        });
        if (q == DeviceWorkers::Queued::kStopped) return;
        if (q == DeviceWorkers::Queued::kAccepted) jobs.emplace_back(std::move(future));
        else jobs.emplace_back(std::nullopt);
      }
      // A stop ends the collection after this pass: the records its jobs
      // stored are raised, unless the stop closed the events; then they
      // stay unraised in the journal for the next start.
      for (size_t i = 0; i < setup_.terminals.size(); ++i) {
        const PolledTerminal& t = setup_.terminals[i];
        PollOutcome outcome;
        if (!jobs[i]) {
          // A job the lane did not accept is reported as busy, with its counters unchanged, so its
          // terminal is read afresh next pass.
          outcome.state = kRealStateBusy;
          outcome.count_before = counters[i].record_count;
          outcome.counters = counters[i];
        } else {
          // A worker stopping drops the job: the promise breaks and get()
          // throws, which ends the thread.
          outcome = jobs[i]->get();
        }
        // The stored counters are the only input to this terminal's next job.
        counters[i] = outcome.counters;
        // The state event's answer is not used: the state event has no journal row to settle.
        Raise([&] { return events_->RealState(t.dev_id, outcome.state, outcome.count_before); });
        std::vector<int64_t> answered, unanswered;
        for (size_t k = 0; k < outcome.fresh.size(); ++k) {
          if (Raise([&] { return events_->ReadRecord(outcome.fresh[k]); })) answered.push_back(outcome.fresh_ids[k]);
          else unanswered.push_back(outcome.fresh_ids[k]);
        }
        // Marks the answered rows raised and gives the unanswered ones back to the journal for a
        // later start.
        Settle(answered, unanswered);
      }
      std::unique_lock lock(mu_);
      // The predicate is always false, so the wait lasts the full pause unless a stop is
      // requested. Stop's notify only wakes it once that stop is already requested.
      pause_.wait_for(lock, stop, setup_.pause, [] { return false; });
    }
  } catch (const std::exception& e) {
    LogError(std::string("ClockControl polling ended: ") + e.what());
  }
  std::function<void()> on_end;
  {
    std::lock_guard lock(mu_);
    // ended_ is set under the same lock as Release, so a later Stop sees it and runs its `quiet`
    // at once.
    ended_ = true;
    quiet_.Release(apartment_);
    on_end = std::move(on_end_);
  }
  // on_end joins this thread, so it is posted outside the lock, after everything else.
  if (on_end) apartment_.Post(std::move(on_end));
}

}  // namespace itarnvale
