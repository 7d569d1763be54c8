// Terminal simulator: any number of terminals answering the device protocol
// (docs/device-protocol.md) over TCP, UDP and pseudo-terminals.
//
// The simulator is the protocol's other side: it decodes requests through
// the same function table as the device library. Each terminal keeps real
// state: its device number, its clock (an offset from the host clock), its
// settings (Settings.h: every Set function's values, kept for the matching
// Read per slot, and the settings with behaviour of their own: doors,
// network address, line speed, fonts, display texts), its stored records
// (RecordStore.h), which swipe generators can add to while it runs, and its
// name lists (ListStore.h). A function it has no behaviour for answers 11.
//
// Thread-safety: one service thread (a std::jthread, stopped and joined by
// the destructor) runs every channel; the public methods are safe for
// concurrent use from other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DeviceProtocol.h"
#include "FlashStore.h"
#include "ListStore.h"
#include "MemoryStore.h"
#include "Net.h"
#include "PhotoStore.h"
#include "RecordStore.h"
#include "Settings.h"
#include "UniqueFd.h"

namespace itarnvale::sim {

using sdk::Frame;
using sdk::FrameReader;
using sdk::UniqueFd;

enum class ChannelKind { kTcp, kUdp, kPty };

struct TerminalConfig {
  int32_t id = 1;
  int32_t model = 0;           // devtype
  double generation = 1;       // NewGetDeviceType
  double version = 1.0;        // firmware version
  int64_t serial = 0;          // InsideNewReadDeviceSerial; 0: 100000 + id
  std::string mac;             // empty: 00-00-00-00-xx-xx from the id
  ChannelKind channel = ChannelKind::kTcp;
  std::string address;         // "host:port" (port 0: any free port), or a pty path
  int32_t records = 0;         // records made at the first start (no state yet)
  int32_t capacity = RecordStore::kDefaultCapacity;  // records the terminal can hold
  double swipes = 0;           // swipes made per second while running; 0: none
  std::string cards = "10######";  // card number pattern (ValidCardPattern)
  int32_t flash_mib = 2;       // flash size in MiB: 2 or 4
  int32_t photos = 0;          // photos made at the first start (no state yet)
  int32_t list_capacity = ListStore::kDefaultCapacity;  // name-list entries it can hold
};

// Parses one terminal description: comma-separated key=value pairs, keys
// id, tcp, udp, pty, model, generation, version, serial, mac, records,
// capacity, swipes, cards, flash, photos.
// capacity, swipes, cards, listcapacity.
// Exactly one channel key is required. On error returns nullopt and sets
// *error.
std::optional<TerminalConfig> ParseTerminal(std::string_view text, std::string* error);

// A site file: one terminal description (as above) per line; blank lines and
// lines starting with '#' are skipped, spaces around a line are ignored. On
// error returns nullopt and sets *error to "line <n>: <reason>".
std::optional<std::vector<TerminalConfig>> ParseSite(std::string_view text, std::string* error);

class Simulator {
 public:
  // Opens every terminal's channel and starts serving. Throws
  // std::runtime_error when a channel cannot be opened, when a TCP or UDP
  // address is outside loopback in loopback-only mode, or when `state` exists
  // and cannot be read.
  //
  // With a `state` path the terminals' state (device number, clock offset,
  // store) is read from that file when it exists and written back after
  // every request that changes it, so a restarted simulator carries on
  // where the last one stopped. Terminals are matched by their configured id.
  //
  // With a `search` address ("127.0.0.1:5010"; port 0 binds a free one) a
  // UDP socket there answers SearchDev for every terminal on TCP or UDP, as a
  // site's terminals answer the search broadcast.
  explicit Simulator(std::vector<TerminalConfig> terminals, std::string state = {},
                     std::string search = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  size_t size() const { return terminals_.size(); }
  // The bound address ("127.0.0.1:40123") or the pty path of terminal i.
  std::string Address(size_t i) const;
  uint16_t Port(size_t i) const;
  // The bound search address ("127.0.0.1:5010"); empty without one.
  std::string SearchAddress() const;
  // "tarnvale-sim ready" and " id=<n> <channel>=<address>" per terminal,
  // <n> being the terminal's current device number.
  std::string ReadyLine() const;

  // State, as the terminal sees it now.
  int32_t DeviceId(size_t i) const;
  double ClockOffsetDays(size_t i) const;

  // Counters per function code: frames received (retries included) and
  // frames executed (a retried UDP request is answered, not executed again).
  uint64_t Received(size_t i, uint16_t code) const;
  uint64_t Executed(size_t i, uint16_t code) const;
  uint64_t Accepted(size_t i) const;  // TCP connections accepted

  // Stored records. AddRecords makes n swipes now (the terminal's clock) and
  // returns how many the terminal kept (a full store keeps fewer).
  size_t AddRecords(size_t i, int n);
  // The terminal's numbering starts again, as on a unit replaced under the
  // same number or a reset terminal: its stored records (the unacknowledged
  // batch among them) are replaced by n new swipes made now, numbered from
  // POS_Sequ 1, whose cards go on from those made before
  // (RecordStore::RestartNumbering). Returns how many were kept.
  size_t RestartRecords(size_t i, int n);
  RecordCounts Records(size_t i) const;
  std::vector<int32_t> RecordSequences(size_t i) const;  // POS_Sequ, oldest first

  // The card number of every record held, oldest first.
  std::vector<std::string> RecordCards(size_t i) const;
  // Memory kind `kind` (MemoryStore::kRam or kEeprom) as it is now.
  std::vector<uint8_t> Memory(size_t i, int32_t kind) const;

  // The name lists' capacity and counts.
  ListCounts Lists(size_t i) const;
  // The name-list entries held, in order, and how many entries the add and
  // download functions the terminal executed have carried to it (ones its
  // lists refused too; a request a fault answered is not executed).
  std::vector<NameListFields> ListEntries(size_t i) const;
  int64_t ListEntriesReceived(size_t i) const;

  // A setting by the library's argument names (Settings::Get and
  // Settings::Change, docs/simulator.md): its value as text, or the Set
  // function that keeps it run with that value changed. Throw
  // std::invalid_argument with the reason. A terminal's address changes
  // through the library only.
  std::string Setting(size_t i, std::string_view name) const;
  void ChangeSetting(size_t i, std::string_view name, std::string_view value);

  // The function answers status 0 with `reply` (its out-values in argument
  // order) from now on. Throws std::invalid_argument when the values do not
  // fit the function's row.
  void Answer(size_t i, uint16_t code, sdk::Values reply);
  // The in-values of the last request for the function that decoded, in
  // argument order; nullopt when none came.
  std::optional<sdk::Values> LastRequest(size_t i, uint16_t code) const;

  // The firmware version the terminal reports now (an upgrade changes it).
  double Version(size_t i) const;
  // Keeps one more photo; its number (from 1), or 0 when it is empty, above
  // PhotoStore::kMaxPhotoSize or the store is full.
  int32_t AddPhoto(size_t i, std::vector<uint8_t> photo);

  ChannelKind Channel(size_t i) const;
  // The first terminal that answers to device number `device` now.
  std::optional<size_t> Find(int32_t device) const;

  // Fault knobs, for tests and the control channel (docs/simulator.md).
  // Each holds until changed; ClearFaults undoes them all.
  void DropReplies(size_t i, int count);          // the next `count` replies are not sent
  void Unsupport(size_t i, uint16_t code);        // the function answers 11 from now on
  // Every reply leaves `delay` after its request was read (0: at once).
  void DelayReplies(size_t i, std::chrono::milliseconds delay);
  // The next `count` replies are sent as bytes that are no frame.
  void GarbleReplies(size_t i, int count);
  // TCP connections are accepted and closed at once; over UDP and pty the
  // connect requests go unanswered. Calls on open channels are served.
  void RefuseConnects(size_t i, bool on);
  // The next `count` requests to the terminal answer `status`, not executed.
  void FailCalls(size_t i, int count, int32_t status);
  // Of the requests for function `code`, the first `skip` are served and
  // the `count` after them answer `status`, not executed.
  void FailFunction(size_t i, uint16_t code, int skip, int count, int32_t status);
  // The next `count` flash erases answer 25, resp. flash writes 26, and
  // change nothing.
  void FailFlashErases(size_t i, int count);
  void FailFlashWrites(size_t i, int count);
  // The next request read is the last: the terminal closes its TCP
  // connections without replying and stays silent (no accept, datagrams and
  // pty bytes read and thrown away) until ComeBack, or for `period` when
  // that is above 0.
  void Vanish(size_t i, std::chrono::milliseconds period = {});
  void ComeBack(size_t i);
  // Away: from the request that made it vanish until it is back (after
  // ComeBack, ClearFaults, or once the service thread has ended the period).
  bool Vanished(size_t i) const;
  void ClearFaults(size_t i);

  // The terminal's clock as a day number (days since 30 December 1899, local time).
  static double HostNowDays();

 private:
  struct Connection;
  struct Faults;
  struct Terminal;

  using Clock = std::chrono::steady_clock;

  void Run(std::stop_token stop);
  void ServeStream(Terminal& t, int fd, FrameReader& reader, bool* closed);
  void ServeDatagram(Terminal& t);
  // REQUIRES: mu_ held. True when the terminal vanishes at this request.
  bool VanishesNow(Terminal& t);
  // REQUIRES: mu_ held. The vanished terminal is back.
  void Return(Terminal& t);
  // REQUIRES: mu_ held. The reply's delay, or nullopt when it is dropped;
  // garbles `bytes` when the terminal garbles.
  std::optional<std::chrono::milliseconds> ReplyFaults(Terminal& t, std::vector<uint8_t>& bytes);
  // Service thread: sends now or queues until the delay is over. `to` is
  // the datagram's destination, null on streams.
  void Transmit(Terminal& t, int fd, std::vector<uint8_t> bytes, const sdk::SocketAddress* to,
                std::chrono::milliseconds delay);
  // Service thread: sends the queued replies that are due; returns the
  // time of the next one.
  Clock::time_point SendDue();
  void Wake();
  // The reply to one request; nullopt when the terminal stays silent.
  std::optional<Frame> Handle(Terminal& t, const Frame& req, bool search_allowed);
  std::vector<uint8_t> SearchEntry(const Terminal& t) const;
  // The terminal's answer to a search request; nullopt when it stays silent
  // (outside the asked range, or not a search).
  std::optional<Frame> SearchReply(Terminal& t, const Frame& req);
  // One datagram on the search socket: every terminal on the network answers.
  void ServeSearch();
  void OpenSearch(const std::string& address);
  // REQUIRES: mu_ held. PrivateFlushCard: one swipe of the card in `in`.
  int32_t FlushCard(Terminal& t, const sdk::Values& in);
  static constexpr size_t kMaxFlushedCard = 15;
  // REQUIRES: mu_ held. One swipe at `days` (the terminal's clock).
  bool MakeSwipe(Terminal& t, double days);
  // The swipe generators: milliseconds until the next swipe is due (-1: no
  // generator), and the swipes that are due now.
  int SwipeWaitMs() const;
  void MakeDueSwipes();
  void OpenChannels(const std::vector<TerminalConfig>& configs);
  // REQUIRES: mu_ held. What the terminal's settings functions see of it.
  TerminalFacts Facts(const Terminal& t) const;
  // REQUIRES: mu_ held; the service thread (or the constructor). The
  // terminal listens at `to` from now on: false when it cannot bind there.
  bool Move(Terminal& t, const sdk::SocketAddress& to);
  // REQUIRES: mu_ held. On a pseudo-terminal: whether bytes arrive at the
  // line speed the terminal was set to (any speed while none is set).
  bool LineSpeedMatches(const Terminal& t) const;
  void LoadState();
  // REQUIRES: mu_ held.
  void SaveState() const;

  mutable std::mutex mu_;  // guards every Terminal's state and counters
  std::vector<std::unique_ptr<Terminal>> terminals_;
  std::string state_path_;
  UniqueFd search_;         // shared search socket, when asked for
  sdk::SocketAddress search_bound_;
  UniqueFd wake_;           // eventfd: wakes the service thread to stop
  std::jthread thread_;     // last: started after everything it uses
};

}  // namespace itarnvale::sim
