// Collected records, the name-list cache, parameters, door pass times and
// the attendance tables, on the embedded SQLite database.
#include <gtest/gtest.h>

#include "CodePage.h"
#include "DataController.h"
#include "NameListIndex.h"
#include "uConvert.h"
#include "support/DatabaseFile.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "uOString.h"

using namespace itarnvale;
using itarnvale::test::OpenSqliteFile;
using itarnvale::test::TempHome;

namespace {

TICRecord Swipe(int32_t dev, const std::string& card, const std::string& name_utf8 = "Li",
                const std::string& time = "2026-12-12 08:00:00") {
  using namespace icrecord_layout;
  TICRecord r;
  r.SetText(kCardNo, card);
  r.SetText(kEmpNo, "E" + card.substr(0, 4));
  r.SetText(kEmpName, SystemCodePage().ToAnsiField(name_utf8, kEmpName.width));
  r.SetInt32(kDevId, dev);
  r.SetText(kCardTime, time);
  r.SetInt32(kConsume, 150);
  r.SetInt32(kBlanace, 900);
  r.SetInt32(kTimes, 3);
  r.SetInt32(kFlag, 1);
  return r;
}

class TablesTest : public ::testing::Test {
 protected:
  long long Count(const std::string& table) {
    auto rs = db->Query(Sql{"select count(*) from " + table});
    return ValueAsInteger(rs.rows[0][0]).value_or(-1);
  }
  TempHome home;
  std::unique_ptr<TDataController> data = std::make_unique<TDataController>(home.path());
  // The test's own connection on BaseData.db, which holds both of the
  // controller's connections in the default mode.
  std::unique_ptr<Database> db = OpenSqliteFile(home / "BaseData.db");
};

}  // namespace

TEST_F(TablesTest, AddDeviceDataStoresEveryColumn) {
  TICRecord r = Swipe(5, "0012345678", "O'Neil 张");
  r.SetText(icrecord_layout::kCardTime, "2026-12-12 08:00:01");  // fills all 19 bytes
  EXPECT_EQ(data->AddDeviceData(r), 1);
  auto rs = db->Query(Sql{
      "select dev_id,cardno,emp_no,emp_name,card_time,consume,blanace,times,flag,sign from devicedata"});
  ASSERT_EQ(rs.rows.size(), 1u);
  const auto& row = rs.rows[0];
  EXPECT_EQ(ValueAsInteger(row[0]), 5);
  EXPECT_EQ(ValueAsText(row[1]), "0012345678");
  EXPECT_EQ(ValueAsText(row[2]), "E0012");
  EXPECT_EQ(ValueAsText(row[3]), "O'Neil 张");
  EXPECT_EQ(ValueAsText(row[4]), "2026-12-12 08:00:01");  // nothing of Consume appended
  EXPECT_EQ(ValueAsInteger(row[5]), 150);
  EXPECT_EQ(ValueAsInteger(row[6]), 900);
  EXPECT_EQ(ValueAsInteger(row[7]), 3);
  EXPECT_EQ(ValueAsInteger(row[8]), 1);
  EXPECT_EQ(ValueAsInteger(row[9]), 0);
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

TICRecord Numbered(int32_t dev, int32_t sequ, const std::string& card_prefix = "C") {
  TICRecord r = Swipe(dev, card_prefix + std::to_string(sequ));
  r.SetInt32(icrecord_layout::kPosSequ, sequ);
  return r;
}

TEST_F(TablesTest, BatchIsStoredWholeOrNotAtAll) {
  // A row the database refuses (a guard trigger stands for any failure of
  // the store): the whole batch is rolled back, so it can come again.
  db->ExecuteRaw(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON devicedata WHEN NEW.cardno = 'BAD' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<TICRecord> batch;
  for (int i = 0; i < 16; ++i) batch.push_back(Numbered(7, i + 1));
  batch[5].SetText(icrecord_layout::kCardNo, "BAD");
  EXPECT_EQ(data->AddDeviceDataBatch(batch), -1);
  EXPECT_EQ(Count("devicedata"), 0);
  auto log = SplitLines(home.Read("Error.txt"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("'BAD'"), std::string::npos);
  // The same batch once the fault is gone: all 16; the statement is usable
  // again after the failure.
  db->ExecuteRaw("DROP TRIGGER refuse_bad");
  EXPECT_EQ(data->AddDeviceDataBatch(batch), 16);
  EXPECT_EQ(Count("devicedata"), 16);
}

// The record key: a batch delivered again is stored once; records without a
// number (POS_Sequ 0 or below) are not deduplicated by the store.
TEST_F(TablesTest, RecordKeyStoresARedeliveredBatchOnce) {
  struct Case {
    const char* what;
    int32_t dev;
    std::vector<int32_t> first, again;
    int stored_first, stored_again;
    long long rows_after;  // rows of the terminal after both
  } cases[] = {
      {"the same batch twice", 1, {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0, 4},
      {"overlapping batches", 2, {1, 2, 3, 4}, {3, 4, 5, 6}, 4, 2, 6},
      {"the key is per terminal", 3, {1, 2}, {1, 2}, 2, 0, 2},
      {"no number: stored each time", 4, {0, 0, -1}, {0, -1}, 3, 2, 5},
  };
  for (const auto& c : cases) {
    std::vector<TICRecord> first, again;
    for (int32_t s : c.first) first.push_back(Numbered(c.dev, s));
    for (int32_t s : c.again) again.push_back(Numbered(c.dev, s));
    EXPECT_EQ(data->AddDeviceDataBatch(first), c.stored_first) << c.what;
    EXPECT_EQ(data->AddDeviceDataBatch(again), c.stored_again) << c.what;
    auto rs = db->Query(Sql{"select count(*), count(pos_sequ) from devicedata where dev_id = :p1",
                            {SqlValue(static_cast<long long>(c.dev))}});
    EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), c.rows_after) << c.what;
  }
  // Numbers are kept; a record without one keeps NULL.
  auto rs = db->Query(Sql{"select pos_sequ from devicedata where dev_id = 2 order by pos_sequ"});
  std::vector<long long> got;
  for (const auto& row : rs.rows) got.push_back(ValueAsInteger(row[0]).value_or(-99));
  EXPECT_EQ(got, (std::vector<long long>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Count("devicedata where dev_id = 4 and pos_sequ is null"), 5);
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

// A terminal whose numbering starts again (a unit replaced under the same
// number, a reset) hands out new records under numbers already stored: they
// are stored, each once; the old records handed out again are not; the
// restart is logged once per restart, not per record.
TEST_F(TablesTest, ARestartedNumberingStoresTheNewRecords) {
  test::LogCapture log;
  auto batch = [](const std::string& prefix, int first, int last) {
    std::vector<TICRecord> out;
    for (int s = first; s <= last; ++s) out.push_back(Numbered(9, s, prefix));
    return out;
  };
  struct Step {
    const char* what;
    std::vector<TICRecord> records;
    int stored;
    int warnings_after;
  };
  const Step steps[] = {
      {"the first unit", batch("A", 1, 4), 4, 0},
      {"the replacement's 1 to 3", batch("B", 1, 3), 3, 1},
      {"the same batch again", batch("B", 1, 3), 0, 1},
      {"the first unit's again", batch("A", 1, 4), 0, 1},
      {"its 4, reused, and 5, new", batch("B", 4, 5), 2, 1},
      {"a second reset", batch("D", 1, 2), 2, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(data->AddDeviceDataBatch(s.records), s.stored);
    EXPECT_EQ(log.CountContaining("numbering started again"), s.warnings_after);
  }
  // One record alone goes the same way.
  EXPECT_EQ(data->AddDeviceData(Numbered(9, 3, "E")), 1);
  EXPECT_EQ(data->AddDeviceData(Numbered(9, 3, "E")), 0);
  auto rs = db->Query(Sql{"select pos_sequ, cardno from devicedata where dev_id = 9 order by cardno"});
  std::vector<std::string> got;
  for (const auto& row : rs.rows) got.push_back(std::to_string(ValueAsInteger(row[0]).value_or(-1)) + ValueAsText(row[1]));
  EXPECT_EQ(got, (std::vector<std::string>{"1A1", "2A2", "3A3", "4A4", "1B1", "2B2", "3B3", "4B4", "5B5", "1D1",
                                           "2D2", "3E3"}));
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

// A BaseData.db made before the record key: opened, its devicedata gains
// pos_sequ and the key in place; the old rows stay, without a number.
TEST(TablesMigration, OldDeviceDataGainsTheRecordKeyInPlace) {
  TempHome home;
  {
    auto old = OpenSqliteFile(home / "BaseData.db");
    old->ExecuteRaw(
        "CREATE TABLE devicedata (dev_id INTEGER, cardno TEXT, emp_no TEXT, emp_name TEXT, "
        "card_time TEXT, consume INTEGER, blanace INTEGER, times INTEGER, flag INTEGER, sign INTEGER)");
    old->ExecuteRaw(
        "INSERT INTO devicedata VALUES (7,'OLD1','','','2020-01-01 00:00:00',0,0,0,0,0),"
        "(7,'OLD2','','','2020-01-01 00:00:01',0,0,0,0,1)");
  }
  for (int open = 0; open < 2; ++open) {  // a second open finds it migrated
    TDataController data(home.path());
    std::vector<TICRecord> batch = {Numbered(7, 1), Numbered(7, 2)};
    EXPECT_EQ(data.AddDeviceDataBatch(batch), open == 0 ? 2 : 0) << open;
  }
  auto db = OpenSqliteFile(home / "BaseData.db");
  auto rs = db->Query(Sql{"select cardno, sign, pos_sequ from devicedata order by rowid"});
  ASSERT_EQ(rs.rows.size(), 4u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "OLD1");
  EXPECT_FALSE(ValueAsInteger(rs.rows[0][2]).has_value());
  EXPECT_EQ(ValueAsInteger(rs.rows[1][1]), 1);
  EXPECT_FALSE(ValueAsInteger(rs.rows[1][2]).has_value());
  EXPECT_EQ(ValueAsInteger(rs.rows[2][2]), 1);
  EXPECT_EQ(ValueAsInteger(rs.rows[3][2]), 2);
  auto idx = db->Query(Sql{"select count(*) from sqlite_master where type = 'index' and name = 'devicedata_record'"});
  EXPECT_EQ(ValueAsInteger(idx.rows[0][0]), 1);
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

// A BaseData.db whose record key is (dev_id, pos_sequ) alone: opened, the
// key takes the record's content in place, every row stays, a record handed
// out again is still stored once, and a new record under a number stored
// before is stored.
TEST(TablesMigration, NumberOnlyRecordKeyTakesTheContentInPlace) {
  TempHome home;
  {
    auto old = OpenSqliteFile(home / "BaseData.db");
    old->ExecuteRaw(
        "CREATE TABLE devicedata (dev_id INTEGER, cardno TEXT, emp_no TEXT, emp_name TEXT, "
        "card_time TEXT, consume INTEGER, blanace INTEGER, times INTEGER, flag INTEGER, sign INTEGER, "
        "pos_sequ INTEGER)");
    old->ExecuteRaw("CREATE UNIQUE INDEX devicedata_record ON devicedata (dev_id, pos_sequ)");
    old->ExecuteRaw(
        "INSERT INTO devicedata VALUES (7,'C1','EC1','Li','2026-12-12 08:00:00',150,900,3,1,0,1),"
        "(7,'C2','EC2','Li','2026-12-12 08:00:00',150,900,3,1,1,2),"
        "(7,'OLD','','','2020-01-01 00:00:00',0,0,0,0,1,NULL),"
        "(7,'OLD','','','2020-01-01 00:00:00',0,0,0,0,1,NULL)");
  }
  auto key_columns = [&] {
    auto db = OpenSqliteFile(home / "BaseData.db");
    std::vector<std::string> out;
    for (const auto& row : db->Query(Sql{"PRAGMA index_info(devicedata_record)"}).rows)
      out.push_back(ValueAsText(row[2]));
    return out;
  };
  const std::vector<std::string> wanted = {"dev_id",   "pos_sequ", "card_time", "cardno", "emp_no",
                                           "emp_name", "consume",  "blanace",   "times",  "flag"};
  for (int open = 0; open < 2; ++open) {  // a second open finds it migrated
    SCOPED_TRACE(open);
    TDataController data(home.path());
    EXPECT_EQ(key_columns(), wanted);
    std::vector<TICRecord> again = {Numbered(7, 1), Numbered(7, 2)};
    EXPECT_EQ(data.AddDeviceDataBatch(again), 0);
  }
  TDataController data(home.path());
  std::vector<TICRecord> renumbered = {Numbered(7, 1, "N"), Numbered(7, 2, "N"), Numbered(7, 3, "N")};
  EXPECT_EQ(data.AddDeviceDataBatch(renumbered), 3);
  auto db = OpenSqliteFile(home / "BaseData.db");
  auto rs = db->Query(Sql{"select cardno, sign, pos_sequ from devicedata order by rowid"});
  std::vector<std::string> got;
  for (const auto& row : rs.rows)
    got.push_back(ValueAsText(row[0]) + "/" + std::to_string(ValueAsInteger(row[1]).value_or(-1)) + "/" +
                  (ValueAsInteger(row[2]) ? std::to_string(*ValueAsInteger(row[2])) : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"C1/0/1", "C2/1/2", "OLD/1/-", "OLD/1/-", "N1/0/1", "N2/0/2", "N3/0/3"}));
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

// A download stores each entry by its key: the statement must find the
// entry through the key index even when every row of the list shares the
// terminal and list kind (the first index of the table would otherwise
// win and every entry would scan the whole list). A file made with the
// older (terminal, card) index gets the key index instead.
TEST(TablesMigration, NameListUpsertFindsItsRowThroughTheKeyIndex) {
  TempHome home;
  {
    auto old = OpenSqliteFile(home / "BaseData.db");
    old->ExecuteRaw(
        "CREATE TABLE Namelist (Dev_id INTEGER, CardNo TEXT, Emp_No TEXT, Emp_Name TEXT, listType INTEGER, "
        "BeginTime TEXT, EndTime TEXT, Week INTEGER, CustomInfo1 TEXT, CustomInfo2 TEXT, CustomInfo3 TEXT, "
        "CustomInfo4 TEXT, CustomInfo5 TEXT)");
    old->ExecuteRaw("CREATE INDEX Namelist_dev_type ON Namelist (Dev_id, listType)");
    old->ExecuteRaw("CREATE INDEX Namelist_card ON Namelist (Dev_id, CardNo COLLATE NOCASE)");
  }
  TDataController data(home.path());
  auto db = OpenSqliteFile(home / "BaseData.db");
  auto names = db->Query(Sql{"select name from sqlite_master where type = 'index' and tbl_name = 'Namelist' "
                             "order by name"});
  std::vector<std::string> indexes;
  for (auto& r : names.rows) indexes.push_back(ValueAsText(r[0]));
  EXPECT_EQ(indexes, (std::vector<std::string>{"Namelist_dev_type", "Namelist_key"}));
  auto plan = db->Query(Sql{
      "EXPLAIN QUERY PLAN UPDATE Namelist SET Emp_Name='x' WHERE Dev_id=5 AND CardNo='0001' COLLATE NOCASE AND "
      "Emp_No='E1' COLLATE NOCASE AND Week=127 AND BeginTime='0800' COLLATE NOCASE AND EndTime='1800' COLLATE "
      "NOCASE AND listType=1"});
  ASSERT_FALSE(plan.rows.empty());
  const std::string detail = ValueAsText(plan.rows.back().back());
  EXPECT_NE(detail.find("Namelist_key (Dev_id=? AND CardNo=? AND Emp_No=? AND listType=?)"), std::string::npos)
      << detail;
}

// The record store commits with full synchronisation unless the settings
// relax it; an unknown value keeps FULL.
TEST(TablesSynchronous, RecordStoreSynchronisationFollowsTheSetting) {
  struct Case {
    const char* ini;  // ITarnvale.ini, or nothing
    int want;
  } cases[] = {
      {nullptr, 2},
      {"[Options]\nRecordSynchronous=FULL\n", 2},
      {"[Options]\nRecordSynchronous=normal\n", 1},
      {"[Options]\nRecordSynchronous=OFF\n", 0},
      {"[Options]\nRecordSynchronous=EXTRA\n", 3},
      {"[Options]\nRecordSynchronous=sometimes\n", 2},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.ini != nullptr) home.Write("ITarnvale.ini", c.ini);
    TDataController data(home.path());
    EXPECT_EQ(data.RecordSynchronous(), c.want) << (c.ini ? c.ini : "no file");
  }
}

TEST_F(TablesTest, SysParamsInsertThenUpdate) {
  EXPECT_EQ(data->GetSysParam("IDCardType"), "");
  data->SetSysParam("IDCardType", "12");
  auto rs = db->Query(Sql{"select SysParam from Company"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "IDCardType\r\n12\r\n");
  data->SetSysParam("idcardtype", "14");
  data->SetSysParam("Other", "it's");
  EXPECT_EQ(Count("Company"), 1);
  EXPECT_EQ(data->GetSysParam("IDCARDTYPE"), "14");
  EXPECT_EQ(data->GetSysParam("other"), "it's");
  EXPECT_EQ(data->GetSysParam("absent"), "");
}

TEST_F(TablesTest, DoorPassTimesInsertThenUpdate) {
  EXPECT_TRUE(data->GetDoorPassTime(3).empty());
  EXPECT_TRUE(data->SetDoorPassTime(3, {"0800-1200", "1300-1800"}));
  EXPECT_EQ(data->GetDoorPassTime(3), (std::vector<std::string>{"0800-1200", "1300-1800"}));
  EXPECT_TRUE(data->SetDoorPassTime(3, {"0000-2359"}));
  EXPECT_EQ(data->GetDoorPassTime(3), std::vector<std::string>{"0000-2359"});
  EXPECT_EQ(Count("doorpasstime"), 1);
  EXPECT_TRUE(data->GetDoorPassTime(4).empty());
}

TEST_F(TablesTest, DeviceParamFormatAndSerialShareARow) {
  EXPECT_EQ(data->SetNameListFormat(9, 32, "fmt-a"), 0);
  EXPECT_EQ(data->SetNameListFormat(9, 40, "fmt'b"), 0);
  EXPECT_EQ(data->SetDeviceSerial(9, "SER-1"), 0);
  EXPECT_EQ(data->SetDeviceSerial(10, "SER-2"), 0);
  auto rs = db->Query(
      Sql{"select DevId, NameListFmt, NameListLen, Serial from DeviceParam order by DevId"});
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "fmt'b");
  EXPECT_EQ(ValueAsInteger(rs.rows[0][2]), 40);
  EXPECT_EQ(ValueAsText(rs.rows[0][3]), "SER-1");
  EXPECT_EQ(ValueAsText(rs.rows[1][3]), "SER-2");
}

TEST_F(TablesTest, NameListCacheLagsUntilRefreshed) {
  auto row = [&](int dev, const std::string& card, const std::string& emp, int type) {
    return NameListRow{.Dev_id = dev, .CardNo = card, .Emp_No = emp, .Emp_Name = "name", .listType = type,
                       .BeginTime = "0800", .EndTime = "1800", .Week = 127};
  };
  ASSERT_EQ(data->InsertNameListRow(row(5, "ABCDEF01", "E1", 1)), 1);
  EXPECT_TRUE(data->LocateNameList(5, "abcdef01", "e1", 127, "0800", "1800", 1));
  EXPECT_FALSE(data->LocateNameList(5, "ABCDEF01", "E1", 127, "0800", "1800", 0));
  EXPECT_FALSE(data->LocateNameList(6, "ABCDEF01", "E1", 127, "0800", "1800", 1));
  EXPECT_FALSE(data->LocateNameList(5, "ABCDEF01", "E1", 1, "0800", "1800", 1));
  // Rows added after the load are not in the copy until it is refreshed.
  ASSERT_EQ(data->InsertNameListRow(row(5, "NEW", "E2", 1)), 1);
  EXPECT_FALSE(data->LocateNameList(5, "NEW", "E2", 127, "0800", "1800", 1));
  data->CloseNameList();
  EXPECT_TRUE(data->LocateNameList(5, "new", "E2", 127, "0800", "1800", 1));
  // Deletions: by card number or employee number, then by type.
  ASSERT_EQ(data->InsertNameListRow(row(5, "BLK", "E3", 0)), 1);
  EXPECT_EQ(data->DeleteNameListCard(5, 1, "E2"), 1);  // matches the employee number
  EXPECT_EQ(Count("Namelist"), 2);
  EXPECT_FALSE(data->LocateNameList(5, "NEW", "E2", 127, "0800", "1800", 1)) << "the copy follows deletions";
  EXPECT_EQ(data->DeleteNameListByType(5, 0), 1);
  EXPECT_EQ(data->DeleteNameListByType(5, 0), 0);
  EXPECT_EQ(Count("Namelist"), 1);
  auto rs = db->Query(Sql{"select CardNo, Emp_Name, BeginTime, EndTime, Week, CustomInfo5 from Namelist"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "ABCDEF01");
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "name");
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "0800");
  EXPECT_EQ(ValueAsText(rs.rows[0][3]), "1800");
  EXPECT_EQ(ValueAsInteger(rs.rows[0][4]), 127);
  EXPECT_EQ(ValueAsText(rs.rows[0][5]), "");
}

// Deletions a terminal confirmed leave the copy as they leave the table:
// per list kind, per card of any kind, the whole terminal.
TEST_F(TablesTest, NameListDeletionsReachTheCopy) {
  auto row = [&](int dev, const std::string& card, int type) {
    return NameListRow{.Dev_id = dev, .CardNo = card, .Emp_No = "E" + card, .Emp_Name = "n", .listType = type,
                       .BeginTime = "", .EndTime = "", .Week = 0};
  };
  for (int dev : {5, 6})
    for (int type : {0, 1})
      for (const char* card : {"A", "B"}) ASSERT_EQ(data->InsertNameListRow(row(dev, card, type)), 1);
  auto has = [&](int dev, const std::string& card, int type) {
    return data->LocateNameList(dev, card, "E" + card, 0, "", "", type);
  };
  ASSERT_TRUE(has(5, "A", 1));  // the copy is loaded
  EXPECT_EQ(data->DeleteNameListCardAllTypes(5, "EA"), 2);
  EXPECT_FALSE(has(5, "A", 0));
  EXPECT_FALSE(has(5, "A", 1));
  EXPECT_TRUE(has(5, "B", 1));
  EXPECT_EQ(data->DeleteNameListByType(5, 1), 1);
  EXPECT_FALSE(has(5, "B", 1));
  EXPECT_TRUE(has(5, "B", 0));
  EXPECT_EQ(data->DeleteNameListOfDevice(5), 1);
  EXPECT_FALSE(has(5, "B", 0));
  EXPECT_TRUE(has(6, "A", 1)) << "another terminal's rows stay";
  EXPECT_EQ(Count("Namelist"), 4);
}

// What downloads store and check: an upsert on the key (texts of the key in
// any ASCII letter case), a hit only with the same name and free texts 1-4,
// the copy following each store; a refresh loads the table again.
TEST_F(TablesTest, NameListStoreIsAnUpsertAndAHitNeedsTheSameNameAndFreeTexts) {
  NameListRow base{.Dev_id = 5, .CardNo = "A1", .Emp_No = "E1", .Emp_Name = "Ann", .listType = 1,
                   .BeginTime = "0800", .EndTime = "1800", .Week = 127};
  for (int k = 0; k < 5; ++k) base.CustomInfo[k] = "c" + std::to_string(k + 1);
  ASSERT_EQ(data->StoreNameListRows(std::vector<NameListRow>{base}), 1);
  struct Case {
    const char* what;
    void (*change)(NameListRow&);
    bool hit;
  } cases[] = {
      {"the same entry", [](NameListRow&) {}, true},
      {"the key in another letter case", [](NameListRow& r) { r.CardNo = "a1"; r.Emp_No = "e1"; }, true},
      {"free text 5 (never sent)", [](NameListRow& r) { r.CustomInfo[4] = "other"; }, true},
      {"another name", [](NameListRow& r) { r.Emp_Name = "Anne"; }, false},
      {"the name in another letter case", [](NameListRow& r) { r.Emp_Name = "ANN"; }, false},
      {"another free text 3", [](NameListRow& r) { r.CustomInfo[2] = "x"; }, false},
      {"another week", [](NameListRow& r) { r.Week = 1; }, false},
      {"another terminal", [](NameListRow& r) { r.Dev_id = 6; }, false},
      {"another list kind", [](NameListRow& r) { r.listType = 0; }, false},
  };
  for (bool refreshed : {false, true}) {
    if (refreshed) {
      data->CloseNameList();
      data->OpenNameList();
    }
    for (const Case& k : cases) {
      NameListRow r = base;
      k.change(r);
      EXPECT_EQ(data->NameListHit(r), k.hit) << k.what << (refreshed ? ", refreshed" : "");
    }
  }
  // A changed name stored under the key in another case: the row is
  // updated, not doubled, and the copy hits the new name at once.
  NameListRow renamed = base;
  renamed.CardNo = "a1";
  renamed.Emp_Name = "Anne";
  renamed.CustomInfo[0] = "new";
  NameListRow other = base;
  other.CardNo = "B2";
  ASSERT_EQ(data->StoreNameListRows(std::vector<NameListRow>{renamed, other}), 2);
  EXPECT_EQ(Count("Namelist"), 2);
  EXPECT_TRUE(data->NameListHit(renamed));
  EXPECT_FALSE(data->NameListHit(base));
  EXPECT_TRUE(data->NameListHit(other));
  auto rs = db->Query(Sql{"select CardNo, Emp_Name, CustomInfo1 from Namelist order by CardNo"});
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "A1") << "the key's text as first stored";
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "Anne");
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "new");
  std::vector<NameListRow> read = data->ReadNameListRows(5);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].CardNo, "B2");
  EXPECT_EQ(read[1].CustomInfo[4], "c5");
  EXPECT_TRUE(data->ReadNameListRows(6).empty());
  // Rows written by someone else reach the copy with the refresh.
  db->ExecuteRaw("UPDATE Namelist SET Emp_Name = 'Zed' WHERE CardNo = 'B2'");
  EXPECT_TRUE(data->NameListHit(other));
  data->CloseNameList();
  EXPECT_FALSE(data->NameListHit(other));
}

// Texts of a row are stored as given, quotes and brackets included: every
// value is bound, none reaches the statement's text.
TEST_F(TablesTest, NameListRowTextsAreBoundNotSpliced) {
  NameListRow r{.Dev_id = 9, .CardNo = "x'); DROP TABLE Namelist; --", .Emp_No = "[[1+1]]", .Emp_Name = "O'Neil",
                .listType = 1, .BeginTime = "0800", .EndTime = "1800", .Week = 1};
  for (int i = 0; i < 5; ++i) r.CustomInfo[i] = "info'" + std::to_string(i);
  ASSERT_EQ(data->InsertNameListRow(r), 1);
  auto rs = db->Query(Sql{"select CardNo, Emp_No, Emp_Name, CustomInfo1, CustomInfo5 from Namelist"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), r.CardNo);
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "[[1+1]]");
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "O'Neil");
  EXPECT_EQ(ValueAsText(rs.rows[0][3]), "info'0");
  EXPECT_EQ(ValueAsText(rs.rows[0][4]), "info'4");
  EXPECT_TRUE(data->LocateNameList(9, r.CardNo, "[[1+1]]", 1, "0800", "1800", 1));
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

TEST(StatementBuilders, ValuesAreBoundExpressionsOnlyWhenAsked) {
  Sql ins = TDataController::BuildInsertSQL(
      "TimeRecords", {"Clock_id", "Card_id", "sign_time"},
      {SqlArg(5), SqlArg("[[getdate()]]"), SqlArg::Expression("CURRENT_TIMESTAMP")});
  EXPECT_EQ(ins.text, "Insert into TimeRecords (Clock_id,Card_id,sign_time) values ( :p1,:p2, CURRENT_TIMESTAMP )");
  ASSERT_EQ(ins.binds.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ins.binds[1]), "[[getdate()]]");
  Sql upd = TDataController::BuildUpdateSQL("Deviceinfo", {"a", "b"},
                                            {SqlArg("x'y"), SqlArg::Expression("b+1")},
                                            Sql{"where dev_id=:w1", {SqlValue(3LL)}});
  EXPECT_EQ(upd.text, "UPDATE Deviceinfo set a=:p1,b= b+1  where dev_id=:w1");
  ASSERT_EQ(upd.binds.size(), 2u);
  EXPECT_THROW(TDataController::BuildInsertSQL("t; drop table x", {"a"}, {SqlArg(1)}), DbError);
  EXPECT_THROW(TDataController::BuildInsertSQL("t", {"a", "b"}, {SqlArg(1)}), DbError);
}

TEST_F(TablesTest, AttendanceTablesOnTheDeviceConnection) {
  Database& dev = *db;
  dev.ExecuteRaw("CREATE TABLE employee (Card_id TEXT, Card_SN TEXT, Emp_id TEXT)");
  dev.ExecuteRaw("CREATE TABLE TimeRecords (Clock_id INTEGER, Card_id TEXT, sign_time TEXT, emp_id TEXT)");
  // In the default mode both connections share BaseData.db and its Company.
  dev.ExecuteRaw("ALTER TABLE Company ADD COLUMN parameters TEXT");
  dev.ExecuteRaw("INSERT INTO employee VALUES ('1234567890', '0099', 'E-77')");
  dev.ExecuteRaw("INSERT INTO employee VALUES ('00042', '5556667778', 'E-42')");
  dev.ExecuteRaw("INSERT INTO Company (parameters) VALUES ('RealTime=1\r\nPort=\r\nName=x=y')");
  struct Case {
    std::string card;
    std::string card_text;
    std::string emp;
  } cases[] = {
      {"99991234567890", "1234567890", "E-77"},  // 14 digits: the last 10 are searched
      {"00000042", "00042", "E-42"},             // 8 digits searched whole, compared as numbers
      {"5556667778", "00042", "E-42"},           // by the card serial number
      {"12345678", "12345678", ""},              // no match
  };
  for (const auto& c : cases) {
    std::string emp = "junk", text;
    data->FindEmployeeByCard(10, c.card, emp, text);
    EXPECT_EQ(emp, c.emp) << c.card;
    EXPECT_EQ(text, c.card_text) << c.card;
  }
  std::string emp, text;
  EXPECT_THROW(data->FindEmployeeByCard(10, "12AB", emp, text), DbError);

  EXPECT_EQ(data->InsertTimeRecord(
                {.Clock_id = 5, .Card_id = "1234567890", .sign_time = "2015-08-15 12:30:00", .emp_id = "E-'77"}),
            1);
  auto rs = dev.Query(Sql{"select Clock_id, Card_id, sign_time, emp_id from TimeRecords"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), 5);
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "1234567890");
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "2015-08-15 12:30:00");
  EXPECT_EQ(ValueAsText(rs.rows[0][3]), "E-'77");
  // A failed insert is logged and gives -1.
  dev.ExecuteRaw("DROP TABLE TimeRecords");
  EXPECT_EQ(data->InsertTimeRecord({.Clock_id = 6, .Card_id = "1", .sign_time = "x", .emp_id = "E"}), -1);
  EXPECT_NE(home.Read("Error.txt").find("Insert into TimeRecords"), std::string::npos);

  EXPECT_EQ(data->ReadCompanyParameter("realtime", "0", "parameters"), "1");
  EXPECT_EQ(data->ReadCompanyParameter("Port", "4370", "parameters"), "4370");
  EXPECT_EQ(data->ReadCompanyParameter("Name", "", "parameters"), "x=y");
  EXPECT_EQ(data->ReadCompanyParameter("Absent", "d", "parameters"), "d");
  EXPECT_THROW(data->ReadCompanyParameter("a", "b", "parameters from x; --"), DbError);
}

TEST(ParseDateTime, FormsOfOneMoment) {
  const TDateTime expected = *EncodeDateTime({2015, 8, 15, 12, 30, 0, 0});
  const TDateTime sentinel = -1;
  auto now = [&] { return sentinel; };
  struct Case {
    const char* text;
    TDateTime want;
  } cases[] = {
      {"15-08-15 12:30", expected},
      {"2015-8-15 12:30:00", expected},
      {"201508151230", expected},
      {"150815123000", expected},
      {"20150815123000", expected},
      {"2015-08-15 12 : 30 : 00", expected},
      {"2015-08-15", *EncodeDateTime({2015, 8, 15, 0, 0, 0, 0})},
      {"12:30", *EncodeDateTime({1899, 12, 30, 12, 30, 0, 0})},
      {"12:30:15", *EncodeDateTime({1899, 12, 30, 12, 30, 15, 0})},
      {"letters", sentinel},
      {"2015-02-30 10:00", sentinel},
      {"2015-08-15 25:00", sentinel},
      {"2015-08", sentinel},
      {"", sentinel},
      {"1508151230", sentinel},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseDateTimeText(c.text, now), c.want) << c.text;
  EXPECT_NEAR(ParseDateTimeText("letters"), NowDateTime(), 1.0 / 86400 * 5);
}

TEST(ParseDateTime, EncodeDecodeAgree) {
  EXPECT_EQ(*EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(*EncodeDateTime({1900, 1, 1, 0, 0, 0, 0}), 2.0);
  EXPECT_EQ(*EncodeDateTime({2000, 1, 1, 0, 0, 0, 0}), 36526.0);
  for (DateTimeParts p : std::vector<DateTimeParts>{{2024, 2, 29, 23, 59, 59, 0},
                                                    {1999, 12, 31, 0, 0, 1, 0},
                                                    {2015, 8, 15, 12, 30, 0, 0}}) {
    EXPECT_EQ(DecodeDateTime(*EncodeDateTime(p)), p);
  }
}

TEST(NameListIndexTable, ManyKeysPresentAndAbsent) {
  NameListIndex index;
  EXPECT_FALSE(index.Contains("x"));
  for (int i = 0; i < 20000; ++i) index.Insert("key-" + std::to_string(i));
  index.Insert("key-7");  // a duplicate is kept once
  EXPECT_EQ(index.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(index.Contains("key-" + std::to_string(i))) << i;
  for (int i = 20000; i < 40000; ++i) ASSERT_FALSE(index.Contains("key-" + std::to_string(i))) << i;
  EXPECT_FALSE(index.Contains(""));
  index.Clear();
  EXPECT_FALSE(index.Contains("key-1"));
  // Values: Put sets them, Insert keeps a present one.
  index.Put("k", "v1");
  index.Insert("k");
  ASSERT_NE(index.Find("k"), nullptr);
  EXPECT_EQ(*index.Find("k"), "v1");
  index.Put("k", "v2");
  EXPECT_EQ(*index.Find("k"), "v2");
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.Find("K"), nullptr);
}
