// Device calls from many clients at once, through the server program started
// by process id in a temporary home, against simulated terminals over real
// loopback sockets and the real device library:
//   - a terminal that does not answer holds up only its own calls: calls to
//     other terminals, sent one at a time or pipelined (one object per
//     terminal), are answered while a call to it is outstanding;
//   - calls to one terminal are carried out in the order they arrive, from
//     one object, from several objects and from several connections;
//   - with a device library that has one connection for the whole process
//     (no ConnectionPerThread), terminals are driven one at a time, correctly;
//   - a call beyond a queue's bound is refused at once as busy;
//   - a batch of requests is answered with one array.
//
// Order is judged by the order in which the test reads replies (one counter
// for every connection), never by how long anything took.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "DeviceRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"

using namespace itarnvale;
using namespace itarnvale::test;
using namespace std::chrono_literals;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;

namespace {

// Every case waits 3 s for a terminal (TCP tries once, UDP up to 3 times);
// a dead terminal answers 10 s late, so each call to it runs into the
// time-out.
constexpr char kDeviceSettings[] = "Timeout=3000\nRetries=3\n";
constexpr auto kDeadDelay = 10s;
constexpr auto kReachLimit = 30s;  // how long a request may take to reach a terminal

// Library statuses a call to a dead terminal answers: 7 when the request on
// an open connection goes unanswered, 16 when the connect itself does (a
// connect that times out is a failed connect).
constexpr int32_t kTimedOut = 7;
constexpr int32_t kConnectFailed = 16;
constexpr int32_t kMissingFunction = 11;

// HRESULTs in data.hresult of an automation error (-32000).
constexpr int kAutomationError = -32000;
constexpr uint32_t kBusy = 0x8001010A;
constexpr uint32_t kUnknownName = 0x80020006;

// ---------------------------------------------------------------------------
// Dates: day n is a distinct calendar day of 2031 (n < 336), set at 12:30:00.

struct Day {
  std::string set_text;  // what SetDeviceDatetime sends: yyyymmddhhnnss
  std::string read;      // what ReadDeviceDateTime's text starts with: yyyymmdd
  int64_t number;        // days since 30 December 1899
};

Day DayOf(int n) {
  using namespace std::chrono;
  const year_month_day ymd{year{2031}, month{static_cast<unsigned>(1 + (n / 28) % 12)},
                           std::chrono::day{static_cast<unsigned>(1 + n % 28)}};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const int64_t number = (sys_days{ymd} - sys_days{1899y / December / 30}).count();
  return Day{std::string(text) + "123000", text, number};
}

// The calendar day the terminal's clock is on now.
int64_t TerminalDay(const Simulator& sim, size_t i) {
  return static_cast<int64_t>(Simulator::HostNowDays() + sim.ClockOffsetDays(i));
}

// ---------------------------------------------------------------------------
// Live calls and what their replies must hold.

enum class Op { kSet, kRead, kSerial };

struct LiveCall {
  Op op;
  int32_t terminal;
  int day = 0;  // kSet: the day it sets; kRead: the day it must read
};

std::string Describe(const LiveCall& c) {
  switch (c.op) {
    case Op::kSet: return "SetDeviceDatetime(" + std::to_string(c.terminal) + ", " + DayOf(c.day).set_text + ")";
    case Op::kRead: return "ReadDeviceDateTime(" + std::to_string(c.terminal) + ")";
    case Op::kSerial: return "ReadDeviceSerialNo(" + std::to_string(c.terminal) + ")";
  }
  return "?";
}

std::string Member(Op op) {
  switch (op) {
    case Op::kSet: return "SetDeviceDatetime";
    case Op::kRead: return "ReadDeviceDateTime";
    case Op::kSerial: return "ReadDeviceSerialNo";
  }
  return "?";
}

Json Args(const LiveCall& c) {
  switch (c.op) {
    case Op::kSet: return {c.terminal, DayOf(c.day).set_text};
    case Op::kRead: return {c.terminal, ""};
    case Op::kSerial: return {c.terminal, 0};
  }
  return Json::array();
}

// The method's Result; nothing when the reply is an error or malformed.
std::optional<int32_t> ResultOf(const Json& reply) {
  if (!reply.is_object() || !reply.contains("result")) return std::nullopt;
  const Json& ret = reply["result"].value("return", Json(nullptr));
  if (!ret.is_number_integer()) return std::nullopt;
  return ret.get<int32_t>();
}

// Empty when the reply is what the call must give; otherwise what is wrong.
std::string Problem(const LiveCall& c, const Json& reply) {
  std::optional<int32_t> result = ResultOf(reply);
  if (!result) return "no Result in " + reply.dump();
  if (*result != 0) return "Result " + std::to_string(*result) + " in " + reply.dump();
  const Json& out = reply["result"].value("out", Json::object());
  try {
    if (c.op == Op::kRead) {
      std::string text = JsonToVariant(out.value("vDateTime", Json(nullptr))).ToUtf8();
      if (text.rfind(DayOf(c.day).read, 0) != 0)
        return "read " + text + ", expected the day set before it, " + DayOf(c.day).read;
    }
    if (c.op == Op::kSerial) {
      int64_t serial = JsonToVariant(out.value("SerialNo", Json(nullptr))).ToInt64();
      if (serial != 100000 + c.terminal)
        return "serial " + std::to_string(serial) + ", expected " + std::to_string(100000 + c.terminal) +
               " (another terminal's reply?)";
    }
  } catch (const std::exception& e) {
    return std::string("unreadable out-values: ") + e.what() + " in " + reply.dump();
  }
  return "";
}

bool IsBusy(const Json& reply) {
  if (!reply.is_object() || !reply.contains("error")) return false;
  const Json& e = reply["error"];
  return e.value("code", 0) == kAutomationError && e.value("data", Json::object()).value("hresult", Json(nullptr)) == kBusy;
}

std::string Join(const std::set<int32_t>& values) {
  std::ostringstream out;
  for (int32_t v : values) out << (out.tellp() > 0 ? " or " : "") << v;
  return out.str();
}

// Requests that reached terminal i, of the functions these tests use
// (connects included; UDP retries count each time).
uint64_t Requests(const Simulator& sim, size_t i) {
  uint64_t n = 0;
  for (uint16_t code : {fn::kConnectDevice, fn::kConnectNewDevice, fn::kReadDeviceTime, fn::kSetDeviceTime,
                        fn::kInsideNewReadDeviceSerial})
    n += sim.Received(i, code);
  return n;
}

// Waits until terminal i has been sent a request beyond the `before` it had:
// the server has started the call.
::testing::AssertionResult CallReached(const Simulator& sim, size_t i, uint64_t before) {
  if (WaitUntil([&] { return Requests(sim, i) > before; }, kReachLimit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server never sent the call on to terminal " << sim.DeviceId(i);
}

struct Answered {
  LiveCall call;
  Reply reply;
};

// Sends each call on `dev` and waits for its reply before the next one.
std::vector<Answered> OneAtATime(PipeClient& client, const Json& dev, const std::vector<LiveCall>& calls,
                                 ArrivalOrder& order) {
  std::vector<Answered> done;
  for (const LiveCall& c : calls) {
    client.Invoke(dev, Member(c.op), Args(c));
    done.push_back({c, client.ReadOne(order)});
  }
  return done;
}

// Set day, read it, read the serial number: `rounds` times on one terminal,
// days first_day, first_day + 1, ...
std::vector<LiveCall> Rounds(int32_t terminal, int first_day, int rounds) {
  std::vector<LiveCall> calls;
  for (int r = 0; r < rounds; ++r) {
    calls.push_back({Op::kSet, terminal, first_day + r});
    calls.push_back({Op::kRead, terminal, first_day + r});
    calls.push_back({Op::kSerial, terminal});
  }
  return calls;
}

// Runs `body` on a thread, keeping what it throws for the test to report.
class Worker {
 public:
  template <typename Body>
  explicit Worker(Body body)
      : thread_([this, body = std::move(body)]() mutable {
          try {
            body();
          } catch (const std::exception& e) {
            error_ = e.what();
          }
        }) {}
  // Joins; the error text, empty when the body ended normally.
  std::string Finish() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  std::string error_;
  std::jthread thread_;  // last: started once error_ exists
};

class Concurrency : public ::testing::Test {
 protected:
  void Start(const std::string& options, const std::string& device) {
    server = std::make_unique<RemoteServer>(ITARNVALE_SERVER, options, device);
    admin = std::make_unique<PipeClient>(server->Connect());
    admin_dev = admin->NewDevControl();
  }
  void TearDown() override {
    if (!server) return;
    admin.reset();
    int status = server->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server did not end normally: " << status;
  }
  std::unique_ptr<PipeClient> Connect() { return std::make_unique<PipeClient>(server->Connect()); }
  Json AdminInvoke(const std::string& member, Json args, const std::string& kind = "method") {
    return admin->rpc().Call("Invoke", InvokeParams(admin_dev, member, std::move(args), kind));
  }

  std::unique_ptr<RemoteServer> server;
  std::unique_ptr<PipeClient> admin;
  Json admin_dev;
};

// ---------------------------------------------------------------------------
// A dead terminal does not hold up the others.

struct DeadCase {
  const char* name;
  bool connected_first;       // the server talked to it before it went quiet
  std::set<int32_t> results;  // what the call to it may answer
};

void PrintTo(const DeadCase& k, std::ostream* os) { *os << k.name; }

class DeadTerminal : public Concurrency, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(DeadTerminal, LiveTerminalsAreAnsweredWhileACallToItIsOutstanding) {
  const DeadCase& k = GetParam();
  // Terminal 10 goes dead; 11..16 stay live, TCP and UDP in turn.
  Simulator sim({SimTerminal(10, ChannelKind::kTcp), SimTerminal(11, ChannelKind::kTcp),
                 SimTerminal(12, ChannelKind::kUdp), SimTerminal(13, ChannelKind::kTcp),
                 SimTerminal(14, ChannelKind::kUdp), SimTerminal(15, ChannelKind::kTcp),
                 SimTerminal(16, ChannelKind::kUdp)});
  ASSERT_NO_FATAL_FAILURE(Start("", kDeviceSettings));
  RegisterSite(admin->rpc(), admin_dev, sim);

  // Every connection and object exists before the dead call starts, so that
  // only device calls are outstanding meanwhile.
  auto a = Connect(), b = Connect(), c = Connect(), d = Connect();
  Json a_dev = a->NewDevControl(), b_dev = b->NewDevControl(), c_dev = c->NewDevControl();
  const std::vector<int32_t> piped = {13, 14, 15, 16};
  std::vector<Json> d_devs;
  for (size_t j = 0; j < piped.size(); ++j) d_devs.push_back(d->NewDevControl());

  if (k.connected_first) {
    ASSERT_EQ(a->rpc().Call("Invoke", InvokeParams(a_dev, "TestConnection", {10}))["return"], 0);
  }
  sim.DelayReplies(0, kDeadDelay);
  const uint64_t before = Requests(sim, 0);
  a->Invoke(a_dev, "ReadDeviceDateTime", {10, ""});
  ASSERT_TRUE(CallReached(sim, 0, before));

  ArrivalOrder order;
  std::optional<Reply> dead;
  Worker a_reader([&] { dead = a->ReadOne(order); });
  std::vector<Answered> b_done, c_done, d_done;
  Worker b_calls([&] { b_done = OneAtATime(*b, b_dev, Rounds(11, 0, 4), order); });
  Worker c_calls([&] { c_done = OneAtATime(*c, c_dev, Rounds(12, 10, 4), order); });
  Worker d_calls([&] {
    // Two rounds per terminal, sent round by round across the objects, all
    // before any reply is read.
    std::map<int64_t, LiveCall> sent;
    for (int r = 0; r < 2; ++r)
      for (Op op : {Op::kSet, Op::kRead, Op::kSerial})
        for (size_t j = 0; j < piped.size(); ++j) {
          LiveCall call{op, piped[j], 20 + 10 * static_cast<int>(j) + r};
          sent[d->Invoke(d_devs[j], Member(op), Args(call))] = call;
        }
    for (auto& [id, reply] : d->Collect(order)) {
      auto it = sent.find(id);
      if (it == sent.end()) throw std::runtime_error("a reply with an id never sent: " + reply.message.dump());
      d_done.push_back({it->second, std::move(reply)});
    }
    if (d_done.size() != sent.size()) throw std::runtime_error("pipelined calls went unanswered");
  });
  EXPECT_EQ(b_calls.Finish(), "") << "client B";
  EXPECT_EQ(c_calls.Finish(), "") << "client C";
  EXPECT_EQ(d_calls.Finish(), "") << "client D (pipelined)";
  ASSERT_EQ(a_reader.Finish(), "") << "client A (the dead terminal)";
  ASSERT_TRUE(dead.has_value());

  std::optional<int32_t> dead_result = ResultOf(dead->message);
  EXPECT_TRUE(dead_result && k.results.count(*dead_result))
      << "the call to the dead terminal answered " << dead->message.dump() << "; expected Result "
      << Join(k.results) << " (the library's time-out)";

  size_t live = 0;
  std::vector<std::string> late;
  for (const auto* done : {&b_done, &c_done, &d_done})
    for (const Answered& x : *done) {
      ++live;
      EXPECT_EQ(Problem(x.call, x.reply.message), "") << Describe(x.call);
      if (x.reply.stamp > dead->stamp) late.push_back(Describe(x.call));
    }
  EXPECT_EQ(live, 4u * 3 + 4u * 3 + piped.size() * 6);
  EXPECT_TRUE(late.empty()) << late.size() << " of " << live
                            << " live calls were answered only after the call to the dead terminal ended "
                               "(they waited for it), the first: "
                            << (late.empty() ? "" : late.front());

  // Back again, it is served again.
  sim.ClearFaults(0);
  EXPECT_EQ(a->rpc().Call("Invoke", InvokeParams(a_dev, "ReadDeviceSerialNo", {10, 0}))["return"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadTerminal,
    ::testing::Values(DeadCase{"ConnectedBeforeItWentQuiet", true, {kTimedOut, kConnectFailed}},
                      DeadCase{"QuietFromTheFirstConnect", false, {kConnectFailed}}),
    [](const ::testing::TestParamInfo<DeadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Calls to one terminal run in arrival order, one at a time.

enum class Spread {
  kOneObject,   // every call on one object, all sent at once
  kTwoObjects,  // sets on one object, reads on another, one connection, all sent at once
  kTwoClients,  // sets from one connection, reads from another, each sent while the one before it runs
};

struct OrderCase {
  const char* name;
  Spread spread;
  ChannelKind channel;
};

void PrintTo(const OrderCase& k, std::ostream* os) { *os << k.name; }

class TerminalOrder : public Concurrency, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TerminalOrder, EachReadSeesTheSetBeforeIt) {
  const OrderCase& k = GetParam();
  constexpr int kPairs = 3;
  constexpr int32_t kTerminal = 21;
  Simulator sim({SimTerminal(kTerminal, k.channel)});
  ASSERT_NO_FATAL_FAILURE(Start("", kDeviceSettings));
  RegisterSite(admin->rpc(), admin_dev, sim);
  // Slow enough that later calls arrive while earlier ones still run.
  sim.DelayReplies(0, 500ms);
  auto calls_on_terminal = [&] {
    return sim.Received(0, fn::kSetDeviceTime) + sim.Received(0, fn::kReadDeviceTime);
  };

  ArrivalOrder order;
  auto first = Connect();
  auto second = k.spread == Spread::kTwoClients ? Connect() : nullptr;
  PipeClient& setter = *first;
  PipeClient& reader = second ? *second : *first;
  Json set_dev = setter.NewDevControl();
  Json read_dev = k.spread == Spread::kOneObject ? set_dev : reader.NewDevControl();

  std::map<int64_t, LiveCall> sent;
  std::optional<uint64_t> reached_at_first_reply;
  std::map<int64_t, Reply> replies;
  if (k.spread == Spread::kTwoClients) {
    // Each request leaves once the one before it is on the terminal, so it
    // arrives while that one runs, from the other connection.
    for (int p = 0; p < kPairs; ++p) {
      LiveCall set{Op::kSet, kTerminal, p}, read{Op::kRead, kTerminal, p};
      sent[setter.Invoke(set_dev, Member(set.op), Args(set))] = set;
      ASSERT_TRUE(WaitUntil([&] { return sim.Received(0, fn::kSetDeviceTime) >= static_cast<uint64_t>(p + 1); },
                            kReachLimit))
          << "set " << p << " never reached the terminal";
      sent[reader.Invoke(read_dev, Member(read.op), Args(read))] = read;
      ASSERT_TRUE(WaitUntil([&] { return sim.Received(0, fn::kReadDeviceTime) >= static_cast<uint64_t>(p + 1); },
                            kReachLimit))
          << "read " << p << " never reached the terminal";
    }
    replies = setter.Collect(order);
    replies.merge(reader.Collect(order));
  } else {
    for (int p = 0; p < kPairs; ++p) {
      LiveCall set{Op::kSet, kTerminal, p}, read{Op::kRead, kTerminal, p};
      sent[setter.Invoke(set_dev, Member(set.op), Args(set))] = set;
      sent[reader.Invoke(read_dev, Member(read.op), Args(read))] = read;
    }
    Reply r = setter.ReadOne(order);
    reached_at_first_reply = calls_on_terminal();
    int64_t id = r.message.value("id", Json(-1)).get<int64_t>();
    replies = setter.Collect(order);
    replies[id] = std::move(r);
  }

  ASSERT_EQ(replies.size(), sent.size()) << "every call is answered once";
  for (const auto& [id, call] : sent) {
    ASSERT_TRUE(replies.count(id)) << Describe(call) << " was not answered";
    EXPECT_EQ(Problem(call, replies[id].message), "") << Describe(call) << " (pair " << call.day << ")";
  }
  if (reached_at_first_reply) {
    EXPECT_LE(*reached_at_first_reply, 2u)
        << "when the first reply came the terminal had been sent " << *reached_at_first_reply
        << " calls: calls to one terminal ran at the same time";
  }
  EXPECT_EQ(TerminalDay(sim, 0), DayOf(kPairs - 1).number) << "the terminal ends on the last day set";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalOrder,
    ::testing::Values(OrderCase{"OneObjectTcp", Spread::kOneObject, ChannelKind::kTcp},
                      OrderCase{"TwoObjectsTcp", Spread::kTwoObjects, ChannelKind::kTcp},
                      OrderCase{"TwoObjectsUdp", Spread::kTwoObjects, ChannelKind::kUdp},
                      OrderCase{"TwoClientsTcp", Spread::kTwoClients, ChannelKind::kTcp}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A library with one connection for the whole process.

TEST_F(Concurrency, ALibraryWithOneConnectionIsDrivenOneTerminalAtATime) {
  Simulator sim({SimTerminal(30, ChannelKind::kTcp), SimTerminal(31, ChannelKind::kTcp),
                 SimTerminal(32, ChannelKind::kUdp)});
  ASSERT_NO_FATAL_FAILURE(Start("", std::string(kDeviceSettings) + "Library=" TARNVALE_REDUCED_LIBRARY "\n"));
  RegisterSite(admin->rpc(), admin_dev, sim);

  auto a = Connect(), b = Connect();
  Json a_dev = a->NewDevControl();
  Json b_dev31 = b->NewDevControl(), b_dev32 = b->NewDevControl();
  ASSERT_EQ(a->rpc().Call("Invoke", InvokeParams(a_dev, "SetDeviceDatetime", {30, DayOf(0).set_text}))["return"], 0);
  sim.DelayReplies(0, kDeadDelay);
  const uint64_t before = Requests(sim, 0);
  a->Invoke(a_dev, "SetDeviceDatetime", {30, DayOf(1).set_text});
  ASSERT_TRUE(CallReached(sim, 0, before));

  ArrivalOrder order;
  std::optional<Reply> dead;
  Worker a_reader([&] { dead = a->ReadOne(order); });
  // Both live terminals at once, three rounds each: a server that drove
  // them side by side would have the one connection taken away under a call
  // (a wrong handle, another terminal's serial number or clock).
  constexpr int kRounds = 3;
  std::map<int64_t, LiveCall> sent;
  for (int r = 0; r < kRounds; ++r)
    for (LiveCall call : {LiveCall{Op::kSet, 31, 2 + r}, LiveCall{Op::kSet, 32, 12 + r}, LiveCall{Op::kSerial, 31},
                          LiveCall{Op::kSerial, 32}})
      sent[b->Invoke(call.terminal == 31 ? b_dev31 : b_dev32, Member(call.op), Args(call))] = call;
  std::map<int64_t, Reply> replies = b->Collect(order);
  ASSERT_EQ(a_reader.Finish(), "");
  ASSERT_TRUE(dead.has_value());

  std::optional<int32_t> dead_result = ResultOf(dead->message);
  EXPECT_TRUE(dead_result && (*dead_result == kTimedOut || *dead_result == kConnectFailed))
      << "the call to the dead terminal answered " << dead->message.dump();
  for (const auto& [id, call] : sent) {
    ASSERT_TRUE(replies.count(id)) << Describe(call) << " was not answered";
    EXPECT_EQ(Problem(call, replies[id].message), "") << Describe(call);
    EXPECT_GT(replies[id].stamp, dead->stamp)
        << Describe(call) << " was answered while the call to the dead terminal still ran: a library "
        << "without ConnectionPerThread must be driven one terminal at a time";
  }
  EXPECT_EQ(TerminalDay(sim, 1), DayOf(2 + kRounds - 1).number) << "terminal 31's clock: its last set";
  EXPECT_EQ(TerminalDay(sim, 2), DayOf(12 + kRounds - 1).number) << "terminal 32's clock: its last set";
  // The clock read is not in this library: the server answers 11 for it and
  // sends the terminal nothing.
  EXPECT_EQ(AdminInvoke("ReadDeviceDateTime", {31, ""})["return"], kMissingFunction);
  EXPECT_EQ(sim.Received(1, fn::kReadDeviceTime), 0u);
}

// ---------------------------------------------------------------------------
// Queue bounds.

struct BoundCase {
  const char* name;
  const char* options;  // the bound, as ITarnvale.ini [Options] lines
  bool one_object;      // every call on one object (else one object per call)
};

void PrintTo(const BoundCase& k, std::ostream* os) { *os << k.name; }

class QueueBound : public Concurrency, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(QueueBound, CallsBeyondItAreRefusedAsBusyAtOnce) {
  const BoundCase& k = GetParam();
  constexpr int kBound = 2;
  constexpr int kSent = 6;
  Simulator sim({SimTerminal(40, ChannelKind::kTcp)});
  ASSERT_NO_FATAL_FAILURE(Start(k.options, kDeviceSettings));
  RegisterSite(admin->rpc(), admin_dev, sim);
  sim.DelayReplies(0, kDeadDelay);

  auto client = Connect();
  std::vector<Json> devs;
  for (int n = 0; n < (k.one_object ? 1 : kSent); ++n) devs.push_back(client->NewDevControl());
  std::vector<int64_t> ids;  // in the order sent
  for (int n = 0; n < kSent; ++n)
    ids.push_back(client->Invoke(devs[static_cast<size_t>(n) % devs.size()], "ReadDeviceDateTime", {40, ""}));
  ArrivalOrder order;
  std::map<int64_t, Reply> replies = client->Collect(order);
  ASSERT_EQ(replies.size(), ids.size()) << "every call is answered once";

  int accepted = 0;
  std::vector<int64_t> busy_ids;
  int64_t last_busy = -1, first_done = INT64_MAX;
  for (int64_t id : ids) {
    ASSERT_TRUE(replies.count(id)) << "call " << id << " was not answered";
    const Reply& r = replies[id];
    if (IsBusy(r.message)) {
      busy_ids.push_back(id);
      last_busy = std::max(last_busy, r.stamp);
      continue;
    }
    std::optional<int32_t> result = ResultOf(r.message);
    EXPECT_TRUE(result && (*result == kTimedOut || *result == kConnectFailed))
        << "neither busy nor the dead terminal's time-out: " << r.message.dump();
    EXPECT_TRUE(busy_ids.empty()) << "call " << id << " was carried out though an earlier one was refused";
    ++accepted;
    first_done = std::min(first_done, r.stamp);
  }
  EXPECT_TRUE(accepted == kBound || accepted == kBound + 1)
      << accepted << " of " << kSent << " calls were taken and " << busy_ids.size() << " refused as busy with the bound "
      << kBound << "; expected " << kBound << " or " << kBound + 1 << " taken (those waiting, and the one running) "
      << "and every other one refused at once (code " << kAutomationError << ", data.hresult 0x8001010A)";
  EXPECT_TRUE(busy_ids.empty() || last_busy < first_done)
      << "a busy refusal came only after a call to the dead terminal ended: it was not refused at once";
  for (int64_t id : busy_ids) {
    const Json& e = replies[id].message["error"];
    EXPECT_FALSE(e.value("message", std::string()).empty()) << "a busy refusal carries a message: " << e.dump();
  }

  // The server goes on serving.
  EXPECT_EQ(AdminInvoke("DeviceCount", Json::array(), "get")["return"], 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueBound,
                         ::testing::Values(BoundCase{"TerminalQueue", "TerminalQueueLimit=2\n", false},
                                           BoundCase{"ObjectQueue", "ObjectQueueLimit=2\n", true},
                                           BoundCase{"ConnectionCalls", "ConnectionCallLimit=2\n", false}),
                         [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Batches.

TEST_F(Concurrency, ABatchIsAnsweredWithOneArrayWithEveryRequestAsIfSentAlone) {
  Simulator sim({SimTerminal(51, ChannelKind::kTcp), SimTerminal(52, ChannelKind::kUdp),
                 SimTerminal(53, ChannelKind::kTcp), SimTerminal(54, ChannelKind::kUdp)});
  ASSERT_NO_FATAL_FAILURE(Start("", kDeviceSettings));
  RegisterSite(admin->rpc(), admin_dev, sim);
  auto client = Connect();

  // What each entry of the answer must hold, by id.
  std::map<int64_t, std::function<std::string(const Json&)>> expected;
  Json batch = Json::array();
  std::vector<Json> devs;
  for (int32_t terminal = 51; terminal <= 54; ++terminal) {
    devs.push_back(client->NewDevControl());
    LiveCall call{Op::kSerial, terminal};
    int64_t id = client->NextId();
    batch.push_back(client->Request(id, "Invoke", InvokeParams(devs.back(), Member(call.op), Args(call))));
    expected[id] = [call](const Json& reply) { return Problem(call, reply); };
  }
  int64_t unknown = client->NextId();
  batch.push_back(client->Request(unknown, "Invoke", InvokeParams(devs[0], "NoSuchMember", Json::array())));
  expected[unknown] = [](const Json& reply) -> std::string {
    if (reply.contains("error") && reply["error"].value("code", 0) == kAutomationError &&
        reply["error"].value("data", Json::object()).value("hresult", Json(nullptr)) == kUnknownName)
      return "";
    return "expected the unknown-name error 0x80020006, got " + reply.dump();
  };
  int64_t count = client->NextId();
  batch.push_back(client->Request(count, "Invoke", InvokeParams(devs[1], "DeviceCount", Json::array(), "get")));
  expected[count] = [](const Json& reply) -> std::string {
    return ResultOf(reply) == 4 ? "" : "expected a DeviceCount of 4, got " + reply.dump();
  };

  client->rpc().SendRaw(batch.dump());
  std::optional<Json> answer = client->rpc().ReadMessage();
  ASSERT_TRUE(answer.has_value()) << "the server closed the connection";
  ASSERT_TRUE(answer->is_array()) << "a batch of " << batch.size()
                                  << " requests must be answered with one array; the server answered "
                                  << answer->dump();
  EXPECT_EQ(answer->size(), batch.size());
  std::set<int64_t> seen;
  for (const Json& entry : *answer) {
    ASSERT_TRUE(entry.is_object() && entry.contains("id") && entry["id"].is_number_integer())
        << "an entry without its request's id: " << entry.dump();
    int64_t id = entry["id"].get<int64_t>();
    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " answered twice";
    auto it = expected.find(id);
    ASSERT_NE(it, expected.end()) << "an entry for an id never sent: " << entry.dump();
    EXPECT_EQ(it->second(entry), "") << "id " << id;
  }
  EXPECT_EQ(seen.size(), expected.size()) << "every request of the batch is answered";
  // The connection goes on as before.
  EXPECT_EQ(client->rpc().Call("Invoke", InvokeParams(devs[2], "DeviceCount", Json::array(), "get"))["return"], 4);
}

}  // namespace

// Releasing an object answers the calls still waiting on it; the call that
// runs ends as usual.
TEST_F(Concurrency, ReleasingAnObjectAnswersTheCallsWaitingOnIt) {
  Simulator sim({SimTerminal(40, ChannelKind::kTcp)});
  ASSERT_NO_FATAL_FAILURE(Start("", kDeviceSettings));
  RegisterSite(admin->rpc(), admin_dev, sim);
  auto c = Connect();
  Json dev = c->NewDevControl();
  ASSERT_EQ(c->rpc().Call("Invoke", InvokeParams(dev, "TestConnection", {40}))["return"], 0);
  sim.DelayReplies(0, std::chrono::milliseconds(1500));
  const uint64_t before = Requests(sim, 0);
  const int64_t running = c->Invoke(dev, "TestConnection", {40});
  ASSERT_TRUE(CallReached(sim, 0, before));
  const int64_t waiting1 = c->Invoke(dev, "TestConnection", {40});
  const int64_t waiting2 = c->Invoke(dev, "ReadDeviceSerialNo", {40, 0});
  const int64_t release = c->Send("Release", {{"object", dev}});
  ArrivalOrder order;
  std::map<int64_t, Reply> replies = c->Collect(order);
  for (int64_t id : {waiting1, waiting2}) {
    ASSERT_TRUE(replies.count(id));
    EXPECT_EQ(replies[id].message["error"]["code"], rpc_error::kInvalidParams) << replies[id].message.dump();
  }
  EXPECT_TRUE(replies[release].message.contains("result")) << replies[release].message.dump();
  EXPECT_EQ(ResultOf(replies[running].message), 0) << replies[running].message.dump();
  EXPECT_EQ(sim.Executed(0, fn::kInsideNewReadDeviceSerial), 0u) << "a released call never ran";
}
