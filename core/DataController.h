// TDataController: the server's side of the databases.
//
// At construction it decides which databases to use (own settings or the
// sibling attendance product installed beside the server) and opens two
// connections:
//   DeviceConnection - the terminal directory (own `Deviceinfo`, or the
//                      sibling's `Clocks`) and the sibling's `employee` and
//                      `TimeRecords`;
//   DataConnection   - always the SQLite file BaseData.db in the home folder:
//                      `devicedata`, `Namelist`, `DeviceParam`, `Company`,
//                      `doorpasstime`.
// A connection that fails to open is reported once in the log and the
// server goes on; every statement on it then fails.
//
// Every statement is the controller's own: its text is fixed here (table
// and column names checked as identifiers where they are assembled), and
// every value that comes from a client or a terminal is bound as a
// statement parameter. No public operation takes statement text, an SQL
// expression or a connection, so nothing a client sends can become SQL.
// Other code that needs a new statement gets a named operation here.
//
// Thread-safety: safe for concurrent use. Every public operation holds the
// controller's lock (mu_) for its whole run, so device workers, the main
// thread and the database worker may call it at once and see each other's
// writes in order; the name-list cache and its in-memory copy are covered by
// the same lock. The lock is recursive (an operation may call another) and
// is never held while a thread waits for another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Database.h"
#include "DeviceRecord.h"
#include "ErrorLog.h"
#include "ICRecord.h"
#include "NameListIndex.h"

namespace itarnvale {

// One value of an INSERT or UPDATE built by BuildInsertSQL/BuildUpdateSQL:
// a bound value, or (for the controller's own statements only: no public
// operation takes one) an SQL expression that reaches the statement
// unquoted.
struct SqlArg {
  SqlValue value;
  std::optional<std::string> expression;

  SqlArg(std::string s) : value(std::move(s)) {}
  SqlArg(const char* s) : value(std::string(s)) {}
  SqlArg(long long v) : value(v) {}
  SqlArg(int v) : value(static_cast<long long>(v)) {}
  SqlArg(double v) : value(v) {}
  SqlArg(SqlValue v) : value(std::move(v)) {}
  static SqlArg Expression(std::string expr) {
    SqlArg a{SqlValue{}};
    a.expression = std::move(expr);
    return a;
  }
};

// One row of the name-list cache `Namelist`, as the cache store writes it.
struct NameListRow {
  int32_t Dev_id = 0;
  std::string CardNo;
  std::string Emp_No;
  std::string Emp_Name;
  int32_t listType = 0;
  std::string BeginTime;
  std::string EndTime;
  int32_t Week = 0;
  std::string CustomInfo[5];
};

// One attendance record of the sibling's `TimeRecords`, as the attendance
// import writes it; `sign_time` is the date-time text the database reads.
struct TimeRecordRow {
  int32_t Clock_id = 0;
  std::string Card_id;
  std::string sign_time;
  std::string emp_id;
};

class TDataController {
 public:
  // Reads the settings of `home` and opens both connections.
  explicit TDataController(std::filesystem::path home);
  ~TDataController();
  TDataController(const TDataController&) = delete;
  TDataController& operator=(const TDataController&) = delete;

  // 0, or -1 when the data connection failed to open.
  int OpenDatabases();
  void CloseDatabases();

  // '0' own directory table `Deviceinfo`; '1' sibling, single-user file;
  // '2' sibling, database server.
  char SchemaKind() const { return schema_kind_; }
  bool SiblingMode() const { return sibling_mode_; }
  // What a connection reaches, for people (the console, the log): the
  // backend, whether it is open, and the connection text with any password
  // masked.
  struct ConnectionInfo {
    DbKind kind = DbKind::None;
    bool open = false;
    std::string display;
  };
  ConnectionInfo DeviceConnectionInfo() const;
  ConnectionInfo DataConnectionInfo() const;
  const std::filesystem::path& home() const { return home_; }

  // ---- Directory ----
  int GetDeviceCount();  // -1 when the count failed
  // All zero when no row matches. Database errors propagate (DbError), as
  // does a sibling `Clock_id` whose hexadecimal form has a letter.
  TDeviceInfoRec GetDeviceInfo(int32_t Dev_ID);
  // Every registered terminal, however many.
  std::vector<TDeviceInfoRec> ReadAllDevices();
  int SaveDevice(const TDeviceInfoRec& rec);  // 0, or -1 when the write was refused
  int UpdateDevice(int32_t Dev_ID, const TDeviceInfoRec& rec);  // 0, or 9 when no row matched
  int DeleteDevice(int32_t Dev_ID);  // 0
  // Gives the directory row of `old_id` the number `new_id`, every other
  // column kept (after the terminal itself was renumbered). Rows changed
  // (0 when `old_id` has none), or -1 when the statement failed (logged).
  long long RenumberDevice(int32_t old_id, int32_t new_id);
  // Rewrites the columns of the directory row of `Dev_ID` that a terminal
  // setting changed (ComBaudRate, ipaddress, ipport), every other column
  // kept, in one bound statement. Rows changed (0 when `Dev_ID` has none),
  // -1 when the statement failed (logged). In sibling mode the directory is
  // the sibling's `Clocks`, which this server does not rewrite: -2, logged.
  long long UpdateDeviceColumns(int32_t Dev_ID, const std::vector<std::pair<std::string, SqlValue>>& columns);

  // "UPDATE table set c1=:p1,...,cn=:pn " + tail; the tail's placeholders
  // must not be named :pN.
  static Sql BuildUpdateSQL(const std::string& table, const std::vector<std::string>& columns,
                            const std::vector<SqlArg>& values, const Sql& tail);
  static Sql BuildInsertSQL(const std::string& table, const std::vector<std::string>& columns,
                            const std::vector<SqlArg>& values);
  void ErrorLog(const std::string& text) { error_log_.Append(text); }
  class ErrorLog& error_log() { return error_log_; }

  // The password scrambling of the settings files: ANSI bytes in, upper-case
  // hexadecimal out, and back.
  static std::string ScrambleText(const std::string& text, const std::string& key, bool scramble);

  // ---- Collected records ----
  // The record key: a record whose POS_Sequ is above 0 is stored with it in
  // `pos_sequ`, and (dev_id, pos_sequ, card_time, cardno, emp_no, emp_name,
  // consume, blanace, times, flag) is unique, so a record delivered twice is
  // stored once, while a new record under a number the terminal used before
  // (its numbering started again: a replaced or reset terminal) is stored;
  // the first such record is logged once per terminal until a number not
  // stored before comes. Records without a number (pos_sequ NULL) are not
  // deduplicated here; the terminal's batch acknowledgement alone keeps
  // them from coming twice (docs/database.md).
  //
  // One row in `devicedata` (sign 0): 1, 0 when a row with the same key is
  // already stored, or -1 (logged).
  long long AddDeviceData(const TICRecord& rec);
  // Up to 16 records in one transaction, committed (with the record store's
  // synchronisation) before the call returns. All or nothing: a row that
  // fails is logged and the whole batch is rolled back, so the caller does
  // not acknowledge it to the terminal and the batch comes again. Returns
  // the number of rows newly stored (rows already stored count 0), or -1
  // when nothing was stored.
  int AddDeviceDataBatch(std::span<const TICRecord> recs);
  // The synchronisation the record store commits with, as SQLite reports
  // it on the data connection: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA; -1 when
  // the connection is not open. Set by RecordSynchronous in ITarnvale.ini.
  int RecordSynchronous();

  // ---- Name-list cache ----
  // One row in `Namelist`: 1, or -1 (logged).
  long long InsertNameListRow(const NameListRow& row);
  // Loads the in-memory copy of `Namelist`; CloseNameList drops it, so the
  // next LocateNameList reloads it. Invariant: the copy lags the table
  // (rows added or deleted since the load are not in it) until refreshed.
  void OpenNameList();
  void CloseNameList();
  bool NameListOpen() const { return namelist_loaded_; }
  // Whether the copy holds a row with this key; texts compared without
  // regard to letter case. Loads the copy when it is not loaded.
  bool LocateNameList(int32_t Dev_id, const std::string& CardNo, const std::string& Emp_No,
                      int32_t Week, const std::string& BeginTime, const std::string& EndTime,
                      int32_t listType);
  // Deletions after a terminal confirmed them. Each removes the matching
  // rows from the table and, when the copy is loaded, from the copy too (it
  // is reloaded), so a card deleted from a terminal is never skipped by the
  // next download. Rows deleted, or -1 (logged).
  long long DeleteNameListByType(int32_t Dev_id, int32_t listType);
  // Rows of the list kind whose card number or employee number is `card`.
  long long DeleteNameListCard(int32_t Dev_id, int32_t listType, const std::string& card);
  // Every row of the terminal (it lost all its lists).
  long long DeleteNameListOfDevice(int32_t Dev_id);
  // Rows of any list kind whose card number or employee number is `card`.
  long long DeleteNameListCardAllTypes(int32_t Dev_id, const std::string& card);

  // ---- Name-list downloads (ListControl) ----
  // Whether the copy holds `entry` as it would be sent: a row with its key
  // whose Emp_Name and CustomInfo1..4 equal the entry's exactly (a changed
  // name or free text is a miss, so it reaches the terminal). Loads the
  // copy when it is not loaded. Throws DbError when the load fails.
  bool NameListHit(const NameListRow& entry);
  // Stores entries a terminal took, in one transaction: each is an upsert
  // on its key (the rows with that key get its Emp_Name and free texts;
  // with none, the entry is inserted), and the copy, when loaded, follows.
  // Rows written, or -1 (logged; nothing stored, the copy unchanged).
  long long StoreNameListRows(std::span<const NameListRow> rows);
  // The cache rows of a terminal, ordered by Dev_id, listType and CardNo.
  // Throws DbError.
  std::vector<NameListRow> ReadNameListRows(int32_t Dev_id);

  // ---- Parameters ----
  int SetNameListFormat(int32_t DevId, int32_t length, const std::string& format);
  int SetDeviceSerial(int32_t DevId, const std::string& serial);
  std::string GetSysParam(const std::string& name);
  void SetSysParam(const std::string& name, const std::string& value);
  std::string ReadCompanyParameter(const std::string& name, const std::string& def,
                                   const std::string& field);
  std::vector<std::string> GetDoorPassTime(int32_t Dev_id);
  // True when the text is stored; false when the lookup or the write failed
  // (logged).
  bool SetDoorPassTime(int32_t Dev_id, const std::vector<std::string>& lines);

  // ---- Sibling attendance tables ----
  void FindEmployeeByCard(int digits, const std::string& card, std::string& emp_no,
                          std::string& card_text);
  // One row in the sibling's `TimeRecords`: 1, or -1 (logged).
  long long InsertTimeRecord(const TimeRecordRow& row);

 private:
  // The statement runners of the controller's own statements. ExecSQL:
  // rows affected (matched, for an UPDATE), or -1 on any failure, which is
  // written to the error log with the statement. OpenQuery: the result set,
  // or nothing on any failure.
  long long ExecSQL(Database& db, const Sql& sql);
  std::optional<ResultSet> OpenQuery(Database& db, const Sql& sql);
  long long InsertRow(Database& db, const std::string& table, const std::vector<std::string>& columns,
                      const std::vector<SqlArg>& values);
  class DeviceDataWriter;
  void CreateOwnTables();
  // After a deletion: the copy follows the table.
  void ReloadNameListCopy();
  // Adds `pos_sequ` and the record key to a `devicedata` made before them,
  // and widens a key made on (dev_id, pos_sequ) alone to the record's
  // content; every row stays.
  void MigrateDeviceData();
  void CreateTable(Database& db, const std::string& ddl);
  std::vector<SqlValue> DeviceRowValues(const TDeviceInfoRec& rec) const;
  // The cache key of an entry: the numbers and the case-folded texts.
  static void NameListKey(std::string& out, long long dev, std::string_view card,
                          std::string_view emp, long long week, std::string_view begin,
                          std::string_view end, long long type);
  // The fields a hit needs besides the key: Emp_Name and CustomInfo1..4.
  static std::string NameListPayload(std::string_view name, const std::string* custom4);


  using Guard = std::lock_guard<std::recursive_mutex>;
  mutable std::recursive_mutex mu_;
  std::filesystem::path home_;
  class ErrorLog error_log_;
  char schema_kind_ = '0';
  bool sibling_mode_ = false;
  Database device_;
  Database data_;
  std::unique_ptr<DeviceDataWriter> device_data_writer_;
  bool namelist_loaded_ = false;
  NameListIndex namelist_keys_;
  std::string key_buffer_;  // reused by LocateNameList
};

}  // namespace itarnvale
