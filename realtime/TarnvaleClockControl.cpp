// The binding of ClockControl. The object gets its event channel when it is
// created, so events raised from any thread reach the advised client from
// the start.
#include "TarnvaleClockControl.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>

#include "Binding.h"
#include "IniFile.h"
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

// A collection's events, raised by its thread. Closed by a stop: the open
// flag is main-thread state, read where the event is sent, so an event that
// a stop overtakes on its way to the main thread is never sent.
class ChannelEvents : public PollingEvents {
 public:
  ChannelEvents(Apartment& apartment, std::weak_ptr<EventChannel> channel)
      : apartment_(apartment), channel_(std::move(channel)) {}
  void Close() override { *open_ = false; }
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
    return [weak = channel_, open = open_]() -> std::shared_ptr<EventChannel> {
      return *open ? weak.lock() : nullptr;
    };
  }
  Apartment& apartment_;
  std::weak_ptr<EventChannel> channel_;
  const std::shared_ptr<bool> open_ = std::make_shared<bool>(true);  // main thread
};

struct ClockControlObject {
  ClockControlObject(std::shared_ptr<EventChannel> c, std::shared_ptr<ClockCollections> s)
      : channel(std::move(c)), collections(std::move(s)) {}
  ~ClockControlObject() {
    for (uint64_t id : current) collections->Stop(id, nullptr);
  }
  std::shared_ptr<EventChannel> channel;
  std::shared_ptr<ClockCollections> collections;
  std::vector<PolledTerminal> selected;  // the last SetRealDevice list, in order
  bool not_delete = false;               // sticky once StartRealNotDel was called
  std::vector<uint64_t> current;         // the running collections (polling, upload)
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

// The upload mode's settings (ITarnvale.ini [Options]), read once at start.
struct UploadSettings {
  int routing = 1;                          // UploadRouting: 0 none, 1 UDP, 2 UDP and TCP
  std::string bind_address = "0.0.0.0";     // UploadBindAddress
  size_t event_limit = 100000;              // UploadEventLimit
};

// Stops the object's running collections; `quiet` runs on the main thread
// once none of them raises events any more.
void StopCurrent(ClockControlObject& o, std::function<void()> quiet) {
  std::vector<uint64_t> ids;
  ids.swap(o.current);
  if (ids.empty()) {
    if (quiet) quiet();
    return;
  }
  auto left = std::make_shared<size_t>(ids.size());
  for (uint64_t id : ids)
    o.collections->Stop(id, [left, quiet] {
      if (--*left == 0 && quiet) quiet();
    });
}

// Starts the two groups (either may be empty).
void StartGroups(const BindingContext& ctx, const UploadSettings& us, ClockControlObject& o,
                 std::vector<PolledTerminal> polled, std::vector<PolledTerminal> upload) {
  if (!polled.empty()) {
    auto events = std::make_shared<ChannelEvents>(ctx.apartment, o.channel);
    PollingCollection::Setup setup;
    setup.terminals = std::move(polled);
    setup.keep = o.not_delete;
    setup.pause = ctx.real_poll_pause;
    LogInfo(std::string("ClockControl: polling ") + std::to_string(setup.terminals.size()) + " terminals in " +
            (setup.keep ? "keep" : "delete") + " mode");
    o.current.push_back(o.collections->Start(std::move(setup), events));
  }
  if (!upload.empty()) {
    auto events = std::make_shared<ChannelEvents>(ctx.apartment, o.channel);
    UploadCollection::Setup setup;
    setup.terminals = std::move(upload);
    setup.options.bind_address = us.bind_address;
    setup.event_limit = us.event_limit;
    LogInfo("ClockControl: " + std::to_string(setup.terminals.size()) + " terminals upload their records");
    o.current.push_back(o.collections->StartUpload(std::move(setup), events));
  }
}

// The model a terminal reports (CheckDeviceType asks the terminal of the
// block), or its directory record's when it does not answer.
int32_t ReportedModel(DeviceCycle& cycle, const PolledTerminal& t) {
  std::vector<uint8_t> entry(devinfo_layout::kEntrySize, 0);
  const int32_t st =
      cycle.library().Call(TARNVALE_FUNCTION(CheckDeviceType), ToAbi(t.block), entry.data());
  if (st != rcOK) return t.model;
  return DecodeInt32(entry, devinfo_layout::kDevtype);
}

// StartReal and StartRealNotDel: stops the collections that run, then
// sorts the selected terminals into the upload group (an upload model on a
// channel UploadRouting routes) and the polled group, and starts both. The
// terminals that may upload are asked for their model on their own lanes
// first; the call ends once both groups run.
void Start(const BindingContext& ctx, const UploadSettings& us, ClockControlObject& o, Call& c, const char* member) {
  std::shared_ptr<CallFrame> f = c.shared_frame();
  try {
    StopCurrent(o, nullptr);
    if (ctx.journal == nullptr) throw std::runtime_error("the record journal is not open");
    std::vector<size_t> asks;
    for (size_t i = 0; i < o.selected.size(); ++i)
      if (RoutedByModel(us.routing, o.selected[i].block.CommType)) asks.push_back(i);
    if (asks.empty()) {
      StartGroups(ctx, us, o, o.selected, {});
      return f->Return(Variant::I4(rcOK));
    }
    struct Routing {
      std::vector<PolledTerminal> selected;
      std::vector<int32_t> models;  // per selected terminal; only those asked are read
      std::atomic<size_t> left{0};
      Call::Completion done;
    };
    auto r = std::make_shared<Routing>();
    r->selected = o.selected;
    r->models.assign(r->selected.size(), 0);
    for (size_t i : asks) r->models[i] = r->selected[i].model;  // when a terminal's lane takes no job
    r->left = asks.size();
    std::string name = member;
    // Runs on the main thread once every terminal asked has answered.
    auto finish = [&ctx, us, &o, f, r, asks, name] {
      try {
        std::vector<PolledTerminal> polled, upload;
        size_t next = 0;
        for (size_t i = 0; i < r->selected.size(); ++i) {
          const bool asked = next < asks.size() && asks[next] == i;
          if (asked) ++next;
          if (asked && IsUploadModel(r->models[i])) upload.push_back(r->selected[i]);
          else polled.push_back(r->selected[i]);
        }
        StartGroups(ctx, us, o, std::move(polled), std::move(upload));
        f->Return(Variant::I4(rcOK));
      } catch (const std::exception& e) {
        Fail(*f, name.c_str(), e);
      }
      r->done(nullptr);
    };
    auto answered = [&ctx, r, finish] {
      if (--r->left == 0) ctx.apartment.Post(finish);
    };
    // Everything that may throw before the call is deferred happened above;
    // from here every terminal asked answers once, whether or not its job
    // could be queued, so the call always ends.
    r->done = c.Defer();
    for (size_t i : asks) {
      bool queued = false;
      try {
        const PolledTerminal t = r->selected[i];
        queued = ctx.workers.Submit(t.dev_id, [r, i, t, answered](DeviceCycle& cycle) {
          try {
            r->models[i] = ReportedModel(cycle, t);
          } catch (const std::exception& e) {
            LogError("ClockControl: terminal " + std::to_string(t.dev_id) + " was not asked its model: " + e.what());
          }
          answered();
        }) == DeviceWorkers::Queued::kAccepted;
      } catch (const std::exception& e) {
        LogError("ClockControl: terminal " + std::to_string(r->selected[i].dev_id) +
                 " was not asked its model: " + e.what());
      }
      if (!queued) answered();
    }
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
  return Add([&](std::function<void()> on_end) {
    return std::make_unique<PollingCollection>(std::move(setup), ctx_.workers, *ctx_.journal, ctx_.apartment,
                                               std::move(events), std::move(on_end));
  });
}

uint64_t ClockCollections::StartUpload(UploadCollection::Setup setup, std::shared_ptr<PollingEvents> events) {
  if (ctx_.journal == nullptr) throw std::runtime_error("the record journal is not open");
  return Add([&](std::function<void()> on_end) {
    return std::make_unique<UploadCollection>(std::move(setup), *ctx_.journal, ctx_.apartment, std::move(events),
                                              std::move(on_end));
  });
}

uint64_t ClockCollections::Add(
    const std::function<std::unique_ptr<RealCollection>(std::function<void()> on_end)>& make) {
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
  live_.emplace(id, make(std::move(on_end)));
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

bool IsUploadModel(int32_t devtype) {
  switch (devtype) {
    case 583:
    case 274:
    case 736:
    case 737:
      return true;
    default:
      return false;
  }
}

int UploadRoutingSetting(const IniFile& ini) { return std::clamp(ini.GetInt("Options", "UploadRouting", 1), 0, 2); }

bool RoutedByModel(int routing, int32_t comm_type) {
  if (comm_type == ctUDP) return routing >= 1;
  if (comm_type == ctTCP) return routing >= 2;
  return false;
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
  auto us = std::make_shared<UploadSettings>();
  {
    IniFile ini = IniFile::Load(ctx.data.home() / "ITarnvale.ini");
    us->routing = UploadRoutingSetting(ini);
    us->bind_address = ini.Get("Options", "UploadBindAddress", "0.0.0.0");
    us->event_limit = static_cast<size_t>(std::max(1, ini.GetInt("Options", "UploadEventLimit", 100000)));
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
          const int32_t number = RealDeviceNumber(entry);
          const TDeviceInfoRec info = ctx.data.GetDeviceInfo(number);
          // A number not in the directory has an all-zero record: it is
          // polled, and reported, as terminal 0.
          t.dev_id = info.conn.Dev_ID != 0 ? number : 0;
          t.block = info.conn;
          t.model = info.devtype;
          selected.push_back(t);
        }
        o.selected = std::move(selected);
        f->Return(Variant::I4(rcOK));
      } catch (const std::exception& e) {
        Fail(*f, "SetRealDevice", e);
      }
    });
  });
  t.Add("StartReal", M::Method, [&ctx, us](ClockControlObject& o, Call& c) { Start(ctx, *us, o, c, "StartReal"); });
  t.Add("StartRealNotDel", M::Method, [&ctx, us](ClockControlObject& o, Call& c) {
    o.not_delete = true;
    Start(ctx, *us, o, c, "StartRealNotDel");
  });
  // Ends when the collection raises no more events; from inside one of its
  // event handlers that is at once.
  t.Add("StopReal", M::Method, [](ClockControlObject& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    try {
      Call::Completion done = c.Defer();
      StopCurrent(o, [f, done] {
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
