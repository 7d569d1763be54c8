// A database connection over SOCI, with the few dialect differences the
// server's statements meet.
//
// Statements are text with placeholders ":p1", ":p2", ... and a list of
// bound values; values that come from clients or terminals are always bound,
// never spliced into the text. Result sets are read whole into memory.
//
// Thread-safety: a Database is used by one thread at a time (the main
// thread); nothing in it is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace soci {
class session;
}

namespace itarnvale {

enum class DbKind { None, SQLite, PostgreSQL, MySQL };

using SqlValue = std::variant<std::monostate, long long, double, std::string>;

struct Sql {
  std::string text;
  std::vector<SqlValue> binds;
  // The statement as it reads in the error log: text, then the bound values.
  std::string Describe() const;
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  bool empty() const { return rows.empty(); }
};

// Value readers that accept whatever type a backend reports for a column.
std::string ValueAsText(const SqlValue& v);          // NULL -> ""; doubles %.15g
std::optional<long long> ValueAsInteger(const SqlValue& v);  // whole number or nothing
std::optional<double> ValueAsDouble(const SqlValue& v);

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a connection goes. `display` is the connection text shown in logs,
// with any password masked.
struct DbTarget {
  DbKind kind = DbKind::None;
  std::string connect;  // SOCI connection string for the backend
  std::string display;
  bool own_sqlite_file = false;  // WAL + synchronous NORMAL on open
  int timeout_seconds = 5;
};

// Builders for the three backends.
DbTarget SqliteTarget(const std::string& path, bool own_file, int timeout_seconds);
// server: "" or "." for the local Unix socket, "host", "host:port", or a
// socket folder (an absolute path, optionally ":port"). user/password empty: the server's own
// user without a password (peer or trust authentication, or libpq's file).
DbTarget PostgresTarget(const std::string& server, const std::string& database,
                        const std::string& user, const std::string& password,
                        int timeout_seconds);
// server: "host", "host:port" or a socket file path.
DbTarget MysqlTarget(const std::string& server, const std::string& database,
                     const std::string& user, const std::string& password,
                     int timeout_seconds);

class Database {
 public:
  Database();  // an empty connection (DbKind::None): every statement fails
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the connection; on failure returns false and fills `error`.
  bool Open(const DbTarget& target, std::string* error);
  void Close();
  bool is_open() const { return session_ != nullptr; }
  DbKind kind() const { return target_.kind; }
  const DbTarget& target() const { return target_; }

  // Runs a statement; returns the rows it affected (for an UPDATE the rows
  // it matched, on every backend). Throws DbError.
  long long Execute(const Sql& sql);
  // Runs a SELECT and reads every row. Throws DbError.
  ResultSet Query(const Sql& sql);
  // Runs a statement text without binds (DDL, pragmas). Throws DbError.
  void ExecuteRaw(const std::string& text);

  void Begin();
  void Commit();
  void Rollback();

  // Dialect pieces.
  std::string TextType() const;    // a text column
  std::string DoubleType() const;  // a floating-point column
  std::string CastToDouble(const std::string& expr) const;
  bool is_unique_violation(const DbError& e) const;

  // The SOCI session, for the few statements prepared once and reused.
  soci::session& session();
  // The sqlite3* of an open SQLite connection (as void*), for the one
  // statement that runs per collected record; nullptr for other backends.
  void* native_sqlite_handle();
  // A statement prepared once on the native SQLite connection and kept until
  // Close, for the few statements that run on every device call; SQLite
  // prepares it again by itself after a schema change. nullptr for other
  // backends or when it cannot be prepared (the caller then takes the
  // general path, which reports the error). The caller resets it after each
  // use, so that no read transaction stays open.
  // (A sqlite3_stmt*, as void*.)
  void* CachedSqliteStatement(const std::string& text);

 private:
  long long MatchedRows(long long affected);
  // Runs `op` on the session, SOCI errors turned into DbError.
  void Run(const std::function<void(soci::session&)>& op);
  void FinalizeCachedStatements();
  DbTarget target_;
  std::unique_ptr<soci::session> session_;
  std::vector<std::pair<std::string, void*>> sqlite_statements_;  // text, sqlite3_stmt*
};

// RAII transaction: rolls back unless committed.
class DbTransaction {
 public:
  explicit DbTransaction(Database& db) : db_(db) { db_.Begin(); }
  ~DbTransaction() {
    if (!done_) {
      try {
        db_.Rollback();
      } catch (...) {
      }
    }
  }
  void Commit() {
    db_.Commit();
    done_ = true;
  }
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace itarnvale
