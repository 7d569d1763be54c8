#include "RecordJournal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "CodePage.h"
#include "IniFile.h"
#include "Log.h"

namespace itarnvale {

namespace {

// Open runs these in order; with IF NOT EXISTS, reopening an existing file keeps its tables and
// rows. The partial index on raised=0 limits TakeUnraised's scan to unraised rows.
// record_journal_recent is keyed by (dev_id, slot), so each terminal's pairs form a ring whose
// slots are overwritten.
constexpr const char* kDdl[] = {
    "CREATE TABLE IF NOT EXISTS record_journal (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "rkey TEXT NOT NULL UNIQUE, dev_id INTEGER NOT NULL, rec_number INTEGER, "
    "upload_index INTEGER, card_time TEXT, cardno TEXT, raw BLOB, record BLOB NOT NULL, "
    "stored_at TEXT NOT NULL, raised INTEGER NOT NULL DEFAULT 0, taken_run INTEGER)",
    "CREATE INDEX IF NOT EXISTS record_journal_unraised ON record_journal (id) WHERE raised=0",
    "CREATE INDEX IF NOT EXISTS record_journal_dev ON record_journal (dev_id, id)",
    // Finds a terminal's earlier rows under a record number (a numbering
    // that started again).
    "CREATE INDEX IF NOT EXISTS record_journal_number ON record_journal (dev_id, rec_number)",
    "CREATE TABLE IF NOT EXISTS record_journal_recent (dev_id INTEGER NOT NULL, "
    "slot INTEGER NOT NULL, seq INTEGER NOT NULL, idx INTEGER NOT NULL, raw BLOB, "
    "PRIMARY KEY (dev_id, slot))",
    "CREATE TABLE IF NOT EXISTS upload_ports (dev_id INTEGER NOT NULL PRIMARY KEY, "
    "port INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS record_journal_meta (name TEXT NOT NULL PRIMARY KEY, "
    "value INTEGER NOT NULL)",
};

// OR IGNORE turns a repeated rkey into a no-op with zero changes, which Append reads to tell fresh
// rows from repeats. taken_run (?9) is the current run, so a fresh row is already held by the
// appending collector and TakeUnraised skips it in this run.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO record_journal (rkey,dev_id,rec_number,upload_index,card_time,cardno,"
    "raw,record,stored_at,raised,taken_run) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,"
    "strftime('%Y-%m-%dT%H:%M:%fZ','now'),0,?9)";
// Used only for a repeat, to report the id of the row stored earlier.
constexpr const char* kFindKey = "SELECT id FROM record_journal WHERE rkey=?1";
// id<>?3 excludes the row just inserted. Equal number and equal bytes would give the same key and
// be ignored, so a match here means the number came before with other bytes.
constexpr const char* kNumberStored =
    "SELECT 1 FROM record_journal WHERE dev_id=?1 AND rec_number=?2 AND id<>?3 LIMIT 1";
// The key form of the journal's rows: 2 is the one KeyOf makes. Rows of a
// file without the meta row carry "<terminal>:n:<number>" for a numbered
// record, which the migration extends by the row's bytes (hex() is SQLite's
// upper-case hexadecimal, the same text KeyOf writes).
constexpr int64_t kKeyForm = 2;
// Only keys exactly in the old form are touched. For example, terminal 7, number 12, key "7:n:12"
// becomes "7:n:12:" followed by hex(raw). Rows without a number and keys already extended stay as
// they are.
constexpr const char* kMigrateKeys =
    "UPDATE record_journal SET rkey = rkey || ':' || hex(raw) "
    "WHERE rec_number IS NOT NULL AND rkey = dev_id || ':n:' || rec_number";
// OR REPLACE on (dev_id, slot) overwrites the oldest pair once a terminal's ring wraps around.
constexpr const char* kRemember =
    "INSERT OR REPLACE INTO record_journal_recent (dev_id,slot,seq,idx,raw) VALUES (?1,?2,?3,?4,?5)";
// sign is always 0. OR IGNORE leaves any devicedata row that collides with one of that table's
// constraints in place.
constexpr const char* kCopy =
    "INSERT OR IGNORE INTO devicedata (dev_id,cardno,emp_no,emp_name,card_time,consume,blanace,"
    "times,flag,sign,pos_sequ) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,0,?10)";
// Callers append WHERE and ORDER BY after the trailing space; ReadRow depends on this column
// order.
constexpr const char* kSelectRow =
    "SELECT id,dev_id,rec_number,raw,record FROM record_journal ";

// Two upper-case digits per byte, high nibble first. For example, {0x0A, 0xF3} gives "0AF3" and an
// empty span gives "". This is the same text as SQLite's hex(), so migrated keys and new keys
// agree.
std::string Hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Runs a statement text that returns no rows; throws DbError.
void ExecText(sqlite3* db, const char* text) {
  // The message comes from SQLite and must be released with sqlite3_free before throwing; the
  // thrown text adds the statement for context.
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "error";
    sqlite3_free(err);
    throw DbError(e + ": " + text);
  }
}

// A prepared statement, reset after every use so that no read transaction
// stays open.
class Stmt {
 public:
  // A failed prepare throws, so every constructed Stmt owns a statement. Copying is deleted so
  // that finalize runs exactly once.
  Stmt(sqlite3* db, const char* text) : db_(db) {
    if (sqlite3_prepare_v2(db, text, -1, &st_, nullptr) != SQLITE_OK)
      throw DbError(std::string(sqlite3_errmsg(db)) + ": " + text);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() { return st_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be destroyed right after
  // binding.
  void Text(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  // The blob is copied for the same reason, so the span need not outlive the bind.
  void Blob(int i, std::span<const uint8_t> b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Null(int i) { sqlite3_bind_null(st_, i); }
  // Runs a statement that returns no rows.
  void Done() {
    // Reset and clear before checking rc, so the statement is reusable even when the step failed.
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
  }
  // Steps once: true while a row is there; throws on an error.
  bool Row() {
    // On SQLITE_DONE nothing is reset here; callers call Reset after their loop. On an error it
    // resets first, so no read stays open.
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) {
      std::string e = sqlite3_errmsg(db_);
      Reset();
      throw DbError(e);
    }
    return false;
  }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  // A NULL column gives an empty vector. The pointer is valid only until the next step, hence the
  // copy.
  std::vector<uint8_t> ColumnBlob(int i) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The record is decoded only when the stored blob is exactly TICRecord::kSize bytes; otherwise a
// default TICRecord is left. A NULL rec_number leaves number empty.
JournalRow ReadRow(Stmt& s) {
  JournalRow r;
  sqlite3_stmt* st = s.get();
  r.id = sqlite3_column_int64(st, 0);
  r.terminal = static_cast<int32_t>(sqlite3_column_int64(st, 1));
  if (sqlite3_column_type(st, 2) != SQLITE_NULL) r.number = sqlite3_column_int64(st, 2);
  r.raw = s.ColumnBlob(3);
  std::vector<uint8_t> rec = s.ColumnBlob(4);
  if (rec.size() == TICRecord::kSize) r.record = TICRecord(rec);
  return r;
}

// Brings the keys of a journal written with an earlier key form to the
// current one. REQUIRES: a transaction is open (all keys change or none).
void MigrateKeys(sqlite3* db) {
  // form stays 0 when the meta row is absent. The change count is read right after the UPDATE,
  // before the meta insert replaces it. Writing form 2 makes later opens return early.
  int64_t form = 0;
  {
    Stmt get(db, "SELECT value FROM record_journal_meta WHERE name='rkey'");
    if (get.Row()) form = sqlite3_column_int64(get.get(), 0);
    get.Reset();
  }
  if (form >= kKeyForm) return;
  ExecText(db, kMigrateKeys);
  const int changed = sqlite3_changes(db);
  Stmt set(db, "INSERT OR REPLACE INTO record_journal_meta (name,value) VALUES ('rkey',?1)");
  set.Int(1, kKeyForm);
  set.Done();
  if (changed > 0)
    LogInfo("record journal: " + std::to_string(changed) +
            " keys of numbered records now carry the records' bytes");
}

}  // namespace

// Prepared statements on the raw handle, built once per Open. Close and Open reset st_ before
// db_.Close, so the statements are finalized before the connection closes.
class RecordJournal::Statements {
 public:
  explicit Statements(sqlite3* db, bool copy)
      : db(db), insert(db, kInsert), find_key(db, kFindKey), number_stored(db, kNumberStored),
        remember(db, kRemember) {
    // Prepared only when devicedata exists, because preparing a statement that names a missing
    // table would throw.
    if (copy) this->copy = std::make_unique<Stmt>(db, kCopy);
  }
  // Runs `work` in one immediate transaction: committed when it returns,
  // rolled back when it throws (the exception goes on).
  template <class Work>
  void InTransaction(Work&& work) {
    // IMMEDIATE takes the write lock at the start, so a busy file fails at BEGIN rather than
    // halfway through the work. A failing ROLLBACK is swallowed so that the original exception is
    // the one rethrown.
    Exec("BEGIN IMMEDIATE");
    try {
      work();
      Exec("COMMIT");
    } catch (...) {
      try {
        Exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
  void Exec(const char* text) { ExecText(db, text); }
  sqlite3* db;
  Stmt insert;
  Stmt find_key;
  Stmt number_stored;
  Stmt remember;
  std::unique_ptr<Stmt> copy;
  // Terminals whose last fresh numbered record reused a number already
  // stored: their restart of the numbering has been logged (once per Open).
  std::unordered_map<int32_t, bool> renumbered;
};

// Missing keys take the defaults. UploadRecentRecords is clamped, so 0 becomes 1 and 1000 becomes
// 256. synchronous is not checked here; Open checks it.
RecordJournal::Options RecordJournal::FromSettings(const std::filesystem::path& home) {
  IniFile ini = IniFile::Load(home / "ITarnvale.ini");
  Options o;
  o.file = home / "BaseData.db";
  o.copy_to_devicedata = ini.GetInt("Options", "CopyJournalToDeviceData", 0) != 0;
  o.synchronous = ini.Get("Options", "RecordSynchronous", "FULL");
  o.recent_per_terminal =
      static_cast<size_t>(std::clamp(ini.GetInt("Options", "UploadRecentRecords", 8), 1, 256));
  return o;
}

RecordJournal::RecordJournal() = default;
RecordJournal::~RecordJournal() { Close(); }

bool RecordJournal::is_open() const {
  std::lock_guard lock(mu_);
  return st_ != nullptr;
}

int64_t RecordJournal::run() const {
  std::lock_guard lock(mu_);
  return run_;
}

// Afterwards st_ is null, so every operation returns empty, false or -1 until the next Open.
void RecordJournal::Close() {
  std::lock_guard lock(mu_);
  st_.reset();
  db_.Close();
  recent_.clear();
  next_seq_.clear();
}

// Opening an open journal closes it first and starts over. recent_per_terminal is raised from 0 to
// 1 because Append uses it as a modulus.
bool RecordJournal::Open(const Options& options, std::string* error) {
  std::lock_guard lock(mu_);
  st_.reset();
  db_.Close();
  recent_.clear();
  next_seq_.clear();
  options_ = options;
  if (options_.recent_per_terminal == 0) options_.recent_per_terminal = 1;
  std::string e;
  if (!db_.Open(SqliteTarget(options.file.string(), true, 5), &e)) {
    if (error) *error = e;
    return false;
  }
  try {
    std::string sync = options.synchronous;
    for (char& c : sync) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (sync != "FULL" && sync != "NORMAL" && sync != "OFF" && sync != "EXTRA") sync = "FULL";
    db_.ExecuteRaw("PRAGMA synchronous=" + sync);
    for (const char* ddl : kDdl) db_.ExecuteRaw(ddl);
    auto* handle = static_cast<sqlite3*>(db_.native_sqlite_handle());
    if (handle == nullptr) throw DbError("the record store is not an SQLite file");
    copy_ = false;
    if (options.copy_to_devicedata) {
      // When devicedata is missing, copying stays off with an error logged, and Open still
      // succeeds.
      ResultSet t = db_.Query(Sql{"SELECT name FROM sqlite_master WHERE type='table' AND name=:p1",
                                  {std::string("devicedata")}});
      if (t.empty())
        LogError("record journal: devicedata is missing; journal rows are not copied into it");
      else
        copy_ = true;
    }
    // A new run.
    db_.Execute(Sql{"INSERT OR IGNORE INTO record_journal_meta (name,value) VALUES (:p1,0)",
                    {std::string("run")}});
    // The insert creates the counter at 0 only the first time, so the first Open gives run 1 and
    // the next gives 2. Holds taken in earlier runs then no longer match run_.
    db_.Execute(Sql{"UPDATE record_journal_meta SET value=value+1 WHERE name=:p1", {std::string("run")}});
    ResultSet r = db_.Query(Sql{"SELECT value FROM record_journal_meta WHERE name=:p1", {std::string("run")}});
    run_ = r.empty() ? 1 : ValueAsInteger(r.rows[0][0]).value_or(1);
    st_ = std::make_unique<Statements>(handle, copy_);
    // Wrapped in a transaction, as MigrateKeys requires.
    st_->InTransaction([&] { MigrateKeys(handle); });
    // The duplicates memory, oldest first per terminal.
    Stmt load(handle, "SELECT dev_id,idx,raw,seq FROM record_journal_recent ORDER BY dev_id,seq");
    // Ordering by dev_id then seq puts each terminal's newest pair last and leaves next_seq_ at
    // the last seq plus 1. Trimming keeps the newest pairs when the setting shrank: with seqs 0..7
    // stored and a size of 4, seqs 4..7 stay and next_seq_ becomes 8.
    while (load.Row()) {
      int32_t dev = static_cast<int32_t>(sqlite3_column_int64(load.get(), 0));
      int idx = static_cast<int>(sqlite3_column_int64(load.get(), 1));
      next_seq_[dev] = sqlite3_column_int64(load.get(), 3) + 1;
      auto& q = recent_[dev];
      q.emplace_back(idx, load.ColumnBlob(2));
      while (q.size() > options_.recent_per_terminal) q.pop_front();
    }
    load.Reset();
  } catch (const std::exception& ex) {
    // st_ is reset before db_.Close so the statements are finalized first.
    st_.reset();
    db_.Close();
    if (error) *error = ex.what();
    return false;
  }
  return true;
}

// For example, terminal 3, number 41 and raw {0x01,0xFF} give "3:n:41:01FF". Without a number, the
// record's card time and card number texts take its place.
std::string RecordJournal::KeyOf(const JournalEntry& e) {
  std::string k = std::to_string(e.terminal);
  if (e.number) return k + ":n:" + std::to_string(*e.number) + ":" + Hex(e.raw);
  return k + ":r:" + e.record.Card_time() + ":" + e.record.CardNo() + ":" + Hex(e.raw);
}

// An empty batch commits an empty transaction and returns an empty vector, not nullopt. nullopt
// means the journal is closed or nothing was stored.
std::optional<std::vector<JournalAppend>> RecordJournal::Append(std::span<const JournalEntry> entries) {
  std::lock_guard lock(mu_);
  if (!st_) return std::nullopt;
  std::vector<JournalAppend> out;
  out.reserve(entries.size());
  // The duplicates memory and the renumbering state change only once the
  // transaction is committed.
  std::vector<const JournalEntry*> remembered;
  // Per fresh numbered entry, in order: whether its number was stored
  // before (with other bytes).
  std::vector<std::pair<const JournalEntry*, bool>> numbered;
  try {
    st_->InTransaction([&] {
      for (const JournalEntry& e : entries) {
        // The bind positions follow kInsert's ?1..?9.
        const std::string key = KeyOf(e);
        Stmt& ins = st_->insert;
        ins.Text(1, key);
        ins.Int(2, e.terminal);
        if (e.number) ins.Int(3, *e.number); else ins.Null(3);
        if (e.upload_index >= 0) ins.Int(4, e.upload_index); else ins.Null(4);
        ins.Text(5, e.record.Card_time());
        ins.Text(6, e.record.CardNo());
        ins.Blob(7, e.raw);
        ins.Blob(8, e.record.bytes());
        ins.Int(9, run_);
        ins.Done();
        JournalAppend a;
        // This counts only the insert just run; 0 means the key already existed.
        a.fresh = sqlite3_changes(st_->db) > 0;
        if (a.fresh) {
          a.id = sqlite3_last_insert_rowid(st_->db);
          if (e.number) {
            Stmt& n = st_->number_stored;
            n.Int(1, e.terminal);
            n.Int(2, *e.number);
            n.Int(3, a.id);
            // The result is kept only for logging after the commit; Reset follows at once so no
            // read stays open.
            numbered.emplace_back(&e, n.Row());
            n.Reset();
          }
        } else {
          Stmt& f = st_->find_key;
          f.Text(1, key);
          // a.id stays 0 if the key is not found.
          if (f.Row()) a.id = sqlite3_column_int64(f.get(), 0);
          f.Reset();
        }
        // Only fresh rows are copied, so a retransmission never reaches devicedata twice.
        if (a.fresh && copy_) {
          const TICRecord& r = e.record;
          Stmt& c = *st_->copy;
          // Texts are converted from the system code page to UTF-8. The terminal comes from the
          // decoded record's Dev_ID, and a POS_Sequ of 0 or below is stored as NULL.
          const CodePage& cp = SystemCodePage();
          c.Int(1, r.Dev_ID());
          c.Text(2, cp.ToUtf8(r.CardNo()));
          c.Text(3, cp.ToUtf8(r.Emp_No()));
          c.Text(4, cp.ToUtf8(r.Emp_Name()));
          c.Text(5, cp.ToUtf8(r.Card_time()));
          c.Int(6, r.Consume());
          c.Int(7, r.Blanace());
          c.Int(8, r.Times());
          c.Int(9, r.Flag());
          if (r.POS_Sequ() > 0) c.Int(10, r.POS_Sequ()); else c.Null(10);
          c.Done();
        }
        if (e.upload_index >= 0) {
          // Slot and sequence continue from what memory and table hold.
          int64_t seq = seq_base(e.terminal);
          for (const JournalEntry* p : remembered) seq += p->terminal == e.terminal;
          Stmt& m = st_->remember;
          m.Int(1, e.terminal);
          m.Int(2, seq % static_cast<int64_t>(options_.recent_per_terminal));
          m.Int(3, seq);
          m.Int(4, e.upload_index);
          m.Blob(5, e.raw);
          m.Done();
          remembered.push_back(&e);
        }
        out.push_back(a);
      }
    });
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: ") + std::to_string(entries.size()) +
             " records not stored: " + ex.what());
    return std::nullopt;
  }
  // This runs only after a commit, in batch order, so memory matches the table; a failed batch
  // returned earlier and left memory unchanged.
  for (const JournalEntry* p : remembered) Remember(p->terminal, p->upload_index, p->raw);
  // Only the first reuse in a streak is logged, and a number not stored before resets the flag.
  // For example, reused 5 warns, reused 6 is silent, new 7 resets, and reused 8 warns again.
  for (const auto& [p, reused] : numbered) {
    bool& logged = st_->renumbered[p->terminal];
    if (reused && !logged)
      LogWarning("terminal " + std::to_string(p->terminal) + ": record number " + std::to_string(*p->number) +
                 " came again with other content: the terminal's numbering started again (a replaced or "
                 "reset terminal); its records are stored as new ones");
    logged = reused;
  }
  return out;
}

// The caller holds mu_. Each call advances next_seq_ by one, matching the seqs Append wrote, and
// drops the oldest pairs beyond the size.
void RecordJournal::Remember(int32_t terminal, int index, std::span<const uint8_t> raw) {
  auto& q = recent_[terminal];
  q.emplace_back(index, std::vector<uint8_t>(raw.begin(), raw.end()));
  ++next_seq_[terminal];
  while (q.size() > options_.recent_per_terminal) q.pop_front();
}

// The caller holds mu_. A terminal never remembered starts at seq 0.
int64_t RecordJournal::seq_base(int32_t terminal) const {
  auto it = next_seq_.find(terminal);
  return it == next_seq_.end() ? 0 : it->second;
}

// Both the index and every byte must match; the same index with other bytes is not a duplicate. It
// reads memory only, with no database access.
bool RecordJournal::IsRecentDuplicate(int32_t terminal, int index, std::span<const uint8_t> raw) const {
  std::lock_guard lock(mu_);
  auto it = recent_.find(terminal);
  if (it == recent_.end()) return false;
  for (const auto& [i, bytes] : it->second)
    if (i == index && std::equal(bytes.begin(), bytes.end(), raw.begin(), raw.end())) return true;
  return false;
}

// Returns a copy, oldest first; an unknown terminal gives an empty vector.
std::vector<std::pair<int, std::vector<uint8_t>>> RecordJournal::Recent(int32_t terminal) const {
  std::lock_guard lock(mu_);
  auto it = recent_.find(terminal);
  if (it == recent_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Rows whose taken_run is the current run are held, either fresh from Append or already taken, so
// they are skipped. Rows with NULL or an earlier run are free. A limit of 0 returns without
// touching the database.
std::vector<JournalRow> RecordJournal::TakeUnraised(size_t limit, std::span<const int32_t> terminals) {
  std::lock_guard lock(mu_);
  std::vector<JournalRow> out;
  if (!st_ || limit == 0) return out;
  // Unraised rows are few (left over from runs that ended early), so the
  // terminals are picked while reading rather than in the statement.
  const std::unordered_set<int32_t> wanted(terminals.begin(), terminals.end());
  try {
    st_->InTransaction([&] {
      Stmt sel(st_->db, (std::string(kSelectRow) +
                         "WHERE raised=0 AND (taken_run IS NULL OR taken_run<>?1) ORDER BY id")
                            .c_str());
      sel.Int(1, run_);
      // Rows of unwanted terminals are stepped over and do not count toward the limit; stepping
      // stops once the limit is reached.
      while (out.size() < limit && sel.Row()) {
        const auto dev = static_cast<int32_t>(sqlite3_column_int64(sel.get(), 1));
        if (wanted.empty() || wanted.count(dev) > 0) out.push_back(ReadRow(sel));
      }
      sel.Reset();
      Stmt upd(st_->db, "UPDATE record_journal SET taken_run=?1 WHERE id=?2");
      for (const JournalRow& r : out) {
        upd.Int(1, run_);
        upd.Int(2, r.id);
        upd.Done();
      }
    });
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: cannot take unraised rows: ") + ex.what());
    // The rollback undoes the taken_run marks, and clearing out means the caller holds nothing.
    out.clear();
  }
  return out;
}

namespace {

// Runs `update` (one parameter: a row id) for every id in one transaction of
// `st`. False on a database error, logged as "cannot <what>".
template <class Statements>
bool UpdateRows(Statements& st, const char* update, std::span<const int64_t> ids, const char* what) {
  // An empty id list commits an empty transaction and returns true. Ids that match no row update
  // nothing and do not count as an error.
  try {
    st.InTransaction([&] {
      Stmt upd(st.db, update);
      for (int64_t id : ids) {
        upd.Int(1, id);
        upd.Done();
      }
    });
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: cannot ") + what + ": " + ex.what());
    return false;
  }
  return true;
}

}  // namespace

// Sets raised whatever taken_run holds, so a row marked again simply stays raised.
bool RecordJournal::MarkRaised(std::span<const int64_t> ids) {
  std::lock_guard lock(mu_);
  if (!st_) return false;
  return UpdateRows(*st_, "UPDATE record_journal SET raised=1 WHERE id=?1", ids, "mark rows raised");
}

// raised=0 in the update keeps rows raised in the meantime raised. Clearing taken_run frees the
// rest for the next TakeUnraised, even in this run.
bool RecordJournal::ReturnUnraised(std::span<const int64_t> ids) {
  std::lock_guard lock(mu_);
  if (!st_) return false;
  if (ids.empty()) return true;
  return UpdateRows(*st_, "UPDATE record_journal SET taken_run=NULL WHERE id=?1 AND raised=0", ids,
                    "give rows back unraised");
}

// On an error, the ports read before it are still returned. Each stored value is converted to
// uint16_t.
std::unordered_map<int32_t, uint16_t> RecordJournal::UploadPorts() {
  std::lock_guard lock(mu_);
  std::unordered_map<int32_t, uint16_t> out;
  if (!st_) return out;
  try {
    Stmt sel(st_->db, "SELECT dev_id,port FROM upload_ports");
    while (sel.Row())
      out[static_cast<int32_t>(sqlite3_column_int64(sel.get(), 0))] =
          static_cast<uint16_t>(sqlite3_column_int64(sel.get(), 1));
    sel.Reset();
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: cannot read the upload ports: ") + ex.what());
  }
  return out;
}

// Runs in autocommit; OR REPLACE keeps one port per terminal, and the latest one wins.
bool RecordJournal::SaveUploadPort(int32_t terminal, uint16_t port) {
  std::lock_guard lock(mu_);
  if (!st_) return false;
  try {
    Stmt ins(st_->db, "INSERT OR REPLACE INTO upload_ports (dev_id,port) VALUES (?1,?2)");
    ins.Int(1, terminal);
    ins.Int(2, port);
    ins.Done();
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: cannot save the upload port: ") + ex.what());
    return false;
  }
  return true;
}

// A failure rolls back every port in the batch. A terminal listed twice keeps its last port.
bool RecordJournal::SaveUploadPorts(std::span<const std::pair<int32_t, uint16_t>> ports) {
  std::lock_guard lock(mu_);
  if (!st_) return false;
  try {
    st_->InTransaction([&] {
      Stmt ins(st_->db, "INSERT OR REPLACE INTO upload_ports (dev_id,port) VALUES (?1,?2)");
      for (const auto& [terminal, port] : ports) {
        ins.Int(1, terminal);
        ins.Int(2, port);
        ins.Done();
      }
    });
  } catch (const std::exception& ex) {
    LogError(std::string("record journal: cannot save the upload ports: ") + ex.what());
    return false;
  }
  return true;
}

// Unlike the other readers, this one does not catch DbError, so database errors reach the caller.
std::vector<JournalRow> RecordJournal::Rows(int32_t terminal) {
  std::lock_guard lock(mu_);
  std::vector<JournalRow> out;
  if (!st_) return out;
  std::string text = std::string(kSelectRow) + (terminal >= 0 ? "WHERE dev_id=?1 " : "") + "ORDER BY id";
  Stmt sel(st_->db, text.c_str());
  if (terminal >= 0) sel.Int(1, terminal);
  while (sel.Row()) out.push_back(ReadRow(sel));
  sel.Reset();
  return out;
}

// Returns -1 when closed, which is distinct from 0 for an open but empty journal.
long long RecordJournal::Count() {
  std::lock_guard lock(mu_);
  if (!st_) return -1;
  Stmt sel(st_->db, "SELECT count(*) FROM record_journal");
  long long n = sel.Row() ? sqlite3_column_int64(sel.get(), 0) : 0;
  sel.Reset();
  return n;
}

}  // namespace itarnvale
