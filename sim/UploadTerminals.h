// Simulated upload terminals: many terminals that push their records to the
// server in upload frames over UDP (docs/upload-protocol.md), all served by
// one event loop on one thread.
//
// Each terminal has its own loopback socket. It learns the server's address
// and port from the first frame the server sends it (a format request),
// answers format and start requests, sends its records stop-and-wait (one
// in flight, sent again every retry interval until acknowledged), deletes a
// record when its acknowledgement arrives, sends a state frame every state
// interval while uploading, and can send a stop frame. Records carry the
// format below; each has a serial number unique on its terminal (POS_Sequ),
// so a test can check every stored record against what was generated.
//
// Faults (per outgoing datagram, drawn from a seeded generator): drop,
// duplicate, reorder (held back until the terminal's next datagram), delay;
// and lost acknowledgements (an incoming acknowledgement ignored). Reboot
// forgets the upload and restarts the record index at 0 while keeping the
// records not yet acknowledged, as a terminal's flash does.
//
// Thread-safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace itarnvale::sim {

struct UploadFaults {
  double drop = 0;       // probability an outgoing datagram is lost
  double duplicate = 0;  // ... sent twice
  double reorder = 0;    // ... held back until the terminal's next datagram
  double delay = 0;      // ... sent delay_ms later
  int delay_ms = 40;
  double lose_ack = 0;   // probability an incoming acknowledgement is ignored
  uint32_t seed = 1;
};

struct UploadFarmOptions {
  std::string bind_address = "127.0.0.1";
  int retry_ms = 150;   // a record not acknowledged is sent again
  int state_ms = 1000;  // state frames while uploading
  UploadFaults faults;
};

// The format codes the terminals report: year (2 bytes), month-day-hour-
// minute (4), seconds (1), decimal card (4), POS_Sequ (4), flag (1).
inline const std::vector<uint8_t> kUploadSimFormat = {0x02, 0x03, 0x04, 0x84, 0x17, 0x06};
inline constexpr size_t kUploadSimRecordSize = 2 + 4 + 1 + 4 + 4 + 1;

struct GeneratedUploadRecord {
  int32_t terminal = 0;
  uint32_t serial = 0;         // POS_Sequ, 1, 2, ... per terminal
  std::vector<uint8_t> bytes;  // as sent
};

struct UploadFarmStats {
  uint64_t datagrams_sent = 0;
  uint64_t records_sent = 0;  // record frames, retries included
  uint64_t acks = 0;          // acknowledgements that deleted a record
  uint64_t acks_lost = 0;
  uint64_t format_requests = 0;
  uint64_t start_requests = 0;
  uint64_t time_sets = 0;
  uint64_t stops_received = 0;
};

class UploadFarm {
 public:
  // Opens one socket per terminal number; throws std::runtime_error when a
  // socket cannot be opened.
  UploadFarm(std::vector<int32_t> terminals, UploadFarmOptions options);
  ~UploadFarm();
  UploadFarm(const UploadFarm&) = delete;
  UploadFarm& operator=(const UploadFarm&) = delete;

  uint16_t PortOf(int32_t terminal) const;
  // New records on one terminal, or on each terminal.
  void Swipe(int32_t terminal, int count);
  void SwipeAll(int count);
  // The swipe generator: records made per second over all terminals, spread
  // over them in turn (0: off).
  void SetSwipeRate(double per_second);
  void Reboot(int32_t terminal);
  void SendStop(int32_t terminal);
  void SetFaults(const UploadFaults& faults);

  // Records generated and not yet acknowledged, over all terminals.
  size_t Unacknowledged() const;
  // Terminals uploading (start accepted and not stopped since).
  size_t Uploading() const;
  std::vector<GeneratedUploadRecord> Generated() const;
  UploadFarmStats Stats() const;
  // For each acknowledged record, milliseconds from its first sending to the
  // acknowledgement that deleted it (retries included), in order.
  std::vector<double> AckLatenciesMs() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace itarnvale::sim
