#include "UploadManager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "DatagramPorts.h"
#include "IniFile.h"
#include "Log.h"
#include "UntProtocol.h"

namespace itarnvale {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

// Datagrams of this size or more are never frames a terminal sends.
constexpr size_t kMaxDatagram = 1022;
// The wheel turns every kTick; a terminal's slot comes round once a turn.
constexpr auto kTick = std::chrono::milliseconds(250);
// A state event after a record at most this often per terminal.
constexpr auto kStateAfterRecord = std::chrono::milliseconds(500);
// A format request answering a record that came too early at most this
// often per terminal.
constexpr auto kFormatAskInterval = std::chrono::milliseconds(500);

// Commands that only a server sends (the clock setting), and the manager's
// own job kinds, which never come from a terminal.
bool ServerOnly(uint16_t command) {
  switch (command) {
    case cmdSetTime:
    case 1:  // connect
    case 2:  // stop
    case 3:  // acknowledge
    case 5:  // request format
    case 8:  // set time
      return true;
    default:
      return false;
  }
}

// A length field below 2 (a negative data length) in an otherwise
// complete head; tells that drop reason apart from other bad frames.
bool NegativeLength(const uint8_t* p, size_t n) {
  const uint8_t* mark = std::find(p, p + n, frame_layout::kStartMark);
  size_t avail = static_cast<size_t>(p + n - mark);
  if (avail < 2) return false;
  size_t L = static_cast<size_t>(mark[1] & 0x0F) + 1;
  if (avail < 2 + L + 2) return false;
  unsigned len = (unsigned(mark[2 + L]) << 8) | mark[3 + L];
  return len < 2;
}

}  // namespace

TUploadManager::Options TUploadManager::FromSettings(const std::filesystem::path& home) {
  IniFile ini = IniFile::Load(home / "ITarnvale.ini");
  Options o;
  o.bind_address = ini.Get("Options", "UploadBindAddress", "0.0.0.0");
  return o;
}

// Everything that runs on the manager's thread.
class TUploadManager::Loop {
 public:
  struct Terminal {
    int32_t id = 0;
    TConnParamRec conn;
    size_t slot = 0;          // its socket's (and its index in terminals_)
    udp::endpoint directory;  // where frames the manager starts go
    uint16_t port = 0;
    int32_t state = -1;
    int32_t record_count = 0;
    TUploadBuffer format{};  // zero-terminated codes
    bool format_known = false;
    bool removed = false;
    bool bind_reported = false;
    Clock::time_point last_seen;
    Clock::time_point last_sync;
    bool synced = false;
    Clock::time_point last_state_event;
    Clock::time_point last_format_ask;
  };

  struct Counters {
    std::atomic<uint64_t> datagrams{0}, oversize{0}, bad_frame{0}, negative_length{0},
        wrong_address{0}, server_only{0}, unknown_command{0}, records_stored{0},
        records_repeated{0}, records_before_format{0}, store_failures{0}, acks_sent{0},
        time_syncs{0}, bind_failures{0}, group_commits{0};
  };

  Loop(RecordJournal& journal, UploadSink& sink, const Options& options)
      : journal_(journal), sink_(sink), options_(options), timer_(io_),
        sockets_(options.portable_sockets ? MakePortableDatagramPorts(io_) : MakeDatagramPorts(io_)),
        rng_(std::random_device{}()) {}

  ~Loop() { Stop(); }

  bool Start(std::span<const TConnParamRec> terminals) {
    boost::system::error_code ec;
    bind_ip_ = asio::ip::make_address(options_.bind_address, ec);
    if (ec) {
      LogError("upload manager: UploadBindAddress " + options_.bind_address + " is not an address");
      return false;
    }
    saved_ports_ = journal_.UploadPorts();
    // The ports bound now are saved by the loop's thread, all in one
    // transaction: the caller (the main thread) never waits on the record
    // store for thousands of terminals.
    std::vector<std::pair<int32_t, uint16_t>> new_ports;
    new_ports_ = &new_ports;
    const auto now = Clock::now();
    slots_.assign(static_cast<size_t>(SlotCount()), {});
    size_t no_descriptors = 0;
    for (const TConnParamRec& c : terminals) {
      if (index_.count(c.Dev_ID)) continue;  // listed twice: one socket
      auto t = std::make_unique<Terminal>();
      t->id = c.Dev_ID;
      t->slot = terminals_.size();
      t->conn = c;
      auto addr = asio::ip::make_address(c.IPAddress, ec);
      t->directory = udp::endpoint(ec ? asio::ip::address_v4::loopback() : addr,
                                   static_cast<uint16_t>(c.IPPort));
      if (ec) LogWarning("upload manager: terminal " + std::to_string(c.Dev_ID) +
                         " has no usable address \"" + c.IPAddress + "\"");
      t->last_seen = now;
      t->last_state_event = now - std::chrono::hours(1);
      t->last_format_ask = now - std::chrono::hours(1);
      if (!Bind(*t) && last_bind_error_ == asio::error::no_descriptors) ++no_descriptors;
      slots_[terminals_.size() % slots_.size()].push_back(terminals_.size());
      index_[t->id] = terminals_.size();
      terminals_.push_back(std::move(t));
    }
    new_ports_ = nullptr;
    if (no_descriptors > 0)
      LogError("upload manager: the open-file limit is too low for " +
               std::to_string(terminals_.size()) + " terminals: " + std::to_string(no_descriptors) +
               " sockets could not be opened");
    thread_ = std::jthread([this, new_ports = std::move(new_ports)] {
      if (!new_ports.empty()) journal_.SaveUploadPorts(new_ports);
      // Watched before anything is sent, so no answer comes unseen.
      sockets_->Watch([this](size_t i) { return Readable(i); });
      // The handshake: every terminal is asked for its format.
      for (auto& t : terminals_) {
        if (IsOpen(*t)) SendFormatRequest(*t, t->directory);
        else ReportBindFailure(*t);
      }
      ArmTimer();
      io_.run();
    });
    return true;
  }

  // Stop frames, sockets closed, loop ended. From the loop's own thread the
  // shutdown runs at once and the thread is joined later by the destructor.
  void Stop() {
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
      Shutdown();
      return;
    }
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(io_, [this, &done] {
      Shutdown();
      done.set_value();
    });
    if (!io_.stopped()) f.wait_for(std::chrono::seconds(30));
    io_.stop();
    thread_.join();
  }

  bool running() const { return thread_.joinable() && !io_.stopped(); }

  UploadCounters Snapshot() const {
    UploadCounters u;
    u.datagrams = c_.datagrams;
    u.oversize = c_.oversize;
    u.bad_frame = c_.bad_frame;
    u.negative_length = c_.negative_length;
    u.wrong_address = c_.wrong_address;
    u.server_only = c_.server_only;
    u.unknown_command = c_.unknown_command;
    u.records_stored = c_.records_stored;
    u.records_repeated = c_.records_repeated;
    u.records_before_format = c_.records_before_format;
    u.store_failures = c_.store_failures;
    u.acks_sent = c_.acks_sent;
    u.time_syncs = c_.time_syncs;
    u.bind_failures = c_.bind_failures;
    u.group_commits = c_.group_commits;
    return u;
  }

  std::optional<uint16_t> PortOf(int32_t terminal) const {
    std::lock_guard lock(ports_mu_);
    auto it = ports_.find(terminal);
    if (it == ports_.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Pending {
    JournalEntry entry;
    size_t terminal;
    udp::endpoint sender;
  };

  int SlotCount() const {
    auto n = options_.check_interval / kTick;
    return static_cast<int>(std::max<decltype(n)>(1, n));
  }

  // Saved port, then random ports, then port 0.
  bool Bind(Terminal& t) {
    std::vector<uint16_t> tries;
    auto saved = saved_ports_.find(t.id);
    if (saved != saved_ports_.end()) tries.push_back(saved->second);
    std::uniform_int_distribution<int> draw(options_.port_min, options_.port_max);
    for (int i = 0; i < options_.bind_attempts; ++i) tries.push_back(static_cast<uint16_t>(draw(rng_)));
    tries.push_back(0);
    uint16_t bound = 0;
    if (boost::system::error_code ec = sockets_->Open(t.slot, bind_ip_, tries, &bound)) {
      last_bind_error_ = ec;
      ++c_.bind_failures;
      return false;
    }
    t.port = bound;
    t.bind_reported = false;
    {
      std::lock_guard lock(ports_mu_);
      ports_[t.id] = t.port;
    }
    if (saved == saved_ports_.end() || saved->second != t.port) {
      if (new_ports_ != nullptr) new_ports_->emplace_back(t.id, t.port);
      else journal_.SaveUploadPort(t.id, t.port);
      saved_ports_[t.id] = t.port;
    }
    return true;
  }

  void ReportBindFailure(Terminal& t) {
    if (!t.bind_reported) {
      LogError("upload manager: no socket for terminal " + std::to_string(t.id) + ": " +
               last_bind_error_.message() + "; tried again every " +
               std::to_string(options_.check_interval.count()) + " ms");
      t.bind_reported = true;
    }
    t.state = 0;
    sink_.OnState(t.id, 0, t.record_count);
  }

  bool IsOpen(const Terminal& t) const { return sockets_->IsOpen(t.slot); }

  // Terminal i's socket has datagrams: as many as the socket set asks for
  // are read now, the rest are handed over again. True when the socket ran
  // dry (or is closed).
  bool Readable(size_t i) {
    const int reads = sockets_->ReadsPerWake();
    for (int n = 0; n < reads; ++n) {
      Terminal& t = *terminals_[i];
      if (t.removed || !IsOpen(t)) return true;
      udp::endpoint sender;
      boost::system::error_code ec;
      size_t got = sockets_->Receive(i, rx_, &sender, ec);
      if (ec) return true;  // would block, or an error the next wake reports again
      ++c_.datagrams;
      Datagram(i, got, sender);
    }
    return false;
  }

  void Datagram(size_t i, size_t n, const udp::endpoint& sender) {
    Terminal& t = *terminals_[i];
    if (n == 0 || n > kMaxDatagram) {
      ++c_.oversize;
      return;
    }
    if (codec_.ParseFrame(rx_, static_cast<int32_t>(n), frame_) != fsValid) {
      ++c_.bad_frame;
      if (NegativeLength(rx_.data(), n)) ++c_.negative_length;
      return;
    }
    if (frame_.Address != t.id) {
      ++c_.wrong_address;
      return;
    }
    const auto now = Clock::now();
    switch (frame_.Command) {
      case cmdReadFormat: {
        uint8_t head = 0;
        TUploadBuffer codes;
        if (TProtocol_UpLoad::ParseFormatReply(frame_.Data, frame_.DataLength, head, codes) != fsValid) {
          ++c_.bad_frame;
          return;
        }
        t.format = codes;
        t.format_known = true;
        t.last_seen = now;
        Send(t, sender, [&](TUploadBuffer& f, int32_t& len) { codec_.BuildStartUpload(f, len); });
        return;
      }
      case cmdStartUpload: {
        uint8_t status = 1;
        if (TProtocol_UpLoad::ParseStartReply(frame_.Data, frame_.DataLength, status) != fsValid) {
          ++c_.bad_frame;
          return;
        }
        if (status != 0) return;
        Alive(t, now, true);
        return;
      }
      case cmdState:
        Alive(t, now, true);
        return;
      case cmdRecord:
        Record(i, sender, now);
        return;
      case cmdStopUpload:
        Remove(t);
        return;
      case cmdLogin: {
        TLoginData login;
        if (TProtocol_UpLoad::ParseLogin(frame_.Data, frame_.DataLength, login) != fsValid) ++c_.bad_frame;
        return;  // decoded only: logins belong to stream connections
      }
      default:
        if (ServerOnly(frame_.Command)) ++c_.server_only;
        else ++c_.unknown_command;
        return;
    }
  }

  // A sign of life: online, and a state event (always for a state frame or
  // a start reply; after records at most every 500 ms).
  void Alive(Terminal& t, Clock::time_point now, bool always) {
    t.last_seen = now;
    const bool changed = t.state != 1;
    t.state = 1;
    if (always || changed || now - t.last_state_event > kStateAfterRecord) {
      t.last_state_event = now;
      sink_.OnState(t.id, 1, t.record_count);
    }
  }

  void Record(size_t i, const udp::endpoint& sender, Clock::time_point now) {
    Terminal& t = *terminals_[i];
    uint8_t index = 0, m = 0;
    TUploadBuffer bytes;
    if (TProtocol_UpLoad::ParseRecordFrame(frame_.Data, frame_.DataLength, index, m, bytes) != fsValid) {
      ++c_.bad_frame;
      return;
    }
    std::span<const uint8_t> raw(bytes.data(), m);
    // A retransmission of a record already committed: acknowledged again,
    // no event.
    if (journal_.IsRecentDuplicate(t.id, index, raw)) {
      t.last_seen = now;
      ++c_.records_repeated;
      SendAck(t, sender, index);
      return;
    }
    // One already waiting for the group commit: its acknowledgement follows.
    for (const Pending& p : pending_)
      if (p.terminal == i && p.entry.upload_index == index &&
          std::equal(p.entry.raw.begin(), p.entry.raw.end(), raw.begin(), raw.end()))
        return;
    if (!t.format_known) {
      ++c_.records_before_format;
      if (now - t.last_format_ask >= kFormatAskInterval) {
        t.last_format_ask = now;
        SendFormatRequest(t, sender);
      }
      return;
    }
    Pending p;
    p.terminal = i;
    p.sender = sender;
    p.entry.terminal = t.id;
    p.entry.raw.assign(raw.begin(), raw.end());
    p.entry.upload_index = index;
    codec_.SetDeviceAddress(t.conn);
    codec_.DecodeRecord(t.format, bytes, p.entry.record);
    pending_.push_back(std::move(p));
    if (!flush_posted_) {
      flush_posted_ = true;
      // Runs after the handlers already ready: records that arrived together
      // are committed together.
      asio::post(io_, [this] { Flush(); });
    }
  }

  void Flush() {
    flush_posted_ = false;
    if (pending_.empty()) return;
    std::vector<Pending> batch;
    batch.swap(pending_);
    std::vector<JournalEntry> entries;
    entries.reserve(batch.size());
    for (Pending& p : batch) entries.push_back(std::move(p.entry));
    auto stored = journal_.Append(entries);
    ++c_.group_commits;
    if (!stored) {
      // Nothing acknowledged: the terminals send the records again.
      c_.store_failures += 1;
      return;
    }
    const auto now = Clock::now();
    for (size_t k = 0; k < batch.size(); ++k) {
      Terminal& t = *terminals_[batch[k].terminal];
      if (t.removed) continue;
      const auto index = static_cast<uint8_t>(entries[k].upload_index);
      if (!(*stored)[k].fresh) {
        ++c_.records_repeated;
        SendAck(t, batch[k].sender, index);
        continue;
      }
      ++c_.records_stored;
      ++t.record_count;
      JournalRow row;
      row.id = (*stored)[k].id;
      row.terminal = t.id;
      row.raw = std::move(entries[k].raw);
      row.record = entries[k].record;
      // The record's event, then the state it brought (whose count includes
      // it). The events first: when the terminal hears of the record, its
      // event has been handed on.
      sink_.OnRecord(row);
      Alive(t, now, false);
      SendAck(t, batch[k].sender, index);
    }
  }

  void Remove(Terminal& t) {
    t.removed = true;
    sockets_->Close(t.slot);
    std::lock_guard lock(ports_mu_);
    ports_.erase(t.id);
  }

  template <typename Build>
  void Send(Terminal& t, const udp::endpoint& to, Build build) {
    if (!IsOpen(t)) return;
    codec_.SetDeviceAddress(t.conn);
    int32_t len = 0;
    try {
      build(tx_, len);
    } catch (const std::exception&) {
      return;  // a terminal number no frame can carry
    }
    boost::system::error_code ec;
    sockets_->Send(t.slot, to, std::span<const uint8_t>(tx_.data(), static_cast<size_t>(len)), ec);
  }

  void SendAck(Terminal& t, const udp::endpoint& to, uint8_t index) {
    ++c_.acks_sent;
    Send(t, to, [&](TUploadBuffer& f, int32_t& len) { codec_.BuildRecordAck(index, 0, f, len); });
  }

  void SendFormatRequest(Terminal& t, const udp::endpoint& to) {
    Send(t, to, [&](TUploadBuffer& f, int32_t& len) { codec_.BuildFormatRequest(f, len); });
  }

  void ArmTimer() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || stopping_) return;
      Tick();
      ArmTimer();
    });
  }

  // One slot of the wheel: each of its terminals is checked once a turn.
  void Tick() {
    auto& slot = slots_[wheel_pos_];
    wheel_pos_ = (wheel_pos_ + 1) % slots_.size();
    const auto now = Clock::now();
    for (size_t i : slot) {
      Terminal& t = *terminals_[i];
      if (t.removed) continue;
      Check(t, now);
    }
    std::erase_if(slot, [this](size_t i) { return terminals_[i]->removed; });
  }

  void Check(Terminal& t, Clock::time_point now) {
    if (!IsOpen(t)) {
      if (Bind(t)) {  // served from now on: the set watches every socket it opens
        t.last_seen = now;
        SendFormatRequest(t, t.directory);
      } else {
        ReportBindFailure(t);
      }
      return;
    }
    if (now - t.last_seen > options_.offline_after) {
      t.state = 0;
      t.format_known = false;  // a terminal back from silence may have changed
      t.last_seen = now;
      SendFormatRequest(t, t.directory);
      sink_.OnState(t.id, 0, t.record_count);
      return;
    }
    if (t.state == 1 && (!t.synced || now - t.last_sync > options_.time_sync_interval)) {
      t.synced = true;
      t.last_sync = now;
      ++c_.time_syncs;
      const auto when = CurrentLocalTime();
      Send(t, t.directory, [&](TUploadBuffer& f, int32_t& len) { codec_.BuildTimeSync(when, f, len); });
    }
  }

  void Shutdown() {
    if (stopping_) return;
    stopping_ = true;
    Flush();  // records waiting for their commit are stored and acknowledged
    for (auto& t : terminals_) {
      if (t->removed || !IsOpen(*t)) continue;
      Send(*t, t->directory, [&](TUploadBuffer& f, int32_t& len) { codec_.BuildStopUpload(f, len); });
      sockets_->Close(t->slot);
    }
    timer_.cancel();
    io_.stop();
  }

  RecordJournal& journal_;
  UploadSink& sink_;
  Options options_;
  // One thread runs the loop: the hint lets Asio skip the hand-offs it
  // makes for several (posting from other threads stays safe).
  asio::io_context io_{1};
  asio::steady_timer timer_;
  std::unique_ptr<DatagramPorts> sockets_;  // after io_: closed before it goes
  std::mt19937 rng_;
  asio::ip::address bind_ip_;
  boost::system::error_code last_bind_error_;
  std::unordered_map<int32_t, uint16_t> saved_ports_;
  // During Start: the ports bound, saved later by the loop's thread.
  std::vector<std::pair<int32_t, uint16_t>>* new_ports_ = nullptr;
  // Invariant: terminals_ only grows while the loop runs (removed ones are
  // marked), so indices held by handlers stay valid.
  std::vector<std::unique_ptr<Terminal>> terminals_;
  std::unordered_map<int32_t, size_t> index_;
  std::vector<std::vector<size_t>> slots_;
  size_t wheel_pos_ = 0;
  TProtocol_UpLoad codec_;
  TUploadBuffer rx_{};
  TUploadBuffer tx_{};
  TReceivedFrame frame_;
  std::vector<Pending> pending_;
  bool flush_posted_ = false;
  bool stopping_ = false;
  Counters c_;
  mutable std::mutex ports_mu_;
  std::unordered_map<int32_t, uint16_t> ports_;  // GUARDED_BY(ports_mu_)
  std::jthread thread_;  // last: joined before the members it uses go
};

TUploadManager::TUploadManager(RecordJournal& journal, UploadSink& sink, Options options)
    : journal_(journal), sink_(sink), options_(std::move(options)) {}

TUploadManager::~TUploadManager() { Stop(); }

bool TUploadManager::Start(std::span<const TConnParamRec> terminals) {
  Stop();
  loop_ = std::make_unique<Loop>(journal_, sink_, options_);
  if (!loop_->Start(terminals)) {
    loop_.reset();
    return false;
  }
  return true;
}

void TUploadManager::Stop() {
  if (loop_) loop_->Stop();
}

bool TUploadManager::running() const { return loop_ && loop_->running(); }

UploadCounters TUploadManager::Counters() const { return loop_ ? loop_->Snapshot() : UploadCounters{}; }

std::optional<uint16_t> TUploadManager::PortOf(int32_t terminal) const {
  return loop_ ? loop_->PortOf(terminal) : std::nullopt;
}

}  // namespace itarnvale
