// TClockUpLoad called remotely: the server program's active-upload service
// (the device library listening on a loopback port) with simulated
// terminals that push their records, a client advised to its events, and
// the record journal read back from BaseData.db.
//
// What is checked: every pushed record is stored once (by terminal and
// record number) and reaches an advised client once per server run under
// lost acknowledgements, dropped connections, a slow client and a server
// killed with SIGKILL; the login's heartbeat goes back to the terminal as
// the handler set it; the event sink follows the last StartUpLoad and is
// dropped with its client's connection.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JsonValue.h"
#include "PushTerminal.h"
#include "RpcClient.h"
#include "support/ChildProcess.h"
#include "support/DatabaseFile.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "support/RemoteServer.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::PushConfig;
using itarnvale::sim::PushTerminal;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

class Server {
 public:
  explicit Server(const TempHome& h) : home_(h) {
    ChildProcess::Options o;
    o.env["ITARNVALE_RUNTIME_DIR"] = (h / "run").string();
    o.env["ITARNVALE_UNIT_DIR"] = (h / "units").string();
    o.env["ITARNVALE_LOOPBACK_ONLY"] = "1";
    o.stderr_file = h / "server.log";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{ITARNVALE_SERVER, "--home", h.path().string()},
                                              o);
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

 private:
  const TempHome& home_;
  std::unique_ptr<ChildProcess> process_;
};

// One pushed record as the client saw it: terminal and record number.
using Seen = std::pair<int32_t, int64_t>;

// A client advised to a TClockUpLoad.
class UploadClient {
 public:
  explicit UploadClient(const Server& server, int32_t heartbeat_answer = -1) : rpc(server.Connect()) {
    object = rpc->Call("CreateObject", {{"class", "ITarnvaleDrv.TClockUpLoad"}})["object"];
    rpc->OnRequest([this, heartbeat_answer](const std::string&, const Json& p) {
      const Json& a = p["args"];
      Json out = Json::object();
      if (p["event"] == "OnDeviceLogin") {
        logins.push_back(a);
        if (heartbeat_answer >= 0) out["Heartbeat"] = heartbeat_answer;
      } else if (p["event"] == "OnRefreshDeviceState") {
        ++states;
      } else if (p["event"] == "OnReceiveRecord") {
        std::istringstream lines(a["StrRecords"].get<std::string>());
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // CardNo,Emp_No,Emp_Name,Dev_ID,Card_time,Flag,POS_Sequ
          std::vector<std::string> f;
          std::stringstream ss(line);
          for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
          EXPECT_EQ(f.size(), 7u) << line;
          if (f.size() != 7) continue;
          EXPECT_EQ(std::stoi(f[3]), a["Devid"].get<int32_t>());
          records.push_back({a["Devid"].get<int32_t>(), std::stoll(f[6])});
          ++n;
        }
        EXPECT_EQ(n, a["RecordCount"].get<int>());
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return Json{{"out", out}};
    });
    rpc->Call("Advise", {{"object", object}});
  }
  int32_t Start(int port) {
    return rpc->Call("Invoke", InvokeParams(object, "StartUpLoad", {port}))["return"].get<int32_t>();
  }
  void Stop() { rpc->Call("Invoke", InvokeParams(object, "StopUpLoad", Json::array())); }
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

  std::unique_ptr<RpcClient> rpc;
  Json object;
  std::vector<Json> logins;
  int states = 0;
  std::vector<Seen> records;
  bool slow = false;
};

std::multiset<Seen> Made(const std::vector<std::unique_ptr<PushTerminal>>& terminals, int32_t first_id) {
  std::multiset<Seen> out;
  for (size_t i = 0; i < terminals.size(); ++i)
    for (const auto& r : terminals[i]->Made()) out.insert({first_id + static_cast<int32_t>(i), r.sequ});
  return out;
}

class ClockUpLoadService : public ::testing::Test {
 protected:
  void SetUp() override {
    home.Write("ITarnvale.ini", "[Options]\nApiPort=0\nEventTimeout=60\n");
    home.Write("System.ini", "[Device]\nTimeout=300\nRetries=1\n");
    std::filesystem::create_directories(home / "units");
    port = FreePort();
    server = std::make_unique<Server>(home);
  }
  std::vector<std::unique_ptr<PushTerminal>> Terminals(int n, int32_t first_id, int records) {
    std::vector<std::unique_ptr<PushTerminal>> out;
    for (int i = 0; i < n; ++i) {
      PushConfig c;
      c.id = first_id + i;
      c.serial = "12345678901234" + std::to_string(10 + i);
      c.server = "127.0.0.1:" + std::to_string(port);
      c.reply_timeout = std::chrono::milliseconds(1500);
      out.push_back(std::make_unique<PushTerminal>(c));
      out.back()->AddRecords(records);
    }
    return out;
  }
  std::multiset<Seen> Journal() {
    auto db = OpenSqliteFile(home / "BaseData.db");
    auto rs = db->Query(Sql{"select dev_id, rec_number from record_journal"});
    std::multiset<Seen> out;
    for (auto& row : rs.rows) out.insert({static_cast<int32_t>(ValueAsInteger(row[0]).value_or(-1)), ValueAsInteger(row[1]).value_or(-1)});
    return out;
  }
  static bool AllSent(const std::vector<std::unique_ptr<PushTerminal>>& ts) {
    for (const auto& t : ts)
      if (t->Pending() != 0) return false;
    return true;
  }

  TempHome home;
  int port = 0;
  std::unique_ptr<Server> server;
};

// Every record once in the journal and once to the client, whatever goes
// wrong on the way; terminal numbers above 65535 included.
TEST_F(ClockUpLoadService, EveryPushedRecordOnceUnderFaults) {
  enum class Fault { kNone, kLostAcks, kDroppedConnections, kSlowClient };
  struct Case {
    const char* what;
    Fault fault;
    int32_t first_id;
  } cases[] = {
      {"no fault", Fault::kNone, 7},
      {"lost acknowledgements", Fault::kLostAcks, 100},
      {"dropped connections", Fault::kDroppedConnections, 200},
      {"a slow client", Fault::kSlowClient, 70000},
  };
  UploadClient client(*server, 60);
  ASSERT_EQ(client.Start(port), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    client.records.clear();
    client.logins.clear();
    client.slow = k.fault == Fault::kSlowClient;
    auto terminals = Terminals(3, k.first_id, 0);
    if (k.fault == Fault::kLostAcks)
      for (auto& t : terminals) t->LoseAcks(2);
    for (auto& t : terminals) t->AddRecords(37);
    if (k.fault == Fault::kDroppedConnections) {
      ASSERT_TRUE(client.ServeUntil([&] { return client.records.size() >= 20; }));
      for (auto& t : terminals) {
        t->DropConnection();
        t->AddRecords(5);
      }
    }
    ASSERT_TRUE(client.ServeUntil([&] { return AllSent(terminals); }));
    auto made = Made(terminals, k.first_id);
    ASSERT_TRUE(client.ServeUntil([&] { return client.records.size() >= made.size(); }));
    EXPECT_EQ(std::multiset<Seen>(client.records.begin(), client.records.end()), made);
    std::multiset<Seen> journal;
    for (const Seen& s : Journal())
      if (s.first >= k.first_id && s.first < k.first_id + 3) journal.insert(s);
    EXPECT_EQ(journal, made);
    // The login reached the client with the terminal's serial and address,
    // and the handler's heartbeat reached the terminal.
    ASSERT_FALSE(client.logins.empty());
    std::set<std::string> serials;
    for (const Json& login : client.logins) {
      serials.insert(login["Serial"].get<std::string>());
      EXPECT_EQ(login["IP"], "127.0.0.1");
    }
    EXPECT_EQ(serials, (std::set<std::string>{"1234567890123410", "1234567890123411", "1234567890123412"}));
    for (auto& t : terminals) EXPECT_EQ(t->heartbeat(), 60);
    if (k.fault == Fault::kDroppedConnections)
      for (auto& t : terminals) EXPECT_GE(t->logins(), 2);
  }
  EXPECT_GT(client.states, 0);
}

// A pushing terminal replaced (or reset) while it delivers sends new records
// numbered from 1 again: each is stored once, reaches the client once, and
// the restart is logged once.
TEST_F(ClockUpLoadService, ARenumberedTerminalsNewRecordsAreStoredAndRaised) {
  UploadClient client(*server);
  ASSERT_EQ(client.Start(port), 0);
  auto terminals = Terminals(1, 31, 5);
  ASSERT_TRUE(client.ServeUntil([&] { return AllSent(terminals) && client.records.size() >= 5; }));
  terminals[0]->RestartRecords(4);
  ASSERT_TRUE(client.ServeUntil([&] { return AllSent(terminals); }));
  const std::multiset<Seen> made = Made(terminals, 31);
  ASSERT_EQ(made.size(), 9u);
  EXPECT_EQ(Journal(), made);
  {
    // The new records carry other cards than the ones they share numbers with.
    auto db = OpenSqliteFile(home / "BaseData.db");
    std::set<std::string> cards;
    for (const auto& row : db->Query(Sql{"select cardno from record_journal where dev_id = 31"}).rows)
      cards.insert(ValueAsText(row[0]));
    std::set<std::string> want;
    for (const auto& r : terminals[0]->Made()) want.insert(r.card);
    EXPECT_EQ(cards, want);
    EXPECT_EQ(want.size(), 9u);
  }
  ASSERT_TRUE(client.ServeUntil([&] { return client.records.size() >= made.size(); }));
  EXPECT_EQ(std::multiset<Seen>(client.records.begin(), client.records.end()), made);
  terminals.clear();
  server.reset();
  const std::string log = home.Read("server.log");
  EXPECT_EQ(CountOccurrences(log, "numbering started again"), 1u) << "the restart is logged once, not per record";
}

// A port the library cannot listen on answers 9; the sink follows the last
// StartUpLoad; a client whose connection closed no longer receives events
// and the records are still stored.
TEST_F(ClockUpLoadService, StartRefusalsAndTheEventSink) {
  {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    UploadClient c(*server);
    EXPECT_EQ(c.Start(port), 9);
    ::close(taken);
  }
  auto first = std::make_unique<UploadClient>(*server);
  UploadClient second(*server);
  ASSERT_EQ(first->Start(port), 0);
  ASSERT_EQ(second.Start(port), 0);  // the sink is now the second's
  auto terminals = Terminals(1, 11, 10);
  ASSERT_TRUE(second.ServeUntil([&] { return second.records.size() >= 10; }));
  first->PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(first->records.empty());
  // The sink's client goes: records are stored, nobody is called.
  second.rpc->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  terminals[0]->AddRecords(6);
  UploadClient third(*server);
  ASSERT_TRUE(third.ServeUntil([&] { return AllSent(terminals); }));
  EXPECT_EQ(Journal(), Made(terminals, 11));
  EXPECT_TRUE(third.records.empty());
  // StopUpLoad: the terminal cannot deliver until the service starts again.
  third.Stop();
  terminals[0]->AddRecords(4);
  third.PumpFor(std::chrono::milliseconds(300));
  EXPECT_EQ(terminals[0]->Pending(), 4u);
  ASSERT_EQ(third.Start(port), 0);
  ASSERT_TRUE(third.ServeUntil([&] { return third.records.size() >= 4; }));
  EXPECT_EQ(Journal(), Made(terminals, 11));
}

// A server whose record store cannot be opened does not listen: it would
// acknowledge pushed batches with nowhere to keep them. The terminal keeps
// its records.
TEST_F(ClockUpLoadService, NoListeningWithoutTheRecordJournal) {
  server.reset();
  for (const char* f : {"BaseData.db", "BaseData.db-wal", "BaseData.db-shm"}) std::filesystem::remove(home / f);
  std::filesystem::create_directories(home / "BaseData.db");
  server = std::make_unique<Server>(home);
  UploadClient client(*server);
  EXPECT_EQ(client.Start(port), 9);
  auto terminals = Terminals(1, 21, 5);
  client.PumpFor(std::chrono::milliseconds(500));
  EXPECT_EQ(terminals[0]->Pending(), 5u);
  EXPECT_TRUE(client.records.empty());
}

// The server killed with SIGKILL while terminals push, and started again:
// every record is stored once, and within each run no record reaches the
// client twice.
TEST_F(ClockUpLoadService, EveryRecordOnceThroughAKilledServer) {
  auto terminals = Terminals(3, 21, 0);
  std::vector<std::vector<Seen>> runs;
  for (int run = 0; run < 2; ++run) {
    UploadClient client(*server);
    ASSERT_EQ(client.Start(port), 0);
    if (run == 0) {
      for (auto& t : terminals) t->AddRecords(60);
      ASSERT_TRUE(client.ServeUntil([&] { return client.records.size() >= 50; }));
      runs.push_back(client.records);
      server->Kill();
      server = std::make_unique<Server>(home);
      continue;
    }
    for (auto& t : terminals) t->AddRecords(10);
    ASSERT_TRUE(client.ServeUntil([&] { return AllSent(terminals); }));
    client.PumpFor(std::chrono::milliseconds(200));
    runs.push_back(client.records);
  }
  EXPECT_EQ(Journal(), Made(terminals, 21));
  auto made = Made(terminals, 21);
  for (size_t r = 0; r < runs.size(); ++r) {
    std::set<Seen> once(runs[r].begin(), runs[r].end());
    EXPECT_EQ(once.size(), runs[r].size()) << "a record raised twice in run " << r;
    for (const Seen& s : once) EXPECT_TRUE(made.count(s)) << "run " << r;
  }
}

}  // namespace
