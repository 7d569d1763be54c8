/*
 * Wraps a SOCI session for SQLite, PostgreSQL and MySQL and builds the connection text each
 * backend reads. The target builders assemble a DbTarget whose connect text carries the quoted
 * login, while display masks the password. Database::Open picks the backend from the target's kind
 * and applies the per-backend settings. Execute and Query copy a statement's bound values into a
 * BoundValues store, bind each value by its variant type, and turn SOCI errors into DbError; Query
 * reads every row into a ResultSet through FromRow. SQLite statements that run often are prepared
 * once on the native handle and cached by their text until Close finalizes them, before the
 * session itself goes.
 */
#include "Database.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace itarnvale {

namespace {

// %.15g keeps up to 15 significant digits without trailing zeros, so 2.5 gives "2.5" and 1e20
// gives "1e+20"; 64 bytes holds any such form.
std::string FormatDouble(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// libpq keyword=value quoting: single quotes, backslash before ' and \.
std::string PqQuote(const std::string& v) {
  // The value is always quoted, even when empty, so an empty database name reaches libpq as ''
  // rather than as a missing value; it's becomes 'it\'s'.
  std::string r = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') r.push_back('\\');
    r.push_back(c);
  }
  r.push_back('\'');
  return r;
}

// SOCI's own connection-string syntax (MySQL, SQLite): a value may be put
// in double quotes when it holds spaces; quotes cannot be escaped, so values
// with a double quote are refused by the caller's database server instead.
std::string SociQuote(const std::string& v) {
  // A value without blanks or quotes goes bare. An empty value is quoted as "" so the key still
  // has a value. A value holding a double quote is wrapped as it stands.
  if (v.find_first_of(" \t'\"") == std::string::npos && !v.empty()) return v;
  return "\"" + v + "\"";
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort SplitHostPort(const std::string& server) {
  HostPort hp;
  size_t colon = server.rfind(':');
  // The text is split only when it holds exactly one colon: "db1:5433" gives host db1 and port
  // 5433, while text with two or more colons (an IPv6 address, say) stays whole as the host, with
  // no port.
  if (colon != std::string::npos && server.find(':') == colon) {
    hp.host = server.substr(0, colon);
    hp.port = server.substr(colon + 1);
  } else {
    hp.host = server;
  }
  return hp;
}

// Adds the login to a connection text; the text shown in logs masks the
// password.
void FinishTarget(DbTarget& t, std::string conn, const std::string& scheme, const std::string& user,
                  const std::string& password, std::string (*quote)(const std::string&),
                  const std::string& tail) {
  // The user is added before display is taken, so the shown text names the user. The password goes
  // into connect only, and the tail (timeouts, charset) is appended to connect alone.
  if (!user.empty()) conn += " user=" + quote(user);
  t.display = scheme + conn;
  if (!password.empty()) {
    conn += " password=" + quote(password);
    t.display += " password=***";
  }
  t.connect = conn + tail;
}

SqlValue FromRow(const soci::row& r, std::size_t i) {
  // NULL is checked before the type, so a NULL of any column type becomes monostate; types not
  // listed below also read as monostate.
  if (r.get_indicator(i) == soci::i_null) return std::monostate{};
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return r.get<std::string>(i);
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      // 32-bit integers widen to long long, so callers meet one integer alternative.
      return static_cast<long long>(r.get<int>(i));
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return static_cast<long long>(r.get<unsigned long long>(i));
    case soci::dt_date: {
      // Dates come back as text in the form year-month-day hour:minute:second.
      std::tm tm = r.get<std::tm>(i);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return std::string(buf);
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

std::string Sql::Describe() const {
  // Strings are shown in single quotes and NULL as the word, so the log tells an empty text from
  // NULL: binds {5, "A", null} give "text [5, 'A', NULL]".
  if (binds.empty()) return text;
  std::string r = text + " [";
  for (size_t i = 0; i < binds.size(); ++i) {
    if (i) r += ", ";
    const SqlValue& v = binds[i];
    if (std::holds_alternative<std::monostate>(v))
      r += "NULL";
    else if (const auto* s = std::get_if<std::string>(&v))
      r += "'" + *s + "'";
    else
      r += ValueAsText(v);
  }
  return r + "]";
}

std::string ValueAsText(const SqlValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return FormatDouble(*d);
  // NULL yields an empty string here, so a caller of ValueAsText cannot tell NULL from empty text.
  return {};
}

std::optional<long long> ValueAsInteger(const SqlValue& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // Only a finite double with no fraction and a magnitude below about 9.2e18 (within long long)
    // is accepted: 42.0 gives 42, while 42.5 gives nothing.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
      return static_cast<long long>(*d);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // A whole number in decimal, optionally signed, surrounding blanks allowed.
    size_t b = s->find_first_not_of(' ');
    size_t e = s->find_last_not_of(' ');
    if (b == std::string::npos) return std::nullopt;
    // Only spaces are trimmed, so a tab fails the digit check: " 12 " gives 12, while "1e3", "+"
    // and "" give nothing.
    std::string t = s->substr(b, e - b + 1);
    size_t k = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (k == t.size()) return std::nullopt;
    for (size_t j = k; j < t.size(); ++j)
      if (t[j] < '0' || t[j] > '9') return std::nullopt;
    // stoll can still throw out_of_range on more digits than long long holds; that case gives
    // nothing as well.
    try {
      return std::stoll(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> ValueAsDouble(const SqlValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return std::nullopt;
    char* end = nullptr;
    // strtod skips leading whitespace and accepts forms like "1e3". Trailing spaces are then
    // skipped, and anything else left over, or no number at all, gives nothing: "2.5 " gives 2.5,
    // while "2.5x" gives nothing.
    double d = std::strtod(s->c_str(), &end);
    while (end != nullptr && *end == ' ') ++end;
    if (end == s->c_str() || *end != '\0') return std::nullopt;
    return d;
  }
  return std::nullopt;
}

DbTarget SqliteTarget(const std::string& path, bool own_file, int timeout_seconds) {
  DbTarget t;
  t.kind = DbKind::SQLite;
  // The path is quoted only when it holds blanks or quotes; the display form shows it unquoted.
  t.connect = "db=" + SociQuote(path) + " timeout=" + std::to_string(timeout_seconds);
  t.display = "sqlite3://" + path;
  t.own_sqlite_file = own_file;
  t.timeout_seconds = timeout_seconds;
  return t;
}

DbTarget PostgresTarget(const std::string& server, const std::string& database,
                        const std::string& user, const std::string& password,
                        int timeout_seconds) {
  DbTarget t;
  t.kind = DbKind::PostgreSQL;
  t.timeout_seconds = timeout_seconds;
  std::string conn = "dbname=" + PqQuote(database);
  // An empty server or "." adds no host, which leaves libpq to its default local socket.
  if (!server.empty() && server != ".") {
    if (server[0] == '/') {
      // A socket folder, optionally followed by ":port" (the socket's name
      // carries the port).
      size_t colon = server.rfind(':');
      // A trailing ":digits" counts as a port only when every character after the last colon is a
      // digit: "/run/pg:5433" gives host /run/pg and port 5433, while "/run/pg" stays whole.
      bool has_port = colon != std::string::npos && colon + 1 < server.size() &&
                      server.find_first_not_of("0123456789", colon + 1) == std::string::npos;
      conn += " host=" + PqQuote(has_port ? server.substr(0, colon) : server);
      if (has_port) conn += " port=" + PqQuote(server.substr(colon + 1));
    } else {
      HostPort hp = SplitHostPort(server);
      conn += " host=" + PqQuote(hp.host);
      if (!hp.port.empty()) conn += " port=" + PqQuote(hp.port);
    }
  }
  FinishTarget(t, conn, "postgresql://", user, password, PqQuote,
               " connect_timeout=" + std::to_string(timeout_seconds));
  return t;
}

DbTarget MysqlTarget(const std::string& server, const std::string& database,
                     const std::string& user, const std::string& password,
                     int timeout_seconds) {
  DbTarget t;
  t.kind = DbKind::MySQL;
  t.timeout_seconds = timeout_seconds;
  std::string conn = "db=" + SociQuote(database);
  if (!server.empty() && server[0] == '/') {
    conn += " unix_socket=" + SociQuote(server);
  } else {
    HostPort hp = SplitHostPort(server.empty() ? std::string("127.0.0.1") : server);
    conn += " host=" + SociQuote(hp.host);
    if (!hp.port.empty()) conn += " port=" + SociQuote(hp.port);
  }
  FinishTarget(t, conn, "mysql://", user, password, SociQuote,
               " charset=utf8mb4 connect_timeout=" + std::to_string(timeout_seconds));
  return t;
}

Database::Database() = default;
Database::~Database() { Close(); }

bool Database::Open(const DbTarget& target, std::string* error) {
  // Close runs first, so reopening drops the old session and its cached statements. target_ is set
  // even when opening fails, so session() can still name the target in its error.
  Close();
  target_ = target;
  try {
    switch (target.kind) {
      case DbKind::None:
        // None fails without throwing and leaves session_ empty, so is_open reports false.
        if (error) *error = "no database configured";
        return false;
      case DbKind::SQLite:
        session_ = std::make_unique<soci::session>(soci::sqlite3, target.connect);
        if (target.own_sqlite_file) {
          session_->once << "PRAGMA journal_mode=WAL";
          session_->once << "PRAGMA synchronous=NORMAL";
          // Collection commits every batch of 16 records; checkpoint less
          // often than every 1000 pages so those commits stay cheap.
          session_->once << "PRAGMA wal_autocheckpoint=10000";
          // 67108864 bytes is 64 MiB, the size the WAL file is truncated back to once a checkpoint
          // lets it shrink.
          session_->once << "PRAGMA journal_size_limit=67108864";
        }
        break;
      case DbKind::PostgreSQL:
        session_ = std::make_unique<soci::session>(soci::postgresql, target.connect);
        session_->once << "SET client_min_messages TO WARNING";
        break;
      case DbKind::MySQL:
        session_ = std::make_unique<soci::session>(soci::mysql, target.connect);
        break;
    }
    return true;
  } catch (const std::exception& e) {
    session_.reset();
    if (error) *error = e.what();
    return false;
  }
}

void Database::Close() {
  // Statements first: SQLite does not close a connection that still has any.
  FinalizeCachedStatements();
  session_.reset();
}

void Database::FinalizeCachedStatements() {
  for (auto& [text, st] : sqlite_statements_)
    sqlite_api::sqlite3_finalize(static_cast<sqlite_api::sqlite3_stmt*>(st));
  sqlite_statements_.clear();
}

void* Database::CachedSqliteStatement(const std::string& text) {
  using namespace sqlite_api;
  // The lookup is a linear scan by exact text, which suits the short list of statements kept here.
  for (auto& [t, st] : sqlite_statements_)
    if (t == text) return st;
  auto* db = static_cast<sqlite3*>(native_sqlite_handle());
  if (db == nullptr) return nullptr;
  sqlite3_stmt* st = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused many times.
  if (sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK) {
    // Nothing is cached after a failed prepare, so the next call with this text tries to prepare
    // it again.
    sqlite3_finalize(st);
    return nullptr;
  }
  sqlite_statements_.emplace_back(text, st);
  return st;
}

soci::session& Database::session() {
  // Every statement path goes through here, so an unopened or failed connection throws a DbError
  // that names the display text, in which any password is masked.
  if (!session_) throw DbError("database not connected: " + target_.display);
  return *session_;
}

void* Database::native_sqlite_handle() {
  if (!session_ || target_.kind != DbKind::SQLite) return nullptr;
  return static_cast<soci::sqlite3_session_backend*>(session_->get_backend())->conn_;
}

long long Database::MatchedRows(long long affected) {
  // SQLite and PostgreSQL already report matched rows, so their count is returned unchanged.
  if (target_.kind != DbKind::MySQL) return affected;
  // MySQL counts changed rows; "Rows matched: N" tells the rows found.
  auto* be = static_cast<soci::mysql_session_backend*>(session_->get_backend());
  const char* info = mysql_info(be->conn_);
  // For an UPDATE, mysql_info reads like "Rows matched: 3  Changed: 1  Warnings: 0", which gives 3
  // where the affected count was 1. Without such text, the affected count stands.
  if (info != nullptr && std::strncmp(info, "Rows matched:", 13) == 0)
    return std::strtoll(info + 13, nullptr, 10);
  return affected;
}

namespace {

// Binds every value of `sql` to the prepared statement. The values are
// copied into `store` first; SOCI keeps references to them until the
// statement is gone.
struct BoundValues {
  std::vector<SqlValue> store;
  std::vector<soci::indicator> nulls;
  std::vector<std::string> null_text;
};

void BindAll(soci::details::prepare_temp_type& pt, BoundValues& b) {
  // nulls and null_text are sized before any use(), so their elements never move while SOCI holds
  // references to them.
  b.nulls.assign(b.store.size(), soci::i_null);
  b.null_text.assign(b.store.size(), std::string());
  for (size_t i = 0; i < b.store.size(); ++i) {
    SqlValue& v = b.store[i];
    // Each alternative binds by reference into b.store. monostate binds an empty string with
    // indicator i_null, which sends NULL.
    if (auto* s = std::get_if<std::string>(&v))
      pt, soci::use(*s);
    else if (auto* n = std::get_if<long long>(&v))
      pt, soci::use(*n);
    else if (auto* d = std::get_if<double>(&v))
      pt, soci::use(*d);
    else
      pt, soci::use(b.null_text[i], b.nulls[i]);
  }
}

}  // namespace

long long Database::Execute(const Sql& sql) {
  soci::session& s = session();
  try {
    // b lives until the end of this block, after the statement is gone, which keeps the bound
    // references valid through execute.
    BoundValues b{sql.binds, {}, {}};
    soci::details::prepare_temp_type pt = (s.prepare << sql.text);
    BindAll(pt, b);
    soci::statement st(pt);
    st.execute(true);
    // The affected count passes through MatchedRows, so an UPDATE reports matched rows on MySQL as
    // well.
    return MatchedRows(st.get_affected_rows());
  } catch (const soci::soci_error& e) {
    throw DbError(e.what());
  }
}

ResultSet Database::Query(const Sql& sql) {
  soci::session& s = session();
  try {
    BoundValues b{sql.binds, {}, {}};
    soci::row r;
    soci::details::prepare_temp_type pt = (s.prepare << sql.text);
    // A soci::row is bound as output before the inputs, so SOCI describes the columns at run time
    // and a SELECT of any shape can be read.
    pt, soci::into(r);
    BindAll(pt, b);
    soci::statement st(pt);
    // execute(false) runs the statement without fetching; the loop below then fetches one row at a
    // time into r.
    st.execute(false);
    ResultSet rs;
    bool first = true;
    while (st.fetch()) {
      // Column names are taken from the first row, so a query with no rows returns empty columns
      // as well as empty rows.
      if (first) {
        for (std::size_t i = 0; i < r.size(); ++i) rs.columns.push_back(r.get_properties(i).get_name());
        first = false;
      }
      std::vector<SqlValue> row;
      row.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) row.push_back(FromRow(r, i));
      rs.rows.push_back(std::move(row));
    }
    return rs;
  } catch (const soci::soci_error& e) {
    throw DbError(e.what());
  }
}

void Database::ExecuteRaw(const std::string& text) {
  Run([&text](soci::session& s) { s.once << text; });
}

void Database::Begin() { Run([](soci::session& s) { s.begin(); }); }
void Database::Commit() { Run([](soci::session& s) { s.commit(); }); }
void Database::Rollback() { Run([](soci::session& s) { s.rollback(); }); }

void Database::Run(const std::function<void(soci::session&)>& op) {
  soci::session& s = session();
  // Only soci_error is translated into DbError; any other exception passes through unchanged.
  try {
    op(s);
  } catch (const soci::soci_error& e) {
    throw DbError(e.what());
  }
}

std::string Database::TextType() const {
  // MySQL gets VARCHAR(255) because a TEXT column cannot be part of a key there without a prefix
  // length.
  return target_.kind == DbKind::MySQL ? "VARCHAR(255)" : "TEXT";
}

std::string Database::DoubleType() const {
  switch (target_.kind) {
    case DbKind::PostgreSQL:
      return "DOUBLE PRECISION";
    case DbKind::MySQL:
      return "DOUBLE";
    default:
      return "REAL";
  }
}

std::string Database::CastToDouble(const std::string& expr) const {
  switch (target_.kind) {
    case DbKind::PostgreSQL:
      return "CAST(" + expr + " AS DOUBLE PRECISION)";
    case DbKind::MySQL:
      return "CAST(" + expr + " AS DOUBLE)";
    default:
      return "CAST(" + expr + " AS REAL)";
  }
}

bool Database::is_unique_violation(const DbError& e) const {
  // The match is made on message text across backends: SQLite's "UNIQUE constraint", PostgreSQL's
  // "duplicate key" or SQLSTATE 23505, and MySQL's "Duplicate entry". Any message containing one
  // of these counts as a violation.
  std::string m = e.what();
  return m.find("UNIQUE constraint") != std::string::npos ||
         m.find("duplicate key") != std::string::npos ||
         m.find("Duplicate entry") != std::string::npos || m.find("23505") != std::string::npos;
}

}  // namespace itarnvale
