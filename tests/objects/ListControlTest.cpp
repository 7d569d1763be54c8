// ListControl called remotely: the server program (started by process id in
// a temporary home) downloading name lists to a simulated terminal over
// TCP, reading them back and keeping its cache in BaseData.db.
//
// What is checked is what reaches the terminal (the simulator counts every
// entry the add and download functions carried and keeps what it took),
// what the cache table holds afterwards, and what the client gets back:
// results, outs, filled lists and events.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceProtocol.h"
#include "JsonValue.h"
#include "NameListEntry.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "support/DatabaseFile.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"

using namespace itarnvale;
using namespace itarnvale::test;
using itarnvale::sim::ChannelKind;
using itarnvale::sim::Simulator;
namespace fn = itarnvale::sdk::fn;

namespace {

// Lines of a list text, each ended by CR LF.
std::string LinesOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// n texts: prefix + number, from `first`.
std::vector<std::string> Numbered(const std::string& prefix, int first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(first + i));
  return out;
}

// The texts of one batched download, line i of each belonging to entry i.
struct Lists {
  std::vector<std::string> cards, emps, names;
  std::vector<std::string> custom[4];
};

Lists MakeLists(int first, int n) {
  Lists l;
  l.cards = Numbered("", 10000000 + first, n);
  l.emps = Numbered("E", first, n);
  l.names = Numbered("N", first, n);
  for (int k = 0; k < 4; ++k) l.custom[k] = Numbered("C" + std::to_string(k + 1) + "-", first, n);
  return l;
}

// One server on one simulated terminal 5 over TCP.
class ListControlTest : public ::testing::Test {
 protected:
  // A new terminal of `generation` and a new server with `options` added
  // to [Options].
  void Start(double generation, const std::string& options = "") {
    client.reset();
    server.reset();
    sim::TerminalConfig config = SimTerminal(5, ChannelKind::kTcp);
    config.generation = generation;
    sim = std::make_unique<Simulator>(std::vector<sim::TerminalConfig>{config});
    server = std::make_unique<RemoteServer>(ITARNVALE_SERVER,
                                            "DeviceThreads=1\nRecordSynchronous=NORMAL\n" + options,
                                            "Timeout=300\nRetries=1\nLibrary=" COUNTING_LIBRARY "\n");
    client = server->Connect();
    Json dev = Create("DevControl");
    RegisterSite(*client, dev, *sim);
    lc = Create("ListControl");
  }

  Json Create(const std::string& cls) {
    return client->Call("CreateObject", {{"class", "ITarnvaleDrv." + cls}})["object"];
  }
  Json Invoke(const Json& object, const std::string& member, Json args, const std::string& kind = "method") {
    return client->Call("Invoke", InvokeParams(object, member, std::move(args), kind));
  }
  Json Call(const std::string& member, Json args) { return Invoke(lc, member, std::move(args)); }

  // DownLoadListCard (or, with `ex`, DownLoadListCardEx) of `l` to terminal 5.
  Json Download(const Lists& l, bool ex, int32_t list_type = 1, const std::string& begin = "0800",
                const std::string& end = "1800", int32_t week = 127) {
    std::string fmt = "FMT";
    Json args = Json::array({5, VariantToJson(Variant::Bytes({fmt.begin(), fmt.end()})), 3, list_type, week, begin,
                             end, LinesOf(l.cards), LinesOf(l.emps), LinesOf(l.names)});
    if (ex)
      for (int k = 0; k < 4; ++k) args.push_back(LinesOf(l.custom[k]));
    return Call(ex ? "DownLoadListCardEx" : "DownLoadListCard", std::move(args));
  }

  // A TNameListArray of this connection as an argument.
  Json NewList() { return Create("TNameListArray"); }
  static Json Arg(const Json& object) { return Json{{"$object", object}}; }
  int32_t CountOf(const Json& list) { return Invoke(list, "Count", Json::array(), "get")["return"]; }
  Json ItemOf(const Json& list, int32_t i) { return Invoke(list, "Items", {i}, "get")["return"]; }

  // Rows of the cache table matching `where`.
  long long Cached(const std::string& where = "1=1") {
    auto db = OpenSqliteFile(server->home() / "BaseData.db");
    auto rs = db->Query(Sql{"select count(*) from Namelist where " + where});
    return ValueAsInteger(rs.rows[0][0]).value_or(-1);
  }
  int64_t Carried() const { return sim->ListEntriesReceived(0); }
  // The terminal's entry of `card`.
  std::optional<NameListFields> Held(const std::string& card) const {
    for (const NameListFields& e : sim->ListEntries(0))
      if (e.card_no == card) return e;
    return std::nullopt;
  }

  std::unique_ptr<Simulator> sim;
  std::unique_ptr<RemoteServer> server;
  std::unique_ptr<RpcClient> client;
  Json lc;
};

// Ten new cards go in flushes of 4, 4 and 2 by the route of the terminal's
// generation; the same ten again cost no transfer (the copy follows what was
// stored), before and after RefrushNameList.
TEST_F(ListControlTest, BatchedDownloadTakesTheRouteOfTheGenerationAndSkipsWhatIsCached) {
  struct Case {
    double generation;
    bool ex;
    uint16_t route;  // the function that carries the entries
  } cases[] = {
      {3.0, false, fn::kNewDownLoadCardList},      {4.0, false, fn::kNewDownLoadCardList},
      {4.0, true, fn::kNewDownLoadCardListOfCustom}, {4.05, false, fn::kNewDownLoadNameList},
      {5.0, true, fn::kNewDownLoadNameList},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.generation) + (k.ex ? " Ex" : ""));
    Start(k.generation);
    const Lists l = MakeLists(1, 10);
    ASSERT_EQ(Download(l, k.ex)["return"], 0);
    EXPECT_EQ(sim->Received(0, k.route), 3u);
    EXPECT_EQ(Carried(), 10);
    EXPECT_EQ(sim->Lists(0).allowed, 10);
    EXPECT_EQ(Cached("Dev_id = 5 and listType = 1 and Week = 127 and BeginTime = '0800' and EndTime = '1800'"), 10);
    if (k.ex) {
      EXPECT_EQ(Cached("CustomInfo3 = 'C3-10'"), 1);
    }
    if (k.route != fn::kNewDownLoadNameList) {
      // The last flush: the two entries as texts of lines ending in CR LF.
      std::optional<sdk::Values> v = sim->LastRequest(0, k.route);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(std::string((*v)[5].bytes.begin(), (*v)[5].bytes.end()).substr(0, 20), "10000009\r\n10000010\r\n");
      EXPECT_EQ(std::string((*v)[0].bytes.begin(), (*v)[0].bytes.end()).substr(0, 3), "FMT");
    }
    const std::optional<NameListFields> held = Held("10000007");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->emp_no, "E7");
    EXPECT_EQ(held->emp_name, "N7");
    EXPECT_EQ(held->custom[1], k.ex ? "C2-7" : "");
    for (bool refreshed : {false, true}) {
      if (refreshed) Call("RefrushNameList", Json::array());
      ASSERT_EQ(Download(l, k.ex)["return"], 0);
      EXPECT_EQ(sim->Received(0, k.route), 3u) << "refreshed " << refreshed;
      EXPECT_EQ(Cached(), 10) << "an upsert, no second row";
    }
  }
}

// The pass periods as the terminal receives them on the entry route, and
// the periods refused before any connect.
TEST_F(ListControlTest, PassPeriodsBecomeTheTimeBitmapOrAreRefused) {
  struct Case {
    const char* begin;
    const char* end;
    int32_t result;
    TimeBitmap bits;
  } cases[] = {
      {"0800", "1200", 0, {0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}},
      {"0800", "0800", 0, {}},
      {"", "", 0, {}},
      {"0000", "2400", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"08001330", "12001800", 0, {0x00, 0x00, 0xFF, 0xF8, 0x0F, 0x00}},
      {"0815", "1200", 12, {}},
      {"08001300", "1200", 12, {}},
      {"1200", "0800", 12, {}},
      {"0800", "", 12, {}},
  };
  Start(5.0);
  int first = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.begin) + "-" + k.end);
    const uint64_t asked = sim->Received(0, fn::kNewGetDeviceType);
    const int64_t carried = Carried();
    Lists l = MakeLists(first, 1);
    first += 1;
    EXPECT_EQ(Download(l, false, 1, k.begin, k.end)["return"], k.result);
    if (k.result != 0) {
      EXPECT_EQ(sim->Received(0, fn::kNewGetDeviceType), asked) << "refused before any traffic";
      EXPECT_EQ(Carried(), carried);
      EXPECT_EQ(Cached("CardNo = '" + l.cards[0] + "'"), 0);
      continue;
    }
    std::optional<NameListFields> held = Held(l.cards[0]);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->time_bits, k.bits);
    EXPECT_EQ(held->dev_id, 5);
    EXPECT_EQ(held->week, 127);
  }
}

// Failed flushes keep their entries pending for the next flush; sixteen
// pending and refused end the call with the terminal's status.
TEST_F(ListControlTest, FailedFlushesKeepTheirEntriesUpToTheArray) {
  struct Case {
    const char* what;
    int cards;
    int skip, fail;  // of the downloads, served then refused
    int32_t result;
    uint64_t calls;   // downloads the terminal received
    int64_t carried;  // entries it took
    long long cached;
  } cases[] = {
      // 4 taken, 4 refused, then 5 (the four and the ninth) and 3.
      {"the second flush fails once", 12, 1, 1, 0, 4, 12, 12},
      // Pending 4, 5, ... 16 refused: the call ends there.
      {"every flush fails", 20, 0, 1000, 5, 13, 0, 0},
      {"the last flush fails", 6, 1, 1, 5, 2, 4, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Start(5.0);
    sim->FailFunction(0, fn::kNewDownLoadNameList, k.skip, k.fail, 5);
    EXPECT_EQ(Download(MakeLists(1, k.cards), false)["return"], k.result);
    EXPECT_EQ(sim->Received(0, fn::kNewDownLoadNameList), k.calls);
    EXPECT_EQ(Carried(), k.carried);
    EXPECT_EQ(Cached(), k.cached);
  }
}

// A line list shorter than the card list, found when its line is needed:
// 8, the connection closed; what was flushed before stays on the terminal
// and in the cache.
TEST_F(ListControlTest, AShortLineListEndsTheDownloadWithEight) {
  Start(5.0);
  Lists l = MakeLists(1, 6);
  l.emps.resize(5);
  EXPECT_EQ(Download(l, false)["return"], 8);
  EXPECT_EQ(Carried(), 4);
  EXPECT_EQ(Cached(), 4);
  // Ex: a free-text line is needed only by an entry that is sent.
  Lists x = MakeLists(1, 6);
  for (int k = 0; k < 4; ++k) x.custom[k].clear();
  x.names = l.names;
  EXPECT_EQ(Download(x, true)["return"], 8) << "the first entry is no longer cached as it is";
}

// The large case: 10,000 entries, then 100 names and 100 free texts
// changed: exactly those 200 travel; cards deleted from the terminal leave
// the cache and travel again when they come back.
TEST_F(ListControlTest, TenThousandEntriesThenOnlyTheChangedOnes) {
  Start(5.0);
  Lists l = MakeLists(1, 10000);
  ASSERT_EQ(Download(l, true)["return"], 0);
  ASSERT_EQ(Carried(), 10000);
  ASSERT_EQ(sim->Lists(0).allowed, 10000);
  ASSERT_EQ(Cached(), 10000);

  for (int i = 0; i < 100; ++i) {
    l.names[static_cast<size_t>(i * 97)] = "Renamed" + std::to_string(i);
    l.custom[i % 4][static_cast<size_t>(i * 97 + 50)] = "Changed" + std::to_string(i);
  }
  ASSERT_EQ(Download(l, true)["return"], 0);
  EXPECT_EQ(Carried(), 10200);
  EXPECT_EQ(Cached(), 10000);
  EXPECT_EQ(Held(l.cards[97 * 33])->emp_name, "Renamed33");
  EXPECT_EQ(Held(l.cards[97 * 34 + 50])->custom[34 % 4], "Changed34");
  EXPECT_EQ(Cached("Emp_Name like 'Renamed%'"), 100);

  // Three deleted on the terminal, through each kind of deletion.
  EXPECT_EQ(Call("DeleteOnWhiteListCard", {5, l.cards[10]})["return"], 0);
  EXPECT_EQ(Call("DeleteOnWhiteListCard", {5, l.emps[20]})["return"], 0) << "by employee number";
  EXPECT_EQ(Call("DeleteNameList", {5, 1, 0, l.cards[30]})["return"], 0);
  EXPECT_EQ(Cached(), 9997);
  EXPECT_EQ(sim->Lists(0).allowed, 9997);
  ASSERT_EQ(Download(l, true)["return"], 0);
  EXPECT_EQ(Carried(), 10203);
  EXPECT_EQ(sim->Lists(0).allowed, 10000);
  EXPECT_EQ(Cached(), 10000);

  // Everything deleted: all of it travels again.
  EXPECT_EQ(Call("DeleteAllWhiteCard", {5})["return"], 0);
  EXPECT_EQ(Cached(), 0);
  ASSERT_EQ(Download(l, true)["return"], 0);
  EXPECT_EQ(Carried(), 20203);
}

// The deletions the cache follows, each on the terminal's 0 only.
TEST_F(ListControlTest, DeletionsTheCacheFollows) {
  struct Case {
    const char* member;
    Json args;
    const char* gone;  // the cache rows that go
    int32_t result;
  } cases[] = {
      {"DeleteOnWhiteListCard", {5, "10000001"}, "listType = 1 and CardNo = '10000001'", 0},
      {"DeleteOnBlackListCard", {5, "E102"}, "listType = 0 and Emp_No = 'E102'", 0},
      {"DeleteAllWhiteCard", {5}, "listType = 1", 0},
      {"DeleteAllBlackCard", {5}, "listType = 0", 0},
      {"DeleteAllNameList", {5}, "1=1", 0},
      {"DeleteNameList", {5, 0, 1, ""}, "listType = 0", 0},
      {"DeleteNameList", {5, 1, 0, "E3"}, "listType = 1 and Emp_No = 'E3'", 0},
      {"DeleteNameList", {5, 1, 0, "99999"}, "1=0", 12},
  };
  Start(5.0);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.member) + " " + k.args.dump());
    Call("DeleteAllNameList", {5});
    ASSERT_EQ(Download(MakeLists(1, 4), false, 1)["return"], 0);
    ASSERT_EQ(Download(MakeLists(101, 4), false, 0, "0900", "1000")["return"], 0);
    const long long before = Cached(), going = Cached(k.gone);
    EXPECT_EQ(Call(k.member, k.args)["return"], k.result);
    EXPECT_EQ(Cached(), before - going);
    EXPECT_EQ(Cached(k.gone), 0);
  }
  // A refusal by the terminal leaves the cache alone.
  sim->FailCalls(0, 1, 5);
  const long long before = Cached();
  EXPECT_EQ(Call("DeleteAllWhiteCard", {5})["return"], 5);
  EXPECT_EQ(Cached(), before);
}

// DownLoadNameList: min(iCount, Count) items, cached ones skipped (the cache
// is not written), chunks of 16, the first failure ends it.
TEST_F(ListControlTest, DownLoadNameListSendsTheUncachedItemsInChunks) {
  Start(5.0);
  ASSERT_EQ(Download(MakeLists(1, 1), false, 1, "0800", "1200")["return"], 0);
  Json list = NewList();
  auto item = [](int i, const std::string& begin) {
    return Json{{"ListType", 1},  {"CardNo", std::to_string(10000000 + i)}, {"Emp_No", "E" + std::to_string(i)},
                {"Emp_Name", "N" + std::to_string(i)}, {"Week", 127}, {"BeginTime", begin}, {"EndTime", "1200"},
                {"Password", "12"}, {"Right", 3}, {"CustomInfo1", ""}};
  };
  for (int i = 1; i <= 20; ++i) Invoke(list, "Add", {item(i, "0800")});
  const long long cached = Cached();
  struct Case {
    const char* what;
    int32_t count;
    int fail_after;  // downloads served before a refusal; -1 none
    int32_t result;
    uint64_t calls;
    int64_t carried;
  } cases[] = {
      {"three, one cached", 3, -1, 0, 1, 2},
      {"more than the list holds: 20, one cached", 50, -1, 0, 2, 19},
      {"the first chunk refused", 50, 0, 5, 1, 0},
      {"none", 0, -1, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint64_t calls = sim->Received(0, fn::kNewDownLoadNameList);
    const int64_t carried = Carried();
    if (k.fail_after >= 0) sim->FailFunction(0, fn::kNewDownLoadNameList, k.fail_after, 1, 5);
    EXPECT_EQ(Call("DownLoadNameList", {5, k.count, Arg(list)})["return"], k.result);
    EXPECT_EQ(sim->Received(0, fn::kNewDownLoadNameList) - calls, k.calls);
    EXPECT_EQ(Carried() - carried, k.carried);
    EXPECT_EQ(Cached(), cached) << "the cache is not written";
  }
  std::optional<NameListFields> held = Held("10000002");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->password, "12");
  EXPECT_EQ(held->right, 3);
  EXPECT_EQ(held->dev_id, 0);
  EXPECT_EQ(held->time_bits, (TimeBitmap{0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}));
  // An item with an invalid period: 12 before any traffic.
  Invoke(list, "Items", {0, item(1, "0815")}, "put");
  const uint64_t calls = sim->Received(0, fn::kNewDownLoadNameList);
  EXPECT_EQ(Call("DownLoadNameList", {5, 1, Arg(list)})["return"], 12);
  EXPECT_EQ(sim->Received(0, fn::kNewDownLoadNameList), calls);
}

// ReadDeviceListCard fills the client's list from the terminal, asking a
// failed read again up to three more times; ReadDBListCard from the cache.
TEST_F(ListControlTest, ReadBackFromTheTerminalAndFromTheCache) {
  Start(5.0);
  ASSERT_EQ(Download(MakeLists(1, 40), true)["return"], 0);
  Json list = NewList();
  struct Case {
    const char* what;
    uint16_t fail_code;
    int skip, fail;
    int32_t result;
    int32_t count;
  } cases[] = {
      {"all of them", 0, 0, 0, 0, 40},
      {"a read refused three times", fn::kNewReadDeviceListCard, 1, 3, 0, 40},
      {"a read refused four times", fn::kNewReadDeviceListCard, 1, 4, 7, 16},
      {"the format not read", fn::kNewReadListCardSaveFormat, 0, 1, 7, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Invoke(list, "Add", {{{"CardNo", "old"}}});
    const int32_t before = CountOf(list);
    if (k.fail_code != 0) sim->FailFunction(0, k.fail_code, k.skip, k.fail, 7);
    EXPECT_EQ(Call("ReadDeviceListCard", {5, Arg(list)})["return"], k.result);
    if (k.count < 0) {
      EXPECT_EQ(CountOf(list), before) << "the list is left as it was";
      continue;
    }
    ASSERT_EQ(CountOf(list), k.count);
    Json e = ItemOf(list, 6);
    EXPECT_EQ(e["CardNo"], "10000007");
    EXPECT_EQ(e["Emp_No"], "E7");
    EXPECT_EQ(e["Emp_Name"], "N7");
    EXPECT_EQ(e["Devid"], 5);
    EXPECT_EQ(e["Week"], 127);
    EXPECT_EQ(e["ListType"], 1);
    EXPECT_EQ(e["CustomInfo1"], "") << "only the fields named are read back";
  }

  // From the cache, ordered by list kind and card, every column.
  ASSERT_EQ(Download(MakeLists(100, 2), false, 0)["return"], 0);
  Json db = NewList();
  Json r = Call("ReadDBListCard", {5, Arg(db)});
  EXPECT_TRUE(r["return"].is_null()) << "Result is not written: " << r.dump();
  ASSERT_EQ(CountOf(db), 42);
  EXPECT_EQ(ItemOf(db, 0)["CardNo"], "10000100");
  EXPECT_EQ(ItemOf(db, 0)["ListType"], 0);
  Json e = ItemOf(db, 2);
  EXPECT_EQ(e["CardNo"], "10000001");
  EXPECT_EQ(e["BeginTime"], "0800");
  EXPECT_EQ(e["EndTime"], "1800");
  EXPECT_EQ(e["CustomInfo4"], "C4-1");
  EXPECT_EQ(e["Devid"], 5);
  EXPECT_TRUE(Call("ReadDBListCard", {6, Arg(db)})["return"].is_null()) << "another terminal";
  EXPECT_EQ(CountOf(db), 0);
}

// OnReadNameList after each Add, Stop reset before each raise; the client's
// Stop in the second event leaves two entries.
TEST_F(ListControlTest, ReadDBListCardRaisesOnReadNameListUntilStop) {
  Start(5.0);
  ASSERT_EQ(Download(MakeLists(1, 5), false)["return"], 0);
  Json list = NewList();
  std::vector<Json> seen;
  int stop_at = 2;
  client->OnRequest([&](const std::string& method, const Json& params) {
    EXPECT_EQ(method, "Event");
    seen.push_back(params);
    return Json{{"out", {{"Stop", static_cast<int>(seen.size()) == stop_at}}}};
  });
  ASSERT_EQ(client->Call("Advise", {{"object", lc}})["interface"], "IListControlEvents");
  Call("ReadDBListCard", {5, Arg(list)});
  EXPECT_EQ(CountOf(list), 2);
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["event"], "OnReadNameList");
    EXPECT_EQ(seen[i]["dispid"], 0xCA);
    EXPECT_EQ(seen[i]["args"]["max"], 5);
    EXPECT_EQ(seen[i]["args"]["Pos"], static_cast<int>(i + 1));
    EXPECT_EQ(seen[i]["args"]["Stop"], false) << "reset before each raise";
  }
  // No Stop: every row, one event each.
  seen.clear();
  stop_at = 0;
  Call("ReadDBListCard", {5, Arg(list)});
  EXPECT_EQ(CountOf(list), 5);
  EXPECT_EQ(seen.size(), 5u);
  // Not advised: every row, no event.
  client->Call("Unadvise", {{"object", lc}});
  seen.clear();
  Call("ReadDBListCard", {5, Arg(list)});
  EXPECT_EQ(CountOf(list), 5);
  EXPECT_TRUE(seen.empty());
}

// A client that never answers OnReadNameList: other clients are served
// meanwhile, and after the event time-out the read ends with 7, the list
// holding the one entry delivered.
TEST_F(ListControlTest, AnUnansweredEventEndsTheReadWithSeven) {
  Start(5.0, "EventTimeout=2\n");
  ASSERT_EQ(Download(MakeLists(1, 5), false)["return"], 0);
  auto silent = server->Connect();
  Json slc = silent->Call("CreateObject", {{"class", "ITarnvaleDrv.ListControl"}})["object"];
  Json list = silent->Call("CreateObject", {{"class", "ITarnvaleDrv.TNameListArray"}})["object"];
  silent->Call("Advise", {{"object", slc}});
  silent->SendRaw(Json{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "Invoke"},
                       {"params", InvokeParams(slc, "ReadDBListCard", {5, Arg(list)})}}
                      .dump());
  std::optional<Json> event = silent->ReadMessage();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["method"], "Event");
  // Another client, the same terminal and the cache, while the event waits.
  Json other = NewList();
  Json count = Call("ReadListCardCount", {5, 0, 0, 0, 0});
  EXPECT_EQ(count["return"], 0);
  EXPECT_EQ(count["out"]["White"], 5);
  Call("ReadDBListCard", {5, Arg(other)});
  EXPECT_EQ(CountOf(other), 5);
  // The silent client's call ends by itself.
  std::optional<Json> reply = silent->ReadMessage();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["id"], 99);
  EXPECT_EQ((*reply)["result"]["return"], 7);
  EXPECT_EQ(silent->Call("Invoke", InvokeParams(list, "Count", Json::array(), "get"))["return"], 1);
}

// OnAfterDownLoad: raised only with AfterDownLoadEvents, after each entry a
// flush put on the terminal; Stop ends the download.
TEST_F(ListControlTest, OnAfterDownLoadReportsProgressAndStops) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "AfterDownLoadEvents=1" : "default");
    Start(5.0, on ? "AfterDownLoadEvents=1\n" : "");
    std::vector<Json> seen;
    client->OnRequest([&](const std::string&, const Json& params) {
      seen.push_back(params);
      return Json{{"out", {{"Stop", seen.size() == 6}}}};
    });
    client->Call("Advise", {{"object", lc}});
    EXPECT_EQ(Download(MakeLists(1, 12), false)["return"], 0);
    if (!on) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(Carried(), 12);
      continue;
    }
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(Carried(), 8) << "the flush that held the sixth entry, and no more";
    EXPECT_EQ(Cached(), 8);
    const Json& a = seen[4]["args"];
    EXPECT_EQ(seen[4]["event"], "OnAfterDownLoad");
    EXPECT_EQ(a["CardNo"], "10000005");
    EXPECT_EQ(a["EmpNo"], "E5");
    EXPECT_EQ(a["Name"], "N5");
    EXPECT_EQ(a["max"], 12);
    EXPECT_EQ(a["Position"], 5);
    EXPECT_EQ(a["Stop"], false);
  }
}

// The members that are one library call, and the count text.
TEST_F(ListControlTest, SingleCallMembers) {
  Start(5.0);
  ASSERT_EQ(Download(MakeLists(1, 3), false, 1)["return"], 0);
  ASSERT_EQ(Download(MakeLists(11, 2), false, 0)["return"], 0);
  Json count = Call("ReadListCardCount", {5, 77, 0, 0, 0});
  EXPECT_EQ(count["return"], 0);
  EXPECT_EQ(count["out"]["ListCardLen"], 77) << "not written";
  EXPECT_EQ(count["out"]["max"], 10000);
  EXPECT_EQ(count["out"]["White"], 3);
  EXPECT_EQ(count["out"]["black"], 2);
  Json cap = Call("SetListCardCapacity", {5, 2});
  EXPECT_EQ(cap["return"], 0);
  EXPECT_EQ(cap["out"]["MaxCapacity"], 5) << "never below the entries held";
  EXPECT_EQ(Call("SetNameListFormatEx", {5, "CardNo,Emp_No"})["return"], 0);
  Json fmt = Call("ReadNameListFormatEx", {5, 0, "old"});
  EXPECT_EQ(fmt["return"], 0);
  EXPECT_EQ(fmt["out"]["NameListLen"], 356);
  EXPECT_EQ(fmt["out"]["NameListFormat"], "CardNo,Emp_No");
  Json text = Call("ReadDeviceNameListCount", {5, "old"});
  EXPECT_EQ(text["return"], 0);
  EXPECT_EQ(text["out"]["NameListCount"],
            "[NameListLen]=[356],[MaxTotal]=[5],[White]=[3],[Black]=[2],[Remain]=[0],[Charge]=[0]");
  EXPECT_EQ(Call("SetListCardCapacity", {5, 100})["out"]["MaxCapacity"], 100);
  EXPECT_EQ(Call("DownLoadNameListByString", {5, 2, "1,20000001,E21\r\n2,20000002,E22\r\n"})["return"], 0);
  EXPECT_EQ(Cached("CardNo like '2000%'"), 0) << "no cache";
  Json lines = Call("ReadDeviceNameListByString", {5, 5, 0, ""});
  EXPECT_EQ(lines["return"], 0);
  EXPECT_EQ(lines["out"]["NameListCount"], 2);
  EXPECT_EQ(lines["out"]["NameListString"].get<std::string>().substr(0, 15), "1,20000001,E21,");
  // Failures: the outs as the client sent them.
  sim->FailCalls(0, 1, 7);
  Json failed = Call("ReadDeviceNameListCount", {5, "old"});
  EXPECT_EQ(failed["return"], 7);
  EXPECT_EQ(failed["out"]["NameListCount"], "old");
  sim->FailCalls(0, 1, 7);
  failed = Call("ReadNameListFormatEx", {5, 9, "old"});
  EXPECT_EQ(failed["return"], 7);
  EXPECT_EQ(failed["out"]["NameListLen"], 9);
  EXPECT_EQ(failed["out"]["NameListFormat"], "old");
  // A terminal that is not in the directory: its empty record's connect
  // status (no serial port 0), nothing else.
  const int64_t carried = Carried();
  EXPECT_EQ(Call("ReadListCardCount", {9, 0, 1, 2, 3})["return"], 5);
  EXPECT_EQ(Call("DownLoadListCard", {9, nullptr, 0, 1, 0, "", "", "1", "E1", "N1"})["return"], 5);
  EXPECT_EQ(Carried(), carried);
}

}  // namespace
