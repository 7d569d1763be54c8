#include "ConsoleRealtime.h"

#include "ICRecord.h"
#include "Log.h"
#include "TarnvaleClockControl.h"

namespace itarnvale {

// The collection's events: each is handed to the main thread as it comes,
// and the polling thread goes on at once.
class ConsoleRealtime::Events : public PollingEvents {
 public:
  Events(Apartment& apartment, std::weak_ptr<Shared> shared, uint64_t generation)
      : apartment_(apartment), shared_(std::move(shared)), generation_(generation) {}

  bool RealState(int32_t Devid, int32_t DevState, int32_t RecordCount) override {
    // The contact is stamped when it happens, not when the main thread
    // gets to it.
    std::string when = DevState == kRealStateOnline ? LocalTimestamp() : std::string();
    Update(Devid, [DevState, RecordCount, when = std::move(when)](ConsoleLiveTerminal& t) {
      t.state = DevState;
      // The count before this pass's batch; the batch's records follow.
      t.records = RecordCount;
      if (!when.empty()) t.last_contact = when;
    });
    return false;
  }
  bool ReadRecord(const TICRecord& record) override {
    const TDeviceData d = ToDeviceData(record);
    const int32_t dev = record.Dev_ID();
    Update(dev, [card = d.CardNo, time = d.Card_time](ConsoleLiveTerminal& t) {
      ++t.records;
      t.last_card = card;
      t.last_time = time;
    });
    return false;  // not a client: the record stays unraised for clients
  }

 private:
  // Changes terminal `dev`'s entry on the main thread.
  void Update(int32_t dev, std::function<void(ConsoleLiveTerminal&)> change) {
    apartment_.Post([weak = shared_, generation = generation_, dev, change = std::move(change)] {
      auto s = weak.lock();
      if (!s || s->generation != generation) return;
      ConsoleLiveTerminal& t = s->terminals[dev];
      const ConsoleLiveTerminal before = t;
      change(t);
      if (t == before) return;
      ++s->version;
      if (s->on_change) s->on_change();
    });
  }

  Apartment& apartment_;
  std::weak_ptr<Shared> shared_;
  const uint64_t generation_;
};

ConsoleRealtime::ConsoleRealtime(Apartment& apartment, std::shared_ptr<ClockCollections> collections,
                                 std::function<void()> on_change)
    : apartment_(apartment), collections_(std::move(collections)) {
  shared_->on_change = std::move(on_change);
}

ConsoleRealtime::~ConsoleRealtime() {
  shared_->on_change = nullptr;
  if (current_ != 0 && collections_) collections_->Stop(current_, nullptr);
}

void ConsoleRealtime::Start(std::vector<PolledTerminal> terminals, std::chrono::milliseconds pause) {
  if (current_ != 0) Stop(nullptr);
  // A new start shows only what this collection finds.
  ++shared_->generation;
  shared_->terminals.clear();
  ++shared_->version;
  if (terminals.empty()) return;
  if (!collections_) throw std::runtime_error("real-time collection is not served");
  for (const PolledTerminal& t : terminals) shared_->terminals[t.dev_id] = ConsoleLiveTerminal{};
  PollingCollection::Setup setup;
  setup.terminals = std::move(terminals);
  setup.keep = false;
  setup.pause = pause;
  try {
    current_ = collections_->Start(std::move(setup),
                                   std::make_shared<Events>(apartment_, shared_, shared_->generation));
  } catch (...) {
    shared_->terminals.clear();
    throw;
  }
}

void ConsoleRealtime::Stop(std::function<void()> ended) {
  const uint64_t id = current_;
  current_ = 0;
  if (id == 0 || !collections_) {
    if (ended) ended();
    return;
  }
  collections_->Stop(id, nullptr);
  collections_->WhenEnded(id, std::move(ended));
}

Json ConsoleRealtime::LiveJson() const {
  Json terminals = Json::array();
  for (const auto& [dev, t] : shared_->terminals)
    terminals.push_back({{"devId", dev},
                         {"state", t.state},
                         {"records", t.records},
                         {"lastContact", t.last_contact},
                         {"lastCard", t.last_card},
                         {"lastTime", t.last_time}});
  return {{"version", shared_->version}, {"terminals", std::move(terminals)}};
}

}  // namespace itarnvale
