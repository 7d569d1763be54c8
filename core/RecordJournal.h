// RecordJournal: the records collected in real time, stored before any
// terminal is told they arrived.
//
// Every collector (the upload manager, the polling threads, the listening
// service of pushing terminals) hands the records it received to Append,
// which commits them in one transaction before it returns; only then does
// the collector acknowledge them to the terminal. Events to clients are
// raised from what was stored, never from what merely arrived.
//
// The journal is the table `record_journal` in the record store (the SQLite
// file BaseData.db of the home folder), on a connection of its own, so a
// collector's commit never waits for the data controller's lock.
//
// Record key (column `rkey`, unique; docs/database.md):
//   "<terminal>:n:<number>:<hex bytes>"           a record with a number
//   "<terminal>:r:<card_time>:<card>:<hex bytes>" a record without one
// <number> is the terminal's own record number (the record's POS_Sequ,
// say); <hex bytes> are the record's bytes as the terminal sent them, in
// upper-case hexadecimal. A retransmission (same number, same bytes)
// carries the same key and is stored once: Append reports it as not fresh,
// and no event is raised for it again. A terminal whose numbering starts
// again (a unit replaced under the same terminal number, a terminal reset)
// hands out new records under numbers already stored; their bytes differ,
// so they are stored as the new records they are, and the first of them is
// logged once per terminal (until a number not stored before comes). Two
// genuinely different records that agree in terminal, number (or time and
// card) and every byte cannot be told apart and are stored once.
//
// Opening a file whose journal was keyed by terminal and number alone
// ("<terminal>:n:<number>") rewrites those keys in place to the form above,
// from the bytes each row holds, once (record_journal_meta "rkey" = 2).
//
// Raising events. A row is "raised" once a client answered its event
// (MarkRaised). An unraised row is either held by one collector, which is
// raising its event, or free. Rows that Append stored fresh are held by
// the collector that stored them (it hands them to its event sink itself);
// TakeUnraised hands out free rows and holds them for the taker. A holder
// that could not raise a row's event (nobody advised, no answer within the
// event time-out, the client's connection gone, the collection stopped)
// gives the row back with ReturnUnraised, so that the next TakeUnraised
// hands it out again, in this run or a later one. A run is one Open of the
// journal: holds last for the run only, so every unraised row is free
// again after a restart. So a client that answers its events receives
// each record's event at least once over the journal's life, and once it
// has answered it never again.
//
// Duplicates memory. For upload terminals, which number their records with
// an index of one byte, the journal keeps the last few accepted (index,
// bytes) pairs per terminal (table `record_journal_recent`), written in the
// same transaction as the record, so it survives a restart exactly as the
// records do. IsRecentDuplicate answers from memory.
//
// Copy into devicedata: with Options::copy_to_devicedata (setting
// CopyJournalToDeviceData, off by default) every fresh row is also inserted
// (insert-or-ignore, sign 0) into `devicedata` in the same transaction.
//
// Thread-safety: safe for concurrent use; every public operation holds the
// journal's lock for its whole run. No callback runs under it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Database.h"
#include "ICRecord.h"

namespace itarnvale {

// One record as a collector received it.
struct JournalEntry {
  int32_t terminal = 0;
  // The terminal's record number, when its records carry one.
  std::optional<int64_t> number;
  // The record's bytes as the terminal sent them (part of the key when
  // there is no number).
  std::vector<uint8_t> raw;
  // An upload terminal's one-byte record index (0..255): the (index, raw)
  // pair is remembered among the terminal's recent records. -1: none.
  int upload_index = -1;
  TICRecord record;  // decoded; its Dev_ID is the terminal number
};

// One stored row.
struct JournalRow {
  int64_t id = 0;
  int32_t terminal = 0;
  std::optional<int64_t> number;
  std::vector<uint8_t> raw;
  TICRecord record;
};

struct JournalAppend {
  int64_t id = 0;      // the row's id (the earlier row's for a repeat)
  bool fresh = false;  // false: a row with the same key was stored before
};

class RecordJournal {
 public:
  struct Options {
    std::filesystem::path file;       // the record store, BaseData.db
    bool copy_to_devicedata = false;  // CopyJournalToDeviceData
    // PRAGMA synchronous of the journal's connection: FULL, NORMAL, OFF or
    // EXTRA (RecordSynchronous).
    std::string synchronous = "FULL";
    // Recent (index, bytes) pairs kept per upload terminal.
    size_t recent_per_terminal = 8;
  };

  // The options of the home folder's settings: the file BaseData.db and,
  // from ITarnvale.ini [Options], CopyJournalToDeviceData (0/1, default 0),
  // RecordSynchronous (default FULL) and UploadRecentRecords (default 8,
  // clamped to 1..256).
  static Options FromSettings(const std::filesystem::path& home);

  RecordJournal();
  ~RecordJournal();
  RecordJournal(const RecordJournal&) = delete;
  RecordJournal& operator=(const RecordJournal&) = delete;

  // Opens the file, creates the journal's tables when missing, loads the
  // duplicates memory and starts a new run. False with `error` filled when
  // it cannot.
  bool Open(const Options& options, std::string* error);
  void Close();
  bool is_open() const;
  int64_t run() const;

  // The key of an entry, as described at the top.
  static std::string KeyOf(const JournalEntry& e);

  // Stores the entries in one transaction, committed (with the configured
  // synchronisation) before it returns. One result per entry, in order. On
  // any failure nothing is stored and the result is empty: the caller must
  // not acknowledge the records.
  std::optional<std::vector<JournalAppend>> Append(std::span<const JournalEntry> entries);

  // True when (index, raw) is one of the recent records accepted from the
  // terminal.
  bool IsRecentDuplicate(int32_t terminal, int index, std::span<const uint8_t> raw) const;
  // The recent (index, bytes) pairs of a terminal, oldest first.
  std::vector<std::pair<int, std::vector<uint8_t>>> Recent(int32_t terminal) const;

  // Up to `limit` free unraised rows, oldest first, of the given terminals
  // (of every terminal when `terminals` is empty); the caller holds them
  // from now on.
  std::vector<JournalRow> TakeUnraised(size_t limit, std::span<const int32_t> terminals = {});
  // Marks rows as raised (a client answered their events). False on a
  // database error (logged).
  bool MarkRaised(std::span<const int64_t> ids);
  // Gives held rows back: their events were not answered, and the next
  // TakeUnraised hands them out again. Rows raised meanwhile stay raised.
  // False on a database error (logged; the rows stay held for this run).
  bool ReturnUnraised(std::span<const int64_t> ids);

  // The local UDP port each upload terminal's socket was bound to in an
  // earlier run (table `upload_ports`), so that terminals that learned the
  // port from the server's frames still reach it after a restart.
  std::unordered_map<int32_t, uint16_t> UploadPorts();
  // False on a database error (logged).
  bool SaveUploadPort(int32_t terminal, uint16_t port);
  // The same for many terminals, in one transaction.
  bool SaveUploadPorts(std::span<const std::pair<int32_t, uint16_t>> ports);

  // Reading, for tools and tests: every row of a terminal (or of all
  // terminals for terminal < 0), oldest first; the number of rows.
  std::vector<JournalRow> Rows(int32_t terminal = -1);
  long long Count();

 private:
  class Statements;
  void Remember(int32_t terminal, int index, std::span<const uint8_t> raw);
  // The sequence number the terminal's next remembered record takes; its
  // slot in record_journal_recent is the sequence modulo the memory's size.
  int64_t seq_base(int32_t terminal) const;

  mutable std::mutex mu_;
  Options options_;
  Database db_;
  std::unique_ptr<Statements> st_;
  int64_t run_ = 0;
  bool copy_ = false;
  std::unordered_map<int32_t, std::deque<std::pair<int, std::vector<uint8_t>>>> recent_;
  std::unordered_map<int32_t, int64_t> next_seq_;
};

}  // namespace itarnvale
