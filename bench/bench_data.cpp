// Storage benchmarks of the data core, each measured side by side with its
// baseline in the same run:
//   1. records stored per second when batches of 16 go through
//      AddDeviceDataBatch (each batch committed with the record store's
//      default synchronous=FULL before the call returns, keyed, insert or
//      ignore), against a raw prepared SQLite insert of the same 100,000
//      rows in batches of 16, each committed with synchronous=FULL (WAL).
//      Goal: ours/raw at least 0.5.
//   2. name-list cache checks per second on a 100,000-row list, against a
//      linear scan of the same in-memory rows. Goal: at least 1000x faster.
//   3. a 100,000-entry resend of a batched download (DownLoadListCardEx's
//      line lists) with every entry cached: entries judged per second by
//      the members' own path (the lists cut into lines, each entry made and
//      checked with its name and free texts, UncachedEntry), no library
//      loaded and so no call; against the bare key lookups of the same
//      entries (LocateNameList). Goal: at least 1,000,000 entries/s.
//   4. records collected end to end: the server program (started in a
//      temporary home, the device library loaded) reading 100,000 records
//      with BatchReadRecord from 4 simulated terminals over loopback TCP,
//      one client per terminal, each batch committed with synchronous=FULL
//      before the terminal is told to drop it; against the raw prepared
//      insert of 1. measured again in the same run. Goal: at least 0.5.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <thread>

#include "CodePage.h"
#include "DataController.h"
#include "ICRecord.h"
#include "JsonValue.h"
#include "RpcClient.h"
#include "Simulator.h"
#include "TarnvaleListControl.h"
#include "uOString.h"
#ifdef ITARNVALE_SERVER
#include "support/DatabaseFile.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"
#endif

using namespace itarnvale;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "itv-bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::vector<TICRecord> MakeRecords(int n) {
  std::vector<TICRecord> recs(n);
  for (int i = 0; i < n; ++i) {
    using namespace icrecord_layout;
    char card[17];
    std::snprintf(card, sizeof card, "%010d", 100000 + i);
    recs[i].SetText(kCardNo, card);
    recs[i].SetText(kEmpNo, "E" + std::to_string(i % 5000));
    recs[i].SetText(kEmpName, "Worker " + std::to_string(i % 5000));
    recs[i].SetInt32(kDevId, 1 + i % 8);
    recs[i].SetText(kCardTime, "2026-12-12 08:00:00");
    recs[i].SetInt32(kConsume, i % 300);
    recs[i].SetInt32(kBlanace, 1000);
    recs[i].SetInt32(kTimes, i % 7);
    recs[i].SetInt32(kFlag, 1);
  }
  return recs;
}

double RawInsert(const std::filesystem::path& file, const std::vector<TICRecord>& recs, size_t batch) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=10000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE devicedata (dev_id INTEGER, cardno TEXT, emp_no TEXT, emp_name TEXT, "
               "card_time TEXT, consume INTEGER, blanace INTEGER, times INTEGER, flag INTEGER, "
               "sign INTEGER)",
               nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "Insert into devicedata(dev_id,cardno,emp_no,emp_name,card_time,consume,"
                     "blanace,times,flag,sign) values(?,?,?,?,?,?,?,?,?,?)",
                     -1, &st, nullptr);
  size_t in_batch = 0;
  for (const auto& r : recs) {
    if (in_batch == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string card = r.CardNo(), emp = r.Emp_No(), name = r.Emp_Name(), time = r.Card_time();
    sqlite3_bind_int(st, 1, r.Dev_ID());
    sqlite3_bind_text(st, 2, card.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, emp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, time.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 6, r.Consume());
    sqlite3_bind_int(st, 7, r.Blanace());
    sqlite3_bind_int(st, 8, r.Times());
    sqlite3_bind_int(st, 9, r.Flag());
    sqlite3_bind_int(st, 10, 0);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    if (++in_batch == batch) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      in_batch = 0;
    }
  }
  if (in_batch > 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(st);
  auto t1 = Clock::now();
  sqlite3_close(db);
  return Seconds(t0, t1);
}

double ControllerInsert(TDataController& data, const std::vector<TICRecord>& recs) {
  auto t0 = Clock::now();
  for (size_t i = 0; i < recs.size(); i += 16) {
    size_t n = std::min<size_t>(16, recs.size() - i);
    if (data.AddDeviceDataBatch(std::span<const TICRecord>(recs).subspan(i, n)) != static_cast<int>(n))
      std::abort();
  }
  return Seconds(t0, Clock::now());
}

#ifdef ITARNVALE_SERVER
// Every terminal of `sim` read to the end through the server, one client
// thread per terminal; the seconds it took, or a negative figure when a read
// failed.
double CollectThroughServer(test::RemoteServer& server, const sim::Simulator& sim) {
  const std::string format = "CardNo,Dev_ID,Card_time,POS_Sequ";
  const Json format_arg = VariantToJson(Variant::Bytes(std::vector<uint8_t>(format.begin(), format.end())));
  std::vector<std::unique_ptr<RpcClient>> clients;
  std::vector<Json> objects;
  for (size_t i = 0; i < sim.size(); ++i) {
    clients.push_back(server.Connect());
    objects.push_back(clients.back()->Call("CreateObject", {{"class", "ITarnvaleDrv.DataControl"}})["object"]);
  }
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < sim.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          for (bool first = true;; first = false) {
            Json r = clients[i]->Call(
                "Invoke", test::InvokeParams(objects[i], "BatchReadRecord",
                                             Json::array({sim.DeviceId(i), 0, format_arg, 16, nullptr, first})));
            if (r["return"].get<int32_t>() != 0) {
              std::fprintf(stderr, "terminal %d: BatchReadRecord answered %s\n", sim.DeviceId(i),
                           r["return"].dump().c_str());
              failed = true;
              return;
            }
            if (r["out"]["RecordCount"].get<int32_t>() == 0) return;
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "terminal %d: %s\n", sim.DeviceId(i), e.what());
          failed = true;
        }
      });
  }
  double s = Seconds(t0, Clock::now());
  return failed ? -1 : s;
}
#endif

struct CacheRow {
  long long dev, week, type;
  std::string card, emp, begin, end;
};

}  // namespace

int main() {
  SetSystemCodePage("CP936");
  std::filesystem::path dir = TempDir();

  // 1. Storing records.
  {
    const int kRecords = 100000;
    auto recs = MakeRecords(kRecords);
    // Alternate the two sides, each round on fresh files, and keep each
    // side's best round so that noise from other work on the machine
    // counts against neither.
    double raw = 1e9, ours = 1e9;
    for (int round = 0; round < 2; ++round) {
      std::string tag = std::to_string(round);
      std::filesystem::create_directories(dir / ("raw" + tag));
      std::filesystem::create_directories(dir / ("ctl" + tag));
      raw = std::min(raw, RawInsert(dir / ("raw" + tag) / "raw.db", recs, 16));
      TDataController data(dir / ("ctl" + tag));
      ours = std::min(ours, ControllerInsert(data, recs));
    }
    double raw_rate = kRecords / raw, our_rate = kRecords / ours;
    std::printf("records stored: AddDeviceDataBatch %.0f rows/s, raw prepared insert %.0f rows/s "
                "(100000 rows, batches of 16, each committed, synchronous=FULL)\n",
                our_rate, raw_rate);
    std::printf("records stored: ours/raw = %.2f  (goal: at least 0.5)\n", our_rate / raw_rate);
  }

  // 2. Cache checks.
  {
    const int kRows = 100000;
    std::filesystem::create_directories(dir / "cache");
    TDataController data(dir / "cache");
    // The list is filled, in one transaction, through a connection of the
    // benchmark's own on the same file (the controller commits each row it
    // inserts); the cache then loads it as it would any list.
    Database db;
    std::string error;
    if (!db.Open(SqliteTarget((dir / "cache" / "BaseData.db").string(), false, 5), &error)) {
      std::fprintf(stderr, "cannot open the cache database: %s\n", error.c_str());
      std::abort();
    }
    {
      DbTransaction tx(db);
      for (int i = 0; i < kRows; ++i) {
        char card[17];
        std::snprintf(card, sizeof card, "%08X", 0xA0000000u + i);
        db.Execute(Sql{"Insert into Namelist (Dev_id,CardNo,Emp_No,Emp_Name,listType,BeginTime,EndTime,Week) "
                       "values (:p1,:p2,:p3,:p4,:p5,:p6,:p7,:p8)",
                       {SqlValue(1LL + i % 8), std::string(card), "E" + std::to_string(i), std::string("name"),
                        SqlValue(1LL), std::string("0800"), std::string("1800"), SqlValue(127LL)}});
      }
      tx.Commit();
    }
    data.OpenNameList();
    // The same copy as plain rows, for the scan.
    auto rs = db.Query(
        Sql{"select Dev_id, Week, listType, CardNo, Emp_No, BeginTime, EndTime from Namelist"});
    std::vector<CacheRow> rows;
    rows.reserve(rs.rows.size());
    for (auto& r : rs.rows)
      rows.push_back({*ValueAsInteger(r[0]), *ValueAsInteger(r[1]), *ValueAsInteger(r[2]),
                      ValueAsText(r[3]), ValueAsText(r[4]), ValueAsText(r[5]), ValueAsText(r[6])});
    // Probes: lower-case card numbers spread over the table, half of them absent.
    std::vector<std::tuple<int, std::string, std::string>> probes;
    for (int i = 0; i < 2000; ++i) {
      int k = (i * 7919) % kRows;
      char card[17];
      std::snprintf(card, sizeof card, "%08x", 0xA0000000u + k + (i % 2 ? 0 : 0x1000000));
      probes.emplace_back(1 + k % 8, card, "E" + std::to_string(k));
    }
    auto t0 = Clock::now();
    int found_hash = 0;
    const int kHashRounds = 500;
    for (int round = 0; round < kHashRounds; ++round)
      for (auto& [dev, card, emp] : probes)
        found_hash += data.LocateNameList(dev, card, emp, 127, "0800", "1800", 1);
    double hash_s = Seconds(t0, Clock::now());
    t0 = Clock::now();
    int found_scan = 0;
    for (auto& [dev, card, emp] : probes) {
      for (const auto& r : rows) {
        if (r.dev == dev && EqualsIgnoreCase(r.card, card) && EqualsIgnoreCase(r.emp, emp) &&
            r.week == 127 && EqualsIgnoreCase(r.begin, "0800") && EqualsIgnoreCase(r.end, "1800") &&
            r.type == 1) {
          ++found_scan;
          break;
        }
      }
    }
    double scan_s = Seconds(t0, Clock::now());
    if (found_hash != found_scan * kHashRounds) {
      std::printf("cache check disagrees with the scan: %d vs %d\n", found_hash, found_scan);
      return 1;
    }
    double hash_rate = kHashRounds * probes.size() / hash_s, scan_rate = probes.size() / scan_s;
    std::printf("cache checks on %d rows: index %.0f/s, linear scan %.0f/s\n", kRows, hash_rate, scan_rate);
    std::printf("cache checks: index/scan = %.0fx  (goal: at least 1000x)\n", hash_rate / scan_rate);
  }
  // 3. A resend judged from the cache alone.
  {
    const int kEntries = 100000;
    std::filesystem::create_directories(dir / "resend");
    TDataController data(dir / "resend");
    std::vector<NameListRow> rows(kEntries);
    std::string texts[7];  // cards, employee numbers, names, free texts 1-4
    for (int i = 0; i < kEntries; ++i) {
      NameListRow& r = rows[static_cast<size_t>(i)];
      r.Dev_id = 5;
      r.CardNo = std::to_string(10000000 + i);
      r.Emp_No = "E" + std::to_string(i);
      r.Emp_Name = "Worker " + std::to_string(i);
      r.listType = 1;
      r.BeginTime = "0800";
      r.EndTime = "1800";
      r.Week = 127;
      for (int k = 0; k < 4; ++k) r.CustomInfo[k] = "Dept " + std::to_string(k) + "-" + std::to_string(i % 50);
      const std::string* fields[7] = {&r.CardNo, &r.Emp_No, &r.Emp_Name, &r.CustomInfo[0],
                                      &r.CustomInfo[1], &r.CustomInfo[2], &r.CustomInfo[3]};
      for (int k = 0; k < 7; ++k) texts[k] += *fields[k] + "\r\n";
    }
    if (data.StoreNameListRows(rows) != kEntries) {
      std::printf("the cache did not take the %d entries\n", kEntries);
      return 1;
    }
    // Both sides on the loaded copy, each the best of three rounds.
    data.CloseNameList();
    data.OpenNameList();
    double ours = 1e9, bare = 1e9;
    size_t sent = 0;
    int found = 0;
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      BatchedDownload d;
      d.ex = true;
      d.list_type = 1;
      d.week = 127;
      d.begin = "0800";
      d.end = "1800";
      d.cards = SplitLines(texts[0]);
      d.emps = SplitLines(texts[1]);
      d.names = SplitLines(texts[2]);
      for (int k = 0; k < 4; ++k) d.custom[k] = SplitLines(texts[3 + k]);
      sent = 0;
      for (size_t i = 0; i < d.cards.size(); ++i) sent += UncachedEntry(data, d, i, 5).has_value();
      ours = std::min(ours, Seconds(t0, Clock::now()));
      t0 = Clock::now();
      found = 0;
      for (const NameListRow& r : rows)
        found += data.LocateNameList(r.Dev_id, r.CardNo, r.Emp_No, r.Week, r.BeginTime, r.EndTime, r.listType);
      bare = std::min(bare, Seconds(t0, Clock::now()));
    }
    if (sent != 0 || found != kEntries) {
      std::printf("cached resend: %zu entries judged new, %d of %d keys found\n", sent, found, kEntries);
      return 1;
    }
    const double rate = kEntries / ours, bare_rate = kEntries / bare;
    std::printf("cached resend of %d entries: %.0f entries/s judged from the cache, 0 sent, no library call; "
                "bare key lookups %.0f/s\n",
                kEntries, rate, bare_rate);
    std::printf("cached resend: %.0f entries/s (goal: at least 1000000/s); resend/bare lookups = %.2f\n", rate,
                rate / bare_rate);
  }
#ifdef ITARNVALE_SERVER
  // 4. Collecting through the server.
  try {
    const int kTerminals = 4, kPerTerminal = 25000, kRecords = kTerminals * kPerTerminal;
    std::vector<sim::TerminalConfig> site;
    for (int32_t id = 1; id <= kTerminals; ++id) site.push_back(test::SimTerminal(id, sim::ChannelKind::kTcp));
    sim::Simulator sim(site);
    for (size_t i = 0; i < sim.size(); ++i)
      if (sim.AddRecords(i, kPerTerminal) != static_cast<size_t>(kPerTerminal)) std::abort();
    test::RemoteServer server(ITARNVALE_SERVER, "", "Timeout=2000\nRetries=1\n", /*log_in_home=*/true);
    {
      auto admin = server.Connect();
      Json dev = admin->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
      test::RegisterSite(*admin, dev, sim);
    }
    const double ours = CollectThroughServer(server, sim);
    if (ours < 0) return 1;
    auto db = test::OpenSqliteFile(server.home() / "BaseData.db");
    auto rs = db->Query(Sql{"select count(*), count(distinct dev_id * 1000000 + pos_sequ) from devicedata"});
    const auto rows = ValueAsInteger(rs.rows[0][0]), distinct = ValueAsInteger(rs.rows[0][1]);
    if (rows != kRecords || distinct != kRecords) {
      std::printf("collection stored %lld rows (%lld distinct) of %d\n", static_cast<long long>(rows.value_or(-1)),
                  static_cast<long long>(distinct.value_or(-1)), kRecords);
      return 1;
    }
    // The baseline once more, just after, on the same disk.
    auto recs = MakeRecords(kRecords);
    std::filesystem::create_directories(dir / "raw-e2e");
    const double raw = RawInsert(dir / "raw-e2e" / "raw.db", recs, 16);
    std::printf("records collected: %d terminals x %d records over loopback TCP, through the server, %.0f rows/s; "
                "raw prepared insert %.0f rows/s (batches of 16, synchronous=FULL)\n",
                kTerminals, kPerTerminal, kRecords / ours, kRecords / raw);
    std::printf("records collected: server/raw = %.2f  (goal: at least 0.5)\n", raw / ours);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "collection through the server: %s\n", e.what());
    return 1;
  }
#endif
  std::filesystem::remove_all(dir);
  return 0;
}
