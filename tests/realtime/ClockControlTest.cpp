// ClockControl's polling collection, called remotely: the server program
// (started by process id in a temporary home, killed with SIGKILL and
// started again on the same home) polling simulated terminals over
// loopback TCP, a client advised to its events over the Unix socket, and the
// record journal read back from BaseData.db.
//
// What is checked is what a client relies on: every record a terminal made
// is stored once (by terminal and record number) and raised once per server
// run, batches of 16, a state event per terminal and pass before its
// records, keep mode that survives a cleared terminal, and the stops that
// used to hang (from inside a handler, a second start, a slow client, the
// server's shutdown while collecting).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "UploadTerminals.h"
#include "support/ChildProcess.h"
#include "support/DatabaseFile.h"
#include "support/LogCapture.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// The server program on a home that outlives it.
class Server {
 public:
  // `wrapper`: a program and its arguments that start the server (prlimit).
  explicit Server(const TempHome& h, std::vector<std::string> wrapper = {}) : home_(h) {
    ChildProcess::Options o;
    o.env["ITARNVALE_RUNTIME_DIR"] = (h / "run").string();
    o.env["ITARNVALE_UNIT_DIR"] = (h / "units").string();
    o.env["ITARNVALE_LOOPBACK_ONLY"] = "1";
    o.stderr_file = h / "server.log";
    wrapper.insert(wrapper.end(), {ITARNVALE_SERVER, "--home", h.path().string()});
    process_ = std::make_unique<ChildProcess>(wrapper, o);
    std::string ready = process_->ReadLine();
    if (ready.rfind("itarnvale ready port=", 0) != 0)
      throw std::runtime_error("the server did not start: its first line was '" + ready + "'");
  }
  ~Server() {
    if (process_->Running()) {
      kill(process_->pid(), SIGTERM);
      if (!process_->WaitExit(std::chrono::seconds(30))) process_->Kill();
    }
  }
  std::unique_ptr<RpcClient> Connect() const { return RpcClient::ConnectUnix(home_ / "itarnvale.sock"); }
  void Kill() { EXPECT_TRUE(WIFSIGNALED(process_->Kill())); }
  // SIGTERM; the wait status, nullopt when it did not end in time.
  std::optional<int> Terminate(std::chrono::seconds limit) {
    kill(process_->pid(), SIGTERM);
    return process_->WaitExit(limit);
  }

 private:
  const TempHome& home_;
  std::unique_ptr<ChildProcess> process_;
};

Json Create(RpcClient& c, const std::string& cls) {
  return c.Call("CreateObject", {{"class", "ITarnvaleDrv." + cls}})["object"];
}
Json Invoke(RpcClient& c, const Json& object, const std::string& member, Json args = Json::array(),
            const std::string& kind = "method") {
  return c.Call("Invoke", InvokeParams(object, member, std::move(args), kind));
}

using RecordSet = std::set<std::pair<int32_t, std::string>>;
using StateOrder = std::vector<std::pair<int32_t, int32_t>>;

struct StateEvent {
  int32_t dev, state, count;
};
struct RecordEvent {
  int32_t dev;
  std::string card;
};
// One event as it came, in order.
struct Event {
  bool is_state;
  StateEvent s;
  RecordEvent r;
};

// A client advised to a ClockControl; events are answered while it serves.
class Collector {
 public:
  Collector(const Server& server) : rpc(server.Connect()) {
    clock = Create(*rpc, "ClockControl");
    rpc->OnRequest([this](const std::string&, const Json& p) {
      Event e{};
      if (p["event"] == "OnRealState") {
        e.is_state = true;
        e.s = {p["args"]["Devid"].get<int32_t>(), p["args"]["DevState"].get<int32_t>(),
               p["args"]["RecordCount"].get<int32_t>()};
      } else {
        e.is_state = false;
        e.r = {p["args"]["Dev_ID"].get<int32_t>(), p["args"]["CardNo"].get<std::string>()};
      }
      events.push_back(e);
      if (on_event) on_event(e);
      return Json{{"out", Json::object()}};
    });
    rpc->Call("Advise", {{"object", clock}});
  }
  int32_t Call(const std::string& member, Json args = Json::array()) {
    return Invoke(*rpc, clock, member, std::move(args))["return"].get<int32_t>();
  }
  // Serves events until `done` holds; false after kPatience.
  bool ServeUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      Pump();
    }
    return true;
  }
  // Answers the events that came meanwhile: a request the server refuses
  // at once, read back while the events before its reply are answered (a
  // read that times out would end the connection).
  void Pump() {
    try {
      rpc->Call("Ping");
    } catch (const RpcError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void PumpFor(std::chrono::milliseconds period) {
    auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) Pump();
  }
  // Reads the events by hand: at the first record event, StopReal goes
  // out and its reply is awaited before the event is answered (no event may
  // come meanwhile: the collection waits for this handler). StopReal's
  // return value.
  int32_t StopRealInsideTheFirstRecordEvent() {
    int32_t result = -1;
    for (bool stopped = false; !stopped;) {
      std::optional<Json> msg = rpc->ReadMessage();
      if (!msg.has_value()) {
        ADD_FAILURE() << "the connection ended";
        return result;
      }
      if (!msg->contains("method")) continue;
      if ((*msg)["params"]["event"] == "OnReadRecord") {
        stopped = true;
        const int64_t id = 777;
        const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "Invoke"},
                              {"params", InvokeParams(clock, "StopReal", Json::array())}};
        rpc->SendRaw(request.dump());
        for (;;) {
          std::optional<Json> r = rpc->ReadMessage();
          if (!r.has_value()) {
            ADD_FAILURE() << "the connection ended";
            return result;
          }
          if (r->contains("method")) {
            ADD_FAILURE() << "an event while its collection waits for the handler";
            continue;
          }
          if ((*r)["id"] == id) {
            result = (*r)["result"]["return"].get<int32_t>();
            break;
          }
        }
      }
      const Json answer = {{"jsonrpc", "2.0"}, {"id", (*msg)["id"]}, {"result", {{"out", Json::object()}}}};
      rpc->SendRaw(answer.dump());
    }
    return result;
  }
  std::multiset<std::pair<int32_t, std::string>> Records() const {
    std::multiset<std::pair<int32_t, std::string>> out;
    for (const Event& e : events)
      if (!e.is_state) out.insert({e.r.dev, e.r.card});
    return out;
  }
  size_t RecordCount() const {
    size_t n = 0;
    for (const Event& e : events) n += e.is_state ? 0 : 1;
    return n;
  }
  std::vector<StateEvent> States(int32_t dev) const {
    std::vector<StateEvent> out;
    for (const Event& e : events)
      if (e.is_state && e.s.dev == dev) out.push_back(e.s);
    return out;
  }

  std::unique_ptr<RpcClient> rpc;
  Json clock;
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;
};

std::set<std::pair<int32_t, std::string>> Expected(const Simulator& sim, const std::vector<size_t>& which) {
  std::set<std::pair<int32_t, std::string>> out;
  for (size_t i : which)
    for (const std::string& card : sim.RecordCards(i)) out.insert({sim.DeviceId(i), card});
  return out;
}

class ClockControlCollection : public ::testing::Test {
 protected:
  // A failing test shows the server's log.
  void TearDown() override {
    server.reset();
    if (HasFailure() && home_) {
      std::ifstream in(home() / "server.log");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::cerr << "---- server.log ----\n" << text.substr(text.size() > 4000 ? text.size() - 4000 : 0) << "\n";
    }
  }
  // Terminals 1..n on loopback TCP, each holding `records` records.
  void Site(int n, int records) {
    server.reset();
    home_ = std::make_unique<TempHome>();
    registered = false;
    std::vector<sim::TerminalConfig> configs;
    for (int i = 1; i <= n; ++i) {
      sim::TerminalConfig c = SimTerminal(i, ChannelKind::kTcp);
      c.records = records;
      configs.push_back(c);
    }
    sim = std::make_unique<Simulator>(configs);
    home().Write("ITarnvale.ini", "[Options]\nApiPort=0\nRealPollPause=5\nEventTimeout=60\n");
    home().Write("System.ini", "[Device]\nTimeout=300\nRetries=1\n");
    std::filesystem::create_directories(home() / "units");
  }
  void Start() {
    server = std::make_unique<Server>(home());
    if (!registered) {
      auto c = server->Connect();
      RegisterSite(*c, Create(*c, "DevControl"), *sim);
      registered = true;
    }
  }
  // The journal's rows of terminal `dev`: record numbers, each once.
  std::multiset<int64_t> JournalNumbers(int32_t dev) {
    auto db = OpenSqliteFile(home() / "BaseData.db");
    auto rs = db->Query(Sql{"select rec_number from record_journal where dev_id = " + std::to_string(dev)});
    std::multiset<int64_t> out;
    for (auto& row : rs.rows) out.insert(ValueAsInteger(row[0]).value_or(-1));
    return out;
  }
  void ExpectJournalHoldsEveryRecordOnce(const std::vector<size_t>& which, const std::string& what) {
    for (size_t i : which) {
      std::vector<int32_t> seq = sim->RecordSequences(i);
      std::multiset<int64_t> want(seq.begin(), seq.end());
      EXPECT_EQ(JournalNumbers(sim->DeviceId(i)), want) << what << ": terminal " << sim->DeviceId(i);
    }
  }

  // The journal's rows that match `where`.
  long long JournalRows(const std::string& where) {
    auto db = OpenSqliteFile(home() / "BaseData.db");
    return ValueAsInteger(db->Query(Sql{"select count(*) from record_journal where " + where}).rows[0][0])
        .value_or(-1);
  }
  // Waits until no collection holds an unraised row of terminal `dev` to
  // raise its event: every such row is free for the next start.
  bool WaitUntilRowsGivenBack(int32_t dev) {
    const std::string d = "dev_id = " + std::to_string(dev);
    return WaitUntil([&] { return JournalRows(d + " and raised = 0 and taken_run is not null") == 0; },
                     std::chrono::seconds(30));
  }

  const TempHome& home() const { return *home_; }
  void Restart() { server = std::make_unique<Server>(home()); }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Server> server;
  bool registered = false;
};

// A terminal replaced (or reset) while it is polled hands out new records
// numbered from 1 again: every one is stored in the journal and raised
// once, and the restart is logged once.
TEST_F(ClockControlCollection, ARenumberedTerminalsNewRecordsAreStoredAndRaised) {
  using Pair = HeldRecord;
  auto held = [&] { return HeldRecords(*sim, 0); };
  Site(1, 5);
  std::multiset<Pair> want = held();
  Start();
  Collector c(*server);
  ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
  ASSERT_EQ(c.Call("StartReal"), 0);
  const sim::RecordCounts emptied_of_5{.fresh = 0, .read = 5, .deleted = 0, .handed = 0};
  ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 5 && sim->Records(0) == emptied_of_5; }));
  // Mid-collection: the terminal's store is replaced by records 1..4.
  ASSERT_EQ(sim->RestartRecords(0, 4), 4u);
  for (const Pair& p : held()) want.insert(p);
  // The terminal drops a batch only once the journal holds it.
  const sim::RecordCounts emptied_of_4{.fresh = 0, .read = 4, .deleted = 0, .handed = 0};
  ASSERT_TRUE(c.ServeUntil([&] { return sim->Records(0) == emptied_of_4; }));
  {
    auto db = OpenSqliteFile(home() / "BaseData.db");
    std::multiset<Pair> stored;
    for (const auto& row : db->Query(Sql{"select rec_number, cardno from record_journal where dev_id = 1"}).rows)
      stored.insert({ValueAsInteger(row[0]).value_or(-1), ValueAsText(row[1])});
    EXPECT_EQ(stored, want);
  }
  ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= want.size(); }));
  ASSERT_EQ(c.Call("StopReal"), 0);
  std::multiset<std::pair<int32_t, std::string>> expected;
  for (const Pair& p : want) expected.insert({1, p.second});
  EXPECT_EQ(c.Records(), expected);
  server.reset();
  std::ifstream in(home() / "server.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(CountOccurrences(log, "numbering started again"), 1u) << "the restart is logged once, not per record";
}

// 40 records come in batches of 16, 16 and 8 in both modes, each raised
// once, each terminal's state event before its records with the count
// before the batch; then empty passes.
TEST_F(ClockControlCollection, BatchesOfSixteenRaiseEveryRecordOnce) {
  struct Case {
    const char* what;
    const char* start;
    sim::RecordCounts left;  // on the terminal once collected
  } cases[] = {
      {"delete mode", "StartReal", {.fresh = 0, .read = 40, .deleted = 0, .handed = 0}},
      {"keep mode", "StartRealNotDel", {.fresh = 40, .read = 0, .deleted = 0, .handed = 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Site(1, 40);
    Start();
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
    ASSERT_EQ(c.Call(k.start), 0);
    // Two passes after the last batch: 40, 40.
    ASSERT_TRUE(c.ServeUntil([&] {
      auto s = c.States(1);
      return s.size() >= 6;
    }));
    ASSERT_EQ(c.Call("StopReal"), 0);
    std::vector<int32_t> counts;
    for (const StateEvent& s : c.States(1)) {
      EXPECT_EQ(s.state, 1);
      counts.push_back(s.count);
    }
    EXPECT_EQ(std::vector<int32_t>(counts.begin(), counts.begin() + 6), (std::vector<int32_t>{0, 16, 32, 40, 40, 40}));
    // Each state event is followed by the records of that pass.
    std::vector<size_t> per_pass;
    for (const Event& e : c.events) {
      if (e.is_state) per_pass.push_back(0);
      else ++per_pass.back();
    }
    EXPECT_EQ(std::vector<size_t>(per_pass.begin(), per_pass.begin() + 4), (std::vector<size_t>{16, 16, 8, 0}));
    auto got = c.Records();
    EXPECT_EQ(got.size(), 40u);
    EXPECT_EQ(RecordSet(got.begin(), got.end()), Expected(*sim, {0}));
    ExpectJournalHoldsEveryRecordOnce({0}, k.what);
    // Delete mode: the last batch was acknowledged by the read after it.
    EXPECT_EQ(sim->Records(0), k.left);
    server.reset();
  }
}

// Each pass: state 1 and the records of the first terminal, -1 for the
// unreachable second, for an entry that is no number and for a number not
// in the directory (both terminal 0: an all-zero record), state 1 and the
// records of the third.
TEST_F(ClockControlCollection, UnreachableTerminalsAreReportedInEveryPass) {
  Site(3, 20);
  Start();
  sim->RefuseConnects(1, true);
  Collector c(*server);
  ASSERT_EQ(c.Call("SetRealDevice", {"1,2,abc,99,3"}), 0);
  ASSERT_EQ(c.Call("StartReal"), 0);
  ASSERT_TRUE(c.ServeUntil([&] { return c.States(3).size() >= 3; }));
  ASSERT_EQ(c.Call("StopReal"), 0);
  // The order within each pass.
  std::vector<std::pair<int32_t, int32_t>> order;  // (dev, state) of state events
  int32_t last_state_dev = -100;
  for (const Event& e : c.events) {
    if (e.is_state) {
      order.push_back({e.s.dev, e.s.state});
      last_state_dev = e.s.dev;
    } else {
      EXPECT_EQ(e.r.dev, last_state_dev) << "a record raised after another terminal's state";
      EXPECT_TRUE(e.r.dev == 1 || e.r.dev == 3);
    }
  }
  const std::vector<std::pair<int32_t, int32_t>> pass = {{1, 1}, {2, -1}, {0, -1}, {0, -1}, {3, 1}};
  ASSERT_GE(order.size(), 10u);
  for (size_t i = 0; i + 5 <= order.size(); i += 5)
    EXPECT_EQ(StateOrder(order.begin() + i, order.begin() + i + 5), pass) << "pass " << i / 5;
  auto got = c.Records();
  EXPECT_EQ(RecordSet(got.begin(), got.end()), Expected(*sim, {0, 2}));
  EXPECT_EQ(got.size(), 40u);
}

// A terminal cleared while keep mode collects holds fewer records than were
// read: collection starts again from its first record instead of waiting
// for the store to grow past the old count.
TEST_F(ClockControlCollection, KeepModeGoesOnAfterTheTerminalWasCleared) {
  Site(1, 20);
  Start();
  Collector c(*server);
  ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
  ASSERT_EQ(c.Call("StartRealNotDel"), 0);
  ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() == 20; }));
  auto before = Expected(*sim, {0});
  auto other = server->Connect();
  Json data = Create(*other, "DataControl");
  ASSERT_EQ(Invoke(*other, data, "ClearAllRecord", {1})["return"], 0);
  ASSERT_EQ(sim->AddRecords(0, 5), 5u);
  ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() == 25; }));
  ASSERT_EQ(c.Call("StopReal"), 0);
  auto after = Expected(*sim, {0});
  before.insert(after.begin(), after.end());
  auto got = c.Records();
  EXPECT_EQ(RecordSet(got.begin(), got.end()), before);
  EXPECT_EQ(got.size(), 25u);
  // A later start in keep mode reads the five again; they are stored and
  // raised once already.
  size_t states = c.States(1).size();
  ASSERT_EQ(c.Call("StartRealNotDel"), 0);
  ASSERT_TRUE(c.ServeUntil([&] { return c.States(1).size() >= states + 3; }));
  ASSERT_EQ(c.Call("StopReal"), 0);
  EXPECT_EQ(c.RecordCount(), 25u);
}

// The stops that used to hang, each with the server serving on afterwards:
// StopReal from inside a record handler, a second start (only one
// collection runs: after StopReal nothing more comes), a client whose
// handler is slow, and the release of an object that collects.
TEST_F(ClockControlCollection, StoppingNeverHangs) {
  Site(2, 0);
  Start();
  enum class How { kStopInsideHandler, kSecondStart, kSlowClient, kRelease };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"a second StartReal", How::kSecondStart},
      {"StopReal inside an event handler", How::kStopInsideHandler},
      {"a slow client", How::kSlowClient},
      {"the object released while collecting", How::kRelease},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Records not raised in this server run yet.
    for (size_t i = 0; i < 2; ++i) sim->AddRecords(i, 8);
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"1,2"}), 0);
    bool stopped_inside = false;
    if (k.how == How::kSlowClient)
      c.on_event = [](const Event&) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    ASSERT_EQ(c.Call("StartRealNotDel"), 0);
    if (k.how == How::kSecondStart) {
      ASSERT_EQ(c.Call("StartRealNotDel"), 0);
    }
    if (k.how == How::kStopInsideHandler) {
      EXPECT_EQ(c.StopRealInsideTheFirstRecordEvent(), 0);
      stopped_inside = true;
    }
    ASSERT_TRUE(c.ServeUntil([&] { return stopped_inside || c.RecordCount() >= 3; }));
    if (k.how == How::kStopInsideHandler) {
    } else if (k.how == How::kRelease) {
      c.rpc->Call("Release", {{"object", c.clock}});
    } else {
      ASSERT_EQ(c.Call("StopReal"), 0);
    }
    // The pass in progress ends (its stored records are raised), and
    // nothing comes after it.
    size_t settled = 0;
    ASSERT_TRUE(c.ServeUntil([&] {
      settled = c.events.size();
      c.PumpFor(std::chrono::milliseconds(500));
      return c.events.size() == settled;
    })) << "the collection goes on after the stop";
    // The server serves on.
    Json dev = Create(*c.rpc, "DevControl");
    EXPECT_GE(Invoke(*c.rpc, dev, "DeviceCount", Json::array(), "get")["return"].get<int>(), 2);
  }
  // A shutdown while a collection runs ends the process normally.
  for (size_t i = 0; i < 2; ++i) sim->AddRecords(i, 8);
  Collector c(*server);
  ASSERT_EQ(c.Call("SetRealDevice", {"1,2"}), 0);
  ASSERT_EQ(c.Call("StartRealNotDel"), 0);
  ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 1; }));
  std::thread serve([&] { c.rpc->Serve(std::chrono::seconds(5)); });
  auto status = server->Terminate(std::chrono::seconds(30));
  serve.join();
  ASSERT_TRUE(status.has_value()) << "the server did not end while collecting";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// Delete mode through lost replies (the terminal's acknowledgement lost on
// the way), a slow client and the server killed with SIGKILL mid-stream and
// started again: every record is stored exactly once, every terminal is
// emptied, and within one server run no record is raised twice.
TEST_F(ClockControlCollection, EveryRecordOnceThroughLostRepliesAndAKilledServer) {
  Site(3, 0);
  for (size_t i = 0; i < 3; ++i) sim->AddRecords(i, 70);
  Start();
  std::vector<std::multiset<std::pair<int32_t, std::string>>> runs;
  for (int run = 0; run < 3; ++run) {
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"1,2,3"}), 0);
    c.on_event = [&, run](const Event& e) {
      if (run == 1 && !e.is_state) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    ASSERT_EQ(c.Call("StartReal"), 0);
    if (run == 0) {
      sim->DropReplies(1, 2);
      ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 40; }));
      runs.push_back(c.Records());
      server->Kill();
      Restart();
      continue;
    }
    if (run == 1) {
      ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 30; }));
      sim->DropReplies(2, 3);
      for (size_t i = 0; i < 3; ++i) sim->AddRecords(i, 10);
      ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 60; }));
      runs.push_back(c.Records());
      server->Kill();
      Restart();
      continue;
    }
    // The last run collects to the end: every terminal emptied and
    // acknowledged.
    ASSERT_TRUE(c.ServeUntil([&] {
      for (size_t i = 0; i < 3; ++i)
        if (sim->Records(i).read != 80) return false;
      return true;
    }));
    ASSERT_EQ(c.Call("StopReal"), 0);
    runs.push_back(c.Records());
  }
  ExpectJournalHoldsEveryRecordOnce({0, 1, 2}, "after two kills");
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sim->Records(i), (sim::RecordCounts{.fresh = 0, .read = 80, .deleted = 0, .handed = 0}));
  auto expected = Expected(*sim, {0, 1, 2});
  for (size_t r = 0; r < runs.size(); ++r) {
    std::set<std::pair<int32_t, std::string>> once(runs[r].begin(), runs[r].end());
    EXPECT_EQ(once.size(), runs[r].size()) << "a record raised twice in run " << r;
    for (const auto& rec : once) EXPECT_TRUE(expected.count(rec)) << "run " << r << " raised an unknown record";
  }
}

}  // namespace

// ---------------------------------------------------------------- upload routing

namespace {

// The directory record of an upload terminal: model `model`, reached over
// UDP at a loopback port.
Json UploadSiteRecord(int32_t id, int32_t model, int port) { return SiteRecord(id, ctUDP, port, model); }

// Upload terminals of the upload models are served by the upload manager
// (routing on by default for UDP terminals): every record the simulated
// terminals made reaches the client once, with each terminal's state
// events, and StopReal sends the stop frames. With UploadRouting=0 the same
// terminals are polled: they answer no device call, so they are reported
// unreachable, and no upload starts.
TEST_F(ClockControlCollection, UploadModelsAreRoutedToTheUploadManager) {
  struct Case {
    const char* what;
    const char* setting;
    bool routed;
  } cases[] = {
      {"routing by default", "", true},
      {"routing off", "UploadRouting=0\n", false},
  };
  const std::vector<int32_t> ids = {7001, 7002, 70003};
  const std::vector<int32_t> models = {583, 736, 737};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Site(1, 0);
    home().Write("ITarnvale.ini", std::string("[Options]\nApiPort=0\nRealPollPause=5\nEventTimeout=60\n"
                                              "UploadBindAddress=127.0.0.1\n") + k.setting);
    sim::UploadFarmOptions fo;
    fo.retry_ms = 100;
    fo.state_ms = 300;
    sim::UploadFarm farm(ids, fo);
    farm.SwipeAll(20);  // waiting on the terminals before the start
    Start();
    {
      auto c = server->Connect();
      Json dev = Create(*c, "DevControl");
      for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(Invoke(*c, dev, "AddDevice", {UploadSiteRecord(ids[i], models[i], farm.PortOf(ids[i]))})["return"],
                  0);
    }
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"7001,7002,70003"}), 0);
    ASSERT_EQ(c.Call("StartReal"), 0);
    if (!k.routed) {
      ASSERT_TRUE(c.ServeUntil([&] { return c.States(70003).size() >= 2; }));
      ASSERT_EQ(c.Call("StopReal"), 0);
      for (int32_t id : ids)
        for (const StateEvent& s : c.States(id)) EXPECT_EQ(s.state, -1) << id;
      EXPECT_EQ(c.RecordCount(), 0u);
      EXPECT_EQ(farm.Stats().format_requests, 0u);
      EXPECT_EQ(farm.Unacknowledged(), 60u);
      continue;
    }
    ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 60 && farm.Unacknowledged() == 0; }))
        << c.RecordCount() << " records raised, " << farm.Unacknowledged() << " unacknowledged";
    farm.SwipeAll(10);  // made while collecting
    ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 90 && farm.Unacknowledged() == 0; }));
    c.PumpFor(std::chrono::milliseconds(300));
    ASSERT_EQ(c.Call("StopReal"), 0);
    // Every record the terminals made is stored once, by terminal and the
    // bytes it sent (each carries its own serial number) ...
    auto hex = [](const std::vector<uint8_t>& b) {
      std::string out;
      for (uint8_t x : b) out += "0123456789ABCDEF"[x >> 4], out += "0123456789ABCDEF"[x & 15];
      return out;
    };
    std::multiset<std::pair<int32_t, std::string>> stored, stored_cards;
    {
      auto db = OpenSqliteFile(home() / "BaseData.db");
      for (auto& row : db->Query(Sql{"select dev_id, hex(raw), cardno from record_journal"}).rows) {
        const auto dev = static_cast<int32_t>(ValueAsInteger(row[0]).value_or(-1));
        stored.insert({dev, ValueAsText(row[1])});
        stored_cards.insert({dev, ValueAsText(row[2])});
      }
    }
    std::multiset<std::pair<int32_t, std::string>> generated;
    for (const sim::GeneratedUploadRecord& g : farm.Generated()) generated.insert({g.terminal, hex(g.bytes)});
    EXPECT_EQ(generated.size(), 90u);
    EXPECT_EQ(stored, generated);
    // ... and raised once, by terminal and card.
    auto got = c.Records();
    EXPECT_EQ(got, stored_cards);
    EXPECT_EQ(RecordSet(got.begin(), got.end()).size(), 90u);
    // State events: online, with the records stored so far.
    for (int32_t id : ids) {
      auto states = c.States(id);
      ASSERT_FALSE(states.empty()) << id;
      EXPECT_EQ(states.front().state, 1) << id;
      for (const StateEvent& s : states) EXPECT_TRUE(s.state == 1 || s.state == 0) << id;
    }
    // StopReal sent a stop frame to every terminal.
    EXPECT_TRUE(WaitUntil([&] { return farm.Stats().stops_received >= ids.size(); }, std::chrono::seconds(10)));
  }
}

// Records stored whose events no client handled are raised when a client
// starts real time: after a restart, the server killed with SIGKILL while
// the first record event waited for the client, or records collected with
// no client advised; and in the same run, records collected with no client
// advised. Each reaches the client once (the terminal hands the
// unacknowledged batch out again: it is stored already and raises
// nothing), only to a client that collects from its terminal, and a second
// start in the same run raises nothing again.
TEST_F(ClockControlCollection, RecordsStoredButNeverRaisedComeOnceAfterARestart) {
  enum class How { kKilledWhileRaising, kNoClientAdvised, kNoClientAdvisedSameRun };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"killed with SIGKILL between the commit and the event", How::kKilledWhileRaising},
      {"collected with no client advised", How::kNoClientAdvised},
      {"collected with no client advised, raised in the same run", How::kNoClientAdvisedSameRun},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Site(2, 20);
    Start();
    auto unraised = [&] {
      auto db = OpenSqliteFile(home() / "BaseData.db");
      return ValueAsInteger(
                 db->Query(Sql{"select count(*) from record_journal where dev_id = 1 and raised = 0"}).rows[0][0])
          .value_or(-1);
    };
    std::multiset<std::pair<int32_t, std::string>> before;
    if (k.how == How::kKilledWhileRaising) {
      // Advised, but the client stops answering once StartReal returned:
      // the pass's first event waits for it while its batch is stored.
      Collector c(*server);
      ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
      ASSERT_EQ(c.Call("StartReal"), 0);
      ASSERT_TRUE(WaitUntil([&] { return unraised() >= 16; }, std::chrono::seconds(30)));
      before = c.Records();
      server->Kill();
    } else {
      auto rpc = server->Connect();
      Json clock = Create(*rpc, "ClockControl");
      ASSERT_EQ(Invoke(*rpc, clock, "SetRealDevice", {"1"})["return"], 0);
      ASSERT_EQ(Invoke(*rpc, clock, "StartReal")["return"], 0);
      ASSERT_TRUE(WaitUntil([&] { return unraised() == 20; }, std::chrono::seconds(30)));
      ASSERT_EQ(Invoke(*rpc, clock, "StopReal")["return"], 0);
      if (k.how == How::kNoClientAdvised) ASSERT_TRUE(server->Terminate(std::chrono::seconds(30)).has_value());
    }
    if (k.how == How::kNoClientAdvisedSameRun) ASSERT_TRUE(WaitUntilRowsGivenBack(1));
    else Restart();
    Collector c(*server);
    // Another terminal's client gets none of them.
    ASSERT_EQ(c.Call("SetRealDevice", {"2"}), 0);
    ASSERT_EQ(c.Call("StartReal"), 0);
    ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 20 && c.States(2).size() >= 3; }));
    ASSERT_EQ(c.Call("StopReal"), 0);
    for (const auto& [dev, card] : c.Records()) EXPECT_EQ(dev, 2);
    c.events.clear();
    ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
    ASSERT_EQ(c.Call("StartReal"), 0);
    ASSERT_TRUE(c.ServeUntil([&] { return c.States(1).size() >= 3; }));
    ASSERT_EQ(c.Call("StopReal"), 0);
    auto got = c.Records();
    std::set<std::pair<int32_t, std::string>> once(got.begin(), got.end());
    EXPECT_EQ(once.size(), got.size()) << "a record raised twice in one run";
    // Every record of terminal 1, counting those the first run's client
    // handled before the kill.
    once.insert(before.begin(), before.end());
    EXPECT_EQ(once, Expected(*sim, {0}));
    EXPECT_EQ(unraised(), 0);
    ExpectJournalHoldsEveryRecordOnce({0, 1}, k.what);
    // A second start in the same run raises nothing again.
    c.events.clear();
    ASSERT_EQ(c.Call("StartReal"), 0);
    ASSERT_TRUE(c.ServeUntil([&] { return c.States(1).size() >= 2; }));
    ASSERT_EQ(c.Call("StopReal"), 0);
    EXPECT_EQ(c.RecordCount(), 0u);
  }
}

// The server says when its open-file limit is too low for the terminals in
// its directory: a socket per upload terminal (an upload model over UDP)
// and a connection per device worker that polls. The limit is set before
// the server starts (prlimit), soft and hard alike, so it cannot be raised.
TEST_F(ClockControlCollection, AnOpenFileLimitTooLowForTheTerminalsIsLogged) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  Site(1, 0);
  home().Write("ITarnvale.ini", "[Options]\nApiPort=0\nDeviceThreads=8\n");
  Start();
  {
    auto c = server->Connect();
    Json dev = Create(*c, "DevControl");
    for (int32_t id = 1000; id < 1300; ++id)
      ASSERT_EQ(Invoke(*c, dev, "AddDevice", {UploadSiteRecord(id, 583, 40000)})["return"], 0);
  }
  ASSERT_TRUE(server->Terminate(std::chrono::seconds(30)).has_value());
  server.reset();
  auto log = [&] {
    std::ifstream in(home() / "server.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* what;
    const char* limit;
    bool warned;
  } cases[] = {
      // 300 upload terminals, 1 polled on up to 8 workers, and the margin.
      {"300 upload terminals under a limit of 256", "--nofile=256:256", true},
      {"300 upload terminals under a limit of 4096", "--nofile=4096:4096", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    server = std::make_unique<Server>(home(), std::vector<std::string>{"/usr/bin/prlimit", k.limit, "--"});
    ASSERT_TRUE(server->Terminate(std::chrono::seconds(30)).has_value());
    server.reset();
    const std::string text = log();
    const std::string warning =
        "the open-file limit 256 is too low for the terminals configured: 300 upload terminals (a socket each) and "
        "1 polled terminals (up to 1 device connections) need about 365 descriptors";
    EXPECT_EQ(text.find(warning) != std::string::npos, k.warned) << text;
    EXPECT_EQ(text.find("is too low for the terminals configured") != std::string::npos, k.warned) << text;
  }
}

// Stopping an upload collection never hangs: StopReal from inside a record
// handler (the call returns while the collection waits for that handler),
// a second StartReal (the first manager stops: its terminals get stop
// frames and take the second's handshake), and the release of the object.
// Afterwards nothing more is raised, and no record was raised twice.
TEST_F(ClockControlCollection, StoppingAnUploadCollectionNeverHangs) {
  enum class How { kStopInsideHandler, kSecondStart, kRelease };
  struct Case {
    const char* what;
    How how;
  } cases[] = {
      {"StopReal inside a record handler", How::kStopInsideHandler},
      {"a second StartReal", How::kSecondStart},
      {"the object released while collecting", How::kRelease},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Site(1, 0);
    home().Write("ITarnvale.ini", "[Options]\nApiPort=0\nEventTimeout=60\nUploadBindAddress=127.0.0.1\n");
    sim::UploadFarmOptions fo;
    fo.retry_ms = 100;
    sim::UploadFarm farm({8001, 8002}, fo);
    farm.SwipeAll(30);
    Start();
    {
      auto c = server->Connect();
      Json dev = Create(*c, "DevControl");
      for (int32_t id : {8001, 8002})
        ASSERT_EQ(Invoke(*c, dev, "AddDevice", {UploadSiteRecord(id, 274, farm.PortOf(id))})["return"], 0);
    }
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"8001,8002"}), 0);
    ASSERT_EQ(c.Call("StartReal"), 0);
    if (k.how == How::kSecondStart) {
      ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 5; }));
      ASSERT_EQ(c.Call("StartReal"), 0);
      EXPECT_TRUE(WaitUntil([&] { return farm.Stats().stops_received >= 2; }, std::chrono::seconds(10)));
      ASSERT_TRUE(c.ServeUntil([&] { return farm.Unacknowledged() == 0 && c.RecordCount() >= 60; }));
      ASSERT_EQ(c.Call("StopReal"), 0);
    } else if (k.how == How::kRelease) {
      ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() >= 5; }));
      c.rpc->Call("Release", {{"object", c.clock}});
    } else {
      EXPECT_EQ(c.StopRealInsideTheFirstRecordEvent(), 0);
    }
    // Nothing more comes after the stop (the events still queued are not
    // raised).
    size_t settled = 0;
    ASSERT_TRUE(c.ServeUntil([&] {
      settled = c.events.size();
      c.PumpFor(std::chrono::milliseconds(500));
      return c.events.size() == settled;
    })) << "the collection goes on after the stop";
    EXPECT_TRUE(WaitUntil([&] { return farm.Stats().stops_received >= 2; }, std::chrono::seconds(10)));
    auto got = c.Records();
    EXPECT_EQ(RecordSet(got.begin(), got.end()).size(), got.size()) << "a record raised twice";
    // The server serves on.
    Json dev = Create(*c.rpc, "DevControl");
    EXPECT_GE(Invoke(*c.rpc, dev, "DeviceCount", Json::array(), "get")["return"].get<int>(), 3);
  }
}


// Answers an event the client read by hand.
void AnswerEvent(RpcClient& rpc, const Json& event) {
  rpc.SendRaw(Json{{"jsonrpc", "2.0"}, {"id", event["id"]}, {"result", {{"out", Json::object()}}}}.dump());
}

// Only an answer marks a record's event handled. A record event answered
// only after EventTimeout had passed, or cut off by the client's connection
// closing during it, leaves its record unraised: it comes again, first, to
// the next client that starts real time, in the same server run or after a
// restart, and the records whose events were answered in time never come
// again.
TEST_F(ClockControlCollection, UnansweredRecordEventsComeAgain) {
  enum class How { kAnsweredLate, kClosedDuringTheEvent };
  struct Case {
    const char* what;
    How how;
    bool restart;
  } cases[] = {
      {"answered after EventTimeout, the same run", How::kAnsweredLate, false},
      {"answered after EventTimeout, the next run", How::kAnsweredLate, true},
      {"connection closed during the event, the same run", How::kClosedDuringTheEvent, false},
      {"connection closed during the event, the next run", How::kClosedDuringTheEvent, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Site(1, 20);
    home().Write("ITarnvale.ini", "[Options]\nApiPort=0\nRealPollPause=5\nEventTimeout=1\n");
    Start();
    RecordSet answered;  // by the first client, in time
    std::string unanswered_card;
    {
      auto rpc = server->Connect();
      rpc->OnRequest([&](const std::string&, const Json& p) {
        if (p["event"] == "OnReadRecord")
          answered.insert({p["args"]["Dev_ID"].get<int32_t>(), p["args"]["CardNo"].get<std::string>()});
        return Json{{"out", Json::object()}};
      });
      Json clock = Create(*rpc, "ClockControl");
      rpc->Call("Advise", {{"object", clock}});
      ASSERT_EQ(Invoke(*rpc, clock, "SetRealDevice", {"1"})["return"], 0);
      // StartReal goes out by hand: its events are read one by one.
      rpc->SendRaw(Json{{"jsonrpc", "2.0"},
                        {"id", "start"},
                        {"method", "Invoke"},
                        {"params", InvokeParams(clock, "StartReal", Json::array())}}
                       .dump());
      std::optional<Json> held;  // the first record event, not answered in time
      bool late_sent = false;
      while (answered.size() < 19) {
        std::optional<Json> msg = rpc->ReadMessage();
        ASSERT_TRUE(msg.has_value()) << "the connection ended";
        if (!msg->contains("method")) continue;  // StartReal's reply
        const Json& p = (*msg)["params"];
        const bool record = p["event"] == "OnReadRecord";
        if (record && !held) {
          held = *msg;
          unanswered_card = p["args"]["CardNo"].get<std::string>();
          if (k.how == How::kClosedDuringTheEvent) break;
          continue;
        }
        // The collection went on, so the held event's time-out has passed:
        // its answer comes now, too late.
        if (held && !late_sent) {
          AnswerEvent(*rpc, *held);
          late_sent = true;
        }
        if (record) answered.insert({p["args"]["Dev_ID"].get<int32_t>(), p["args"]["CardNo"].get<std::string>()});
        AnswerEvent(*rpc, *msg);
      }
      if (k.how == How::kAnsweredLate) {
        ASSERT_EQ(Invoke(*rpc, clock, "StopReal")["return"], 0);
      }
    }  // the first client's connection closes
    ASSERT_FALSE(unanswered_card.empty());
    if (k.how == How::kClosedDuringTheEvent) {
      EXPECT_TRUE(answered.empty());
    }
    // The rows marked raised are those answered in time, and no others.
    ASSERT_TRUE(WaitUntilRowsGivenBack(1));
    EXPECT_EQ(JournalRows("dev_id = 1 and raised = 1"), static_cast<long long>(answered.size()));
    EXPECT_GT(JournalRows("dev_id = 1 and raised = 0"), 0);
    if (k.restart) {
      ASSERT_TRUE(server->Terminate(std::chrono::seconds(30)).has_value());
      Restart();
    }
    Collector c(*server);
    ASSERT_EQ(c.Call("SetRealDevice", {"1"}), 0);
    ASSERT_EQ(c.Call("StartReal"), 0);
    ASSERT_TRUE(c.ServeUntil([&] { return c.RecordCount() + answered.size() >= 20 && c.States(1).size() >= 2; }))
        << c.RecordCount() << " records raised to the second client";
    ASSERT_EQ(c.Call("StopReal"), 0);
    // The unanswered record comes first, before the first pass.
    ASSERT_FALSE(c.events.empty());
    EXPECT_FALSE(c.events.front().is_state);
    EXPECT_EQ(c.events.front().r.card, unanswered_card);
    auto got = c.Records();
    RecordSet once(got.begin(), got.end());
    EXPECT_EQ(once.size(), got.size()) << "a record raised twice";
    for (const auto& r : answered) EXPECT_EQ(once.count(r), 0u) << "a record answered in time came again: " << r.second;
    once.insert(answered.begin(), answered.end());
    EXPECT_EQ(once, Expected(*sim, {0}));
    EXPECT_EQ(JournalRows("dev_id = 1 and raised = 0"), 0);
    server.reset();
  }
}

// The directory record of upload terminal `id` (model 583, UDP, loopback)
// written straight into the server's database, all in one transaction: the
// way to enter thousands of terminals at once.
void AddUploadTerminalsToDirectory(const std::filesystem::path& db_file, const sim::UploadFarm& farm,
                                   const std::vector<int32_t>& ids) {
  auto db = OpenSqliteFile(db_file);
  db->ExecuteRaw("BEGIN");
  for (int32_t id : ids)
    db->ExecuteRaw("INSERT INTO Deviceinfo (dev_id, CommType, comport, ComBaudRate, ipaddress, ipport, usbparth, "
                   "version, devtype, serial_num, cls, Clock_type, Dev_name) VALUES (" +
                   std::to_string(id) + ", 2, 0, 0, '127.0.0.1', " + std::to_string(farm.PortOf(id)) +
                   ", '', 0, 583, 'SN-" + std::to_string(id) + "', 0, 0, '')");
  db->ExecuteRaw("COMMIT");
}

std::string NumberList(const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// An upload terminal's record raises its OnReadRecord before the
// OnRealState it brought: at every state event the client has had the
// record event of every record its RecordCount counts. Records keep coming
// for seconds, so the state refresh a record brings (at most every 500 ms)
// happens between the terminals' own state frames.
TEST_F(ClockControlCollection, AnUploadRecordsEventComesBeforeTheStateItBrought) {
  Site(1, 0);
  home().Write("ITarnvale.ini", "[Options]\nApiPort=0\nEventTimeout=60\nUploadBindAddress=127.0.0.1\n");
  const std::vector<int32_t> ids = {9101, 9102};
  sim::UploadFarmOptions fo;
  fo.retry_ms = 100;
  sim::UploadFarm farm(ids, fo);
  Start();
  {
    auto c = server->Connect();
    Json dev = Create(*c, "DevControl");
    for (int32_t id : ids)
      ASSERT_EQ(Invoke(*c, dev, "AddDevice", {UploadSiteRecord(id, 583, farm.PortOf(id))})["return"], 0);
  }
  Collector c(*server);
  std::map<int32_t, int32_t> records;  // record events so far, by terminal
  std::vector<std::string> early;      // state events ahead of their records
  size_t counting = 0;                 // state events with records to count
  c.on_event = [&](const Event& e) {
    if (!e.is_state) {
      ++records[e.r.dev];
      return;
    }
    if (e.s.count > 0) ++counting;
    if (e.s.count != records[e.s.dev])
      early.push_back("terminal " + std::to_string(e.s.dev) + ": RecordCount " + std::to_string(e.s.count) +
                      " after " + std::to_string(records[e.s.dev]) + " record events");
  };
  ASSERT_EQ(c.Call("SetRealDevice", {NumberList(ids)}), 0);
  ASSERT_EQ(c.Call("StartReal"), 0);
  farm.SetSwipeRate(40);
  ASSERT_TRUE(c.ServeUntil([&] { return records[9101] >= 60 && records[9102] >= 60; }));
  farm.SetSwipeRate(0);
  ASSERT_EQ(c.Call("StopReal"), 0);
  EXPECT_GT(counting, 4u);
  EXPECT_TRUE(early.empty()) << early.size() << " state events came before their records' events, the first: "
                             << early.front();
}

// With thousands of upload terminals sending state frames every second and
// records all along, events pile up for the client. StopReal answers, and
// after its answer no event comes: the events still queued are not raised
// and their records stay unraised in the journal (given back for the next
// start); every row marked raised is a record whose event the client
// answered.
TEST_F(ClockControlCollection, NoEventFollowsStopRealAtThousandsOfUploadTerminals) {
  // The server holds about two descriptors per upload terminal; 9,000
  // terminals fit an open-file limit of 20,000 on both sides.
  constexpr int32_t kFirst = 200000, kTerminals = 9000;
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  ASSERT_GE(r.rlim_cur, static_cast<rlim_t>(2 * kTerminals + 1024))
      << "the open-file limit is too low for " << kTerminals << " simulated upload terminals";
  Site(1, 0);
  // The routing asks every terminal its model; upload terminals never
  // answer the device protocol, so a short reply time-out keeps that brief.
  home().Write("ITarnvale.ini",
               "[Options]\nApiPort=0\nEventTimeout=60\nUploadBindAddress=127.0.0.1\nDeviceThreads=512\n");
  home().Write("System.ini", "[Device]\nTimeout=1\nRetries=1\n");
  std::vector<int32_t> ids;
  for (int32_t id = kFirst; id < kFirst + kTerminals; ++id) ids.push_back(id);
  sim::UploadFarmOptions fo;
  fo.retry_ms = 500;
  sim::UploadFarm farm(ids, fo);
  farm.SwipeAll(1);
  Start();
  ASSERT_TRUE(server->Terminate(std::chrono::seconds(30)).has_value());
  AddUploadTerminalsToDirectory(home() / "BaseData.db", farm, ids);
  Restart();
  Collector c(*server);
  ASSERT_EQ(c.Call("SetRealDevice", {NumberList(ids)}), 0);
  // StartReal asks every terminal its model first, which may take longer
  // than a read of the client waits: the client pings meanwhile.
  c.rpc->SendRaw(Json{{"jsonrpc", "2.0"},
                      {"id", "start"},
                      {"method", "Invoke"},
                      {"params", InvokeParams(c.clock, "StartReal", Json::array())}}
                     .dump());
  size_t early_records = 0;  // record events answered while StartReal was awaited
  for (bool started = false; !started;) {
    c.rpc->SendRaw(Json{{"jsonrpc", "2.0"}, {"id", "ping"}, {"method", "Ping"}}.dump());
    for (;;) {
      std::optional<Json> msg = c.rpc->ReadMessage();
      ASSERT_TRUE(msg.has_value()) << "the connection ended";
      if (msg->contains("method")) {
        early_records += (*msg)["params"]["event"] == "OnReadRecord";
        AnswerEvent(*c.rpc, *msg);
        continue;
      }
      if ((*msg)["id"] == "start") {
        ASSERT_EQ((*msg)["result"]["return"], 0);
        started = true;
      }
      if ((*msg)["id"] == "ping") break;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  farm.SetSwipeRate(1000);
  // Events flow, and thousands more wait: every terminal's state on
  // starting to upload, the states of its frames and its records.
  ASSERT_TRUE(c.ServeUntil([&] { return c.events.size() >= 3000; }))
      << c.events.size() << " events, " << c.RecordCount() << " of them records";
  ASSERT_EQ(c.Call("StopReal"), 0);
  const size_t at_stop = c.events.size();
  const size_t records_at_stop = c.RecordCount();
  farm.SetSwipeRate(0);
  // Served until an event comes after all, or the collection's thread has
  // ended (it writes so in the log): whatever it sent before has reached
  // the client once a request made after that has its reply.
  auto ended = [&] {
    std::ifstream in(home() / "server.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("ClockControl: an upload collection of " + std::to_string(kTerminals) + " terminals ended") !=
           std::string::npos;
  };
  ASSERT_TRUE(c.ServeUntil([&] { return c.events.size() > at_stop || ended(); }))
      << "the upload collection did not end";
  c.Pump();
  EXPECT_EQ(c.events.size(), at_stop) << c.events.size() - at_stop << " events came after StopReal had answered ("
                                      << c.RecordCount() - records_at_stop << " of them records)";
  // No row is held any more; those raised are exactly the records whose
  // events the client answered.
  const std::string ours = "dev_id >= " + std::to_string(kFirst) + " and dev_id < " + std::to_string(kFirst + kTerminals);
  EXPECT_EQ(JournalRows(ours + " and raised = 0 and taken_run is not null"), 0);
  EXPECT_EQ(JournalRows(ours + " and raised = 1"), static_cast<long long>(c.RecordCount() + early_records));
  EXPECT_GT(JournalRows(ours + " and raised = 0"), 0) << "no event was left queued at the stop";
  EXPECT_TRUE(WaitUntil([&] { return farm.Stats().stops_received >= static_cast<uint64_t>(kTerminals); },
                        std::chrono::seconds(30)));
}

}  // namespace
