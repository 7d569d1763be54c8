// The terminal directory on the embedded SQLite database, and the registry
// methods of DevControl over it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "CodePage.h"
#include "DataController.h"
#include "TarnvaleDevControl.h"
#include "support/DatabaseFile.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "uOString.h"

using namespace itarnvale;
using itarnvale::test::LogCapture;
using itarnvale::test::OpenSqliteFile;
using itarnvale::test::TempHome;

namespace {

// Builds a terminal whose number, serial, port (4000 + id) and USB path all derive from the id, so
// terminals can be told apart. The name is converted to the system code page at the field width
// 21.
TDeviceInfoRec Terminal(int32_t id, double version = 1.0) {
  TDeviceInfoRec r;
  r.version = version;
  r.devtype = 0x583;
  r.serial_num = "SN" + std::to_string(id);
  r.cls = 2;
  r.Clock_type = 3;
  r.Dev_name = SystemCodePage().ToAnsiField("大门" + std::to_string(id), 21);
  r.conn.Dev_ID = id;
  r.conn.ComPort = 1;
  r.conn.ComBaudrate = 19200;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = 4000 + id;
  r.conn.USBPath = "/dev/ttyACM" + std::to_string(id);
  r.conn.CommType = ctTCP;
  return r;
}

// Turns the encoded record image into the byte vector that AddDevice takes.
std::vector<uint8_t> RecordBytes(const TDeviceInfoRec& r) {
  auto img = r.Encode();
  return std::vector<uint8_t>(img.begin(), img.end());
}

// Member order matters: data is built on the fresh home before dev, which keeps a reference to
// *data for the whole test.
class DirectoryTest : public ::testing::Test {
 protected:
  TempHome home;
  std::unique_ptr<TDataController> data = std::make_unique<TDataController>(home.path());
  TDevControl dev{*data};
};

}  // namespace

// A fresh home yields schema kind '0', no sibling mode, and both connections on the one
// BaseData.db file. That file already exists after the controller is constructed.
TEST_F(DirectoryTest, FreshHomeIsOwnModeOnOneSqliteFile) {
  EXPECT_EQ(data->SchemaKind(), '0');
  EXPECT_FALSE(data->SiblingMode());
  EXPECT_EQ(data->DeviceConnectionInfo().kind, DbKind::SQLite);
  EXPECT_EQ(data->DataConnectionInfo().kind, DbKind::SQLite);
  EXPECT_EQ(data->DataConnectionInfo().display, "sqlite3://" + (home / "BaseData.db").string());
  EXPECT_TRUE(std::filesystem::exists(home / "BaseData.db"));
  EXPECT_EQ(dev.DeviceCount(), 0);
}

TEST_F(DirectoryTest, AddDeviceThenDeviceInfosGivesTheSameRecordBack) {
  TDeviceInfoRec t = Terminal(5, 3.5);
  t.MacAddr = "AA-BB";  // never stored
  ASSERT_EQ(dev.AddDevice(RecordBytes(t)), rcOK);
  std::vector<uint8_t> back = dev.DeviceInfos(5);
  // DeviceInfos always answers 367 bytes, whether the number is known or not (see the zero block
  // below).
  ASSERT_EQ(back.size(), 367u);
  // The record starts with the version 3.5 stored as its 8-byte image.
  const uint8_t v35[8] = {0, 0, 0, 0, 0, 0, 0x0C, 0x40};
  EXPECT_EQ(0, std::memcmp(back.data(), v35, 8));
  TDeviceInfoRec r = TDeviceInfoRec::Decode(back);
  EXPECT_EQ(r.conn, t.conn);  // the USB path is filled by the lookup too
  EXPECT_EQ(r.Dev_name, t.Dev_name);
  EXPECT_EQ(SystemCodePage().ToUtf8(r.Dev_name), "大门5");
  EXPECT_EQ(r.devtype, t.devtype);
  EXPECT_EQ(r.Clock_type, 3);
  // The lookup does not read these.
  EXPECT_EQ(r.serial_num, "");
  EXPECT_EQ(r.cls, 0);
  EXPECT_EQ(r.MacAddr, "");
  // Stored as UTF-8 in the database.
  auto rs = OpenSqliteFile(home / "BaseData.db")->Query(Sql{"select Dev_name, serial_num, cls from Deviceinfo"});
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "大门5");
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "SN5");
  EXPECT_EQ(ValueAsInteger(rs.rows[0][2]), 2);
}

TEST_F(DirectoryTest, AddDeviceArgumentForms) {
  // A missing argument is refused, and nothing is stored.
  EXPECT_EQ(dev.AddDevice(std::nullopt), rcBadArgument);
  EXPECT_EQ(dev.DeviceCount(), 0);
  // A 100-byte array: version from the first 8 bytes, the rest from 100 on zero.
  auto full = RecordBytes(Terminal(7, 2.25));
  std::vector<uint8_t> short_bytes(full.begin(), full.begin() + 100);
  ASSERT_EQ(dev.AddDevice(short_bytes), rcOK);
  TDeviceInfoRec r = TDeviceInfoRec::Decode(dev.DeviceInfos(7));
  EXPECT_EQ(r.version, 2.25);
  EXPECT_EQ(r.conn.IPPort, 0);
  EXPECT_EQ(r.conn.IPAddress, "");
  // A 400-byte array: the tail is ignored.
  full.resize(400, 0xEE);
  // Overwriting byte 91 renumbers the record to 8, so it lands in its own row. Its port stays the
  // 4007 of Terminal(7), which shows the bytes past 367 were not read.
  full[91] = 8;
  ASSERT_EQ(dev.AddDevice(full), rcOK);
  EXPECT_EQ(TDeviceInfoRec::Decode(dev.DeviceInfos(8)).conn.IPPort, 4007);
}

TEST_F(DirectoryTest, SecondAddOfOneNumberReplacesTheRow) {
  ASSERT_EQ(dev.AddDevice(RecordBytes(Terminal(9))), rcOK);
  TDeviceInfoRec second = Terminal(9);
  second.conn.IPAddress = "127.0.0.9";
  second.Dev_name = "second";
  ASSERT_EQ(dev.AddDevice(RecordBytes(second)), rcOK);
  // The second add replaces the row rather than adding one; the count stays 1 and the later values
  // win.
  EXPECT_EQ(dev.DeviceCount(), 1);
  TDeviceInfoRec r = TDeviceInfoRec::Decode(dev.DeviceInfos(9));
  EXPECT_EQ(r.conn.IPAddress, "127.0.0.9");
  EXPECT_EQ(r.Dev_name, "second");
}

TEST_F(DirectoryTest, DeleteAndUnknownNumbers) {
  // Deleting an unknown number still answers rcOK. Looking one up gives 367 zero bytes, not an
  // error.
  EXPECT_EQ(dev.DelDevice(404), rcOK);
  std::vector<uint8_t> zeros(367, 0);
  EXPECT_EQ(dev.DeviceInfos(404), zeros);
  ASSERT_EQ(dev.AddDevice(RecordBytes(Terminal(3))), rcOK);
  EXPECT_EQ(dev.DelDevice(3), rcOK);
  EXPECT_EQ(dev.DeviceCount(), 0);
  EXPECT_EQ(dev.DeviceInfos(3), zeros);
}

TEST_F(DirectoryTest, VersionReadsWholeInTheFullReadOnly) {
  ASSERT_EQ(dev.AddDevice(RecordBytes(Terminal(1, 4.0))), rcOK);
  ASSERT_EQ(dev.AddDevice(RecordBytes(Terminal(2, 3.5))), rcOK);
  EXPECT_EQ(TDeviceInfoRec::Decode(dev.DeviceInfos(1)).version, 4.0);
  EXPECT_EQ(TDeviceInfoRec::Decode(dev.DeviceInfos(2)).version, 3.5);
  std::vector<uint8_t> list;
  // The count starts at a wrong value so the test sees it overwritten.
  int32_t count = -5;
  ASSERT_EQ(dev.ReadAllDevice(list, count), rcOK);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(list.size(), 2u * 367);
  std::map<int32_t, TDeviceInfoRec> by_id;
  for (int i = 0; i < 2; ++i) {
    auto r = TDeviceInfoRec::Decode(ConstBytes(list).subspan(i * 367, 367));
    by_id[r.conn.Dev_ID] = r;
  }
  EXPECT_EQ(by_id[1].version, 4.0);
  // The lookup returned 3.5 above, but the full read gives 0 for a version that is not whole.
  // Terminal 2's other fields, such as the USB path, are still read.
  EXPECT_EQ(by_id[2].version, 0.0);
  EXPECT_EQ(by_id[2].conn.USBPath, "/dev/ttyACM2");
}

TEST_F(DirectoryTest, ReadAllDeviceOnEmptyDirectoryLeavesTheListAlone) {
  std::vector<uint8_t> list = {1, 2, 3};
  int32_t count = 77;
  // An empty directory answers rcNoDevice with a count of 0 and leaves the caller's list bytes as
  // they were.
  EXPECT_EQ(dev.ReadAllDevice(list, count), rcNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DirectoryTest, MoreThan256TerminalsAreAllReturned) {
  // Three hundred rows go past 256, and neither ReadAllDevice nor ReadAllDevices stops early.
  for (int id = 1; id <= 300; ++id) ASSERT_EQ(data->SaveDevice(Terminal(id)), rcOK);
  std::vector<uint8_t> list;
  int32_t count = 0;
  ASSERT_EQ(dev.ReadAllDevice(list, count), rcOK);
  EXPECT_EQ(count, 300);
  EXPECT_EQ(list.size(), 300u * 367);
  EXPECT_EQ(data->ReadAllDevices().size(), 300u);
}

TEST_F(DirectoryTest, UpdateDeviceMatchesByArgumentAndRenumbers) {
  // Updating a number that has no row answers rcUpdateNoRow.
  EXPECT_EQ(data->UpdateDevice(12, Terminal(12)), rcUpdateNoRow);
  ASSERT_EQ(data->SaveDevice(Terminal(12)), rcOK);
  EXPECT_EQ(data->UpdateDevice(12, Terminal(12)), rcOK);  // unchanged values still match
  TDeviceInfoRec moved = Terminal(13);
  moved.Dev_name = "moved";
  // The row is found by the first argument, 12, and takes the record's own number, 13. Afterwards
  // 12 looks up as an empty record and only one row remains.
  EXPECT_EQ(data->UpdateDevice(12, moved), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(12).conn.Dev_ID, 0);
  EXPECT_EQ(data->GetDeviceInfo(13).Dev_name, "moved");
  EXPECT_EQ(data->GetDeviceCount(), 1);
}

TEST_F(DirectoryTest, QuotesInTextsAreStoredNotLost) {
  TDeviceInfoRec t = Terminal(21);
  t.Dev_name = "O'Brien's door";
  ASSERT_EQ(data->SaveDevice(t), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(21).Dev_name, "O'Brien's door");
  t.Dev_name = "it's [[1+1]]";
  EXPECT_EQ(data->UpdateDevice(21, t), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(21).Dev_name, "it's [[1+1]]");
  // No Error.txt means no statement failed on the quotes or the bracketed text.
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt"));
}

// The directory side of ModifyDeviceID: the row takes the new number and
// keeps every other column; a number that is not there changes nothing; a
// number that is taken is refused by the key, logged, and both rows stay.
TEST_F(DirectoryTest, RenumberDeviceKeepsTheRowAndRefusesATakenNumber) {
  // The cases run in order and build on each other. 5 becomes 8. Then 5 no longer exists, so 0
  // rows change. Then 8 → 6 hits the key and answers -1.
  ASSERT_EQ(data->SaveDevice(Terminal(5)), rcOK);
  ASSERT_EQ(data->SaveDevice(Terminal(6)), rcOK);
  struct Case {
    int32_t from, to;
    long long rows;
    std::set<int32_t> ids;  // the directory's numbers afterwards
  } cases[] = {
      {5, 8, 1, {6, 8}},
      {5, 9, 0, {6, 8}},   // 5 is gone
      {8, 6, -1, {6, 8}},  // 6 is taken
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + " -> " + std::to_string(k.to));
    EXPECT_EQ(data->RenumberDevice(k.from, k.to), k.rows);
    std::set<int32_t> ids;
    for (const auto& r : data->ReadAllDevices()) ids.insert(r.conn.Dev_ID);
    EXPECT_EQ(ids, k.ids);
  }
  // The renumbered row still carries Terminal(5)'s serial, class, USB path and port.
  auto rs = OpenSqliteFile(home / "BaseData.db")
                ->Query(Sql{"select serial_num, cls, usbparth, ipport from Deviceinfo where dev_id=8"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "SN5");
  EXPECT_EQ(ValueAsInteger(rs.rows[0][1]), 2);
  EXPECT_EQ(ValueAsText(rs.rows[0][2]), "/dev/ttyACM5");
  EXPECT_EQ(ValueAsInteger(rs.rows[0][3]), 4005);
  // Only the refused case writes the log, as one line holding the statement and its bound values 6
  // and 8.
  auto log = SplitLines(home.Read("Error.txt"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("UPDATE Deviceinfo SET dev_id=:p1 WHERE dev_id=:p2 [6, 8]"), std::string::npos) << log[0];
}

TEST_F(DirectoryTest, FailedStatementIsLoggedAndGivesMinusOne) {
  // The database refuses the row (a guard trigger stands for any failure).
  auto db = OpenSqliteFile(home / "BaseData.db");
  // The trigger makes every insert into Namelist fail, so the failure path runs without any real
  // fault.
  db->ExecuteRaw("CREATE TRIGGER refuse_all BEFORE INSERT ON Namelist BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(data->InsertNameListRow({.Dev_id = 5, .CardNo = "x'y"}), -1);
  std::string log = home.Read("Error.txt");
  auto lines = SplitLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // "yyyy-mm-dd hh:nn:ss Error_Info:  " then the statement.
  ASSERT_GE(lines[0].size(), 20u);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(19, 15), " Error_Info:  I");
  EXPECT_NE(lines[0].find("Namelist"), std::string::npos);
  // The logged text shows the card value between single quotes with its inner quote kept as is.
  EXPECT_NE(lines[0].find("'x'y'"), std::string::npos);
  EXPECT_NE(lines[0].find("refused"), std::string::npos);
  // A query that fails is not logged: the operation finds nothing and
  // stores nothing.
  db->ExecuteRaw("DROP TABLE doorpasstime");
  EXPECT_TRUE(data->GetDoorPassTime(3).empty());
  data->SetDoorPassTime(3, {"0800-1200"});
  // The failed query and the failed store both added nothing to the log; it still has one line.
  EXPECT_EQ(SplitLines(home.Read("Error.txt")).size(), 1u);
}

// Device workers look terminals up while the database thread registers
// others and the name-list cache is asked: every operation holds the
// controller's lock, so each sees whole rows and nothing is lost.
TEST_F(DirectoryTest, ConcurrentDirectoryWorkLosesNothing) {
  constexpr int kThreads = 4, kEach = 60;
  std::atomic<int> wrong{0};
  {
    // The jthreads join when the block ends, so the checks after it see all the work done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread uses its own range of numbers (1000, 2000, …), so rows never collide
          // across threads.
          const int32_t id = 1000 * (t + 1) + i;
          TDeviceInfoRec r;
          r.conn.Dev_ID = id;
          r.Dev_name = "gate" + std::to_string(id);
          r.conn.IPAddress = "127.0.0.1";
          r.conn.IPPort = 4000 + i;
          r.conn.CommType = ctTCP;
          if (data->SaveDevice(r) != 0) ++wrong;
          TDeviceInfoRec back = data->GetDeviceInfo(id);
          if (back.conn.Dev_ID != id || back.Dev_name != r.Dev_name) ++wrong;
          // At least this thread's own i + 1 rows exist by now, whatever the other threads have
          // done.
          if (data->GetDeviceCount() < i + 1) ++wrong;
          // Only called to load the name-list cache alongside the directory work; its result is
          // not checked.
          data->LocateNameList(id, "00A1", "E1", 127, "0000", "2400", 0);
        }
      });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(data->GetDeviceCount(), kThreads * kEach);
  EXPECT_EQ(data->ReadAllDevices().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ErrorLogFile, ConcurrentAppendsNeverInterleave) {
  TempHome home;
  ErrorLog log(home / "Error.txt");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes 300 copies of its own letter, followed by a line break and more.
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.Append(payload + "\r\nmore");
    });
  }
  for (auto& th : threads) th.join();
  auto lines = SplitLines(home.Read("Error.txt"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    size_t at = l.find(" Error_Info:  ");
    ASSERT_EQ(at, 19u);
    std::string body = l.substr(at + 14);
    // 306 = 300 letters + "  more". The embedded CR LF comes out as two spaces, so each append
    // stays on one line.
    ASSERT_EQ(body.size(), 306u);
    // The first character that differs must sit at 300, so no other thread's letter entered the
    // run.
    EXPECT_EQ(body.find_first_not_of(body[0]), 300u) << "interleaved: " << body;
    EXPECT_EQ(body.substr(300), "  more");
  }
}

TEST(DirectoryModes, UnknownDatabaseTypeGivesAnEmptyDeviceConnection) {
  TempHome home;
  home.Write("System.ini", "[Connection]\nDataBaseType=3\n");
  LogCapture log;
  TDataController data(home.path());
  TDevControl dev(data);
  // An unknown type 3 reports the device connection once. Because the connection is empty, nothing
  // follows the text.
  EXPECT_EQ(log.CountStartingWith("内置[设备数据库]连接失败。连结方式"), 1);
  bool exact = false;
  for (const auto& l : log.lines()) exact = exact || l == "内置[设备数据库]连接失败。连结方式";
  EXPECT_TRUE(exact) << "nothing follows the text for an empty connection";
  EXPECT_EQ(log.CountStartingWith("内置[数据数据库]"), 0);
  // With no device connection the count is -1, and ReadAllDevice reports that same -1 while
  // leaving the list alone.
  EXPECT_EQ(dev.DeviceCount(), -1);
  std::vector<uint8_t> list = {9};
  int32_t count = 0;
  EXPECT_EQ(dev.ReadAllDevice(list, count), rcNoDevice);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(list, std::vector<uint8_t>{9});
  // The lookup and the add throw instead of answering a code.
  EXPECT_THROW(dev.DeviceInfos(1), std::exception);
  EXPECT_THROW(dev.AddDevice(RecordBytes(Terminal(1))), std::exception);
  // The data connection still works.
  EXPECT_TRUE(data.DataConnectionInfo().open);
  EXPECT_FALSE(data.DeviceConnectionInfo().open);
  EXPECT_EQ(data.DeviceConnectionInfo().kind, DbKind::None);
}

TEST(DirectoryModes, SiblingNeedsBothMarkers) {
  TempHome home;
  // Horvent.ini alone does not switch the mode; the Vantorel.exe marker added below is also
  // needed, and then the schema kind becomes '1'.
  home.Write("Horvent.ini", "[Connection]\nSINGLE=1\n");
  {
    TDataController data(home.path());
    EXPECT_FALSE(data.SiblingMode());
    EXPECT_EQ(data.SchemaKind(), '0');
  }
  home.Write("Vantorel.exe", "");
  TDataController data(home.path());
  EXPECT_TRUE(data.SiblingMode());
  EXPECT_EQ(data.SchemaKind(), '1');
}

TEST(DirectoryModes, SiblingSingleFileReadsClocks) {
  TempHome home;
  home.Write("Horvent.ini", "[Connection]\r\nSINGLE=1\r\n");
  home.Write("Vantorel.exe", "");
  {
    // The sibling's own database, made the way the sibling would.
    Database db;
    ASSERT_TRUE(db.Open(SqliteTarget((home / "tarnvale.db").string(), false, 5), nullptr));
    db.ExecuteRaw(
        "CREATE TABLE Clocks (Clock_id INTEGER, ComPort INTEGER, TCPIP_type INTEGER, "
        "TCPIP_Address TEXT, TCPIP_Port TEXT, Remark TEXT, verNo TEXT, Clock_Model INTEGER, "
        "BaudRate INTEGER, Clock_name TEXT, Clock_type INTEGER)");
    db.ExecuteRaw("INSERT INTO Clocks VALUES (18, 2, 1, '127.0.0.1', '4370', 'usb-a', '4', 7, 9600, "
                  "'前台', 1)");
    db.ExecuteRaw("INSERT INTO Clocks VALUES (26, 2, 1, '127.0.0.1', 'x', '', '3.5', 7, 9600, 'B', 1)");
  }
  // The sibling's database is closed at the end of the block above, before the controller opens
  // it.
  TDataController data(home.path());
  ASSERT_TRUE(data.SiblingMode());
  EXPECT_EQ(data.GetDeviceCount(), 2);
  TDeviceInfoRec r = data.GetDeviceInfo(18);
  EXPECT_EQ(r.conn.Dev_ID, 12);  // 18 = 0x12
  // The port text '4370' becomes a number, and the version text '4' reads as the whole number 4.
  EXPECT_EQ(r.conn.IPPort, 4370);
  EXPECT_EQ(r.version, 4.0);
  EXPECT_EQ(r.conn.ComBaudrate, 9600);
  EXPECT_EQ(SystemCodePage().ToUtf8(r.Dev_name), "前台");
  EXPECT_THROW(data.GetDeviceInfo(26), DbError);  // 0x1A has a letter
  auto all = data.ReadAllDevices();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].conn.Dev_ID, 18);  // the full read takes the number unchanged
  EXPECT_EQ(all[0].conn.USBPath, "usb-a");
  EXPECT_EQ(all[1].conn.Dev_ID, 26);
  EXPECT_EQ(all[1].conn.IPPort, 0);   // "x" is not a number
  EXPECT_EQ(all[1].version, 0.0);     // "3.5" is not whole
  // The server creates none of its tables in the sibling's database.
  auto tables = OpenSqliteFile(home / "tarnvale.db")->Query(Sql{"select name from sqlite_master where type='table'"});
  ASSERT_EQ(tables.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(tables.rows[0][0]), "Clocks");
}

TEST(Scramble, RoundTripAndKnownForms) {
  for (std::string text : std::vector<std::string>{"", "a", "sa-password", "7Q304", std::string("\x01\xFE\x80", 3)}) {
    std::string s = TDataController::ScrambleText(text, "qxo", true);
    // Two hex digits for the start value, plus two per character.
    ASSERT_EQ(s.size(), 2 + 2 * text.size());
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
    if (!text.empty()) {
      // Only non-empty texts round-trip, because decoding an empty text gives one character (see
      // below).
      EXPECT_EQ(TDataController::ScrambleText(s, "qxo", false), text);
    }
  }
  // Start value 0x10, "A": ((16 + 65) mod 255) xor 'q' = 0x20.
  EXPECT_EQ(TDataController::ScrambleText("1020", "qxo", false), "A");
  // An empty key acts as the key 'K' here: (0x20 xor 0x4B) − 16 = 107 − 16 = 91.
  EXPECT_EQ(TDataController::ScrambleText("1020", "", false),
            std::string(1, static_cast<char>((0x20 ^ 'K') - 16)));
  // Empty and two-character texts yield one character.
  EXPECT_EQ(TDataController::ScrambleText("", "qxo", false).size(), 1u);
  EXPECT_EQ(TDataController::ScrambleText("", "qxo", false), "q");
  EXPECT_EQ(TDataController::ScrambleText("7F", "qxo", false).size(), 1u);
  // Lower-case digits are read too; a pair that is not hexadecimal reads 0.
  EXPECT_EQ(TDataController::ScrambleText("10zz", "qxo", false),
            "a");  // 0 xor 'q' = 113, less the start value 16
}

// The lookup keeps its statement prepared between calls; every call must
// still read the directory as it is now.
TEST_F(DirectoryTest, LookupAfterSaveUpdateDeleteSeesTheChange) {
  // An unknown number looks up as a default-constructed record, not an error.
  EXPECT_EQ(data->GetDeviceInfo(30), TDeviceInfoRec{});
  ASSERT_EQ(data->SaveDevice(Terminal(30)), rcOK);
  TDeviceInfoRec got = data->GetDeviceInfo(30);
  EXPECT_EQ(got.conn.Dev_ID, 30);
  EXPECT_EQ(got.conn.IPPort, 4030);
  EXPECT_EQ(got.conn.IPAddress, "127.0.0.1");
  EXPECT_EQ(got.conn.USBPath, "/dev/ttyACM30");
  EXPECT_EQ(got.conn.ComBaudrate, 19200);
  EXPECT_EQ(got.devtype, 0x583);
  EXPECT_EQ(got.Clock_type, 3);
  EXPECT_EQ(got.version, 1.0);
  EXPECT_EQ(SystemCodePage().ToUtf8(got.Dev_name), "大门30");

  TDeviceInfoRec changed = Terminal(30, 2.5);
  changed.conn.IPPort = 5555;
  changed.Dev_name = "saved again";
  ASSERT_EQ(data->SaveDevice(changed), rcOK);  // an existing number: the row is rewritten
  got = data->GetDeviceInfo(30);
  EXPECT_EQ(got.conn.IPPort, 5555);
  EXPECT_EQ(got.version, 2.5);
  EXPECT_EQ(got.Dev_name, "saved again");

  changed.conn.CommType = ctUDP;
  changed.Dev_name = "updated";
  ASSERT_EQ(data->UpdateDevice(30, changed), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(30).conn.CommType, ctUDP);
  EXPECT_EQ(data->GetDeviceInfo(30).Dev_name, "updated");

  TDeviceInfoRec moved = Terminal(31);
  // Updating 30 with a record numbered 31 moves the row, and the old number then looks up empty.
  ASSERT_EQ(data->UpdateDevice(30, moved), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(30), TDeviceInfoRec{});
  EXPECT_EQ(data->GetDeviceInfo(31).conn.IPPort, 4031);

  ASSERT_EQ(data->DeleteDevice(31), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(31), TDeviceInfoRec{});
}

// Rows written through another connection to the same file (another
// controller, another process) are seen by the next lookup: the lookup
// holds no read transaction between calls.
TEST_F(DirectoryTest, LookupSeesRowsWrittenThroughAnotherConnection) {
  // This first lookup runs before the other connection writes, so any later change must reach a
  // lookup that has already run once.
  EXPECT_EQ(data->GetDeviceInfo(40), TDeviceInfoRec{});
  TDataController other(home.path());
  ASSERT_EQ(other.SaveDevice(Terminal(40)), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(40).conn.IPPort, 4040);
  TDeviceInfoRec changed = Terminal(40);
  changed.conn.IPPort = 6040;
  ASSERT_EQ(other.UpdateDevice(40, changed), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(40).conn.IPPort, 6040);
  {
    // The raw connection is closed at the end of the block, before the next lookup.
    Database raw;
    ASSERT_TRUE(raw.Open(SqliteTarget((home / "BaseData.db").string(), false, 5), nullptr));
    raw.ExecuteRaw("UPDATE Deviceinfo SET Dev_name='raw' WHERE dev_id=40");
  }
  EXPECT_EQ(data->GetDeviceInfo(40).Dev_name, "raw");
  ASSERT_EQ(other.DeleteDevice(40), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(40), TDeviceInfoRec{});
}

// Values stored in another class than their column declares (SQLite keeps
// what it is given) read the same in the lookup as in the full read, for
// the fields both read by the same rules; a row the full read refuses, the
// lookup refuses too.
TEST_F(DirectoryTest, LookupReadsOddlyStoredValuesLikeTheFullRead) {
  const char* rows[] = {
      "(50, 1, 1, '127.0.0.1', 4050, 'u', 1.5, 7, 9600, 'plain', 2)",
      "(50, 1, 1, '127.0.0.1', 3000000000, 'u', 1.0, 7, 9600, 'wide port', 2)",
      "(50, 1, 1, '127.0.0.1', '4052', 'u', 'x', 7, 9600, 'texts', 2)",
      "(50, 1, 1, '127.0.0.1', 'port', 'u', 1.0, 7, 9600, 'word port', 2)",
      "(50, NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
      "(50, 1, 1, X'3132', 4054, 'u', 1.0, 7, 9600, 'blob address', 2)",
      "(50, 1.5, 1, '127.0.0.1', 4055, 'u', 1.0, 7, 9600, 'real port', 2)",
      "(50, 1, 1, 127, 4056, 'u', 1.0, 7, 9600, 'number address', 2)",
  };
  int plain = 0;
  auto db = OpenSqliteFile(home / "BaseData.db");
  for (const char* r : rows) {
    SCOPED_TRACE(r);
    // The table is emptied each time, so number 50 has exactly one row.
    db->ExecuteRaw("DELETE FROM Deviceinfo");
    db->ExecuteRaw(
        std::string("INSERT INTO Deviceinfo (dev_id, comport, CommType, ipaddress, ipport, usbparth, "
                    "version, devtype, ComBaudRate, Dev_name, Clock_type) VALUES ") + r);
    std::optional<TDeviceInfoRec> full, one;
    // Either read may throw DbError. The test only demands that both throw or both succeed, then
    // compares the fields.
    try {
      auto all = data->ReadAllDevices();
      ASSERT_EQ(all.size(), 1u);
      full = all[0];
    } catch (const DbError&) {
    }
    try {
      one = data->GetDeviceInfo(50);
    } catch (const DbError&) {
    }
    ASSERT_EQ(one.has_value(), full.has_value());
    if (!full) continue;
    ++plain;
    EXPECT_EQ(one->conn.Dev_ID, full->conn.Dev_ID);
    EXPECT_EQ(one->conn.ComPort, full->conn.ComPort);
    EXPECT_EQ(one->conn.CommType, full->conn.CommType);
    EXPECT_EQ(one->conn.IPAddress, full->conn.IPAddress);
    EXPECT_EQ(one->conn.IPPort, full->conn.IPPort);
    EXPECT_EQ(one->conn.USBPath, full->conn.USBPath);
    EXPECT_EQ(one->devtype, full->devtype);
    EXPECT_EQ(one->conn.ComBaudrate, full->conn.ComBaudrate);
    // The version is left out of the comparison because the full read and the lookup treat
    // versions that are not whole differently.
    EXPECT_EQ(one->Dev_name, full->Dev_name);
    EXPECT_EQ(one->Clock_type, full->Clock_type);
  }
  // At least one row must be read by both reads, so the comparisons are not empty.
  EXPECT_GE(plain, 1);
}
