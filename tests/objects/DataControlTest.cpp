// DataControl called remotely: the server program (started by process id in
// a temporary home, killed with SIGKILL and started again on the same home)
// collecting the records of a simulated terminal into BaseData.db, seen
// through the counting library, which writes down each batch read with the
// isFirst it was sent and the devicedata rows committed at that moment.
//
// What is checked is what a client and an operator rely on: every record
// the terminal had ends in devicedata exactly once (by terminal and record
// number) whatever moment the server dies at or a store fails, and the
// terminal is told to drop a batch only after the batch is committed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "ICRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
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
namespace fn = itarnvale::sdk::fn;

namespace {

constexpr const char* kFormat = "CardNo,Dev_ID,Card_time,POS_Sequ";

// The server program on a home that outlives it: started, killed and
// started again on the same files.
class ServerOnHome {
 public:
  explicit ServerOnHome(const TempHome& h) {
    ChildProcess::Options o;
    o.env["ITARNVALE_RUNTIME_DIR"] = (h / "run").string();
    o.env["ITARNVALE_UNIT_DIR"] = (h / "units").string();
    o.env["ITARNVALE_LOOPBACK_ONLY"] = "1";
    o.stderr_file = h / "server.log";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ITARNVALE_SERVER, "--home", h.path().string()}, o);
    std::string ready = process_->ReadLine();
    if (ready.rfind("itarnvale ready port=", 0) != 0)
      throw std::runtime_error("the server did not start: its first line was '" + ready + "'");
    client_ = RpcClient::ConnectUnix(h / "itarnvale.sock");
  }
  ~ServerOnHome() {
    if (process_->Running()) {
      kill(process_->pid(), SIGTERM);
      if (!process_->WaitExit(std::chrono::seconds(30))) process_->Kill();
    }
  }
  RpcClient& client() { return *client_; }
  // SIGKILL: the process ends at once, whatever it was doing.
  void Kill() {
    int status = process_->Kill();
    EXPECT_TRUE(WIFSIGNALED(status));
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<RpcClient> client_;
};

Json Create(RpcClient& c, const std::string& cls) {
  return c.Call("CreateObject", {{"class", "ITarnvaleDrv." + cls}})["object"];
}

Json FormatArg() {
  std::string f = kFormat;
  return VariantToJson(Variant::Bytes(std::vector<uint8_t>(f.begin(), f.end())));
}

Json BatchArgs(bool is_first) { return Json::array({5, 0, FormatArg(), 16, nullptr, is_first}); }

struct BatchReply {
  int32_t result = -1;
  int32_t count = -1;
  std::vector<int32_t> sequences;
};

BatchReply ReadBatch(RpcClient& c, const Json& dc, bool is_first) {
  Json r = c.Call("Invoke", InvokeParams(dc, "BatchReadRecord", BatchArgs(is_first)));
  BatchReply b;
  b.result = r["return"].get<int32_t>();
  b.count = r["out"]["RecordCount"].get<int32_t>();
  Variant records = JsonToVariant(r["out"]["Records"]);
  EXPECT_EQ(records.bytes().size(), icrecord_layout::kBatchSize);
  for (const TICRecord& rec : DecodeBatch(records.bytes(), b.count)) b.sequences.push_back(rec.POS_Sequ());
  return b;
}

// The test's view of the server and the terminal.
class DataControlCollection : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new terminal and a new home, no server running.
  void Fresh(double generation = 1) {
    server.reset();
    sim::TerminalConfig config = SimTerminal(5, ChannelKind::kTcp);
    config.generation = generation;
    sim = std::make_unique<Simulator>(std::vector<sim::TerminalConfig>{config});
    home_ = std::make_unique<TempHome>();
    home_->Write("ITarnvale.ini", "[Options]\nApiPort=0\nDeviceThreads=1\n");
    home_->Write("System.ini", "[Device]\nTimeout=300\nRetries=1\nLibrary=" COUNTING_LIBRARY "\n");
    std::filesystem::create_directories(*home_ / "units");
    registered = false;
    first_read_of_run = true;
  }

  // Starts the server; the first start registers the terminal.
  void Start() {
    server = std::make_unique<ServerOnHome>(*home_);
    if (!registered) {
      Json dev = Create(server->client(), "DevControl");
      RegisterSite(server->client(), dev, *sim);
      registered = true;
    }
    dc = Create(server->client(), "DataControl");
  }

  // Reads with isFirst 0 (the first read of all with 1, as a client starts
  // a run) until a read hands out nothing.
  void CollectToTheEnd() {
    for (int n = 0; n < 2000; ++n) {
      BatchReply b = ReadBatch(server->client(), dc, first_read_of_run);
      first_read_of_run = false;
      ASSERT_EQ(b.result, 0);
      if (b.count == 0) return;
    }
    FAIL() << "collection did not end";
  }

  // devicedata of terminal 5: every record number once, 1..n, nothing else.
  void ExpectEveryRecordOnce(int n, const std::string& what) {
    auto db = OpenSqliteFile(*home_ / "BaseData.db");
    auto rs = db->Query(Sql{"select count(*), count(distinct pos_sequ), min(pos_sequ), max(pos_sequ) "
                            "from devicedata where dev_id = 5"});
    EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), n) << what << ": rows";
    EXPECT_EQ(ValueAsInteger(rs.rows[0][1]), n) << what << ": distinct record numbers";
    EXPECT_EQ(ValueAsInteger(rs.rows[0][2]), 1) << what;
    EXPECT_EQ(ValueAsInteger(rs.rows[0][3]), n) << what;
    auto other = db->Query(Sql{"select count(*) from devicedata where dev_id <> 5 or pos_sequ is null"});
    EXPECT_EQ(ValueAsInteger(other.rows[0][0]), 0) << what;
    EXPECT_EQ(sim->Records(0), (sim::RecordCounts{.fresh = 0, .read = n, .deleted = 0, .handed = 0})) << what;
  }

  // The batch reads the counting library saw: isFirst and committed rows.
  struct SeenRead {
    int is_first;
    long long committed;
  };
  std::vector<SeenRead> SeenReads() const {
    std::ifstream in(*home_ / "library-calls.log");
    std::vector<SeenRead> out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("NewBatchReadRecord ", 0) != 0) continue;
      SeenRead r{};
      std::sscanf(line.c_str(), "NewBatchReadRecord %d %lld", &r.is_first, &r.committed);
      out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<TempHome> home_;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<ServerOnHome> server;
  Json dc;
  bool registered = false;
  bool first_read_of_run = true;
};

// Kills at the three moments that lose records when a terminal drops a batch
// as it hands it out: after a batch was returned and before the next read,
// while a batch is in flight, and at a moment of a long collection that the
// test does not choose. After a restart the client simply goes on with
// isFirst 0.
TEST_F(DataControlCollection, EveryRecordOnceThroughAKilledServer) {
  enum class When { kAfterReply, kInFlight, kUnanswered };
  struct Case {
    const char* what;
    int records;
    int reads_before;  // whole reads before the kill
    When when;
  } cases[] = {
      {"killed after a batch was returned", 100, 3, When::kAfterReply},
      {"killed with a batch in flight", 100, 2, When::kInFlight},
      {"killed amid a collection of 10000", 10000, 311, When::kUnanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    ASSERT_EQ(sim->AddRecords(0, c.records), static_cast<size_t>(c.records));
    Start();
    for (int i = 0; i < c.reads_before; ++i) {
      BatchReply b = ReadBatch(server->client(), dc, i == 0);
      ASSERT_EQ(b.result, 0);
      ASSERT_EQ(b.count, 16);
    }
    first_read_of_run = false;
    if (c.when == When::kInFlight) {
      // The terminal answers late: the read is on its way when the server
      // dies.
      const uint64_t before = sim->Received(0, fn::kNewBatchReadRecord);
      sim->DelayReplies(0, std::chrono::milliseconds(2000));
      server->client().SendRaw(Json{{"jsonrpc", "2.0"}, {"id", 77}, {"method", "Invoke"},
                                    {"params", InvokeParams(dc, "BatchReadRecord", BatchArgs(false))}}
                                   .dump());
      ASSERT_TRUE(WaitUntil([&] { return sim->Received(0, fn::kNewBatchReadRecord) > before; },
                            std::chrono::seconds(10)));
      server->Kill();
      sim->DelayReplies(0, std::chrono::milliseconds(0));
    } else if (c.when == When::kUnanswered) {
      // The next read is sent and the server killed at once, at whatever
      // step it has reached.
      server->client().SendRaw(Json{{"jsonrpc", "2.0"}, {"id", 78}, {"method", "Invoke"},
                                    {"params", InvokeParams(dc, "BatchReadRecord", BatchArgs(false))}}
                                   .dump());
      server->Kill();
    } else {
      server->Kill();
    }
    server.reset();
    Start();
    CollectToTheEnd();
    ExpectEveryRecordOnce(c.records, c.what);
  }
}

// A store that fails (a guard trigger refuses record 40): the batch holding
// it is not stored at all, the terminal keeps it, and the next read (the
// client passing isFirst 0) stores it.
TEST_F(DataControlCollection, FailedStoreKeepsTheBatchForTheNextRead) {
  ASSERT_EQ(sim->AddRecords(0, 100), 100u);
  Start();
  auto db = OpenSqliteFile(*home_ / "BaseData.db");
  db->ExecuteRaw("CREATE TRIGGER refuse_40 BEFORE INSERT ON devicedata WHEN NEW.pos_sequ = 40 "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto stored = [&] {
    auto rs = db->Query(Sql{"select count(*) from devicedata"});
    return ValueAsInteger(rs.rows[0][0]).value_or(-1);
  };
  EXPECT_EQ(ReadBatch(server->client(), dc, true).sequences.front(), 1);
  EXPECT_EQ(ReadBatch(server->client(), dc, false).sequences.front(), 17);
  BatchReply failed = ReadBatch(server->client(), dc, false);
  EXPECT_EQ(failed.result, 0) << "the read itself succeeded";
  EXPECT_EQ(failed.sequences.front(), 33);
  EXPECT_EQ(stored(), 32) << "nothing of 33..48 is stored";
  // Still refused: the same batch again, nothing more stored.
  BatchReply again = ReadBatch(server->client(), dc, false);
  EXPECT_EQ(again.sequences.front(), 33);
  EXPECT_EQ(stored(), 32);
  db->ExecuteRaw("DROP TRIGGER refuse_40");
  BatchReply fixed = ReadBatch(server->client(), dc, false);
  EXPECT_EQ(fixed.sequences.front(), 33) << "the kept batch comes once more and is stored";
  EXPECT_EQ(stored(), 48);
  first_read_of_run = false;
  CollectToTheEnd();
  ExpectEveryRecordOnce(100, "a store failed twice");
  // The reads after each failed store were sent with isFirst 1.
  std::vector<int> flags;
  for (const SeenRead& r : SeenReads()) flags.push_back(r.is_first);
  ASSERT_GE(flags.size(), 6u);
  EXPECT_EQ(std::vector<int>(flags.begin(), flags.begin() + 6), (std::vector<int>{1, 0, 0, 1, 1, 0}));
}

// The order of commit and acknowledgement: at every read the terminal is
// sent, the rows committed are exactly the records of every batch handed out
// before it, so no batch is ever acknowledged (isFirst 0) before it is on
// disk; the first read after a start is sent with isFirst 1 whatever the
// client passed. The store commits with full synchronisation.
TEST_F(DataControlCollection, EachBatchIsCommittedBeforeTheTerminalDropsIt) {
  ASSERT_EQ(sim->AddRecords(0, 100), 100u);
  Start();
  std::vector<int> delivered_before;  // records handed out before each read
  int delivered = 0;
  first_read_of_run = false;  // the client passes isFirst 0 from the start
  for (int n = 0; n < 20; ++n) {
    delivered_before.push_back(delivered);
    BatchReply b = ReadBatch(server->client(), dc, false);
    ASSERT_EQ(b.result, 0);
    delivered += b.count;
    if (b.count == 0) break;
  }
  EXPECT_EQ(delivered, 100);
  std::vector<SeenRead> seen = SeenReads();
  ASSERT_EQ(seen.size(), delivered_before.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].committed, delivered_before[i]) << "read " << i;
    EXPECT_EQ(seen[i].is_first, i == 0 ? 1 : 0) << "read " << i;
  }
  ExpectEveryRecordOnce(100, "in order");
  EXPECT_NE(home_->Read("server.log").find("RecordSynchronous"), std::string::npos)
      << "the server states the record store's synchronisation when it starts";
}

// A terminal replaced (or reset) between two collections hands out new
// records numbered from 1 again: every one of them is stored, the terminal
// drops them only once they are, and the restart is logged once.
TEST_F(DataControlCollection, ARenumberedTerminalsNewRecordsAreStored) {
  using Pair = HeldRecord;
  auto held = [&] { return HeldRecords(*sim, 0); };
  ASSERT_EQ(sim->AddRecords(0, 6), 6u);
  std::multiset<Pair> want = held();
  Start();
  CollectToTheEnd();
  // Mid-collection: the terminal's store is replaced by records 1..4.
  ASSERT_EQ(sim->RestartRecords(0, 4), 4u);
  for (const Pair& p : held()) want.insert(p);
  BatchReply b = ReadBatch(server->client(), dc, false);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.sequences, (std::vector<int32_t>{1, 2, 3, 4}));
  CollectToTheEnd();
  auto db = OpenSqliteFile(*home_ / "BaseData.db");
  std::multiset<Pair> stored;
  for (const auto& row : db->Query(Sql{"select pos_sequ, cardno from devicedata where dev_id = 5"}).rows)
    stored.insert({ValueAsInteger(row[0]).value_or(-1), ValueAsText(row[1])});
  EXPECT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored, want);
  EXPECT_EQ(sim->Records(0), (sim::RecordCounts{.fresh = 0, .read = 4, .deleted = 0, .handed = 0}));
  const std::string log = home_->Read("server.log");
  EXPECT_EQ(CountOccurrences(log, "numbering started again"), 1u) << "the restart is logged once, not per record";
}

// The other record members against the terminal: what reaches it and what
// comes back, each expected value written out.
TEST_F(DataControlCollection, RecordMembersPassAndReturnWhatTheyShould) {
  ASSERT_EQ(sim->AddRecords(0, 20), 20u);
  Start();
  RpcClient& c = server->client();
  auto call = [&](const std::string& member, Json args) {
    return c.Call("Invoke", InvokeParams(dc, member, std::move(args)));
  };
  auto bytes = [](const std::string& text) {
    return VariantToJson(Variant::Bytes(std::vector<uint8_t>(text.begin(), text.end())));
  };
  auto text_of = [](const Json& j) {
    std::vector<uint8_t> b = JsonToVariant(j).bytes();
    return std::string(b.begin(), b.end());
  };
  auto received = [&](uint16_t code) {
    std::optional<sdk::Values> v = sim->LastRequest(0, code);
    return v ? *v : sdk::Values{};
  };
  const std::string forty(40, 'x');

  // Save format from a byte array: RecordLen bytes of it (clamped to the
  // array), their length up to the first NUL.
  struct SetCase {
    Json fmt;
    int32_t len;
    int32_t result;
    std::string sent;  // the text the terminal kept; "-" when nothing was sent
  } set_cases[] = {
      {bytes(forty), 10, 0, std::string(10, 'x')},
      {bytes(forty), 5000, 0, forty},
      {bytes(forty), -3, 0, ""},
      {bytes(std::string("ab\0cd", 5)), 5, 0, "ab"},
      {"not bytes", 10, 12, "-"},
      {nullptr, 10, 12, "-"},
  };
  for (const auto& sc : set_cases) {
    const uint64_t before = sim->Received(0, fn::kNewSetRecordSaveFormat);
    Json r = call("SetDeviceRecordSaveFormat", Json::array({5, sc.fmt, sc.len}));
    EXPECT_EQ(r["return"], sc.result) << sc.fmt.dump() << " " << sc.len;
    if (sc.sent == "-") {
      EXPECT_EQ(sim->Received(0, fn::kNewSetRecordSaveFormat), before) << "nothing sent";
      continue;
    }
    Json f = call("ReadDeviceRecordSaveFormat", Json::array({5, 0, nullptr, 0}));
    EXPECT_EQ(f["return"], 0);
    EXPECT_EQ(text_of(f["out"]["RecordFmt"]), sc.sent);
    EXPECT_EQ(f["out"]["RecordFmtLen"], static_cast<int32_t>(sc.sent.size()));
  }

  // Return format: RecordFmtLen bytes and RecordLen; read back as bytes of
  // exactly the text (no terminator) and as text.
  std::string fmt37(37, 'r');
  EXPECT_EQ(call("SetDeviceRecordReturnFormat", Json::array({5, 120, bytes(fmt37 + "tail"), 37}))["return"], 0);
  EXPECT_EQ(received(fn::kNewSetRecordReturnFormat)[0].i, 120);
  Json f = call("ReadDeviceRecordReturnFormat", Json::array({5, 0, nullptr, 0}));
  EXPECT_EQ(JsonToVariant(f["out"]["RecordFmt"]).bytes().size(), 37u);
  EXPECT_EQ(f["out"]["RecordFmtLen"], 37);
  EXPECT_EQ(f["out"]["RecordLen"], 120);
  Json ex = call("ReadRecordReturnFormatEx", Json::array({5, 0, "old"}));
  EXPECT_EQ(ex["out"]["RecordFmt"], fmt37);
  EXPECT_EQ(ex["out"]["RecordLen"], 120);
  EXPECT_EQ(call("SetRecordStorageFormatEx", Json::array({5, "S,T"}))["return"], 0);
  EXPECT_EQ(call("ReadRecordStorageFormatEx", Json::array({5, 0, ""}))["out"]["RecordFormat"], "S,T");

  // The counts, and the reads that keep records where they are.
  Json info = call("ReadDeviceRecordInfo", Json::array({5, -1, -1}));
  EXPECT_EQ(info["out"]["RecordMax"], 100000);
  EXPECT_EQ(info["out"]["RecordSave"], 20);
  Json nd = call("BatchReadRecordNotDel", Json::array({5, 3, bytes("CardNo"), 5, 0, nullptr}));
  EXPECT_EQ(nd["return"], 0);
  EXPECT_EQ(nd["out"]["RecordCount"], 16);
  EXPECT_EQ(JsonToVariant(nd["out"]["Records"]).bytes().size(), icrecord_layout::kBatchSize);
  const std::vector<uint8_t> nd_format = received(fn::kNewReadRecordNotDel)[0].bytes;
  EXPECT_EQ(std::string(nd_format.begin(), nd_format.end()), "Car") << "RecordFmtLen bytes of the format";
  Json none = call("BatchReadRecordNotDel", Json::array({5, 6, bytes("CardNo"), 21, 0, nullptr}));
  EXPECT_EQ(none["out"]["RecordCount"], 0);
  EXPECT_TRUE(none["out"]["Records"].is_null()) << "Null, not an empty array";
  EXPECT_EQ(call("DeleteRecord", Json::array({5, 2}))["return"], 0);
  Json del = call("BatchReadDelRecord", Json::array({5, bytes("CardNo"), 6, 1, 0, nullptr}));
  EXPECT_EQ(del["out"]["Count"], 2);
  EXPECT_EQ(call("DeleteRecord", Json::array({5, -1}))["return"], 12);
  Json before = call("DeleteRecordBeforeDate", Json::array({5, 2000, 1, 1, -1}));
  EXPECT_EQ(before["return"], 0);
  EXPECT_EQ(before["out"]["DeleteCount"], 0);
  EXPECT_EQ(call("DeleteRecordBeforeDate", Json::array({5, 2000, 2, 30, 0}))["return"], 12);

  // BatchReadRecord sends the whole array (RecordFmtLen unused), cut at
  // 1023 bytes; a RecordCount outside 1..16 asks for 16.
  Json b = call("BatchReadRecord", Json::array({5, 10, bytes(forty), 0, nullptr, true}));
  EXPECT_EQ(b["return"], 0);
  EXPECT_EQ(b["out"]["RecordCount"], 16);
  EXPECT_EQ(received(fn::kNewBatchReadRecord)[0].bytes.size(), 40u);
  Json big = call("BatchReadRecord", Json::array({5, 0, bytes(std::string(3000, 'y')), 99, nullptr, false}));
  EXPECT_EQ(big["out"]["RecordCount"], 2) << "the two records left";
  EXPECT_EQ(received(fn::kNewBatchReadRecord)[0].bytes.size(), 1023u);

  // No behaviour: the in/out values come back as sent, no Result.
  Json rr = call("ReadRecord", Json::array({5, 1, 7, 9}));
  EXPECT_TRUE(rr["return"].is_null()) << rr.dump();
  EXPECT_EQ(rr["out"], (Json{{"ReturnNum", 7}, {"RecordStartNo", 9}}));
  Json ra = call("ReadAllRecord", Json::array({5, 7, nullptr}));
  EXPECT_TRUE(ra["return"].is_null()) << ra.dump();
  EXPECT_EQ(ra["out"], (Json{{"RecordCount", 7}, {"Records", nullptr}}));
  EXPECT_EQ(call("ClearAllRecord", Json::array({5}))["return"], 0);
  EXPECT_EQ(sim->Records(0), sim::RecordCounts{});

  // GetLineValue needs no terminal.
  struct LineCase {
    const char* line;
    const char* key;
    bool found;
    const char* value;
  } lines[] = {{"a=1;b=2", "b", true, "2"}, {"a=1;b=2", "c", false, ""}, {"", "a", false, ""}};
  for (const auto& lc : lines) {
    Json r = call("GetLineValue", Json::array({lc.line, lc.key, "old"}));
    EXPECT_EQ(r["return"], lc.found) << lc.line << " / " << lc.key;
    EXPECT_EQ(r["out"]["Value"], lc.value) << lc.line << " / " << lc.key;
  }
}

// A batch read the terminal refuses hands out no records, whatever count
// the client sent (0 and 99 included): BatchReadRecord answers RecordCount 0
// with the batch all zero and stores nothing, the two plain reads answer 0
// with Records Null. The terminal's records stay for the next read.
TEST_F(DataControlCollection, AFailedReadHandsOutNoRecords) {
  ASSERT_EQ(sim->AddRecords(0, 5), 5u);
  Start();
  auto call = [&](const std::string& member, Json args) {
    return server->client().Call("Invoke", InvokeParams(dc, member, std::move(args)));
  };
  struct Case {
    const char* member;
    uint16_t code;
    const char* count_name;
    int32_t client_count;
  } cases[] = {
      {"BatchReadRecord", fn::kNewBatchReadRecord, "RecordCount", 0},
      {"BatchReadRecord", fn::kNewBatchReadRecord, "RecordCount", 99},
      {"BatchReadRecord", fn::kNewBatchReadRecord, "RecordCount", 4},
      {"BatchReadRecordNotDel", fn::kNewReadRecordNotDel, "RecordCount", 0},
      {"BatchReadRecordNotDel", fn::kNewReadRecordNotDel, "RecordCount", 3},
      {"BatchReadDelRecord", fn::kNewBatchReadDelRecord, "Count", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.member) + " count " + std::to_string(k.client_count));
    Json args;
    if (std::string(k.member) == "BatchReadRecord")
      args = Json::array({5, 0, FormatArg(), k.client_count, nullptr, true});
    else if (std::string(k.member) == "BatchReadRecordNotDel")
      args = Json::array({5, 10, FormatArg(), 0, k.client_count, nullptr});
    else
      args = Json::array({5, FormatArg(), 10, 0, k.client_count, nullptr});
    sim->FailFunction(0, k.code, 0, 1, 5);
    Json r = call(k.member, args);
    EXPECT_EQ(r["return"], 5);
    EXPECT_EQ(r["out"][k.count_name], 0);
    if (std::string(k.member) == "BatchReadRecord") {
      const std::vector<uint8_t> records = JsonToVariant(r["out"]["Records"]).bytes();
      EXPECT_EQ(records, std::vector<uint8_t>(icrecord_layout::kBatchSize, 0));
    } else {
      EXPECT_TRUE(r["out"]["Records"].is_null()) << r["out"].dump().substr(0, 200);
    }
  }
  auto db = OpenSqliteFile(*home_ / "BaseData.db");
  EXPECT_EQ(ValueAsInteger(db->Query(Sql{"select count(*) from devicedata"}).rows[0][0]), 0);
  EXPECT_EQ(sim->Records(0).fresh, 5);

  // The next read that succeeds hands out all five.
  sim->ClearFaults(0);
  BatchReply b = ReadBatch(server->client(), dc, true);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.count, 5);
}

// The list-card members: the storage format by generation, a failed format
// read adding nothing, deletions that the name-list cache follows, the
// pass-time texts.
TEST_F(DataControlCollection, ListCardMembers) {
  auto bytes = [](const std::string& text) {
    return VariantToJson(Variant::Bytes(std::vector<uint8_t>(text.begin(), text.end())));
  };
  auto received_text = [&](uint16_t code, size_t i) {
    std::optional<sdk::Values> v = sim->LastRequest(0, code);
    if (!v || v->size() <= i) return std::string("<none>");
    std::string t((*v)[i].bytes.begin(), (*v)[i].bytes.end());
    return t.substr(0, t.find('\0'));
  };
  struct Case {
    double generation;
    const char* format_sent;  // by the single-card adds
  } cases[] = {{3.0, ""}, {4.0, "FMT-A"}};
  for (const auto& gc : cases) {
    SCOPED_TRACE(gc.generation);
    Fresh(gc.generation);
    Start();
    auto call = [&](const std::string& member, Json args) {
      return server->client().Call("Invoke", InvokeParams(dc, member, std::move(args)));
    };
    ASSERT_EQ(call("SetDeviceListCardSaveFormat", Json::array({5, bytes("FMT-A and more"), 5}))["return"], 0);
    Json f = call("ReadDeviceListCardSaveFormat", Json::array({5, 0, nullptr, 0}));
    EXPECT_EQ(JsonToVariant(f["out"]["ListCardFmt"]).bytes().size(), 5u);
    EXPECT_EQ(f["out"]["ListCardFmtLen"], 5);
    EXPECT_EQ(call("SetDeviceListCardSaveFormat", Json::array({5, "no bytes", 5}))["return"], 12);

    ASSERT_EQ(call("AddOneWhiteListCard", Json::array({5, "1001", "E1", "Ann"}))["return"], 0);
    EXPECT_EQ(received_text(fn::kNewSetAllowedCard, 0), gc.format_sent);
    ASSERT_EQ(call("AddOneBlackListCard", Json::array({5, "2001", "E2", nullptr}))["return"], 0);
    EXPECT_EQ(received_text(fn::kNewSetBlackCard, 0), gc.format_sent);
    EXPECT_EQ(received_text(fn::kNewSetBlackCard, 3), "") << "a null name is the empty text";
    // A failed format read adds nothing and answers its status.
    sim->FailCalls(0, 1, 5);
    EXPECT_EQ(call("AddDoorPassListCard", Json::array({5, 127, "0800", "1200", "3001", "E3", "Door"}))["return"], 5);
    EXPECT_EQ(sim->Lists(0).door_pass, 0);
    EXPECT_EQ(call("AddDoorPassListCard", Json::array({5, 127, "0800", "1200", "3001", "E3", "Door"}))["return"], 0);
    EXPECT_EQ(received_text(fn::kNewSetAllowedCardEx, 0), "FMT-A");
    EXPECT_EQ(sim->Lists(0).allowed, 1);
    EXPECT_EQ(sim->Lists(0).blocked, 1);
    EXPECT_EQ(sim->Lists(0).door_pass, 1);
    Json count = call("ReadListCardCount", Json::array({5, 77, 0, 0, 0}));
    EXPECT_EQ(count["out"]["ListCardLen"], 77) << "not written";
    EXPECT_EQ(count["out"]["allow"], 1);
    EXPECT_EQ(count["out"]["black"], 1);
    // A format read that fails does not stop a single card: it goes with an
    // all-zero format, and Result is the terminal's answer to the card.
    for (const char* member : {"AddOneWhiteListCard", "AddOneBlackListCard"}) {
      const bool white = std::string(member) == "AddOneWhiteListCard";
      const uint16_t code = white ? fn::kNewSetAllowedCard : fn::kNewSetBlackCard;
      const uint64_t reads = sim->Received(0, fn::kNewReadListCardSaveFormat);
      sim->FailFunction(0, fn::kNewReadListCardSaveFormat, 0, 1, 5);
      EXPECT_EQ(call(member, Json::array({5, white ? "1002" : "2002", "E9", "Bo"}))["return"], 0) << member;
      sim->ClearFaults(0);
      EXPECT_EQ(sim->Received(0, fn::kNewReadListCardSaveFormat), reads + (gc.generation >= 4.0 ? 1 : 0)) << member;
      EXPECT_EQ(received_text(code, 1), white ? "1002" : "2002") << member;
      EXPECT_EQ(received_text(code, 0), "") << member;
    }
    EXPECT_EQ(sim->Lists(0).allowed, 2);
    EXPECT_EQ(sim->Lists(0).blocked, 2);

    // The cache forgets what the terminal deleted, from the table.
    auto db = OpenSqliteFile(*home_ / "BaseData.db");
    db->ExecuteRaw(
        "INSERT INTO Namelist (Dev_id, CardNo, Emp_No, Emp_Name, listType, BeginTime, EndTime, Week) VALUES "
        "(5,'1001','E1','Ann',1,'','',0), (5,'2001','E2','',0,'','',0), (6,'1001','E1','Ann',1,'','',0)");
    auto cached = [&](const std::string& where) {
      auto rs = db->Query(Sql{"select count(*) from Namelist where " + where});
      return ValueAsInteger(rs.rows[0][0]).value_or(-1);
    };
    EXPECT_EQ(call("DeleteOnWhiteListCard", Json::array({5, "1001"}))["return"], 0);
    EXPECT_EQ(cached("Dev_id = 5 and CardNo = '1001'"), 0);
    EXPECT_EQ(cached("Dev_id = 6"), 1) << "another terminal's rows stay";
    EXPECT_EQ(call("DeleteAllListCard", Json::array({5}))["return"], 0);
    EXPECT_EQ(cached("Dev_id = 5"), 0);
    EXPECT_EQ(sim->Lists(0).total, 0);

    // Pass-time texts, no terminal.
    Json set = call("SetLisCardTime", Json::array({5, "0800-1200\n1300-1800"}));
    EXPECT_EQ(set["return"], 0);
    EXPECT_EQ(call("GetListCardTime", Json::array({5, ""}))["out"]["PassTime"], "0800-1200\r\n1300-1800\r\n");
    Json none = call("GetListCardTime", Json::array({9, "old"}));
    EXPECT_EQ(none["return"], 0);
    EXPECT_EQ(none["out"]["PassTime"], "");
  }
}

}  // namespace
