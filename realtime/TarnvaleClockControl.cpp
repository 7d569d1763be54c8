// The binding of ClockControl. The object gets its event channel when it is
// created, so events raised from any thread reach the advised client from
// the start.
#include "TarnvaleClockControl.h"

#include <cctype>
#include <charconv>

#include "Binding.h"
#include "Log.h"
#include "MainThreadEvents.h"
#include "RecordJournal.h"
#include "uOString.h"

namespace itarnvale {

namespace {

EventChannel::Args RealStateArgs(int32_t Devid, int32_t DevState, int32_t RecordCount) {
  return {{"Devid", Variant::I4(Devid)}, {"DevState", Variant::I4(DevState)}, {"RecordCount", Variant::I4(RecordCount)}};
}

EventChannel::Args ReadRecordArgs(const std::string& CardNo, const std::string& Emp_No, const std::string& Emp_Name,
                                  int32_t Dev_ID, const std::string& Card_time, int32_t Flag) {
  return {{"CardNo", Variant::FromUtf8(CardNo)},     {"Emp_No", Variant::FromUtf8(Emp_No)},
          {"Emp_Name", Variant::FromUtf8(Emp_Name)}, {"Dev_ID", Variant::I4(Dev_ID)},
          {"Card_time", Variant::FromUtf8(Card_time)}, {"Flag", Variant::I4(Flag)}};
}

// The collection's events, raised by the polling thread.
class ChannelEvents : public PollingEvents {
 public:
  ChannelEvents(Apartment& apartment, std::weak_ptr<EventChannel> channel)
      : apartment_(apartment), channel_(std::move(channel)) {}
  bool RealState(int32_t Devid, int32_t DevState, int32_t RecordCount) override {
    return RaiseOnMain(apartment_, Pick(), "OnRealState", RealStateArgs(Devid, DevState, RecordCount)).has_value();
  }
  // Texts as the record holds them (ANSI, converted); Dev_ID from the
  // record itself.
  bool ReadRecord(const TICRecord& r) override {
    TDeviceData d = ToDeviceData(r);
    return RaiseOnMain(apartment_, Pick(), "OnReadRecord",
                       ReadRecordArgs(d.CardNo, d.Emp_No, d.Emp_Name, r.Dev_ID(), d.Card_time, r.Flag()))
        .has_value();
  }

 private:
  std::function<std::shared_ptr<EventChannel>()> Pick() const {
    return [weak = channel_] { return weak.lock(); };
  }
  Apartment& apartment_;
  std::weak_ptr<EventChannel> channel_;
};

struct ClockControlObject {
  ClockControlObject(std::shared_ptr<EventChannel> c, std::shared_ptr<ClockCollections> s)
      : channel(std::move(c)), collections(std::move(s)) {}
  ~ClockControlObject() {
    if (current != 0) collections->Stop(current, nullptr);
  }
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<ClockCollections> collections;
  std::vector<PolledTerminal> selected;  // the last SetRealDevice list, in order
  bool not_delete = false;               // sticky once StartRealNotDel was called
  uint64_t current = 0;                  // the running collection, 0 for none
};

// Raises an event for a member called by the client: the call ends when the
// client's handler has answered (or the event time-out has passed); the
// main thread serves on meanwhile. Result 0.
void RaiseForCall(ClockControlObject& o, Call& c, const std::string& event, const EventChannel::Args& args) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  Call::Completion done = c.Defer();
  o.channel->RaiseAsync(event, args, [f, done](Json) {
    f->Return(Variant::I4(rcOK));
    done(nullptr);
  });
}

// Result 8 for an exception of a member's own work.
void Fail(CallFrame& f, const char* member, const std::exception& e) {
  LogError(std::string("ClockControl.") + member + ": " + e.what());
  f.Return(Variant::I4(rcException));
}

// StartReal and StartRealNotDel: stops the collection that runs, then
// starts one over the selected terminals (none when nothing is selected).
void Start(const BindingContext& ctx, ClockControlObject& o, Call& c, const char* member) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  try {
    if (o.current != 0) {
      o.collections->Stop(o.current, nullptr);
      o.current = 0;
    }
    if (!o.selected.empty()) {
      PollingCollection::Setup setup;
      setup.terminals = o.selected;
      setup.keep = o.not_delete;
      setup.pause = ctx.real_poll_pause;
      LogInfo(std::string("ClockControl: collecting from ") + std::to_string(setup.terminals.size()) +
              " terminals in " + (setup.keep ? "keep" : "delete") + " mode");
      o.current = o.collections->Start(std::move(setup), std::make_shared<ChannelEvents>(ctx.apartment, o.channel));
    }
    f->Return(Variant::I4(rcOK));
  } catch (const std::exception& e) {
    Fail(*f, member, e);
  }
}

}  // namespace

// ---- ClockCollections ----

ClockCollections::~ClockCollections() {
  for (auto& [id, c] : live_) c->Stop(nullptr);
  live_.clear();  // each joins its thread, which no longer raises anything
}

uint64_t ClockCollections::Start(PollingCollection::Setup setup, std::shared_ptr<PollingEvents> events) {
  if (ctx_.journal == nullptr) throw std::runtime_error("the record journal is not open");
  const uint64_t id = next_++;
  std::weak_ptr<ClockCollections> self = weak_from_this();
  auto on_end = [self, id] {
    if (auto me = self.lock()) {
      auto it = me->live_.find(id);
      if (it == me->live_.end()) return;
      it->second->Join();
      me->live_.erase(it);
      auto waiting = me->ended_waiters_.extract(id);
      if (!waiting.empty())
        for (auto& ended : waiting.mapped()) ended();
    }
  };
  live_.emplace(id, std::make_unique<PollingCollection>(std::move(setup), ctx_.workers, *ctx_.journal,
                                                        ctx_.apartment, std::move(events), std::move(on_end)));
  return id;
}

void ClockCollections::Stop(uint64_t id, std::function<void()> quiet) {
  auto it = live_.find(id);
  if (it == live_.end()) {
    if (quiet) quiet();
    return;
  }
  it->second->Stop(std::move(quiet));
}

void ClockCollections::WhenEnded(uint64_t id, std::function<void()> ended) {
  if (!ended) return;
  if (live_.find(id) == live_.end()) return ended();
  ended_waiters_[id].push_back(std::move(ended));
}

void ClockCollections::StopAll() {
  for (auto& [id, c] : live_) c->Stop(nullptr);
  ctx_.apartment.WaitUntil([this] { return live_.empty(); },
                           std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!live_.empty()) LogWarning(std::to_string(live_.size()) + " ClockControl collections did not end in time");
}

int32_t RealDeviceNumber(const std::string& entry) {
  size_t i = 0;
  while (i < entry.size() && std::isspace(static_cast<unsigned char>(entry[i]))) ++i;
  size_t end = entry.size();
  while (end > i && std::isspace(static_cast<unsigned char>(entry[end - 1]))) --end;
  if (i < end && entry[i] == '+') ++i;
  int32_t value = 0;
  const char* first = entry.data() + i;
  const char* last = entry.data() + end;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last || first == last) return 0;
  return value;
}

void RegisterClockControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  auto collections = std::make_shared<ClockCollections>(ctx);
  if (ctx.add_shutdown_step) {
    std::weak_ptr<ClockCollections> weak = collections;
    ctx.add_shutdown_step("ClockControl collections", [weak] {
      if (auto c = weak.lock()) c->StopAll();
    });
  }
  ClassTable<ClockControlObject> t;

  // The lookups run on the database thread; the list takes effect at the
  // next start.
  t.Add("SetRealDevice", M::Method, [&ctx](ClockControlObject& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    std::vector<std::string> entries;
    try {
      entries = SplitText(AnsiText(*f, "DevIDList"), ',');
    } catch (const std::exception& e) {
      return Fail(*f, "SetRealDevice", e);
    }
    OnDatabase(ctx, c, [&ctx, &o, f, entries] {
      try {
        std::vector<PolledTerminal> selected;
        selected.reserve(entries.size());
        for (const std::string& entry : entries) {
          PolledTerminal t;
          t.dev_id = RealDeviceNumber(entry);
          t.block = ctx.data.GetDeviceInfo(t.dev_id).conn;
          selected.push_back(t);
        }
        o.selected = std::move(selected);
        f->Return(Variant::I4(rcOK));
      } catch (const std::exception& e) {
        Fail(*f, "SetRealDevice", e);
      }
    });
  });
  t.Add("StartReal", M::Method, [&ctx](ClockControlObject& o, Call& c) { Start(ctx, o, c, "StartReal"); });
  t.Add("StartRealNotDel", M::Method, [&ctx](ClockControlObject& o, Call& c) {
    o.not_delete = true;
    Start(ctx, o, c, "StartRealNotDel");
  });
  // Ends when the collection raises no more events; from inside one of its
  // event handlers that is at once.
  t.Add("StopReal", M::Method, [](ClockControlObject& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    try {
      const uint64_t id = o.current;
      o.current = 0;
      Call::Completion done = c.Defer();
      o.collections->Stop(id, [f, done] {
        f->Return(Variant::I4(rcOK));
        done(nullptr);
      });
    } catch (const std::exception& e) {
      Fail(*f, "StopReal", e);
    }
  });
  t.Add("EventOnRealState", M::Method, [](ClockControlObject& o, Call& c) {
    CallFrame& f = c.frame();
    RaiseForCall(o, c, "OnRealState", RealStateArgs(IntArg(f, "Devid"), IntArg(f, "DevState"), IntArg(f, "RecordCount")));
  });
  // Takes Card_time before Dev_ID; the event carries Dev_ID first.
  t.Add("EventOnReadRecord", M::Method, [](ClockControlObject& o, Call& c) {
    CallFrame& f = c.frame();
    RaiseForCall(o, c, "OnReadRecord",
                 ReadRecordArgs(f.Arg("CardNo").ToUtf8(), f.Arg("Emp_No").ToUtf8(), f.Arg("Emp_Name").ToUtf8(),
                                IntArg(f, "Dev_ID"), f.Arg("Card_time").ToUtf8(), IntArg(f, "Flag")));
  });
  t.Raises("OnRealState");
  t.Raises("OnReadRecord");
  registry.Register<ClockControlObject>("ClockControl", std::move(t), nullptr,
                                        [collections](const std::shared_ptr<EventChannel>& events) {
                                          return std::make_unique<ClockControlObject>(events, collections);
                                        });
}

}  // namespace itarnvale
