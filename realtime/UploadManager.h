// TUploadManager: the upload mode of real-time collection. Terminals push
// their records over UDP in upload frames (docs/upload-protocol.md); the
// manager keeps one socket per terminal, asks each terminal for its record
// format, starts its upload, stores every record in the record journal
// before acknowledging it, watches the terminal's signs of life and sets its
// clock every hour. docs/realtime.md describes the design.
//
// How ClockControl uses it (the whole interface):
//
//   RecordJournal journal;  journal.Open(RecordJournal::FromSettings(home), &e);
//   MySink sink;            // an UploadSink
//   TUploadManager m(journal, sink, TUploadManager::FromSettings(home));
//   m.Start(terminals);     // TConnParamRec of each terminal (ctUDP)
//   ...                     // sink.OnState / sink.OnRecord on the manager's thread
//   m.Stop();               // stop frames to every terminal; sockets closed
//
// Contracts:
// - One event loop on one thread (std::jthread) serves every terminal's
//   socket; a timer wheel runs each terminal's periodic check (at most every
//   2 s per terminal): offline after 5 s of silence (state 0 and the
//   handshake again), the clock set hourly while it is in contact.
// - A record is acknowledged only after the journal committed it. The sink's
//   OnRecord receives only records newly stored (never a retransmission);
//   a duplicate (same index and same bytes as one of the last few accepted
//   from that terminal, remembered across restarts) is acknowledged with no
//   event. A record that arrives before the terminal's format is known is
//   not acknowledged: the format is asked for, and the terminal's next
//   retransmission is stored once it decodes.
// - Datagrams of 1023 bytes or more, frames that do not parse (a length
//   field below 2 among them), frames whose address is not the socket's
//   terminal and commands only a server sends are dropped and counted
//   (Counters), never acted on.
// - Ports: each terminal's socket binds the port it had in the last run
//   (kept in the record store), else a random port of 3000..64533, drawn
//   again on a collision, and port 0 as the last resort. A terminal whose
//   socket cannot be bound is reported with state 0 and tried again at its
//   next periodic check.
// - The sink is called on the manager's thread with no lock of the manager
//   held. It must not block for long and must not call Stop or the
//   destructor (post them to another thread instead).
//
// Thread-safety: Start, Stop and the readers may be called from any one
// thread other than the manager's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DeviceRecord.h"
#include "RecordJournal.h"

namespace itarnvale {

// Where the manager's states and stored records go.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // state: 1 online (start accepted, state frame, record), 0 offline
  // (silent for 5 s, or its socket could not be bound). record_count:
  // records stored for the terminal since Start.
  virtual void OnState(int32_t terminal, int32_t state, int32_t record_count) = 0;
  // A record newly stored in the journal; row.id is its journal row (for
  // RecordJournal::MarkRaised once a client answered its event, or
  // ReturnUnraised). A state the record brings (online again, or the
  // refresh at most every 500 ms) follows its OnRecord, counting it.
  virtual void OnRecord(const JournalRow& row) = 0;
};

// Datagrams and frames the manager saw, dropped ones by reason.
struct UploadCounters {
  uint64_t datagrams = 0;        // received
  uint64_t oversize = 0;         // 1023 bytes or more (or empty)
  uint64_t bad_frame = 0;        // no valid frame (check, bounds, length field)
  uint64_t negative_length = 0;  // of bad_frame: a length field below 2
  uint64_t wrong_address = 0;    // frame address is not the socket's terminal
  uint64_t server_only = 0;      // a command only the server sends
  uint64_t unknown_command = 0;
  uint64_t records_stored = 0;   // newly stored in the journal
  uint64_t records_repeated = 0; // acknowledged again, no event (duplicates)
  uint64_t records_before_format = 0;  // not acknowledged: format asked for
  uint64_t store_failures = 0;   // journal commits that failed (not acknowledged)
  uint64_t acks_sent = 0;
  uint64_t time_syncs = 0;
  uint64_t bind_failures = 0;
  uint64_t group_commits = 0;    // journal transactions
};

class TUploadManager {
 public:
  struct Options {
    std::string bind_address = "0.0.0.0";  // UploadBindAddress
    std::chrono::milliseconds check_interval{2000};
    std::chrono::milliseconds offline_after{5000};
    std::chrono::milliseconds time_sync_interval{3600000};
    int bind_attempts = 8;  // random ports drawn before port 0
    uint16_t port_min = 3000;
    uint16_t port_max = 64533;
    // One wait per socket (the portable way) even where the platform serves
    // every socket from one readiness set; tests run both.
    bool portable_sockets = false;
  };
  // From ITarnvale.ini [Options]: UploadBindAddress (default 0.0.0.0).
  static Options FromSettings(const std::filesystem::path& home);

  // REQUIRES: journal is open and outlives the manager; so does sink.
  TUploadManager(RecordJournal& journal, UploadSink& sink, Options options);
  ~TUploadManager();  // Stop()
  TUploadManager(const TUploadManager&) = delete;
  TUploadManager& operator=(const TUploadManager&) = delete;

  // Opens a socket per terminal (its Dev_ID, IPAddress and IPPort are the
  // directory's) and starts the handshake with each. A second Start stops
  // the first set. False when the loop cannot start.
  bool Start(std::span<const TConnParamRec> terminals);
  // Sends a stop frame to every terminal, closes every socket and ends the
  // loop; returns when the loop thread has ended. Idempotent.
  void Stop();
  bool running() const;

  UploadCounters Counters() const;
  // The local port a terminal's socket is bound to, if it is bound.
  std::optional<uint16_t> PortOf(int32_t terminal) const;

 private:
  class Loop;
  RecordJournal& journal_;
  UploadSink& sink_;
  Options options_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace itarnvale
