// A simulated terminal that pushes its records (active upload): it connects
// to the library's listening port over TCP, logs in with its serial number
// and a proposed heartbeat, reports its state, and sends its records in
// batches of up to 16, stop and wait, deleting a batch only when it is
// acknowledged (sdk/PushProtocol.h). A lost connection or an unanswered
// request makes it reconnect, log in again and send the same batch again.
//
// Records carry POS_Sequ 1, 2, ... in the order they were made and card
// numbers from the card pattern (RecordStore.h, CardNumber), the k-th record
// made the k-th card. RestartRecords starts the numbering again, as on a
// unit replaced under the same terminal number or a terminal reset.
//
// Faults: acknowledgements it ignores (the batch is sent again, as when an
// acknowledgement is lost on the way), and a connection dropped at once.
//
// Thread-safety: one service thread (a std::jthread, stopped and joined by
// the destructor); the public methods are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace itarnvale::sim {

struct PushConfig {
  int32_t id = 1;
  std::string serial;                     // empty: "PUSH" and the id
  std::string server = "127.0.0.1:5005";  // the listening address
  int32_t heartbeat = 30;                 // seconds proposed at login
  std::string cards = "20######";
  std::chrono::milliseconds reply_timeout{2000};
};

// One record the terminal made.
struct PushedRecord {
  int32_t sequ = 0;
  std::string card;
  std::string time;  // "yyyy-mm-dd hh:nn:ss"
};

class PushTerminal {
 public:
  explicit PushTerminal(PushConfig config);
  ~PushTerminal();
  PushTerminal(const PushTerminal&) = delete;
  PushTerminal& operator=(const PushTerminal&) = delete;

  // Makes n swipes now.
  void AddRecords(int n);
  // The next `n` acknowledgements are ignored.
  void LoseAcks(int n);
  // Drops the connection now; the terminal reconnects.
  void DropConnection();
  // The numbering starts again: the records not yet acknowledged are gone
  // (an acknowledgement of a batch on its way deletes nothing any more),
  // and n new swipes are made now, numbered from POS_Sequ 1, their cards
  // going on from those made before; batches are counted from 1 again.
  void RestartRecords(int n);

  // What it made, oldest first, and what it holds still (not acknowledged).
  std::vector<PushedRecord> Made() const;
  size_t Pending() const;
  int logins() const;
  // The heartbeat the last login's reply gave; -1 before any.
  int32_t heartbeat() const;
  const std::string& serial() const { return config_.serial; }

 private:
  void Run(std::stop_token stop);

  PushConfig config_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<PushedRecord> made_;      // GUARDED_BY(mu_)
  std::deque<PushedRecord> pending_;    // GUARDED_BY(mu_)
  int lose_acks_ = 0;                   // GUARDED_BY(mu_)
  bool drop_ = false;                   // GUARDED_BY(mu_)
  int logins_ = 0;                      // GUARDED_BY(mu_)
  int32_t heartbeat_ = -1;              // GUARDED_BY(mu_)
  int32_t next_sequ_ = 1;               // GUARDED_BY(mu_)
  uint64_t generation_ = 0;             // GUARDED_BY(mu_); one more per RestartRecords
  std::jthread thread_;                 // last
};

}  // namespace itarnvale::sim
