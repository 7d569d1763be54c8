// Fuzz target: one message from a client of the automation endpoint, taken
// the way a connection takes it: parsed within the message bounds, and when
// it is a request (or a batch of them), served by an automation server whose
// every class answers with an object that writes each out parameter back from
// its argument, half of them ending their calls later (as device work does)
// and raising an event first where the class has events.
//
// Invariants checked:
//   - a parsed message writes back to text that parses to the same message;
//   - converting a value to its JSON form and back gives the same JSON form;
//   - every request is answered exactly once, whether it fails at once,
//     later, or succeeds;
//   - when the connection closes, every object it made is gone.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Apartment.h"
#include "AutomationServer.h"
#include "FuzzCheck.h"
#include "JsonValue.h"
#include "TypeLibrary.h"

using namespace itarnvale;

namespace {

class FuzzConnection : public RpcConnection {
 public:
  explicit FuzzConnection(Apartment& apartment) : apartment_(apartment) {}
  uint64_t id() const override { return 1; }
  bool open() const override { return true; }
  // An event reaches a client that answers it with nothing, a little later.
  void Request(const std::string&, Json, std::chrono::milliseconds,
               std::function<void(std::optional<Json>)> done) override {
    apartment_.Post([done = std::move(done)] { done(std::nullopt); });
  }

 private:
  Apartment& apartment_;
};

class EchoObject : public AutomationObject {
 public:
  EchoObject(Apartment& apartment, std::shared_ptr<EventChannel> events)
      : apartment_(apartment), channel_(std::move(events)) {}

  void Invoke(Call& call) override {
    CallFrame& frame = call.frame();
    for (const automation::Param& p : frame.member().params) {
      if (p.dir == automation::ParamDir::Out || p.dir == automation::ParamDir::InOut)
        frame.Set(p.name, frame.Arg(p.name));
    }
    if ((frame.member().dispid & 1) == 0) return;
    // Ends later, on the main thread, after an event when the class has one.
    Call::Completion done = call.Defer();
    if (channel_ && coclass().events && !coclass().events->members.empty()) {
      channel_->RaiseAsync(coclass().events->members.front().name, {},
                           [done](Json) { done(nullptr); });
      return;
    }
    apartment_.Post([done] { done(nullptr); });
  }

 private:
  Apartment& apartment_;
  std::shared_ptr<EventChannel> channel_;
};

// The apartment and the connection live as long as the process; each input
// gets a server of its own, so object ids start at 1 and a seed's batch can
// name the objects it creates.
struct Harness {
  Harness() : connection(apartment) {}
  std::unique_ptr<AutomationServer> NewServer() {
    auto server = std::make_unique<AutomationServer>(automation::TypeLibrary::Embedded(), apartment);
    for (const automation::CoClass& c : automation::TypeLibrary::Embedded().coclasses) {
      server->Register(c.name, [this](const std::shared_ptr<EventChannel>& events) {
        return std::make_unique<EchoObject>(apartment, events);
      });
    }
    return server;
  }
  // Runs what is ready until nothing is left (bounded: a fault that keeps
  // posting work must not hang the fuzzer).
  void Drain() {
    apartment.context().restart();
    for (int round = 0; round < 10000 && apartment.context().poll() > 0; ++round) {
    }
  }
  Apartment apartment;
  FuzzConnection connection;
};

// The JSON form of a value is a fixed point of reading and writing.
void CheckValueRoundTrip(const Json& j) {
  Json form;
  try {
    form = VariantToJson(JsonToVariant(j));
  } catch (const std::exception&) {
    return;  // a malformed $-object or bad base64: refused, not converted
  }
  Json again = VariantToJson(JsonToVariant(form));
  FUZZ_CHECK(again == form);
}

void Serve(AutomationServer& server, Harness& h, Json& request, size_t& asked, std::shared_ptr<size_t> answered) {
  if (!request.is_object()) return;
  auto method = request.find("method");
  auto params = request.find("params");
  if (method == request.end() || !method->is_string()) return;
  Json p = params == request.end() ? Json::object() : *params;
  if (p.is_object()) {
    auto args = p.find("args");
    if (args != p.end()) CheckValueRoundTrip(*args);
  }
  ++asked;
  auto once = std::make_shared<bool>(false);
  Respond respond = [answered, once](RpcOutcome) {
    FUZZ_CHECK(!*once);
    *once = true;
    ++*answered;
  };
  try {
    server.Handle(h.connection, method->get<std::string>(), p, respond);
  } catch (const std::exception&) {
    // The endpoint answers an escaped error itself; the handler must then
    // not have answered.
    FUZZ_CHECK(!*once);
    ++*answered;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* harness = new Harness();  // lives as long as the process
  Harness& h = *harness;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json msg;
  try {
    msg = ParseJson(text);
  } catch (const std::exception&) {
    return 0;  // malformed or beyond the bounds: refused before anything is built
  }
  FUZZ_CHECK(ParseJson(msg.dump()) == msg);

  size_t asked = 0;
  auto answered = std::make_shared<size_t>(0);
  std::unique_ptr<AutomationServer> server = h.NewServer();
  if (msg.is_array()) {
    for (Json& m : msg) Serve(*server, h, m, asked, answered);
  } else {
    Serve(*server, h, msg, asked, answered);
  }
  h.Drain();
  FUZZ_CHECK(*answered == asked);
  server->Closed(h.connection);
  h.Drain();
  FUZZ_CHECK(server->live_objects() == 0);
  return 0;
}
