/*
 * Holds the server's two database connections and everything stored through them. device_ reaches
 * the terminal directory: the server's own Deviceinfo table or the sibling's Clocks table. data_
 * is always a SQLite file that holds records, the name list, terminal parameters and door times.
 * OpenDatabases picks the device target from the ini files, opens both connections and creates or
 * migrates the tables; CloseDatabases drops the prepared record writer and the in-memory name-list
 * copy before closing. Most methods take mu_, and guarded methods call one another
 * (AddDeviceDataBatch calls AddDeviceData), so the thread that holds mu_ takes it again.
 */
#include "DataController.h"

#include <soci/soci.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <unordered_map>

#include "CodePage.h"
#include "IniFile.h"
#include "Log.h"
#include "uOString.h"

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSection = "Connection";
constexpr int kDeviceTimeout = 60;
constexpr int kDataTimeout = 5;

// The column order must match the values DeviceRowValues returns, because SaveDevice pairs the two
// lists by position.
const std::vector<std::string> kDeviceColumns = {
    "CommType", "comport", "ComBaudRate", "ipaddress", "ipport", "usbparth",
    "version",  "devtype", "serial_num",  "cls",       "Clock_type", "Dev_name"};

// Names that the server's own code puts into statements (columns, fields).
void RequireIdentifier(const std::string& name) {
  // Only letters, digits and '_' pass, and never an empty name, because these names are pasted
  // into the statement text rather than bound.
  bool ok = !name.empty();
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw DbError("not a column name: \"" + name + "\"");
}

// Placeholders count from 1: index 0 gives ":p1".
std::string Placeholder(size_t i) { return ":p" + std::to_string(i + 1); }

int32_t AsInt32(const SqlValue& v) {
  // A NULL, or a value the integer reader refuses, becomes 0; wider integers are cut to 32 bits.
  return static_cast<int32_t>(ValueAsInteger(v).value_or(0));
}

std::string Utf8(const std::string& ansi) { return SystemCodePage().ToUtf8(ansi); }
// Directory texts are UTF-8 in the database and come back as ANSI, cut to the record field's width
// without splitting a character.
std::string AnsiField(const SqlValue& v, size_t width) {
  return SystemCodePage().ToAnsiField(ValueAsText(v), width);
}

int HexByte(const std::string& s, size_t pos) {
  // Two characters read as a hexadecimal number; 0 when they are not one.
  std::string part = pos < s.size() ? s.substr(pos, 2) : std::string();
  if (part.empty()) return 0;
  int v = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return 0;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// The prepared INSERT of collected records, reused for every row. It runs
// once per record collected, so it talks to SQLite directly; the data
// connection is always the embedded SQLite file.
class TDataController::DeviceDataWriter {
 public:
  // "Insert or ignore" turns a row that meets the devicedata_record unique key into no change,
  // which Run reports as 0.
  static constexpr const char* kText =
      "Insert or ignore into devicedata(dev_id,cardno,emp_no,emp_name,card_time,consume,blanace,times,"
      "flag,sign,pos_sequ) values(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

  // Counts a terminal's rows under one record number.
  static constexpr const char* kNumberRows =
      "select count(*) from devicedata where dev_id=?1 and pos_sequ=?2";

  // Both statements are prepared on the connection's raw SQLite handle, so the writer must be
  // dropped before that connection closes. If the second prepare fails, the first statement is
  // finalized before the throw.
  explicit DeviceDataWriter(Database& db) {
    db_ = static_cast<sqlite3*>(db.native_sqlite_handle());
    if (db_ == nullptr) throw DbError("data connection not open");
    if (sqlite3_prepare_v2(db_, kText, -1, &st_, nullptr) != SQLITE_OK)
      throw DbError(sqlite3_errmsg(db_));
    if (sqlite3_prepare_v2(db_, kNumberRows, -1, &count_, nullptr) != SQLITE_OK) {
      std::string e = sqlite3_errmsg(db_);
      sqlite3_finalize(st_);
      throw DbError(e);
    }
  }
  ~DeviceDataWriter() {
    sqlite3_finalize(st_);
    sqlite3_finalize(count_);
  }
  DeviceDataWriter(const DeviceDataWriter&) = delete;
  DeviceDataWriter& operator=(const DeviceDataWriter&) = delete;

  // 1, 0 for a record already stored, or throws DbError; the statement is
  // ready for the next row either way. A new row under a record number the
  // terminal's rows held before (with other content) is logged when it is
  // the first since the terminal's last number not stored before.
  long long Run(const TICRecord& r) {
    // The texts are converted into members first, because the SQLITE_STATIC binds point at their
    // bytes, which must stay in place until the step below.
    Load(r);
    sqlite3_bind_int(st_, 1, r.Dev_ID());
    for (int i = 0; i < 4; ++i)
      sqlite3_bind_text(st_, 2 + i, texts_[i].data(), static_cast<int>(texts_[i].size()), SQLITE_STATIC);
    sqlite3_bind_int(st_, 6, r.Consume());
    sqlite3_bind_int(st_, 7, r.Blanace());
    sqlite3_bind_int(st_, 8, r.Times());
    sqlite3_bind_int(st_, 9, r.Flag());
    sqlite3_bind_int(st_, 10, 0);
    // A record number of 0 or less is stored as NULL. SQLite treats NULLs in a unique index as
    // distinct, so such rows are never ignored as repeats.
    if (r.POS_Sequ() > 0) sqlite3_bind_int(st_, 11, r.POS_Sequ());
    else sqlite3_bind_null(st_, 11);
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
    const long long stored = sqlite3_changes(db_);
    if (stored > 0 && r.POS_Sequ() > 0) {
      sqlite3_bind_int(count_, 1, r.Dev_ID());
      sqlite3_bind_int(count_, 2, r.POS_Sequ());
      rc = sqlite3_step(count_);
      // The insert was new, so another row with the same terminal and number can differ from it
      // only in content: a count above 1 means the number is being reused.
      const bool reused = rc == SQLITE_ROW && sqlite3_column_int64(count_, 0) > 1;
      sqlite3_reset(count_);
      if (rc != SQLITE_ROW) throw DbError(sqlite3_errmsg(db_));
      bool& logged = renumbered_[r.Dev_ID()];
      if (reused && !logged)
        LogWarning("terminal " + std::to_string(r.Dev_ID()) + ": record number " + std::to_string(r.POS_Sequ()) +
                   " came again with other content: the terminal's numbering started again (a replaced or reset "
                   "terminal); its records are stored as new ones");
      // renumbered_ starts false for a terminal and follows its latest stored numbered row, so a
      // run of reused numbers logs once and a fresh number re-arms the warning. Example: rows 1, 2
      // and 3 after a reset log at 1 only; a new number 900 then clears the flag.
      logged = reused;
    }
    return stored;
  }

  // Builds the same statement as an Sql with its values, for the error log. Load refreshes texts_
  // so that the description shows this record.
  Sql Describe(const TICRecord& r) {
    Load(r);
    auto i = [](int32_t v) { return SqlValue(static_cast<long long>(v)); };
    return Sql{kText, {i(r.Dev_ID()), texts_[0], texts_[1], texts_[2], texts_[3], i(r.Consume()),
                       i(r.Blanace()), i(r.Times()), i(r.Flag()), i(0),
                       r.POS_Sequ() > 0 ? i(r.POS_Sequ()) : SqlValue{}}};
  }

 private:
  void Load(const TICRecord& r) {
    texts_[0] = Utf8(r.CardNo());
    texts_[1] = Utf8(r.Emp_No());
    texts_[2] = Utf8(r.Emp_Name());
    texts_[3] = Utf8(r.Card_time());
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  std::string texts_[4];
  // Terminals whose last new numbered row reused a number already stored:
  // their restart of the numbering has been logged.
  std::unordered_map<int32_t, bool> renumbered_;
};

TDataController::TDataController(fs::path home)
    : home_(std::move(home)), error_log_(home_ / "Error.txt") {
  OpenDatabases();
}

TDataController::~TDataController() { CloseDatabases(); }

int TDataController::OpenDatabases() {
  const Guard guard(mu_);
  // Closing first makes a second call reopen both connections from the current settings.
  CloseDatabases();
  DbTarget device_target;
  // Sibling mode depends on both files being present in the home directory. It fixes the directory
  // schema for every later query through schema_kind_: '0' is the own Deviceinfo table, '1' the
  // sibling's SQLite file and '2' the sibling's database server.
  sibling_mode_ = fs::exists(home_ / "Horvent.ini") && fs::exists(home_ / "Vantorel.exe");
  if (sibling_mode_) {
    IniFile ini = IniFile::Load(home_ / "Horvent.ini");
    if (ini.Get(kSection, "SINGLE", "0") == "1") {
      schema_kind_ = '1';
      device_target = SqliteTarget((home_ / "tarnvale.db").string(), false, kDeviceTimeout);
    } else {
      schema_kind_ = '2';
      std::string server = ini.Get(kSection, "ServerName", ".");
      std::string database = ini.Get(kSection, "DatabaseName", "Tarnvale");
      std::string user = ini.Get(kSection, "UserId", "sa");
      // The stored password is scrambled hexadecimal text. It is taken to ANSI, unscrambled with
      // ScrambleText, and the result is brought back to UTF-8.
      std::string password =
          Utf8(ScrambleText(SystemCodePage().ToAnsi(ini.Get(kSection, "Password", "")), "qxo", false));
      if (ini.Get(kSection, "TrustConnect", "0") == "1")
        device_target = PostgresTarget(server, database, "", "", kDeviceTimeout);
      else
        device_target = PostgresTarget(server, database, user, password, kDeviceTimeout);
    }
  } else {
    schema_kind_ = '0';
    IniFile ini = IniFile::Load(home_ / "System.ini");
    std::string type = ini.Get(kSection, "DataBaseType", "0");
    // In the own schema, type 0 puts the directory in the same BaseData.db that data_ opens, with
    // a different timeout. A type other than 0, 1 or 2 leaves device_target default-constructed.
    if (type == "0") {
      device_target = SqliteTarget((home_ / "BaseData.db").string(), true, kDeviceTimeout);
    } else if (type == "1") {
      device_target = PostgresTarget(ini.Get(kSection, "ServerName", "."),
                                     ini.Get(kSection, "DatabaseName", "Tarnvale"), "", "",
                                     kDeviceTimeout);
    } else if (type == "2") {
      device_target = MysqlTarget(ini.Get(kSection, "ServerName", "127.0.0.1"),
                                  ini.Get(kSection, "DatabaseName", "tarnvale"),
                                  ini.Get(kSection, "UserId", "root"),
                                  ini.Get(kSection, "Password", ""), kDeviceTimeout);
    }
  }

  std::string error;
  // A failed directory connection is only logged; the data connection is still opened and 0 can
  // still be returned.
  if (!device_.Open(device_target, &error)) {
    LogError("内置[设备数据库]连接失败。连结方式" + device_target.display);
    LogError("  " + error);
  }
  DbTarget data_target = SqliteTarget((home_ / "BaseData.db").string(), true, kDataTimeout);
  if (!data_.Open(data_target, &error)) {
    LogError("内置[数据数据库]连接失败。连结方式" + data_target.display);
    LogError("  " + error);
    // Without the data connection no tables are created or migrated.
    return -1;
  }
  CreateOwnTables();
  return 0;
}

void TDataController::CloseDatabases() {
  const Guard guard(mu_);
  // The writer's prepared statements belong to data_'s connection, so the writer is dropped before
  // that connection closes. The name-list copy is cleared so that the next lookup reloads it from
  // the reopened file.
  device_data_writer_.reset();
  namelist_keys_.Clear();
  namelist_loaded_ = false;
  device_.Close();
  data_.Close();
}

void TDataController::CreateTable(Database& db, const std::string& ddl) {
  try {
    db.ExecuteRaw(ddl);
  } catch (const DbError& e) {
    // Two servers starting at once on one database server may both try;
    // the loser's error is harmless when the table now exists.
    try {
      db.ExecuteRaw(ddl);
    } catch (const DbError& e2) {
      LogError(std::string("cannot create table: ") + e2.what());
      ErrorLog(ddl);
    }
  }
}

void TDataController::CreateOwnTables() {
  // Deviceinfo is created only in the server's own schema; in sibling mode the directory is the
  // Clocks table, which nothing here creates. The text and double column types come from the
  // connection, so one statement serves each database kind.
  if (!sibling_mode_ && device_.is_open()) {
    Database& d = device_;
    std::string t = d.TextType();
    std::string suffix = d.kind() == DbKind::MySQL ? " DEFAULT CHARSET=utf8mb4" : "";
    CreateTable(d, "CREATE TABLE IF NOT EXISTS Deviceinfo (dev_id INTEGER NOT NULL PRIMARY KEY, "
                   "CommType INTEGER, comport INTEGER, ComBaudRate INTEGER, ipaddress " + t +
                       ", ipport INTEGER, usbparth " + t + ", version " + d.DoubleType() +
                       ", devtype INTEGER, serial_num " + t + ", cls INTEGER, Clock_type INTEGER, "
                       "Dev_name " + t + ")" + suffix);
  }
  if (!data_.is_open()) return;
  const char* ddl[] = {
      "CREATE TABLE IF NOT EXISTS devicedata (dev_id INTEGER, cardno TEXT, emp_no TEXT, "
      "emp_name TEXT, card_time TEXT, consume INTEGER, blanace INTEGER, times INTEGER, "
      "flag INTEGER, sign INTEGER, pos_sequ INTEGER)",
      "CREATE TABLE IF NOT EXISTS Namelist (Dev_id INTEGER, CardNo TEXT, Emp_No TEXT, "
      "Emp_Name TEXT, listType INTEGER, BeginTime TEXT, EndTime TEXT, Week INTEGER, "
      "CustomInfo1 TEXT, CustomInfo2 TEXT, CustomInfo3 TEXT, CustomInfo4 TEXT, CustomInfo5 TEXT)",
      "CREATE INDEX IF NOT EXISTS Namelist_dev_type ON Namelist (Dev_id, listType)",
      // The downloads' upsert finds a key's rows through this index. It
      // must beat Namelist_dev_type for the planner, which has no
      // statistics: with only (Dev_id, CardNo) the two tie, the first wins
      // and each upsert scans the terminal's whole list. The first index of
      // that shape is replaced in existing files.
      "DROP INDEX IF EXISTS Namelist_card",
      "CREATE INDEX IF NOT EXISTS Namelist_key ON Namelist (Dev_id, CardNo COLLATE NOCASE, "
      "Emp_No COLLATE NOCASE, listType)",
      "CREATE TABLE IF NOT EXISTS DeviceParam (DevId INTEGER NOT NULL PRIMARY KEY, "
      "NameListFmt TEXT, NameListLen INTEGER, Serial TEXT)",
      "CREATE TABLE IF NOT EXISTS Company (SysParam TEXT)",
      "CREATE TABLE IF NOT EXISTS doorpasstime (Dev_id INTEGER NOT NULL PRIMARY KEY, "
      "DoorTime TEXT)",
  };
  // Each statement is tried on its own, so one failure does not stop the rest. The migration below
  // then adds the record key.
  for (const char* s : ddl) CreateTable(data_, s);
  MigrateDeviceData();
  // The record store's synchronisation (docs/database.md): FULL unless the
  // settings relax it.
  std::string sync = IniFile::Load(home_ / "ITarnvale.ini").Get("Options", "RecordSynchronous", "FULL");
  for (char& c : sync) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sync != "FULL" && sync != "NORMAL" && sync != "OFF" && sync != "EXTRA") {
    LogWarning("RecordSynchronous=" + sync + " is not FULL, NORMAL, OFF or EXTRA; FULL is used");
    sync = "FULL";
  }
  try {
    data_.ExecuteRaw("PRAGMA synchronous=" + sync);
    LogInfo("record store: synchronous=" + sync + " (RecordSynchronous)");
  } catch (const DbError& e) {
    LogError(std::string("cannot set the record store's synchronisation: ") + e.what());
  }
}

void TDataController::MigrateDeviceData() {
  // The record key: terminal, record number and the record's content, so
  // that a record handed out again is stored once and a new record under a
  // number a terminal used before (its numbering started again) is stored.
  static constexpr const char* kKeyColumns[] = {"dev_id", "pos_sequ", "card_time", "cardno", "emp_no",
                                                "emp_name", "consume", "blanace", "times", "flag"};
  try {
    // One transaction covers both the column change and the key change. On a DbError it is left
    // uncommitted and the error is logged.
    DbTransaction tx(data_);
    ResultSet cols = data_.Query(Sql{"PRAGMA table_info(devicedata)"});
    bool has = false;
    for (const auto& row : cols.rows)
      if (row.size() > 1 && EqualsIgnoreCase(ValueAsText(row[1]), "pos_sequ")) has = true;
    // Rows stored before the key keep no number (NULL), which no key holds.
    if (!has) data_.ExecuteRaw("ALTER TABLE devicedata ADD COLUMN pos_sequ INTEGER");
    // A key made on (dev_id, pos_sequ) alone is replaced: every row it
    // allowed is unique under the wider key too, so no row is lost.
    ResultSet key = data_.Query(Sql{"PRAGMA index_info(devicedata_record)"});
    std::vector<std::string> have;
    for (const auto& row : key.rows)
      if (row.size() > 2) have.push_back(ValueAsText(row[2]));
    // The key counts as current only when it has exactly these columns in this order, compared
    // without letter case.
    const bool current = have.size() == std::size(kKeyColumns) &&
                         std::equal(have.begin(), have.end(), std::begin(kKeyColumns),
                                    [](const std::string& a, const char* b) { return EqualsIgnoreCase(a, b); });
    if (!current) {
      if (!have.empty()) {
        data_.ExecuteRaw("DROP INDEX devicedata_record");
        LogInfo("devicedata: the record key now holds the record's content besides its number");
      }
      std::string ddl = "CREATE UNIQUE INDEX devicedata_record ON devicedata (";
      for (size_t i = 0; i < std::size(kKeyColumns); ++i) ddl += (i ? "," : "") + std::string(kKeyColumns[i]);
      data_.ExecuteRaw(ddl + ")");
    }
    tx.Commit();
  } catch (const DbError& e) {
    LogError(std::string("cannot add the record key to devicedata: ") + e.what());
  }
}

int TDataController::RecordSynchronous() {
  const Guard guard(mu_);
  if (!data_.is_open()) return -1;
  try {
    ResultSet rs = data_.Query(Sql{"PRAGMA synchronous"});
    if (rs.empty() || rs.rows[0].empty()) return -1;
    return static_cast<int>(ValueAsInteger(rs.rows[0][0]).value_or(-1));
  } catch (const DbError&) {
    return -1;
  }
}

// ---------------------------------------------------------------- directory

int TDataController::GetDeviceCount() {
  const Guard guard(mu_);
  // OpenQuery swallows errors, so a failed query and an empty result both give -1.
  auto rs = OpenQuery(device_, Sql{schema_kind_ == '0' ? "Select count(*) from Deviceinfo"
                                                       : "Select count(*) from Clocks"});
  if (!rs || rs->empty() || rs->rows[0].empty()) return -1;
  return static_cast<int>(ValueAsInteger(rs->rows[0][0]).value_or(-1));
}

namespace {

std::string DirectorySelect(char schema_kind) {
  // Both selects return the same 11 columns in the same order, and RecordFromRow reads them by
  // position.
  return schema_kind == '0'
             ? "Select dev_id,comport,commtype,ipaddress,ipport,usbparth,version,devtype,"
               "ComBaudRate,Dev_name,Clock_type from Deviceinfo"
             : "Select Clock_id,ComPort,TCPIP_type,TCPIP_Address,TCPIP_Port,Remark,verNo,"
               "Clock_Model,BaudRate,Clock_name,Clock_type from Clocks ";
}

// Fills a record from a directory row by position. `full_read` selects the
// rules of the full read: the USB path is taken and the version is read
// as a whole number.
TDeviceInfoRec RecordFromRow(const std::vector<SqlValue>& row, bool full_read) {
  TDeviceInfoRec r;
  if (row.size() < 11) throw DbError("directory row has " + std::to_string(row.size()) + " columns");
  r.conn.Dev_ID = AsInt32(row[0]);
  r.conn.ComPort = AsInt32(row[1]);
  r.conn.CommType = AsInt32(row[2]);
  r.conn.IPAddress = AnsiField(row[3], conn_layout::kIPAddress.width);
  // The port goes through its text form before the integer reader, so a port stored as text or as
  // a number reads the same way.
  r.conn.IPPort = static_cast<int32_t>(ValueAsInteger(SqlValue(ValueAsText(row[4]))).value_or(0));
  // Only the full read fills the USB path here; GetDeviceInfo fills it itself after the call.
  if (full_read) r.conn.USBPath = AnsiField(row[5], conn_layout::kUSBPath.width);
  // The version travels as text written with up to 15 significant digits.
  SqlValue version_text(ValueAsText(row[6]));
  if (full_read)
    r.version = static_cast<double>(ValueAsInteger(version_text).value_or(0));
  else
    r.version = ValueAsDouble(version_text).value_or(0);
  r.devtype = AsInt32(row[7]);
  r.conn.ComBaudrate = AsInt32(row[8]);
  r.Dev_name = AnsiField(row[9], devinfo_layout::kDevName.width);
  r.Clock_type = AsInt32(row[10]);
  return r;
}

// How the general reader takes a column with this declared type, for the
// kinds the direct reader below reads the same way; kOther for the rest.
enum class DeclaredKind { kInteger, kReal, kText, kOther };

DeclaredKind KindOfDeclared(const char* decl) {
  if (decl == nullptr) return DeclaredKind::kOther;
  // As the general reader does: blanks dropped, cut at the first character
  // that is neither a letter nor a digit ("varchar(20)"), any letter case.
  char name[32];
  size_t n = 0;
  for (const char* p = decl; *p != '\0'; ++p) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) break;
    // A name longer than the buffer cannot be one of the kinds below, so it gives kOther instead
    // of being cut. Example: "VARCHAR (20)" drops the blank and stops at '(' to give "varchar";
    // "double precision" gives "doubleprecision".
    if (n == sizeof name) return DeclaredKind::kOther;
    name[n++] = c;
  }
  std::string_view t(name, n);
  if (t == "integer" || t == "int" || t == "bigint") return DeclaredKind::kInteger;
  if (t == "real" || t == "double" || t == "doubleprecision" || t == "float") return DeclaredKind::kReal;
  if (t == "text" || t == "varchar" || t == "char" || t == "nvarchar" || t == "nchar" ||
      t == "character" || t == "clob")
    return DeclaredKind::kText;
  return DeclaredKind::kOther;
}

enum class DirectRead { kRow, kNoRow, kUnsure };

// Runs the prepared lookup and reads its first row straight from SQLite.
// kUnsure when anything is not plain (a declared type outside the kinds
// above, a value stored in another class than its column's, an integer
// beyond 32 bits, any SQLite error): the general query then reads the row,
// so both paths answer every row alike.
DirectRead ReadDirectoryRow(sqlite3_stmt* st, long long id, std::vector<SqlValue>& row) {
  // The connection's lock is taken once for the whole read rather than by
  // every column call.
  sqlite3_mutex* mu = sqlite3_db_mutex(sqlite3_db_handle(st));
  sqlite3_mutex_enter(mu);
  // Hold resets the statement and releases the lock on every return below, including the early
  // kUnsure ones.
  struct Hold {
    sqlite3_stmt* st;
    sqlite3_mutex* mu;
    ~Hold() {
      sqlite3_reset(st);  // ends the read transaction
      sqlite3_mutex_leave(mu);
    }
  } hold{st, mu};
  if (sqlite3_bind_int64(st, 1, id) != SQLITE_OK) return DirectRead::kUnsure;
  int rc = sqlite3_step(st);
  // No row for the id is a definite answer, not a reason to run the general query.
  if (rc == SQLITE_DONE) return DirectRead::kNoRow;
  if (rc != SQLITE_ROW) return DirectRead::kUnsure;
  const int n = sqlite3_column_count(st);
  row.clear();
  row.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int type = sqlite3_column_type(st, i);
    if (type == SQLITE_NULL) {
      row.emplace_back(std::monostate{});
      continue;
    }
    switch (KindOfDeclared(sqlite3_column_decltype(st, i))) {
      case DeclaredKind::kInteger: {
        if (type != SQLITE_INTEGER) return DirectRead::kUnsure;
        sqlite3_int64 v = sqlite3_column_int64(st, i);
        // Values beyond 32 bits go to the general reader, which decides how such an integer is
        // taken.
        if (v < INT32_MIN || v > INT32_MAX) return DirectRead::kUnsure;
        row.emplace_back(static_cast<long long>(v));
        break;
      }
      case DeclaredKind::kReal:
        // A REAL column may hold a value stored as an integer; sqlite3_column_double converts it.
        if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return DirectRead::kUnsure;
        row.emplace_back(sqlite3_column_double(st, i));
        break;
      case DeclaredKind::kText: {
        // The value must be stored as text: a BLOB or a number in a text column would need the
        // general reader's conversion.
        if (type != SQLITE_TEXT) return DirectRead::kUnsure;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, i))));
        break;
      }
      case DeclaredKind::kOther:
        return DirectRead::kUnsure;
    }
  }
  return DirectRead::kRow;
}

}  // namespace

TDeviceInfoRec TDataController::GetDeviceInfo(int32_t Dev_ID) {
  const Guard guard(mu_);
  // This text is also the key of the cached prepared statement. The Deviceinfo tail brings its own
  // leading space, while the Clocks select already ends in one.
  const std::string text = DirectorySelect(schema_kind_) +
                           (schema_kind_ == '0' ? " where dev_id =:p1" : "where Clock_id =:p1");
  const long long id = Dev_ID;
  // Every call reads the directory; on SQLite through a statement prepared
  // once per connection.
  std::vector<SqlValue> row;
  DirectRead got = DirectRead::kUnsure;
  // The direct path exists only for SQLite. When no cached statement comes back, got stays kUnsure
  // and the general query runs.
  if (device_.kind() == DbKind::SQLite) {
    if (void* st = device_.CachedSqliteStatement(text))
      got = ReadDirectoryRow(static_cast<sqlite3_stmt*>(st), id, row);
  }
  // An unknown id gives a default TDeviceInfoRec rather than an error.
  if (got == DirectRead::kNoRow) return TDeviceInfoRec{};
  if (got == DirectRead::kUnsure) {
    ResultSet rs = device_.Query(Sql{text, {SqlValue(id)}});
    if (rs.empty()) return TDeviceInfoRec{};
    row = std::move(rs.rows[0]);
  }
  TDeviceInfoRec r = RecordFromRow(row, false);
  // The lookup fills the USB path too: without it USB terminals could not
  // be reached.
  r.conn.USBPath = AnsiField(row[5], conn_layout::kUSBPath.width);
  if (sibling_mode_) {
    // The sibling numbers its clocks so that the hexadecimal form of
    // Clock_id, read as decimal, is the device number (18 -> 12).
    char hex[16];
    // Example: Clock_id 18 prints as "12" and gives device 12, while Clock_id 26 prints as "1A"
    // and throws.
    std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(r.conn.Dev_ID));
    for (const char* p = hex; *p; ++p) {
      if (*p < '0' || *p > '9')
        throw DbError(std::string("'") + hex + "' is not a valid integer value");
    }
    r.conn.Dev_ID = static_cast<int32_t>(std::stol(hex));
  }
  return r;
}

std::vector<TDeviceInfoRec> TDataController::ReadAllDevices() {
  const Guard guard(mu_);
  // Unlike GetDeviceInfo's counterpart helpers, this does not catch query errors; they reach the
  // caller.
  ResultSet rs = device_.Query(Sql{DirectorySelect(schema_kind_)});
  std::vector<TDeviceInfoRec> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) out.push_back(RecordFromRow(row, true));
  return out;
}

std::vector<SqlValue> TDataController::DeviceRowValues(const TDeviceInfoRec& rec) const {
  auto i = [](int32_t v) { return SqlValue(static_cast<long long>(v)); };
  return {i(rec.conn.CommType),        i(rec.conn.ComPort),  i(rec.conn.ComBaudrate),
          Utf8(rec.conn.IPAddress),    i(rec.conn.IPPort),   Utf8(rec.conn.USBPath),
          SqlValue(rec.version),       i(rec.devtype),       Utf8(rec.serial_num),
          i(rec.cls),                  i(rec.Clock_type),    Utf8(rec.Dev_name)};
}

int TDataController::SaveDevice(const TDeviceInfoRec& rec) {
  const Guard guard(mu_);
  const long long id = rec.conn.Dev_ID;
  // Errors before the write are not caught here.
  ResultSet existing = device_.Query(Sql{"Select * from Deviceinfo where dev_id=:p1", {SqlValue(id)}});
  std::vector<SqlValue> values = DeviceRowValues(rec);

  std::vector<SqlArg> update_args(values.begin(), values.end());
  Sql update = BuildUpdateSQL("Deviceinfo", kDeviceColumns, update_args,
                              Sql{"where dev_id=:w1", {SqlValue(id)}});
  std::vector<std::string> insert_cols = {"dev_id"};
  insert_cols.insert(insert_cols.end(), kDeviceColumns.begin(), kDeviceColumns.end());
  std::vector<SqlArg> insert_args = {SqlArg(id)};
  insert_args.insert(insert_args.end(), values.begin(), values.end());
  Sql insert = BuildInsertSQL("Deviceinfo", insert_cols, insert_args);

  // Another server sharing the directory may add or delete the same number
  // between our look and our write: an insert that meets the key turns into
  // an update and an update that finds no row into an insert.
  bool want_insert = existing.empty();
  const Sql* last = &insert;
  try {
    // Four attempts alternate between insert and update as each finds the other case. Example: the
    // row is missing at the look, another server inserts it, our insert meets the unique key, and
    // the next turn updates it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (want_insert) {
        last = &insert;
        try {
          device_.Execute(insert);
          return rcOK;
        } catch (const DbError& e) {
          // Only a unique-key violation switches to update. Any other error leaves the loop and is
          // logged with the statement last tried.
          if (!device_.is_unique_violation(e)) throw;
          want_insert = false;
        }
      } else {
        last = &update;
        // An update that changes no row means the row was deleted meanwhile, so the next turn
        // inserts it.
        if (device_.Execute(update) >= 1) return rcOK;
        want_insert = true;
      }
    }
    ErrorLog("directory row " + std::to_string(id) + " kept changing: " + last->Describe());
  } catch (const std::exception& e) {
    ErrorLog(last->Describe() + " : " + e.what());
  }
  return rcDirectoryError;
}

int TDataController::UpdateDevice(int32_t Dev_ID, const TDeviceInfoRec& rec) {
  const Guard guard(mu_);
  std::vector<std::string> cols = {"dev_id"};
  cols.insert(cols.end(), kDeviceColumns.begin(), kDeviceColumns.end());
  // The first SET column is dev_id taken from rec, while the WHERE uses Dev_ID, so this call can
  // also renumber the row.
  std::vector<SqlArg> args = {SqlArg(static_cast<long long>(rec.conn.Dev_ID))};
  for (auto& v : DeviceRowValues(rec)) args.emplace_back(std::move(v));
  Sql sql = BuildUpdateSQL("Deviceinfo", cols, args,
                           Sql{"where dev_id=:w1", {SqlValue(static_cast<long long>(Dev_ID))}});
  // ExecSQL returns -1 on a logged error, so an error and a missing row both give rcUpdateNoRow.
  return ExecSQL(device_, sql) < 1 ? rcUpdateNoRow : rcOK;
}

int TDataController::DeleteDevice(int32_t Dev_ID) {
  const Guard guard(mu_);
  // Errors are logged by ExecSQL, and the result is rcOK whether or not a row existed.
  ExecSQL(device_, Sql{"Delete From Deviceinfo where dev_id=:p1",
                       {SqlValue(static_cast<long long>(Dev_ID))}});
  return rcOK;
}

long long TDataController::RenumberDevice(int32_t old_id, int32_t new_id) {
  const Guard guard(mu_);
  // Gives the number of rows renumbered, 0 when old_id has none, or -1 on a logged error.
  return ExecSQL(device_, Sql{"UPDATE Deviceinfo SET dev_id=:p1 WHERE dev_id=:p2",
                              {SqlValue(static_cast<long long>(new_id)), SqlValue(static_cast<long long>(old_id))}});
}

long long TDataController::UpdateDeviceColumns(int32_t Dev_ID,
                                               const std::vector<std::pair<std::string, SqlValue>>& columns) {
  static const std::set<std::string> kRewritable = {"ComBaudRate", "ipaddress", "ipport"};
  const Guard guard(mu_);
  std::string names;
  for (const auto& [column, value] : columns) {
    // Every name is checked against the allowed set before anything runs, because column names are
    // written into the statement text.
    if (!kRewritable.count(column)) throw DbError("the directory column " + column + " is not rewritten");
    names += (names.empty() ? "" : ",") + column;
  }
  if (columns.empty()) return 0;
  if (sibling_mode_) {
    ErrorLog("terminal " + std::to_string(Dev_ID) + ": " + names +
             " changed on the terminal, but the sibling's Clocks table is not rewritten by this server");
    // -2 tells the caller that nothing was written because the directory belongs to the sibling;
    // the change is only logged.
    return -2;
  }
  Sql sql{"UPDATE Deviceinfo SET ", {}};
  for (size_t i = 0; i < columns.size(); ++i) {
    // Example: ipaddress and ipport give "ipaddress=:p1,ipport=:p2 WHERE dev_id=:p3", with the id
    // bound last.
    sql.text += (i ? "," : "") + columns[i].first + "=:p" + std::to_string(i + 1);
    sql.binds.push_back(columns[i].second);
  }
  sql.text += " WHERE dev_id=:p" + std::to_string(columns.size() + 1);
  sql.binds.push_back(SqlValue(static_cast<long long>(Dev_ID)));
  return ExecSQL(device_, sql);
}

TDataController::ConnectionInfo TDataController::DeviceConnectionInfo() const {
  const Guard guard(mu_);
  return {device_.kind(), device_.is_open(), device_.target().display};
}

TDataController::ConnectionInfo TDataController::DataConnectionInfo() const {
  const Guard guard(mu_);
  return {data_.kind(), data_.is_open(), data_.target().display};
}

long long TDataController::ExecSQL(Database& db, const Sql& sql) {
  const Guard guard(mu_);
  try {
    // Returns the affected row count. Any exception is logged with the statement and its values
    // and becomes -1.
    return db.Execute(sql);
  } catch (const std::exception& e) {
    ErrorLog(sql.Describe() + " : " + e.what());
    return -1;
  }
}

std::optional<ResultSet> TDataController::OpenQuery(Database& db, const Sql& sql) {
  const Guard guard(mu_);
  try {
    // Any exception becomes nullopt and, unlike ExecSQL, nothing is logged.
    return db.Query(sql);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Sql TDataController::BuildUpdateSQL(const std::string& table, const std::vector<std::string>& columns,
                                    const std::vector<SqlArg>& values, const Sql& tail) {
  if (columns.size() != values.size() || columns.empty())
    throw DbError("UPDATE of " + table + ": " + std::to_string(columns.size()) + " columns, " +
                  std::to_string(values.size()) + " values");
  RequireIdentifier(table);
  Sql sql{"UPDATE " + table + " set ", {}};
  for (size_t i = 0; i < columns.size(); ++i) {
    RequireIdentifier(columns[i]);
    if (i) sql.text += ",";
    // An expression is pasted into the text as given and takes no placeholder, so placeholder
    // numbers count only bound values. Example: columns a, b and c, with b an expression, give
    // "a=:p1,b= expr ,c=:p2".
    if (values[i].expression) {
      sql.text += columns[i] + "= " + *values[i].expression + " ";
    } else {
      sql.text += columns[i] + "=" + Placeholder(sql.binds.size());
      sql.binds.push_back(values[i].value);
    }
  }
  sql.text += " " + tail.text;
  // The tail's binds follow the SET values, so they must be in the order in which the tail text
  // uses them.
  sql.binds.insert(sql.binds.end(), tail.binds.begin(), tail.binds.end());
  return sql;
}

Sql TDataController::BuildInsertSQL(const std::string& table, const std::vector<std::string>& columns,
                                    const std::vector<SqlArg>& values) {
  if (columns.size() != values.size() || columns.empty())
    throw DbError("INSERT into " + table + ": " + std::to_string(columns.size()) + " columns, " +
                  std::to_string(values.size()) + " values");
  RequireIdentifier(table);
  Sql sql{"Insert into " + table + " (", {}};
  for (size_t i = 0; i < columns.size(); ++i) {
    RequireIdentifier(columns[i]);
    sql.text += (i ? "," : "") + columns[i];
  }
  sql.text += ") values ( ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) sql.text += ",";
    if (values[i].expression) {
      sql.text += " " + *values[i].expression + " ";
    } else {
      sql.text += Placeholder(sql.binds.size());
      sql.binds.push_back(values[i].value);
    }
  }
  sql.text += ")";
  return sql;
}

std::string TDataController::ScrambleText(const std::string& text, const std::string& key_in,
                                          bool scramble) {
  // An empty key falls back to a one-character key, so next_key always has a byte to cycle
  // through.
  std::string key = key_in.empty() ? std::string("Kip Orw").substr(0, 1) : key_in;
  size_t k = 0;
  auto next_key = [&]() {
    unsigned char c = static_cast<unsigned char>(key[k]);
    k = (k + 1) % key.size();
    return static_cast<int>(c);
  };
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  if (scramble) {
    // The generator is seeded once per process. Only the first output byte is random, and it
    // chains into every byte after it.
    static std::mt19937 rng{std::random_device{}()};
    int a = static_cast<int>(rng() % 256);
    auto put = [&](int v) {
      out.push_back(kHex[(v >> 4) & 15]);
      out.push_back(kHex[v & 15]);
    };
    put(a);
    for (unsigned char b : text) {
      // Each byte is added to the previous output byte modulo 255 and then XORed with the next key
      // byte, so equal input bytes give different output. Example: previous 10 and input 250 give
      // 5 before the XOR.
      a = ((a + b) % 255) ^ next_key();
      put(a);
    }
    return out;
  }
  int a = HexByte(text, 0);
  size_t pos = 2;
  // Unscrambling reverses each step: XOR with the same key byte, then subtract the previous
  // scrambled byte modulo 255. In the example, d = 5 and a = 10 give 5 + 255 - 10 = 250. The loop
  // decodes at least one pair, and a pair past the end reads as 0.
  do {
    int c = HexByte(text, pos);
    int d = c ^ next_key();
    out.push_back(static_cast<char>(d >= a ? d - a : d + 255 - a));
    a = c;
    pos += 2;
  } while (pos < text.size());
  return out;
}

// ---------------------------------------------------------------- records

long long TDataController::AddDeviceData(const TICRecord& rec) {
  const Guard guard(mu_);
  try {
    // The writer is made on first use after each open, because CloseDatabases drops it.
    if (!device_data_writer_) device_data_writer_ = std::make_unique<DeviceDataWriter>(data_);
    return device_data_writer_->Run(rec);
  } catch (const std::exception& e) {
    // The log shows the failing statement with this record's values when the writer exists, and
    // only the statement text when building the writer failed.
    if (device_data_writer_)
      ErrorLog(device_data_writer_->Describe(rec).Describe() + " : " + e.what());
    else
      ErrorLog(std::string(DeviceDataWriter::kText) + " : " + e.what());
    return -1;
  }
}

int TDataController::AddDeviceDataBatch(std::span<const TICRecord> recs) {
  const Guard guard(mu_);
  std::optional<DbTransaction> tx;
  try {
    // One transaction for the whole batch, so the batch is stored all or nothing.
    tx.emplace(data_);
  } catch (const std::exception& e) {
    ErrorLog(std::string("BEGIN of ") + std::to_string(recs.size()) + " records : " + e.what());
    return -1;
  }
  int stored = 0;
  for (const TICRecord& r : recs) {
    long long n = AddDeviceData(r);
    if (n < 0) return -1;  // the transaction's destructor rolls the batch back
    // stored counts only new rows; records the key already held add 0.
    stored += static_cast<int>(n);
  }
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    ErrorLog(std::string("COMMIT of ") + std::to_string(recs.size()) + " records : " + e.what());
    return -1;
  }
  return stored;
}

// ---------------------------------------------------------------- name list

long long TDataController::InsertRow(Database& db, const std::string& table,
                                     const std::vector<std::string>& columns,
                                     const std::vector<SqlArg>& values) {
  const Guard guard(mu_);
  Sql sql;
  try {
    // Column and value lists that do not match, or a bad name, are logged here instead of thrown.
    sql = BuildInsertSQL(table, columns, values);
  } catch (const std::exception& e) {
    ErrorLog(std::string("Insert into ") + table + " : " + e.what());
    return -1;
  }
  return ExecSQL(db, sql);
}

long long TDataController::InsertNameListRow(const NameListRow& row) {
  const Guard guard(mu_);
  static const std::vector<std::string> kColumns = {"Dev_id",      "CardNo",      "Emp_No",      "Emp_Name",
                                                     "listType",    "BeginTime",   "EndTime",     "Week",
                                                     "CustomInfo1", "CustomInfo2", "CustomInfo3", "CustomInfo4",
                                                     "CustomInfo5"};
  return InsertRow(data_, "Namelist", kColumns,
                   {SqlArg(row.Dev_id), SqlArg(row.CardNo), SqlArg(row.Emp_No), SqlArg(row.Emp_Name),
                    SqlArg(row.listType), SqlArg(row.BeginTime), SqlArg(row.EndTime), SqlArg(row.Week),
                    SqlArg(row.CustomInfo[0]), SqlArg(row.CustomInfo[1]), SqlArg(row.CustomInfo[2]),
                    SqlArg(row.CustomInfo[3]), SqlArg(row.CustomInfo[4])});
}

// Every field, the first one included, is preceded by 0x1F, and ASCII upper-case letters are
// folded to lower case, which matches the COLLATE NOCASE comparisons of StoreNameListRows.
// Example: dev 3, card "AB", an empty emp, week 127, begin "08:00", an empty end and type 1 give
// \x1F3\x1Fab\x1F\x1F127\x1F08:00\x1F\x1F1.
void TDataController::NameListKey(std::string& out, long long dev, std::string_view card,
                                  std::string_view emp, long long week, std::string_view begin,
                                  std::string_view end, long long type) {
  // Fields separated by a byte that no text of the table holds.
  auto text = [&out](std::string_view t) {
    out.push_back('\x1F');
    for (char c : t) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  };
  auto number = [&out](long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.push_back('\x1F');
    out.append(buf, r.ptr);
  };
  out.clear();
  number(dev);
  text(card);
  text(emp);
  number(week);
  text(begin);
  text(end);
  number(type);
}

void TDataController::OpenNameList() {
  const Guard guard(mu_);
  // Reads every row of every terminal. The copy holds one key per row, with the name and the first
  // four free texts as payload, which is all that NameListHit compares.
  ResultSet rs = data_.Query(Sql{"select * from Namelist"});
  auto col = [&](const char* name) -> size_t {
    for (size_t i = 0; i < rs.columns.size(); ++i)
      if (EqualsIgnoreCase(rs.columns[i], name)) return i;
    throw DbError(std::string("Namelist has no column ") + name);
  };
  namelist_keys_.Clear();
  // Marked unloaded before the work, so that a throw from a missing column leaves the copy to be
  // loaded again at the next lookup.
  namelist_loaded_ = false;
  if (!rs.empty()) {
    size_t dev = col("Dev_id"), card = col("CardNo"), emp = col("Emp_No"), week = col("Week"),
           begin = col("BeginTime"), end = col("EndTime"), type = col("listType"), name = col("Emp_Name");
    size_t custom[4] = {col("CustomInfo1"), col("CustomInfo2"), col("CustomInfo3"), col("CustomInfo4")};
    namelist_keys_.Reserve(rs.rows.size());
    for (const auto& row : rs.rows) {
      auto d = ValueAsInteger(row[dev]), w = ValueAsInteger(row[week]), t = ValueAsInteger(row[type]);
      if (!d || !w || !t) continue;  // a NULL number matches no entry
      std::string key;
      NameListKey(key, *d, ValueAsText(row[card]), ValueAsText(row[emp]), *w, ValueAsText(row[begin]),
                  ValueAsText(row[end]), *t);
      const std::string texts[4] = {ValueAsText(row[custom[0]]), ValueAsText(row[custom[1]]),
                                    ValueAsText(row[custom[2]]), ValueAsText(row[custom[3]])};
      namelist_keys_.Put(std::move(key), NameListPayload(ValueAsText(row[name]), texts));
    }
  }
  namelist_loaded_ = true;
}

void TDataController::CloseNameList() {
  const Guard guard(mu_);
  namelist_keys_.Clear();
  namelist_loaded_ = false;
}

bool TDataController::LocateNameList(int32_t Dev_id, const std::string& CardNo,
                                     const std::string& Emp_No, int32_t Week,
                                     const std::string& BeginTime, const std::string& EndTime,
                                     int32_t listType) {
  const Guard guard(mu_);
  if (!namelist_loaded_) OpenNameList();
  // key_buffer_ is a member reused for every lookup, so repeated checks reuse its capacity.
  NameListKey(key_buffer_, Dev_id, CardNo, Emp_No, Week, BeginTime, EndTime, listType);
  return namelist_keys_.Contains(key_buffer_);
}

void TDataController::ReloadNameListCopy() {
  // Only a loaded copy is refreshed; an unloaded one is read fresh at the next check anyway.
  if (!namelist_loaded_) return;
  try {
    OpenNameList();
  } catch (const std::exception& e) {
    // Unloaded, the copy is loaded again at the next check.
    LogWarning(std::string("name-list copy not reloaded: ") + e.what());
    CloseNameList();
  }
}

long long TDataController::DeleteNameListByType(int32_t Dev_id, int32_t listType) {
  const Guard guard(mu_);
  // ExecSQL turns an error into -1, and the copy is reloaded either way.
  long long n = ExecSQL(data_, Sql{"DELETE FROM NameList Where (Dev_id=:p1) and (listtype=:p2) ",
                                   {SqlValue(static_cast<long long>(Dev_id)),
                                    SqlValue(static_cast<long long>(listType))}});
  ReloadNameListCopy();
  return n;
}

long long TDataController::DeleteNameListCard(int32_t Dev_id, int32_t listType, const std::string& card) {
  const Guard guard(mu_);
  // The card text matches either the card-number column or the employee-number column.
  long long n = ExecSQL(data_, Sql{"Delete  From NameList where ((dev_id=:p1) and (listtype=:p2) and "
                                   "((cardno=:p3) or (Emp_No=:p4) ))  ",
                                   {SqlValue(static_cast<long long>(Dev_id)),
                                    SqlValue(static_cast<long long>(listType)), card, card}});
  ReloadNameListCopy();
  return n;
}

long long TDataController::DeleteNameListOfDevice(int32_t Dev_id) {
  const Guard guard(mu_);
  long long n = ExecSQL(data_, Sql{"DELETE FROM NameList Where (Dev_id=:p1)",
                                   {SqlValue(static_cast<long long>(Dev_id))}});
  ReloadNameListCopy();
  return n;
}

long long TDataController::DeleteNameListCardAllTypes(int32_t Dev_id, const std::string& card) {
  const Guard guard(mu_);
  long long n = ExecSQL(data_, Sql{"Delete From NameList where ((dev_id=:p1) and ((cardno=:p2) or (Emp_No=:p3)))",
                                   {SqlValue(static_cast<long long>(Dev_id)), card, card}});
  ReloadNameListCopy();
  return n;
}

std::string TDataController::NameListPayload(std::string_view name, const std::string* custom4) {
  // Example: name "N" with free texts a, "", b and c gives N\x1Fa\x1F\x1Fb\x1Fc; NameListHit takes
  // it apart in the same order.
  std::string out(name);
  for (int k = 0; k < 4; ++k) {
    out.push_back('\x1F');
    out += custom4[k];
  }
  return out;
}

bool TDataController::NameListHit(const NameListRow& e) {
  const Guard guard(mu_);
  if (!namelist_loaded_) OpenNameList();
  NameListKey(key_buffer_, e.Dev_id, e.CardNo, e.Emp_No, e.Week, e.BeginTime, e.EndTime, e.listType);
  const std::string* held = namelist_keys_.Find(key_buffer_);
  if (held == nullptr) return false;
  // Compared in place: Emp_Name, then each free text after its separator.
  std::string_view rest = *held;
  auto take = [&rest](std::string_view want, bool last) {
    // Each field but the last runs to the next separator, and the last takes everything left.
    // CustomInfo[4] is not in the payload, so it takes no part.
    const size_t n = last ? rest.size() : rest.find('\x1F');
    if (n == std::string_view::npos || rest.substr(0, n) != want) return false;
    rest.remove_prefix(last ? n : n + 1);
    return true;
  };
  return take(e.Emp_Name, false) && take(e.CustomInfo[0], false) && take(e.CustomInfo[1], false) &&
         take(e.CustomInfo[2], false) && take(e.CustomInfo[3], true);
}

long long TDataController::StoreNameListRows(std::span<const NameListRow> rows) {
  const Guard guard(mu_);
  if (rows.empty()) return 0;
  // The key's texts compare as the copy compares them (ASCII letter case
  // folded); the key index keeps the lookup off a scan of the table.
  static const char* kUpdate =
      "UPDATE Namelist SET Emp_Name=:p1, CustomInfo1=:p2, CustomInfo2=:p3, CustomInfo3=:p4, CustomInfo4=:p5, "
      "CustomInfo5=:p6 WHERE Dev_id=:p7 AND CardNo=:p8 COLLATE NOCASE AND Emp_No=:p9 COLLATE NOCASE AND "
      "Week=:p10 AND BeginTime=:p11 COLLATE NOCASE AND EndTime=:p12 COLLATE NOCASE AND listType=:p13";
  long long written = 0;
  try {
    DbTransaction tx(data_);
    for (const NameListRow& r : rows) {
      const long long dev = r.Dev_id, week = r.Week, type = r.listType;
      // Update first: the key's rows get the new name and free texts, and only when none matched
      // is the entry inserted. written counts the rows touched either way.
      long long n = data_.Execute(Sql{kUpdate,
                                      {r.Emp_Name, r.CustomInfo[0], r.CustomInfo[1], r.CustomInfo[2],
                                       r.CustomInfo[3], r.CustomInfo[4], SqlValue(dev), r.CardNo, r.Emp_No,
                                       SqlValue(week), r.BeginTime, r.EndTime, SqlValue(type)}});
      if (n == 0)
        n = data_.Execute(Sql{"INSERT INTO Namelist (Dev_id, CardNo, Emp_No, Emp_Name, listType, BeginTime, "
                              "EndTime, Week, CustomInfo1, CustomInfo2, CustomInfo3, CustomInfo4, CustomInfo5) "
                              "VALUES (:p1,:p2,:p3,:p4,:p5,:p6,:p7,:p8,:p9,:p10,:p11,:p12,:p13)",
                              {SqlValue(dev), r.CardNo, r.Emp_No, r.Emp_Name, SqlValue(type), r.BeginTime,
                               r.EndTime, SqlValue(week), r.CustomInfo[0], r.CustomInfo[1], r.CustomInfo[2],
                               r.CustomInfo[3], r.CustomInfo[4]}});
      written += n;
    }
    tx.Commit();
  } catch (const std::exception& e) {
    // On any failure the transaction is not committed, so the whole batch is rolled back, logged
    // once, and the name-list copy is left as it was.
    ErrorLog(std::string("Namelist: ") + std::to_string(rows.size()) + " entries not stored: " + e.what());
    return -1;
  }
  // The copy is patched only after the commit, and only when it is loaded; an unloaded copy reads
  // these rows at its next load.
  if (namelist_loaded_) {
    for (const NameListRow& r : rows) {
      std::string key;
      NameListKey(key, r.Dev_id, r.CardNo, r.Emp_No, r.Week, r.BeginTime, r.EndTime, r.listType);
      namelist_keys_.Put(std::move(key), NameListPayload(r.Emp_Name, r.CustomInfo));
    }
  }
  return written;
}

std::vector<NameListRow> TDataController::ReadNameListRows(int32_t Dev_id) {
  const Guard guard(mu_);
  ResultSet rs = data_.Query(Sql{"select * from NameList where (Dev_id=:p1) order by Dev_id,ListType,CardNo",
                                 {SqlValue(static_cast<long long>(Dev_id))}});
  auto col = [&](const char* name) -> size_t {
    for (size_t i = 0; i < rs.columns.size(); ++i)
      if (EqualsIgnoreCase(rs.columns[i], name)) return i;
    throw DbError(std::string("Namelist has no column ") + name);
  };
  std::vector<NameListRow> out;
  // An empty result returns before the columns are looked up, so a missing column throws only when
  // rows exist.
  if (rs.empty()) return out;
  const size_t dev = col("Dev_id"), card = col("CardNo"), emp = col("Emp_No"), name = col("Emp_Name"),
               week = col("Week"), type = col("listType"), begin = col("BeginTime"), end = col("EndTime");
  const size_t custom[5] = {col("CustomInfo1"), col("CustomInfo2"), col("CustomInfo3"), col("CustomInfo4"),
                            col("CustomInfo5")};
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    NameListRow r;
    // A NULL number reads as 0 here, whereas OpenNameList skips such rows.
    r.Dev_id = static_cast<int32_t>(ValueAsInteger(row[dev]).value_or(0));
    r.CardNo = ValueAsText(row[card]);
    r.Emp_No = ValueAsText(row[emp]);
    r.Emp_Name = ValueAsText(row[name]);
    r.listType = static_cast<int32_t>(ValueAsInteger(row[type]).value_or(0));
    r.BeginTime = ValueAsText(row[begin]);
    r.EndTime = ValueAsText(row[end]);
    r.Week = static_cast<int32_t>(ValueAsInteger(row[week]).value_or(0));
    for (int k = 0; k < 5; ++k) r.CustomInfo[k] = ValueAsText(row[custom[k]]);
    out.push_back(std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------- parameters

int TDataController::SetNameListFormat(int32_t DevId, int32_t length, const std::string& format) {
  const Guard guard(mu_);
  SqlValue id(static_cast<long long>(DevId)), len(static_cast<long long>(length));
  ResultSet rs = data_.Query(Sql{"select NameListFmt from DeviceParam where (DevId=:p1)  ", {id}});
  // No row for the terminal means insert, otherwise update. Query and execute errors are not
  // caught, and the result is 0 whenever no exception escapes.
  if (rs.empty())
    data_.Execute(Sql{"Insert into DeviceParam(DevId,NameListFmt,NameListLen) values(:p1,:p2,:p3)",
                      {id, format, len}});
  else
    data_.Execute(Sql{"Update DeviceParam Set NameListFmt=:p1,NameListLen=:p2 where (DevId=:p3)",
                      {format, len, id}});
  return 0;
}

int TDataController::SetDeviceSerial(int32_t DevId, const std::string& serial) {
  const Guard guard(mu_);
  SqlValue id(static_cast<long long>(DevId));
  ResultSet rs = data_.Query(Sql{"select NameListFmt from DeviceParam where (DevId=:p1)  ", {id}});
  // A new row gets only DevId and Serial, leaving the name-list format columns NULL.
  if (rs.empty())
    data_.Execute(Sql{"Insert into DeviceParam(DevId,Serial) values(:p1,:p2)", {id, serial}});
  else
    data_.Execute(Sql{"Update DeviceParam Set Serial=:p1 where (DevId=:p2)", {serial, id}});
  return 0;
}

std::string TDataController::GetSysParam(const std::string& name) {
  const Guard guard(mu_);
  ResultSet rs = data_.Query(Sql{"select SysParam from Company"});
  if (rs.empty()) return {};
  // Only the first Company row is read. Its SysParam is one text of alternating lines, a name and
  // then its value; the name is matched without letter case, and a name on the last line gives "".
  // Example: A, 1, B, 2 on four lines with name "b" gives "2".
  std::vector<std::string> lines = SplitLines(ValueAsText(rs.rows[0][0]));
  for (size_t i = 0; i < lines.size(); ++i)
    if (EqualsIgnoreCase(lines[i], name)) return i + 1 < lines.size() ? lines[i + 1] : std::string();
  return {};
}

void TDataController::SetSysParam(const std::string& name, const std::string& value) {
  const Guard guard(mu_);
  ResultSet rs = data_.Query(Sql{"select SysParam from Company"});
  if (rs.empty()) {
    ExecSQL(data_, Sql{"Insert into Company(SysParam) values(:p1) ",
                       {JoinLines({name, value}, "\r\n", true)}});
    return;
  }
  std::vector<std::string> lines = SplitLines(ValueAsText(rs.rows[0][0]));
  bool found = false;
  for (size_t i = 0; i < lines.size() && !found; ++i) {
    if (!EqualsIgnoreCase(lines[i], name)) continue;
    // Only the first matching line is changed; the loop stops as soon as it is found.
    found = true;
    if (i + 1 < lines.size())
      lines[i + 1] = value;
    else
      lines.push_back(value);  // a name on the last line gets its value line
  }
  if (!found) {
    lines.push_back(name);
    lines.push_back(value);
  }
  // The whole text is written back to every Company row, because the UPDATE has no WHERE.
  ExecSQL(data_, Sql{"Update Company set SysParam=:p1 ", {JoinLines(lines, "\r\n", true)}});
}

std::string TDataController::ReadCompanyParameter(const std::string& name, const std::string& def,
                                                  const std::string& field) {
  const Guard guard(mu_);
  // The field becomes part of the statement text, so it must be a plain identifier. This reads the
  // directory connection's Company table, not data_'s.
  RequireIdentifier(field);
  ResultSet rs = device_.Query(Sql{"select " + field + " from Company"});
  if (rs.empty()) return def;
  for (const std::string& line : SplitLines(ValueAsText(rs.rows[0][0]))) {
    size_t eq = line.find('=');
    // Lines take the form name=value. The part before the first '=' is compared without letter
    // case, and an empty value gives def.
    if (eq == std::string::npos || !EqualsIgnoreCase(line.substr(0, eq), name)) continue;
    std::string v = line.substr(eq + 1);
    return v.empty() ? def : v;
  }
  return def;
}

std::vector<std::string> TDataController::GetDoorPassTime(int32_t Dev_id) {
  const Guard guard(mu_);
  auto rs = OpenQuery(data_, Sql{"select DoorTime from doorpasstime where (Dev_id=:p1)",
                                 {SqlValue(static_cast<long long>(Dev_id))}});
  // A failed query and a missing row both give an empty list.
  if (!rs || rs->empty()) return {};
  return SplitLines(ValueAsText(rs->rows[0][0]));
}

bool TDataController::SetDoorPassTime(int32_t Dev_id, const std::vector<std::string>& lines) {
  const Guard guard(mu_);
  SqlValue id(static_cast<long long>(Dev_id));
  auto rs = OpenQuery(data_, Sql{"select DoorTime from doorpasstime where (Dev_id=:p1)", {id}});
  if (!rs) return false;
  std::string text = JoinLines(lines, "\r\n", true);
  // True only when the insert or update wrote at least one row; a failed lookup returns false
  // before anything is written.
  if (rs->empty())
    return ExecSQL(data_, Sql{"Insert into  doorpasstime(Dev_id,DoorTime) values(:p1,:p2)", {id, text}}) > 0;
  return ExecSQL(data_, Sql{"Update doorpasstime Set DoorTime=:p1 where (Dev_id=:p2) ", {text, id}}) > 0;
}

// ---------------------------------------------------------------- sibling

void TDataController::FindEmployeeByCard(int digits, const std::string& card, std::string& emp_no,
                                         std::string& card_text) {
  const Guard guard(mu_);
  emp_no.clear();
  std::string text = card;
  // A card of 10 or more characters keeps only its last `digits` characters when digits is less
  // than its length. Example: digits 8 on "0012345678" gives "12345678", while a 9-character card
  // is kept whole.
  if (text.size() >= 10 && digits >= 0 && static_cast<size_t>(digits) < text.size())
    text = text.substr(text.size() - static_cast<size_t>(digits));
  card_text = text;
  // The card number is compared as a number; a text that is not one is a
  // statement error for the caller.
  auto number = ValueAsDouble(SqlValue(text));
  // The text must read as a number. It is bound as a double and compared with Card_id and Card_SN
  // cast to double, so leading zeros do not matter.
  if (!number) throw DbError("'" + text + "' is not a valid card number");
  auto cast = [&](const char* column) {
    if (device_.kind() != DbKind::PostgreSQL) return device_.CastToDouble(column);
    // PostgreSQL refuses to cast a text that is not a number; such cards
    // simply do not match.
    std::string t = std::string("CAST(") + column + " AS TEXT)";
    // The pattern admits only blanks, a sign, digits and an optional decimal part; any other text
    // becomes NULL and matches nothing.
    return "(CASE WHEN " + t + " ~ '^ *[-+]?[0-9]+([.][0-9]*)? *$' THEN " +
           device_.CastToDouble(t) + " END)";
  };
  ResultSet rs = device_.Query(
      Sql{"select Card_id, Emp_id from employee  where (" + cast("Card_id") + " = :p1 or " +
              cast("Card_SN") + " = :p2)",
          {SqlValue(*number), SqlValue(*number)}});
  if (rs.empty()) return;
  // The first matching row wins, and card_text becomes its stored Card_id. With no match, emp_no
  // stays empty and card_text keeps the shortened text.
  card_text = ValueAsText(rs.rows[0][0]);
  emp_no = ValueAsText(rs.rows[0][1]);
}

long long TDataController::InsertTimeRecord(const TimeRecordRow& row) {
  const Guard guard(mu_);
  // Written through the directory connection; the result is -1 on a logged error.
  return InsertRow(device_, "TimeRecords", {"Clock_id", "Card_id", "sign_time", "emp_id"},
                   {SqlArg(row.Clock_id), SqlArg(row.Card_id), SqlArg(row.sign_time), SqlArg(row.emp_id)});
}

}  // namespace itarnvale
