// The record journal on a real SQLite file: each record stored once under
// its key, committed before Append returns, the duplicates memory and the
// raise bookkeeping kept across a reopen (a server restart), and the copy
// into devicedata.
#include "RecordJournal.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "DataController.h"
#include "DatabaseFile.h"
#include "LogCapture.h"
#include "TempHome.h"

namespace itarnvale {
namespace {

using test::TempHome;

JournalEntry Entry(int32_t terminal, std::string card, std::string time, std::vector<uint8_t> raw,
                   std::optional<int64_t> number = std::nullopt, int upload_index = -1) {
  JournalEntry e;
  e.terminal = terminal;
  e.number = number;
  e.raw = std::move(raw);
  e.upload_index = upload_index;
  e.record.SetText(icrecord_layout::kCardNo, card);
  e.record.SetText(icrecord_layout::kEmpNo, "E" + card);
  e.record.SetText(icrecord_layout::kCardTime, time);
  e.record.SetInt32(icrecord_layout::kDevId, terminal);
  e.record.SetInt32(icrecord_layout::kFlag, 3);
  if (number) e.record.SetInt32(icrecord_layout::kPosSequ, static_cast<int32_t>(*number));
  return e;
}

class JournalTest : public ::testing::Test {
 protected:
  RecordJournal::Options Opts(bool copy = false) {
    RecordJournal::Options o;
    o.file = home_ / "BaseData.db";
    o.copy_to_devicedata = copy;
    o.recent_per_terminal = 4;
    return o;
  }
  void Open(RecordJournal& j, bool copy = false) {
    std::string error;
    ASSERT_TRUE(j.Open(Opts(copy), &error)) << error;
  }
  long long CountRows(const std::string& table) {
    auto db = test::OpenSqliteFile(home_ / "BaseData.db");
    ResultSet rs = db->Query(Sql{"SELECT count(*) FROM " + table});
    return ValueAsInteger(rs.rows[0][0]).value_or(-1);
  }
  TempHome home_;
};

TEST_F(JournalTest, KeysAreTheDocumentedTexts) {
  EXPECT_EQ(RecordJournal::KeyOf(Entry(7, "12AB", "20261213081500", {1, 0xAB}, 42)), "7:n:42:01AB");
  EXPECT_EQ(RecordJournal::KeyOf(Entry(70000, "12AB", "20261213081500", {1, 0xAB})),
            "70000:r:20261213081500:12AB:01AB");
}

// Each case appends `first` and then `second` and says how many rows the
// journal holds and whether the second was fresh.
TEST_F(JournalTest, ARetransmissionIsStoredOnce) {
  struct Case {
    const char* name;
    JournalEntry first, second;
    long long rows;
    bool second_fresh;
  };
  const Case cases[] = {
      {"same number, same bytes", Entry(1, "A1", "20261213080000", {1}, 5),
       Entry(1, "A1", "20261213080000", {1}, 5), 1, false},
      // A terminal whose numbering started again: a new record.
      {"same number, other bytes", Entry(1, "A1", "20261213080000", {1}, 5),
       Entry(1, "A7", "20261213090000", {2}, 5), 2, true},
      {"other number", Entry(1, "A1", "20261213080000", {1}, 5),
       Entry(1, "A1", "20261213080000", {1}, 6), 2, true},
      {"no number, same time card bytes", Entry(2, "B2", "20261213080001", {9, 9}),
       Entry(2, "B2", "20261213080001", {9, 9}), 1, false},
      {"no number, other bytes", Entry(2, "B2", "20261213080001", {9, 9}),
       Entry(2, "B2", "20261213080001", {9, 8}), 2, true},
      {"no number, other time", Entry(2, "B2", "20261213080001", {9, 9}),
       Entry(2, "B2", "20261213080002", {9, 9}), 2, true},
      {"other terminal", Entry(3, "C3", "20261213080001", {1}, 5),
       Entry(4, "C3", "20261213080001", {1}, 5), 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    RecordJournal j;
    RecordJournal::Options o;
    o.file = home / "BaseData.db";
    std::string error;
    ASSERT_TRUE(j.Open(o, &error)) << error;
    auto a = j.Append(std::span(&c.first, 1));
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)[0].fresh);
    auto b = j.Append(std::span(&c.second, 1));
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)[0].fresh, c.second_fresh);
    if (!c.second_fresh) {
      EXPECT_EQ((*b)[0].id, (*a)[0].id);
    }
    EXPECT_EQ(j.Count(), c.rows);
  }
}

TEST_F(JournalTest, RowsAreCommittedWhenAppendReturns) {
  RecordJournal j;
  Open(j);
  std::vector<JournalEntry> batch = {Entry(1, "A", "20261213080000", {1}),
                                     Entry(1, "B", "20261213080001", {2}),
                                     Entry(1, "A", "20261213080000", {1})};
  auto r = j.Append(batch);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0].fresh);
  EXPECT_TRUE((*r)[1].fresh);
  EXPECT_FALSE((*r)[2].fresh);  // a repeat inside one batch
  // Another connection sees them at once: nothing waits for a later commit.
  EXPECT_EQ(CountRows("record_journal"), 2);
  std::vector<JournalRow> rows = j.Rows(1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record.CardNo(), "A");
  EXPECT_EQ(rows[1].record.Card_time(), "20261213080001");
  EXPECT_EQ(rows[1].raw, std::vector<uint8_t>{2});
}

TEST_F(JournalTest, AFailedAppendStoresNothingAndRemembersNothing) {
  RecordJournal j;
  Open(j);
  // Another program breaks the duplicates table mid-stream: the record
  // insert succeeds inside the transaction, the memory write fails.
  test::OpenSqliteFile(home_ / "BaseData.db")->ExecuteRaw("DROP TABLE record_journal_recent");
  JournalEntry e = Entry(9, "Z", "20261213080000", {5, 6}, std::nullopt, 17);
  EXPECT_FALSE(j.Append(std::span(&e, 1)));
  EXPECT_EQ(CountRows("record_journal"), 0);
  EXPECT_FALSE(j.IsRecentDuplicate(9, 17, e.raw));
}

TEST_F(JournalTest, DuplicatesMemoryKeepsTheLastFewAcrossAReopen) {
  {
    RecordJournal j;
    Open(j);
    // Six records from terminal 5 (memory of 4), one from terminal 6.
    for (int i = 0; i < 6; ++i) {
      JournalEntry e = Entry(5, "C" + std::to_string(i), "20261213080000",
                             {static_cast<uint8_t>(i), 0x55}, std::nullopt, i * 10);
      ASSERT_TRUE(j.Append(std::span(&e, 1)));
    }
    JournalEntry other = Entry(6, "D", "20261213080000", {1}, std::nullopt, 0);
    ASSERT_TRUE(j.Append(std::span(&other, 1)));
    EXPECT_TRUE(j.IsRecentDuplicate(5, 50, std::vector<uint8_t>{5, 0x55}));
  }
  RecordJournal j;
  Open(j);
  struct Case {
    int32_t terminal;
    int index;
    std::vector<uint8_t> raw;
    bool duplicate;
  };
  const Case cases[] = {
      {5, 50, {5, 0x55}, true},    // the last one
      {5, 20, {2, 0x55}, true},    // the oldest still kept
      {5, 10, {1, 0x55}, false},   // pushed out of the memory
      {5, 50, {5, 0x56}, false},   // same index, other bytes (a reboot)
      {5, 40, {5, 0x55}, false},   // same bytes, other index
      {6, 0, {1}, true},
      {7, 0, {1}, false},          // a terminal never heard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.terminal) + "/" + std::to_string(c.index));
    EXPECT_EQ(j.IsRecentDuplicate(c.terminal, c.index, c.raw), c.duplicate);
  }
  std::vector<std::pair<int, std::vector<uint8_t>>> recent = j.Recent(5);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().first, 20);
  EXPECT_EQ(recent.back().first, 50);
  // Remembering goes on from where the last run stopped.
  JournalEntry e = Entry(5, "C6", "20261213080000", {6, 0x55}, std::nullopt, 60);
  ASSERT_TRUE(j.Append(std::span(&e, 1)));
  recent = j.Recent(5);
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(recent.front().first, 30);
  EXPECT_EQ(recent.back().first, 60);
}

TEST_F(JournalTest, UnraisedRowsAreHandedOutOncePerRunUntilMarked) {
  int64_t first_id = 0;
  {
    RecordJournal j;
    Open(j);
    std::vector<JournalEntry> batch = {Entry(1, "A", "t1", {1}), Entry(1, "B", "t2", {2}),
                                       Entry(1, "C", "t3", {3})};
    auto r = j.Append(batch);
    ASSERT_TRUE(r);
    first_id = (*r)[0].id;
    // Fresh rows belong to the run that stored them: its collector raises them.
    EXPECT_TRUE(j.TakeUnraised(10).empty());
    ASSERT_TRUE(j.MarkRaised(std::vector<int64_t>{first_id}));
  }  // the run ends before B and C were raised
  {
    RecordJournal j;
    Open(j);
    std::vector<JournalRow> taken = j.TakeUnraised(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].record.CardNo(), "B");
    taken = j.TakeUnraised(10);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].record.CardNo(), "C");
    EXPECT_TRUE(j.TakeUnraised(10).empty());  // never twice in one run
    ASSERT_TRUE(j.MarkRaised(std::vector<int64_t>{taken[0].id}));
  }  // B was taken but its event never handled
  RecordJournal j;
  Open(j);
  std::vector<JournalRow> taken = j.TakeUnraised(10);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].record.CardNo(), "B");
  EXPECT_GT(j.run(), 2);
}

// A row whose event was not answered is given back: the next taker in the
// same run gets it again, fresh rows included; a row marked raised
// meanwhile stays raised.
TEST_F(JournalTest, RowsGivenBackUnraisedAreTakenAgainInTheSameRun) {
  RecordJournal j;
  Open(j);
  std::vector<JournalEntry> batch = {Entry(1, "A", "t1", {1}), Entry(1, "B", "t2", {2}), Entry(1, "C", "t3", {3})};
  auto r = j.Append(batch);
  ASSERT_TRUE(r);
  EXPECT_TRUE(j.TakeUnraised(10).empty());  // held by the collector that stored them
  // A answered, B not, C raised while a give-back was on its way.
  ASSERT_TRUE(j.MarkRaised(std::vector<int64_t>{(*r)[0].id, (*r)[2].id}));
  ASSERT_TRUE(j.ReturnUnraised(std::vector<int64_t>{(*r)[1].id, (*r)[2].id}));
  std::vector<JournalRow> taken = j.TakeUnraised(10);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].record.CardNo(), "B");
  EXPECT_TRUE(j.TakeUnraised(10).empty());  // held again
  ASSERT_TRUE(j.ReturnUnraised(std::vector<int64_t>{taken[0].id}));
  taken = j.TakeUnraised(10);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].record.CardNo(), "B");
}

// A client collecting from some terminals takes only their rows; the other
// terminals' rows wait for their own collector in the same run.
TEST_F(JournalTest, UnraisedRowsAreTakenByTerminal) {
  {
    RecordJournal j;
    Open(j);
    std::vector<JournalEntry> batch = {Entry(1, "A", "t1", {1}), Entry(2, "B", "t2", {2}),
                                       Entry(3, "C", "t3", {3}), Entry(1, "D", "t4", {4})};
    ASSERT_TRUE(j.Append(batch));
  }
  RecordJournal j;
  Open(j);
  auto cards = [](const std::vector<JournalRow>& rows) {
    std::vector<std::string> out;
    for (const JournalRow& r : rows) out.push_back(r.record.CardNo());
    return out;
  };
  const std::vector<int32_t> one = {1}, two_three = {3, 2};
  EXPECT_EQ(cards(j.TakeUnraised(1, one)), (std::vector<std::string>{"A"}));
  EXPECT_EQ(cards(j.TakeUnraised(10, one)), (std::vector<std::string>{"D"}));
  EXPECT_TRUE(j.TakeUnraised(10, one).empty());
  EXPECT_EQ(cards(j.TakeUnraised(10, two_three)), (std::vector<std::string>{"B", "C"}));
  EXPECT_TRUE(j.TakeUnraised(10).empty());
}

// A terminal whose numbering starts again (a replaced unit, a reset) hands
// out new records under numbers already stored: each is stored once, a
// retransmission of any of them is not, and the restart is logged once per
// restart, not per record.
TEST_F(JournalTest, ARestartedNumberingStoresTheNewRecordsAndIsLoggedOnce) {
  test::LogCapture log;
  RecordJournal j;
  Open(j);
  auto batch = [](const std::string& card_prefix, int first, int last) {
    std::vector<JournalEntry> out;
    for (int n = first; n <= last; ++n)
      out.push_back(Entry(4, card_prefix + std::to_string(n), "2026121308000" + std::to_string(n % 10),
                          {static_cast<uint8_t>(card_prefix[0]), static_cast<uint8_t>(n)}, n));
    return out;
  };
  struct Step {
    const char* what;
    std::vector<JournalEntry> entries;
    std::vector<bool> fresh;
    int warnings_after;
  };
  const Step steps[] = {
      {"the first unit", batch("A", 1, 3), {true, true, true}, 0},
      {"the replacement's records 1 and 2", batch("B", 1, 2), {true, true}, 1},
      {"handed out again", batch("B", 1, 2), {false, false}, 1},
      {"its 3, reused, and 4, new", batch("B", 3, 4), {true, true}, 1},
      {"a second reset", batch("C", 1, 1), {true}, 2},
      {"the first unit's records again", batch("A", 1, 3), {false, false, false}, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = j.Append(s.entries);
    ASSERT_TRUE(r);
    std::vector<bool> fresh;
    for (const JournalAppend& a : *r) fresh.push_back(a.fresh);
    EXPECT_EQ(fresh, s.fresh);
    EXPECT_EQ(log.CountContaining("numbering started again"), s.warnings_after);
  }
  EXPECT_EQ(j.Count(), 3 + 4 + 1);
  std::multiset<std::pair<int64_t, std::string>> stored;
  for (const JournalRow& row : j.Rows(4)) stored.insert({row.number.value_or(-1), row.record.CardNo()});
  EXPECT_EQ(stored, (std::multiset<std::pair<int64_t, std::string>>{
                        {1, "A1"}, {2, "A2"}, {3, "A3"}, {1, "B1"}, {2, "B2"}, {3, "B3"}, {4, "B4"}, {1, "C1"}}));
}

// A journal written when numbered records were keyed by terminal and number
// alone: opened, its keys carry the rows' bytes, every row stays, and the
// rows are still recognised when their terminal hands them out again.
TEST_F(JournalTest, NumberOnlyKeysOfAnOlderFileAreMigratedInPlace) {
  {
    auto db = test::OpenSqliteFile(home_ / "BaseData.db");
    db->ExecuteRaw(
        "CREATE TABLE record_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "rkey TEXT NOT NULL UNIQUE, dev_id INTEGER NOT NULL, rec_number INTEGER, "
        "upload_index INTEGER, card_time TEXT, cardno TEXT, raw BLOB, record BLOB NOT NULL, "
        "stored_at TEXT NOT NULL, raised INTEGER NOT NULL DEFAULT 0, taken_run INTEGER)");
    db->ExecuteRaw(
        "CREATE TABLE record_journal_meta (name TEXT NOT NULL PRIMARY KEY, value INTEGER NOT NULL)");
    db->ExecuteRaw("INSERT INTO record_journal_meta VALUES ('run', 3)");
    const JournalEntry rows[] = {Entry(7, "A1", "20261213080001", {0x0A, 0x01}, 1),
                                 Entry(7, "A2", "20261213080002", {0x0A, 0x02}, 2),
                                 Entry(8, "U", "20261213080003", {0x55}, std::nullopt, 9)};
    const char* old_keys[] = {"7:n:1", "7:n:2", "8:r:20261213080003:U:55"};
    auto hex = [](std::span<const uint8_t> bytes) {
      std::string out = "X'";
      for (uint8_t b : bytes) out += "0123456789ABCDEF"[b >> 4], out += "0123456789ABCDEF"[b & 15];
      return out + "'";
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
      const JournalEntry& e = rows[i];
      db->ExecuteRaw("INSERT INTO record_journal (rkey,dev_id,rec_number,upload_index,card_time,cardno,raw,record,"
                     "stored_at,raised) VALUES ('" + std::string(old_keys[i]) + "'," + std::to_string(e.terminal) +
                     "," + (e.number ? std::to_string(*e.number) : "NULL") + "," +
                     (e.upload_index >= 0 ? std::to_string(e.upload_index) : "NULL") + ",'" + e.record.Card_time() +
                     "','" + e.record.CardNo() + "'," + hex(e.raw) + "," + hex(e.record.bytes()) +
                     ",'2026-12-13T08:00:00Z',1)");
    }
  }
  auto keys = [&] {
    auto db = test::OpenSqliteFile(home_ / "BaseData.db");
    std::vector<std::string> out;
    for (const auto& row : db->Query(Sql{"SELECT rkey FROM record_journal ORDER BY id"}).rows)
      out.push_back(ValueAsText(row[0]));
    return out;
  };
  const std::vector<std::string> migrated = {"7:n:1:0A01", "7:n:2:0A02", "8:r:20261213080003:U:55"};
  for (int open = 0; open < 2; ++open) {  // the second open finds nothing to do
    SCOPED_TRACE(open);
    RecordJournal j;
    Open(j);
    EXPECT_EQ(keys(), migrated);
  }
  RecordJournal j;
  Open(j);
  std::vector<JournalEntry> again = {Entry(7, "A1", "20261213080001", {0x0A, 0x01}, 1),  // handed out again
                                     Entry(7, "B1", "20261213090001", {0x0B, 0x01}, 1)};  // a new unit's 1
  auto r = j.Append(again);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].fresh);
  EXPECT_TRUE((*r)[1].fresh);
  EXPECT_EQ(j.Count(), 4);
  EXPECT_GT(j.run(), 3);  // the file's other bookkeeping is kept
}

TEST_F(JournalTest, CopyIntoDeviceDataFollowsTheSetting) {
  { TDataController dc(home_.path()); }  // creates devicedata as the server does
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    RecordJournal j;
    Open(j, copy);
    test::OpenSqliteFile(home_ / "BaseData.db")->ExecuteRaw("DELETE FROM devicedata");
    test::OpenSqliteFile(home_ / "BaseData.db")->ExecuteRaw("DELETE FROM record_journal");
    std::vector<JournalEntry> batch = {Entry(3, "A", "20261213080000", {1}, 11),
                                       Entry(3, "B", "20261213080001", {2}),
                                       Entry(3, "A", "20261213080000", {1}, 11)};
    ASSERT_TRUE(j.Append(batch));
    ASSERT_TRUE(j.Append(batch));
    EXPECT_EQ(CountRows("devicedata"), copy ? 2 : 0);
    if (copy) {
      auto db = test::OpenSqliteFile(home_ / "BaseData.db");
      ResultSet rs = db->Query(Sql{"SELECT dev_id,cardno,emp_no,card_time,flag,sign,pos_sequ FROM "
                                   "devicedata ORDER BY cardno"});
      ASSERT_EQ(rs.rows.size(), 2u);
      EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), 3);
      EXPECT_EQ(ValueAsText(rs.rows[0][1]), "A");
      EXPECT_EQ(ValueAsText(rs.rows[0][2]), "EA");
      EXPECT_EQ(ValueAsText(rs.rows[0][3]), "20261213080000");
      EXPECT_EQ(ValueAsInteger(rs.rows[0][4]), 3);
      EXPECT_EQ(ValueAsInteger(rs.rows[0][5]), 0);
      EXPECT_EQ(ValueAsInteger(rs.rows[0][6]), 11);
      EXPECT_FALSE(ValueAsInteger(rs.rows[1][6]));
    }
  }
}

}  // namespace
}  // namespace itarnvale
