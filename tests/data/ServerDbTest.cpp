// The directory and the attendance tables on real PostgreSQL and MariaDB
// servers, started for the test run by scripts/test-db-servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "CodePage.h"
#include "DataController.h"
#include "IniFile.h"
#include "TarnvaleDevControl.h"
#include "support/ChildProcess.h"
#include "support/DatabaseFile.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;

namespace {

struct Servers {
  std::string pg_socket_dir, pg_port, mysql_socket, mysql_port;
};

// Reads KEY=VALUE lines from the file named by the environment variable. Lines without '=' are
// skipped, a value is everything after the first '=', and a missing key gives an empty string.
Servers LoadServers() {
  const char* path = std::getenv("ITARNVALE_TEST_DB_STATE");
  if (path == nullptr) throw std::runtime_error("ITARNVALE_TEST_DB_STATE is not set");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("no database servers: ") + path);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return {kv["PG_SOCKET_DIR"], kv["PG_PORT"], kv["MYSQL_SOCKET"], kv["MYSQL_PORT"]};
}

// Differs from the SQLite tests' Terminal: UDP, port 5000 + id, a fixed USB path and a
// caller-chosen name.
TDeviceInfoRec Terminal(int32_t id, double version, const std::string& name_utf8) {
  TDeviceInfoRec r;
  r.version = version;
  r.devtype = 0x943;
  r.serial_num = "S" + std::to_string(id);
  r.Dev_name = SystemCodePage().ToAnsiField(name_utf8, 21);
  r.conn.Dev_ID = id;
  r.conn.CommType = ctUDP;
  r.conn.IPAddress = "127.0.0.1";
  r.conn.IPPort = 5000 + id;
  r.conn.USBPath = "/dev/ttyACM0";
  return r;
}

std::vector<uint8_t> RecordBytes(const TDeviceInfoRec& r) {
  auto img = r.Encode();
  return {img.begin(), img.end()};
}

// One backend of the own directory: the System.ini that selects it, and
// where the test's own connection to the same database goes.
struct Backend {
  std::string name;
  std::function<std::string(const Servers&)> system_ini;
  DbKind kind;
  std::function<DbTarget(const Servers&)> own;
};

// Four ways into the same two servers: PostgreSQL and MariaDB, each over a local socket and over
// TCP. Each entry pairs the System.ini text with the test's own target for that database.
std::vector<Backend> Backends() {
  return {
      {"PostgreSQLSocket",
       [](const Servers& s) {
         return "[Connection]\nDataBaseType=1\nServerName=" + s.pg_socket_dir + ":" + s.pg_port +
                "\nDatabaseName=Tarnvale\n";
       },
       DbKind::PostgreSQL,
       [](const Servers& s) { return PostgresTarget(s.pg_socket_dir + ":" + s.pg_port, "Tarnvale", "", "", 10); }},
      {"PostgreSQLTcp",
       [](const Servers& s) {
         return "[Connection]\nDataBaseType=1\nServerName=127.0.0.1:" + s.pg_port +
                "\nDatabaseName=Tarnvale\nUserId=ignored\n";
       },
       DbKind::PostgreSQL,
       [](const Servers& s) { return PostgresTarget("127.0.0.1:" + s.pg_port, "Tarnvale", "", "", 10); }},
      {"MariaDBSocket",
       [](const Servers& s) { return "[Connection]\nDataBaseType=2\nServerName=" + s.mysql_socket + "\n"; },
       DbKind::MySQL, [](const Servers& s) { return MysqlTarget(s.mysql_socket, "tarnvale", "root", "", 10); }},
      {"MariaDBTcp",
       [](const Servers& s) {
         return "[Connection]\nDataBaseType=2\nServerName=127.0.0.1:" + s.mysql_port +
                "\nDatabaseName=tarnvale\nUserId=root\nPassword=\n";
       },
       DbKind::MySQL,
       [](const Servers& s) { return MysqlTarget("127.0.0.1:" + s.mysql_port, "tarnvale", "root", "", 10); }},
  };
}

class ServerDirectory : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    servers = LoadServers();
    home.Write("System.ini", GetParam().system_ini(servers));
    data = std::make_unique<TDataController>(home.path());
    // The controller must have picked the expected backend and connected; otherwise the rest of
    // the test is meaningless.
    ASSERT_EQ(data->DeviceConnectionInfo().kind, GetParam().kind);
    ASSERT_TRUE(data->DeviceConnectionInfo().open) << data->DeviceConnectionInfo().display;
    // The server databases outlive each temporary home, so old rows are deleted through the test's
    // own connection. This runs after the controller has connected.
    OpenDatabase(GetParam().own(servers))->ExecuteRaw("DELETE FROM Deviceinfo");
    dev = std::make_unique<TDevControl>(*data);
  }
  Servers servers;
  TempHome home;
  std::unique_ptr<TDataController> data;
  std::unique_ptr<TDevControl> dev;
};

}  // namespace

TEST_P(ServerDirectory, RegistryRoundTrip) {
  ASSERT_EQ(dev->AddDevice(RecordBytes(Terminal(5, 3.5, "食堂一号机"))), rcOK);
  ASSERT_EQ(dev->AddDevice(RecordBytes(Terminal(6, 4.0, "O'Hara"))), rcOK);
  // Adding number 6 again replaces its row, so the count below is 2, not 3.
  ASSERT_EQ(dev->AddDevice(RecordBytes(Terminal(6, 4.0, "O'Hara 2"))), rcOK);
  EXPECT_EQ(dev->DeviceCount(), 2);
  TDeviceInfoRec r = TDeviceInfoRec::Decode(dev->DeviceInfos(5));
  EXPECT_EQ(r.version, 3.5);
  EXPECT_EQ(SystemCodePage().ToUtf8(r.Dev_name), "食堂一号机");
  EXPECT_EQ(r.conn, Terminal(5, 3.5, "").conn);
  EXPECT_EQ(TDeviceInfoRec::Decode(dev->DeviceInfos(6)).Dev_name, "O'Hara 2");

  std::vector<uint8_t> list;
  int32_t count = 0;
  ASSERT_EQ(dev->ReadAllDevice(list, count), rcOK);
  ASSERT_EQ(count, 2);
  std::map<int32_t, double> versions;
  for (int i = 0; i < count; ++i) {
    auto rec = TDeviceInfoRec::Decode(ConstBytes(list).subspan(i * 367, 367));
    versions[rec.conn.Dev_ID] = rec.version;
  }
  EXPECT_EQ(versions[5], 0.0);  // 3.5 is not a whole number
  EXPECT_EQ(versions[6], 4.0);

  EXPECT_EQ(data->UpdateDevice(99, Terminal(99, 1, "x")), rcUpdateNoRow);
  // Writing the same values again still counts as a match.
  EXPECT_EQ(data->UpdateDevice(6, Terminal(6, 4.0, "O'Hara 2")), rcOK) << "unchanged row still matches";
  EXPECT_EQ(data->UpdateDevice(6, Terminal(7, 4.0, "seven")), rcOK);
  EXPECT_EQ(data->GetDeviceInfo(7).Dev_name, "seven");
  EXPECT_EQ(dev->DelDevice(7), rcOK);
  // Deleting a number that is already gone still answers rcOK.
  EXPECT_EQ(dev->DelDevice(7), rcOK);
  EXPECT_EQ(dev->DeviceCount(), 1);
  // No statement failed, including the ones with quotes in names.
  EXPECT_FALSE(std::filesystem::exists(home / "Error.txt")) << home.Read("Error.txt");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerDirectory, ::testing::ValuesIn(Backends()),
                         [](const auto& info) { return info.param.name; });

TEST(ServerConnection, FailureIsLoggedOnceWithThePasswordMasked) {
  TempHome home;
  home.Write("System.ini",
             "[Connection]\nDataBaseType=2\nServerName=/nonexistent/my.sock\nPassword=s3cret\n");
  LogCapture log;
  TDataController data(home.path());
  int reports = 0;
  for (const auto& l : log.lines()) {
    // The password must not appear in any log line.
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    if (l.rfind("内置[设备数据库]连接失败。连结方式", 0) == 0) {
      ++reports;
      // The single report shows the socket path and a masked password.
      EXPECT_NE(l.find("password=***"), std::string::npos) << l;
      EXPECT_NE(l.find("/nonexistent/my.sock"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(reports, 1);
  // The device side is down (-1), but the data connection still opened.
  EXPECT_EQ(data.GetDeviceCount(), -1);
  EXPECT_TRUE(data.DataConnectionInfo().open);
}

TEST(ServerConnection, MissingKeysFallBackToTheFixedMariaDBValues) {
  // Server 127.0.0.1 (port 3306), database "tarnvale", user "root".
  TempHome home;
  home.Write("System.ini", "[Connection]\nDataBaseType=2\n");
  LogCapture log;
  TDataController data(home.path());
  EXPECT_EQ(data.DeviceConnectionInfo().display,
            "mysql://db=tarnvale host=127.0.0.1 user=root");
}

TEST(ServerSharing, TwoProcessesShareOnePostgresDirectory) {
  Servers s = LoadServers();
  std::string ini = "[Connection]\nDataBaseType=1\nServerName=" + s.pg_socket_dir + ":" + s.pg_port +
                    "\nDatabaseName=Tarnvale\n";
  TempHome a, b;
  a.Write("System.ini", ini);
  b.Write("System.ini", ini);
  const DbTarget directory = PostgresTarget(s.pg_socket_dir + ":" + s.pg_port, "Tarnvale", "", "", 10);
  {
    // Opening one controller on the directory comes first; its rows are then cleared.
    TDataController make_tables(a.path());
    OpenDatabase(directory)->ExecuteRaw("DELETE FROM Deviceinfo");
  }
  // Both register the same numbers at the same time.
  constexpr int kCount = 120;
  {
    // Both children register the same numbers 1 to 120 at once under different names, and each
    // must report no failures.
    ChildProcess pa({DATA_TEST_CHILD, "add", a.path().string(), "1", std::to_string(kCount), "from-a"});
    ChildProcess pb({DATA_TEST_CHILD, "add", b.path().string(), "1", std::to_string(kCount), "from-b"});
    EXPECT_EQ(pa.ReadLine(), "added 120 failed 0");
    EXPECT_EQ(pb.ReadLine(), "added 120 failed 0");
    EXPECT_EQ(pa.Wait(), 0);
    EXPECT_EQ(pb.Wait(), 0);
  }
  TDataController da(a.path()), db(b.path());
  auto rs = OpenDatabase(directory)->Query(Sql{"select count(*), count(distinct dev_id) from Deviceinfo"});
  // One row per number: the replace-by-number rule holds across the two processes.
  EXPECT_EQ(ValueAsInteger(rs.rows[0][0]), kCount);
  EXPECT_EQ(ValueAsInteger(rs.rows[0][1]), kCount);
  // Each sees the other's terminals, whichever wrote last.
  TDevControl deva(da), devb(db);
  EXPECT_EQ(deva.DeviceCount(), kCount);
  ASSERT_EQ(devb.AddDevice(RecordBytes(Terminal(500, 2, "only-b"))), rcOK);
  // A terminal added through b is found by a's lookup right away.
  EXPECT_EQ(TDeviceInfoRec::Decode(deva.DeviceInfos(500)).Dev_name, "only-b");
  std::vector<uint8_t> list;
  int32_t count = 0;
  EXPECT_EQ(deva.ReadAllDevice(list, count), rcOK);
  EXPECT_EQ(count, kCount + 1);
  std::set<int32_t> ids;
  for (int i = 0; i < count; ++i)
    ids.insert(TDeviceInfoRec::Decode(ConstBytes(list).subspan(i * 367, 367)).conn.Dev_ID);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount + 1));
}

class SiblingPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    Servers s = LoadServers();
    server = s.pg_socket_dir + ":" + s.pg_port;
    // The sibling product's own tables, made the way it would.
    Database db;
    std::string error;
    ASSERT_TRUE(db.Open(PostgresTarget(server, "sibling", "", "", 10), &error)) << error;
    // Old sibling tables are dropped so each run starts from exactly these rows.
    for (const char* t : {"Clocks", "employee", "TimeRecords"})
      db.ExecuteRaw(std::string("DROP TABLE IF EXISTS ") + t);
    db.ExecuteRaw(
        "CREATE TABLE Clocks (Clock_id INTEGER, ComPort INTEGER, TCPIP_type INTEGER, "
        "TCPIP_Address VARCHAR(20), TCPIP_Port INTEGER, Remark VARCHAR(100), verNo VARCHAR(10), "
        "Clock_Model INTEGER, BaudRate INTEGER, Clock_name VARCHAR(50), Clock_type INTEGER)");
    db.ExecuteRaw("INSERT INTO Clocks VALUES (18, 1, 2, '127.0.0.1', 4370, '', '4', 5, 9600, '后门', 2)");
    db.ExecuteRaw("INSERT INTO Clocks VALUES (26, 1, 2, '127.0.0.1', 4371, '', '3.5', 5, 9600, 'x', 2)");
    db.ExecuteRaw("CREATE TABLE employee (Card_id VARCHAR(20), Card_SN VARCHAR(20), Emp_id VARCHAR(20))");
    db.ExecuteRaw("INSERT INTO employee VALUES ('1234567890', '', 'E1')");
    db.ExecuteRaw("INSERT INTO employee VALUES ('n/a', '0000000042', 'E42')");
    db.ExecuteRaw("CREATE TABLE TimeRecords (Clock_id INTEGER, Card_id VARCHAR(20), "
                  "sign_time TIMESTAMP, emp_id VARCHAR(20))");
  }
  // Writes both sibling markers: the empty Vantorel.exe and a Horvent.ini pointing at the sibling
  // database, with the caller's extra keys.
  void WriteHorvent(const std::string& extra) {
    home.Write("Vantorel.exe", "");
    home.Write("Horvent.ini", "[Connection]\nServerName=" + server + "\nDatabaseName=sibling\n" + extra);
  }
  std::string server;
  TempHome home;
};

TEST_F(SiblingPostgres, ClocksEmployeesAndTimeRecords) {
  // Login form: user and the scrambled password (trust authentication
  // accepts it).
  WriteHorvent("UserId=root\nPassword=" + TDataController::ScrambleText("pw", "qxo", true) + "\n");
  LogCapture log;
  TDataController data(home.path());
  ASSERT_TRUE(data.SiblingMode());
  EXPECT_EQ(data.SchemaKind(), '2');
  ASSERT_TRUE(data.DeviceConnectionInfo().open);
  EXPECT_NE(data.DeviceConnectionInfo().display.find("password=***"), std::string::npos);
  // The decoded password text does not show in the display.
  EXPECT_EQ(data.DeviceConnectionInfo().display.find("pw'"), std::string::npos);

  EXPECT_EQ(data.GetDeviceCount(), 2);
  TDeviceInfoRec r = data.GetDeviceInfo(18);
  // As in the SQLite sibling test, looking up 18 gives number 12, and 26 is refused.
  EXPECT_EQ(r.conn.Dev_ID, 12);
  EXPECT_EQ(r.conn.IPPort, 4370);
  EXPECT_EQ(r.version, 4.0);
  EXPECT_EQ(SystemCodePage().ToUtf8(r.Dev_name), "后门");
  EXPECT_THROW(data.GetDeviceInfo(26), DbError);
  auto all = data.ReadAllDevices();
  ASSERT_EQ(all.size(), 2u);
  std::set<int32_t> ids = {all[0].conn.Dev_ID, all[1].conn.Dev_ID};
  // The full read keeps the Clock_id values unchanged.
  EXPECT_EQ(ids, (std::set<int32_t>{18, 26}));

  std::string emp, card;
  // The card text given need not equal the stored Card_id: this finds the row whose Card_id is
  // '1234567890', and card returns the stored value.
  data.FindEmployeeByCard(10, "771234567890", emp, card);
  EXPECT_EQ(emp, "E1");
  EXPECT_EQ(card, "1234567890");
  data.FindEmployeeByCard(10, "42", emp, card);  // by serial; texts that are no numbers never match
  EXPECT_EQ(emp, "E42");
  EXPECT_EQ(card, "n/a");
  // A card text that is not a number throws instead of finding nothing.
  EXPECT_THROW(data.FindEmployeeByCard(10, "abc", emp, card), DbError);

  // The time goes as bound text; the database reads it into its TIMESTAMP.
  EXPECT_EQ(data.InsertTimeRecord(
                {.Clock_id = 12, .Card_id = "1234567890", .sign_time = "2015-08-15 12:30:00", .emp_id = "E'1"}),
            1);
  auto sibling = OpenDatabase(PostgresTarget(server, "sibling", "", "", 10));
  auto rs = sibling->Query(Sql{"select emp_id, sign_time from TimeRecords"});
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(ValueAsText(rs.rows[0][0]), "E'1");
  EXPECT_EQ(ValueAsText(rs.rows[0][1]), "2015-08-15 12:30:00");
  // None of the server's own tables appear in the sibling's database.
  auto tables = sibling->Query(
      Sql{"select count(*) from information_schema.tables where table_name = 'deviceinfo'"});
  EXPECT_EQ(ValueAsInteger(tables.rows[0][0]), 0);
}

TEST_F(SiblingPostgres, IntegratedSecurityConnectsAsTheServersOwnUser) {
  // With TrustConnect set, the given UserId is left out of the connection, which still opens and
  // reads both clocks.
  WriteHorvent("UserId=nobody-here\nTrustConnect=1\n");
  TDataController data(home.path());
  ASSERT_TRUE(data.DeviceConnectionInfo().open) << data.DeviceConnectionInfo().display;
  EXPECT_EQ(data.DeviceConnectionInfo().display.find("nobody-here"), std::string::npos);
  EXPECT_EQ(data.GetDeviceCount(), 2);
}
