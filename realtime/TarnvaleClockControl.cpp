// The binding of ClockControl. The object gets its event channel when it is
// created, so events raised from any thread reach the advised client from
// the start.
#include "TarnvaleClockControl.h"

#include "Binding.h"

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

// The object's events as the collection threads raise them: each raise
// waits for the client's handler on the raising thread, never on the main
// thread.
class ClockControlEvents : public IClockControlEvents {
 public:
  explicit ClockControlEvents(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  bool connected() const override { return channel_ != nullptr; }
  void OnRealState(int32_t Devid, int32_t DevState, int32_t RecordCount) override {
    channel_->Raise("OnRealState", RealStateArgs(Devid, DevState, RecordCount));
  }
  void OnReadRecord(const std::string& CardNo, const std::string& Emp_No, const std::string& Emp_Name,
                    int32_t Dev_ID, const std::string& Card_time, int32_t Flag) override {
    channel_->Raise("OnReadRecord", ReadRecordArgs(CardNo, Emp_No, Emp_Name, Dev_ID, Card_time, Flag));
  }
  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<EventChannel> channel_;
};

struct ClockControlObject {
  explicit ClockControlObject(std::shared_ptr<EventChannel> channel) : events(std::move(channel)) {}
  ClockControlEvents events;
  TClockControl control{events};
};

// Raises an event for a member called by the client: the call ends when the
// client's handler has answered (or the event time-out has passed); the
// main thread serves on meanwhile.
void RaiseForCall(ClockControlObject& o, Call& c, const std::string& event, const EventChannel::Args& args) {
  Call::Completion done = c.Defer();
  o.events.channel()->RaiseAsync(event, args, [done](Json) { done(nullptr); });
}

}  // namespace

void RegisterClockControl(ClassRegistry& registry) {
  using M = automation::MemberKind;
  ClassTable<ClockControlObject> t;
  t.Add("EventOnRealState", M::Method, [](ClockControlObject& o, Call& c) {
    CallFrame& f = c.frame();
    RaiseForCall(o, c, "OnRealState",
                 RealStateArgs(f.Arg("Devid").ToInt32(), f.Arg("DevState").ToInt32(), f.Arg("RecordCount").ToInt32()));
  });
  // Takes Card_time before Dev_ID; the event carries Dev_ID first.
  t.Add("EventOnReadRecord", M::Method, [](ClockControlObject& o, Call& c) {
    CallFrame& f = c.frame();
    RaiseForCall(o, c, "OnReadRecord",
                 ReadRecordArgs(f.Arg("CardNo").ToUtf8(), f.Arg("Emp_No").ToUtf8(), f.Arg("Emp_Name").ToUtf8(),
                                f.Arg("Dev_ID").ToInt32(), f.Arg("Card_time").ToUtf8(), f.Arg("Flag").ToInt32()));
  });
  t.Raises("OnRealState");
  t.Raises("OnReadRecord");
  registry.Register<ClockControlObject>("ClockControl", std::move(t), nullptr,
                                        [](const std::shared_ptr<EventChannel>& events) {
                                          return std::make_unique<ClockControlObject>(events);
                                        });
}

}  // namespace itarnvale
