#include "TarnvaleClockUpLoad.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "Binding.h"
#include "Log.h"
#include "MainThreadEvents.h"
#include "RecordJournal.h"

namespace itarnvale {

namespace {

constexpr int32_t kStartFailed = 9;
constexpr int32_t kBatchRecords = static_cast<int32_t>(icrecord_layout::kBatchRecords);
constexpr size_t kSerialText = 16;
// A failed commit of a pushed batch is tried again after this pause while
// the service listens.
constexpr std::chrono::milliseconds kCommitRetry{200};

std::string SerialText(const char* serial) {
  if (serial == nullptr) return {};
  return std::string(serial, strnlen(serial, kSerialText));
}

std::string OneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == ',' || c == '\r' || c == '\n'; }, ' ');
  return text;
}

// The process's upload service as the callbacks see it. `sink` is main-
// thread state; `listening` and the rest are safe for any thread.
struct UploadHub {
  explicit UploadHub(const BindingContext& c) : ctx(c) {}
  ~UploadHub();
  const BindingContext& ctx;
  std::weak_ptr<EventChannel> sink;  // main thread only
  std::atomic<bool> listening{false};

  // The sink for an event, on the main thread; a sink whose client is gone
  // is dropped here.
  std::shared_ptr<EventChannel> Pick() {
    std::shared_ptr<EventChannel> s = sink.lock();
    if (s != nullptr && !s->advised()) {
      sink.reset();
      return nullptr;
    }
    return s;
  }
  std::optional<Json> Raise(const std::string& name, EventChannel::Args args) {
    return RaiseOnMain(ctx.apartment, [this] { return Pick(); }, name, std::move(args));
  }
};

// The hub the library's callbacks reach: the last registered one, while it
// lives (the shutdown step stops the library's listening before it goes).
std::atomic<UploadHub*> g_hub{nullptr};

UploadHub::~UploadHub() {
  UploadHub* self = this;
  g_hub.compare_exchange_strong(self, nullptr);
}

void LoginProc(int32_t DevID, const char* Serial, const char* IP, int32_t Port, int32_t* Heartbeat) {
  UploadHub* hub = g_hub.load();
  if (hub == nullptr || Heartbeat == nullptr) return;
  std::string ip = IP == nullptr ? std::string() : std::string(IP, strnlen(IP, 64));
  std::optional<Json> out = hub->Raise("OnDeviceLogin", {{"Devid", Variant::I4(DevID)},
                                                         {"Serial", Variant::Ansi(SerialText(Serial))},
                                                         {"IP", Variant::Ansi(ip)},
                                                         {"Port", Variant::I4(Port)},
                                                         {"Heartbeat", Variant::I4(*Heartbeat)}});
  // The handler's value is what the library reads after the call.
  if (out && out->is_object() && out->contains("Heartbeat") && (*out)["Heartbeat"].is_number_integer())
    *Heartbeat = (*out)["Heartbeat"].get<int32_t>();
}

void StateProc(int32_t DevID, const char* Serial, int32_t State, int32_t RecordCount) {
  UploadHub* hub = g_hub.load();
  if (hub == nullptr) return;
  hub->Raise("OnRefreshDeviceState", {{"Devid", Variant::I4(DevID)},
                                      {"Serial", Variant::Ansi(SerialText(Serial))},
                                      {"State", Variant::I4(State)},
                                      {"RecordCount", Variant::I4(RecordCount)}});
}

void RecordProc(int32_t DevID, const char* Serial, int32_t Batch, int32_t RecordCount, const uint8_t* Records,
                int32_t) {
  UploadHub* hub = g_hub.load();
  if (hub == nullptr || Records == nullptr || hub->ctx.journal == nullptr) return;
  const int32_t count = std::clamp(RecordCount, 0, kBatchRecords);
  std::vector<TICRecord> records =
      DecodeBatch(ConstBytes(Records, icrecord_layout::kBatchSize), count);
  std::vector<JournalEntry> entries;
  for (const TICRecord& r : records) {
    JournalEntry e;
    e.terminal = DevID;
    if (r.POS_Sequ() > 0) e.number = r.POS_Sequ();
    e.raw.assign(r.bytes().begin(), r.bytes().end());
    e.record = r;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return;
  std::optional<std::vector<JournalAppend>> stored;
  while (!(stored = hub->ctx.journal->Append(entries))) {
    LogWarning("terminal " + std::to_string(DevID) + ": a pushed batch of " + std::to_string(count) +
               " records was not stored; trying again");
    std::this_thread::sleep_for(kCommitRetry);
    if (!hub->listening.load()) {
      // Stopping, with the batch not stored: the library must not
      // acknowledge it. A stop asked on another thread may not have reached
      // the library yet, so the batch is refused from here (a stop from
      // inside the callback, which never waits): the terminal keeps it and
      // sends it again to the next listening.
      hub->ctx.library.Invoke(TARNVALE_FUNCTION(StopUpLoad));
      return;
    }
  }
  std::vector<TICRecord> fresh;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < stored->size(); ++i) {
    if (!(*stored)[i].fresh) continue;
    fresh.push_back(records[i]);
    ids.push_back((*stored)[i].id);
  }
  if (fresh.empty()) return;
  std::optional<Json> handled =
      hub->Raise("OnReceiveRecord", {{"Devid", Variant::I4(DevID)},
                                     {"Serial", Variant::Ansi(SerialText(Serial))},
                                     {"RecordCount", Variant::I4(static_cast<int32_t>(fresh.size()))},
                                     {"RecordIndex", Variant::I4(Batch)},
                                     {"StrRecords", Variant::FromUtf8(UploadRecordsText(fresh))}});
  // Unanswered (nobody advised, the event time-out, the connection gone):
  // the rows go back unraised, for the next start of real time.
  if (handled) hub->ctx.journal->MarkRaised(ids);
  else hub->ctx.journal->ReturnUnraised(ids);
}

struct ClockUpLoadObject {
  explicit ClockUpLoadObject(std::shared_ptr<EventChannel> c) : channel(std::move(c)) {}
  std::shared_ptr<EventChannel> channel;
  int32_t list_port = 0;
};

}  // namespace

std::string UploadRecordsText(const std::vector<TICRecord>& records) {
  std::string out;
  for (const TICRecord& r : records) {
    TDeviceData d = ToDeviceData(r);
    out += OneLine(d.CardNo) + "," + OneLine(d.Emp_No) + "," + OneLine(d.Emp_Name) + "," + std::to_string(r.Dev_ID()) +
           "," + OneLine(d.Card_time) + "," + std::to_string(r.Flag()) + "," + std::to_string(r.POS_Sequ()) + "\r\n";
  }
  return out;
}

void RegisterClockUpLoad(ClassRegistry& registry) {
  using M = automation::MemberKind;
  const BindingContext& ctx = registry.context();
  auto hub = std::make_shared<UploadHub>(ctx);
  g_hub.store(hub.get());
  if (ctx.add_shutdown_step) {
    const BindingContext* c = &ctx;
    ctx.add_shutdown_step("active upload", [c, hub] {
      if (!hub->listening.exchange(false)) return;
      // Off the main thread: stopping waits for a callback that may wait
      // for the main thread, which keeps serving meanwhile.
      std::atomic<bool> done{false};
      std::jthread stopper([c, &done] {
        c->library.Invoke(TARNVALE_FUNCTION(StopUpLoad));
        done = true;
        c->apartment.Post([] {});
      });
      c->apartment.WaitUntil([&done] { return done.load(); },
                             std::chrono::steady_clock::now() + std::chrono::seconds(60));
    });
  }
  ClassTable<ClockUpLoadObject> t;
  // The callbacks first, then the listening; the sink is this object's
  // whatever the library answers. Result 0, 9 when the library cannot
  // listen on the port, 8 on an exception.
  t.Add("StartUpLoad", M::Method, [&ctx, hub](ClockUpLoadObject& o, Call& c) {
    std::shared_ptr<CallFrame> f = c.shared_frame();
    const int32_t port = IntArg(*f, "ListPort");
    o.list_port = port;
    hub->sink = o.channel;
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [&ctx, hub, f, port](DeviceCycle&) {
      try {
        if (ctx.journal == nullptr) {
          // Pushed batches would be acknowledged with nowhere to keep them.
          LogError("TClockUpLoad.StartUpLoad: the record journal is not open; not listening");
          f->Return(Variant::I4(kStartFailed));
          return;
        }
        ctx.library.Invoke(TARNVALE_FUNCTION(SetUpLoadProc), &LoginProc, &StateProc, &RecordProc);
        hub->listening = true;
        std::optional<int32_t> started = ctx.library.Invoke(TARNVALE_FUNCTION(StartUpLoad), port);
        const bool ok = started && (*started & 0xFF) != 0;
        if (!ok) hub->listening = false;
        f->Return(Variant::I4(ok ? rcOK : kStartFailed));
      } catch (const std::exception& e) {
        LogError(std::string("TClockUpLoad.StartUpLoad: ") + e.what());
        f->Return(Variant::I4(rcException));
      }
    });
  });
  // Stops the listening; the sink stays. Off the main thread (see the
  // shutdown step).
  t.Add("StopUpLoad", M::Method, [&ctx, hub](ClockUpLoadObject&, Call& c) {
    OnTerminal(ctx, c, DeviceWorkers::kNoTerminal, [&ctx, hub](DeviceCycle&) {
      hub->listening = false;
      ctx.library.Invoke(TARNVALE_FUNCTION(StopUpLoad));
    });
  });
  t.Raises("OnReceiveRecord");
  t.Raises("OnDeviceLogin");
  t.Raises("OnRefreshDeviceState");
  registry.Register<ClockUpLoadObject>("TClockUpLoad", std::move(t), nullptr,
                                       [](const std::shared_ptr<EventChannel>& events) {
                                         return std::make_unique<ClockUpLoadObject>(events);
                                       });
}

}  // namespace itarnvale
