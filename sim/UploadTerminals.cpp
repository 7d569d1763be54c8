/*
 * Simulates a set of upload terminals over UDP for tests, with one event loop on one background
 * thread. Impl owns an io_context, a 20 ms timer and one non-blocking socket per terminal.
 * Readiness handlers parse incoming frames and answer them, and the timer makes swiped records,
 * releases delayed datagrams, resends unacknowledged records and sends state frames. Public calls
 * from other threads and handlers on the loop thread share all state under one mutex. Every
 * outgoing frame passes through Emit, which applies the seeded drop, delay, reorder and duplicate
 * faults.
 */
#include "UploadTerminals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "UntProtocol.h"

namespace itarnvale::sim {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
// Period of the timer. Record resends, delayed datagrams and swipe generation are only checked
// once per tick, so retry_ms and delay_ms take effect in steps of about 20 ms.
constexpr auto kTick = std::chrono::milliseconds(20);
}

class UploadFarm::Impl {
 public:
  // A datagram held back by the delay fault, sent by Tick once due has passed.
  struct Held {
    std::vector<uint8_t> bytes;
    Clock::time_point due;
  };
  // index is fixed while a record is in flight, so each resend repeats it. next_index is a uint8_t
  // and wraps from 255 to 0.
  struct Terminal {
    int32_t id = 0;
    std::unique_ptr<udp::socket> socket;
    uint16_t port = 0;
    bool host_known = false;
    udp::endpoint host;
    bool uploading = false;
    std::deque<GeneratedUploadRecord> queue;  // front: the record in flight
    bool in_flight = false;
    uint8_t index = 0;       // the index of the record in flight
    uint8_t next_index = 0;  // the index the next record takes
    Clock::time_point resend;
    Clock::time_point first_sent;
    Clock::time_point next_state;
    uint32_t serial = 0;
    std::vector<uint8_t> reordered;  // held back until the next datagram
    bool has_reordered = false;
  };

  // Binds each socket to port 0 so the system picks a free port. Non-blocking mode lets the
  // receive loop in Readable stop on an error once the socket is drained. If an id repeats, index_
  // points to its later socket. The thread starts last, so no handler runs before every terminal
  // and the timer are set up.
  Impl(std::vector<int32_t> ids, UploadFarmOptions options)
      : options_(std::move(options)), rng_(options_.faults.seed), timer_(io_) {
    auto addr = asio::ip::make_address(options_.bind_address);
    for (int32_t id : ids) {
      auto t = std::make_unique<Terminal>();
      t->id = id;
      t->socket = std::make_unique<udp::socket>(io_, udp::endpoint(addr, 0));
      t->socket->non_blocking(true);
      t->port = t->socket->local_endpoint().port();
      index_[id] = terminals_.size();
      terminals_.push_back(std::move(t));
    }
    for (size_t i = 0; i < terminals_.size(); ++i) Arm(i);
    ArmTimer();
    thread_ = std::jthread([this] { io_.run(); });
  }

  // Cleanup is posted to the loop thread so the timer and sockets are only touched there.
  // Cancelling and closing make the pending waits end with an error, and their handlers then stop
  // re-arming before join returns.
  ~Impl() {
    asio::post(io_, [this] {
      timer_.cancel();
      for (auto& t : terminals_) {
        boost::system::error_code ec;
        t->socket->close(ec);
      }
      io_.stop();
    });
    thread_.join();
  }

  // Callers must hold mu_. Throws std::out_of_range for an unknown id.
  Terminal& At(int32_t id) {
    auto it = index_.find(id);
    if (it == index_.end()) throw std::out_of_range("no simulated upload terminal " + std::to_string(id));
    return *terminals_[it->second];
  }

  uint16_t PortOf(int32_t id) {
    std::lock_guard lock(mu_);
    return At(id).port;
  }

  // A count of zero or less makes no records.
  void Swipe(int32_t id, int count) {
    std::lock_guard lock(mu_);
    Terminal& t = At(id);
    for (int i = 0; i < count; ++i) MakeRecord(t);
  }

  void SwipeAll(int count) {
    std::lock_guard lock(mu_);
    for (auto& t : terminals_)
      for (int i = 0; i < count; ++i) MakeRecord(*t);
  }

  void SetSwipeRate(double r) {
    std::lock_guard lock(mu_);
    swipe_rate_ = r;
    // Clears the leftover fraction so the old rate's partial credit does not add a record under
    // the new rate.
    swipe_credit_ = 0;
  }

  // The queue and serial are kept, so unacknowledged records are sent again starting at index 0
  // after the next start request. host_known also stays set.
  void Reboot(int32_t id) {
    std::lock_guard lock(mu_);
    Terminal& t = At(id);
    t.uploading = false;
    t.in_flight = false;
    t.next_index = 0;
    t.has_reordered = false;
  }

  void SendStop(int32_t id) {
    std::lock_guard lock(mu_);
    Terminal& t = At(id);
    // Without a server address from a format or start request there is nowhere to send.
    if (!t.host_known) return;
    t.uploading = false;
    Emit(t, [&](TUploadBuffer& f, int32_t& n) {
      codec_.BuildFrame(cmdStopUpload, TUploadBuffer{}, 0, f, n);
    });
  }

  void SetFaults(const UploadFaults& f) {
    std::lock_guard lock(mu_);
    options_.faults = f;
  }

  size_t Unacknowledged() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& t : terminals_) n += t->queue.size();
    return n;
  }

  size_t Uploading() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& t : terminals_) n += t->uploading;
    return n;
  }

  std::vector<GeneratedUploadRecord> Generated() {
    std::lock_guard lock(mu_);
    return generated_;
  }

  UploadFarmStats Stats() {
    std::lock_guard lock(mu_);
    return stats_;
  }

  std::vector<double> Latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  // Makes one 16-byte record: the local year (big-endian), month, day, hour, minute, second, card,
  // serial and serial % 4. Example: terminal 1234 with serial 5 gives card 1000000 + 234 * 1000 +
  // 5 = 1234005. The record goes both into generated_ and onto the terminal's queue.
  void MakeRecord(Terminal& t) {
    GeneratedUploadRecord r;
    r.terminal = t.id;
    r.serial = ++t.serial;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int year = tm.tm_year + 1900;
    const uint32_t card = 1000000u + static_cast<uint32_t>(t.id % 1000) * 1000u + r.serial % 1000u;
    r.bytes = {static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year),
               static_cast<uint8_t>(tm.tm_mon + 1), static_cast<uint8_t>(tm.tm_mday),
               static_cast<uint8_t>(tm.tm_hour), static_cast<uint8_t>(tm.tm_min),
               static_cast<uint8_t>(tm.tm_sec),
               static_cast<uint8_t>(card >> 24), static_cast<uint8_t>(card >> 16),
               static_cast<uint8_t>(card >> 8), static_cast<uint8_t>(card),
               static_cast<uint8_t>(r.serial >> 24), static_cast<uint8_t>(r.serial >> 16),
               static_cast<uint8_t>(r.serial >> 8), static_cast<uint8_t>(r.serial),
               static_cast<uint8_t>(r.serial % 4)};
    generated_.push_back(r);
    t.queue.push_back(std::move(r));
  }

  // With p at 0 or below no number is drawn, so faults that are turned off do not advance rng_.
  // Any p of 1 or more is always true.
  bool Chance(double p) {
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

  // Builds a frame for terminal t and sends it to the server through the
  // faults.
  template <typename Build>
  void Emit(Terminal& t, Build build) {
    // The device address is set to this terminal's number before build runs. tx_ is shared by all
    // terminals, so the frame is copied out before the next Emit reuses it.
    TConnParamRec conn;
    conn.Dev_ID = t.id;
    codec_.SetDeviceAddress(conn);
    int32_t n = 0;
    build(tx_, n);
    std::vector<uint8_t> bytes(tx_.begin(), tx_.begin() + n);
    const UploadFaults& f = options_.faults;
    if (Chance(f.drop)) return;
    if (Chance(f.delay)) {
      delayed_.push_back({t.id, Held{bytes, Clock::now() + std::chrono::milliseconds(f.delay_ms)}});
      return;
    }
    // Each terminal holds at most one datagram back. The next datagram that is sent directly
    // releases it right after itself. Delayed datagrams do not release it.
    if (!t.has_reordered && Chance(f.reorder)) {
      t.reordered = bytes;
      t.has_reordered = true;
      return;
    }
    Raw(t, bytes);
    if (Chance(f.duplicate)) Raw(t, bytes);
    if (t.has_reordered) {
      t.has_reordered = false;
      Raw(t, t.reordered);
    }
  }

  // Send errors are ignored, and the datagram is counted even when the send fails.
  void Raw(Terminal& t, const std::vector<uint8_t>& bytes) {
    boost::system::error_code ec;
    t.socket->send_to(asio::buffer(bytes), t.host, 0, ec);
    ++stats_.datagrams_sent;
  }

  void SendRecord(Terminal& t) {
    if (!t.uploading || !t.host_known || t.queue.empty()) return;
    // A fresh index and first_sent are only taken for a record not yet in flight. Retries keep
    // both, so the latency covers every retry. Example: the payload is [index, 16, 16 record
    // bytes], so len is 18.
    if (!t.in_flight) {
      t.in_flight = true;
      t.index = t.next_index;
      t.next_index = static_cast<uint8_t>(t.next_index + 1);
      t.first_sent = Clock::now();
    }
    const auto& rec = t.queue.front();
    TUploadBuffer data{};
    data[0] = t.index;
    data[1] = static_cast<uint8_t>(rec.bytes.size());
    std::copy(rec.bytes.begin(), rec.bytes.end(), data.begin() + 2);
    const int32_t len = static_cast<int32_t>(2 + rec.bytes.size());
    ++stats_.records_sent;
    t.resend = Clock::now() + std::chrono::milliseconds(options_.retry_ms);
    Emit(t, [&](TUploadBuffer& f, int32_t& n) { codec_.BuildFrame(cmdRecord, data, len, f, n); });
  }

  // Waits for readability and then reads synchronously in Readable. The chain ends on the first
  // error, which closing the socket produces.
  void Arm(size_t i) {
    terminals_[i]->socket->async_wait(udp::socket::wait_read, [this, i](const boost::system::error_code& ec) {
      if (ec) return;
      Readable(i);
      Arm(i);
    });
  }

  void Readable(size_t i) {
    std::lock_guard lock(mu_);
    Terminal& t = *terminals_[i];
    // At most 16 datagrams are read per wakeup, which limits how long mu_ is held for one socket.
    // The re-armed wait picks up any that remain.
    for (int k = 0; k < 16; ++k) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = t.socket->receive_from(asio::buffer(rx_), from, 0, ec);
      if (ec) return;
      TReceivedFrame f;
      // Datagrams that do not parse as valid frames, or that are addressed to another terminal,
      // are skipped.
      if (codec_.ParseFrame(rx_, static_cast<int32_t>(n), f) != fsValid || f.Address != t.id) continue;
      Frame(t, f, from);
    }
  }

  void Frame(Terminal& t, const TReceivedFrame& f, const udp::endpoint& from) {
    switch (f.Command) {
      case cmdReadFormat: {
        ++stats_.format_requests;
        t.host = from;
        t.host_known = true;
        TUploadBuffer data{};
        data[0] = 0x00;
        std::copy(kUploadSimFormat.begin(), kUploadSimFormat.end(), data.begin() + 1);
        const int32_t len = static_cast<int32_t>(1 + kUploadSimFormat.size());
        Emit(t, [&](TUploadBuffer& fr, int32_t& n) { codec_.BuildFrame(cmdReadFormat, data, len, fr, n); });
        return;
      }
      // The reply is emitted before uploading is set, so the first record frame follows it.
      case cmdStartUpload: {
        ++stats_.start_requests;
        t.host = from;
        t.host_known = true;
        TUploadBuffer data{};
        Emit(t, [&](TUploadBuffer& fr, int32_t& n) { codec_.BuildFrame(cmdStartUpload, data, 1, fr, n); });
        t.uploading = true;
        t.next_state = Clock::now() + std::chrono::milliseconds(options_.state_ms);
        SendRecord(t);
        return;
      }
      case cmdRecord: {
        // The lose_ack draw comes before the index check, so acks_lost also counts stale or
        // duplicate acknowledgements.
        if (f.DataLength < 2) return;
        if (Chance(options_.faults.lose_ack)) {
          ++stats_.acks_lost;
          return;
        }
        // Only an acknowledgement that carries the in-flight index removes the front record. Any
        // other index is ignored, and the record is sent again on retry.
        if (!t.in_flight || f.Data[0] != t.index || t.queue.empty()) return;
        t.queue.pop_front();  // deleted: the server has it
        latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t.first_sent).count());
        t.in_flight = false;
        ++stats_.acks;
        SendRecord(t);
        return;
      }
      case cmdSetTime:
        ++stats_.time_sets;
        return;
      case cmdStopUpload:
        ++stats_.stops_received;
        t.uploading = false;
        // The next start request gives the front record a new index.
        t.in_flight = false;
        return;
      default:
        return;
    }
  }

  void ArmTimer() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      Tick();
      ArmTimer();
    });
  }

  void Tick() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (swipe_rate_ > 0 && !terminals_.empty()) {
      swipe_credit_ += swipe_rate_ * std::chrono::duration<double>(kTick).count();
      while (swipe_credit_ >= 1) {
        swipe_credit_ -= 1;
        // Terminals are served in turn through swipe_next_. Example: at 10 per second each tick
        // adds 0.2 credit, so one record is made every 5 ticks. At 100 per second each tick makes
        // 2 records.
        MakeRecord(*terminals_[swipe_next_++ % terminals_.size()]);
      }
    }
    // Datagrams that are due are sent in the order they were held. Erasing keeps k in place so the
    // next entry is not skipped.
    for (size_t k = 0; k < delayed_.size();) {
      if (delayed_[k].second.due <= now) {
        auto it = index_.find(delayed_[k].first);
        if (it != index_.end()) Raw(*terminals_[it->second], delayed_[k].second.bytes);
        delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
    for (auto& tp : terminals_) {
      Terminal& t = *tp;
      if (!t.uploading) continue;
      // A terminal that is not in flight starts its next queued record here, for example a record
      // swiped after the queue emptied. An in-flight record is resent once its retry time has
      // passed.
      if (!t.in_flight || now >= t.resend) SendRecord(t);
      if (now >= t.next_state) {
        t.next_state = now + std::chrono::milliseconds(options_.state_ms);
        Emit(t, [&](TUploadBuffer& f, int32_t& n) { codec_.BuildFrame(cmdState, TUploadBuffer{}, 0, f, n); });
      }
    }
  }

  // Guards every member below between public calls on other threads and handlers on the loop
  // thread.
  std::mutex mu_;
  // Must stay declared before rng_, which is seeded from options_ in the constructor's initializer
  // list.
  UploadFarmOptions options_;
  std::mt19937 rng_;
  asio::io_context io_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<Terminal>> terminals_;
  std::unordered_map<int32_t, size_t> index_;
  std::vector<GeneratedUploadRecord> generated_;
  std::vector<std::pair<int32_t, Held>> delayed_;
  UploadFarmStats stats_;
  std::vector<double> latencies_;
  TProtocol_UpLoad codec_;
  TUploadBuffer rx_{};
  TUploadBuffer tx_{};
  double swipe_rate_ = 0;
  double swipe_credit_ = 0;
  size_t swipe_next_ = 0;
  // Declared last, so the loop thread starts only after every other member is built.
  std::jthread thread_;
};

// Each public member forwards to Impl, which takes mu_ itself.
UploadFarm::UploadFarm(std::vector<int32_t> terminals, UploadFarmOptions options)
    : impl_(std::make_unique<Impl>(std::move(terminals), std::move(options))) {}
UploadFarm::~UploadFarm() = default;
uint16_t UploadFarm::PortOf(int32_t t) const { return impl_->PortOf(t); }
void UploadFarm::Swipe(int32_t t, int n) { impl_->Swipe(t, n); }
void UploadFarm::SwipeAll(int n) { impl_->SwipeAll(n); }
void UploadFarm::SetSwipeRate(double r) { impl_->SetSwipeRate(r); }
void UploadFarm::Reboot(int32_t t) { impl_->Reboot(t); }
void UploadFarm::SendStop(int32_t t) { impl_->SendStop(t); }
void UploadFarm::SetFaults(const UploadFaults& f) { impl_->SetFaults(f); }
size_t UploadFarm::Unacknowledged() const { return impl_->Unacknowledged(); }
size_t UploadFarm::Uploading() const { return impl_->Uploading(); }
std::vector<GeneratedUploadRecord> UploadFarm::Generated() const { return impl_->Generated(); }
UploadFarmStats UploadFarm::Stats() const { return impl_->Stats(); }
std::vector<double> UploadFarm::AckLatenciesMs() const { return impl_->Latencies(); }

}  // namespace itarnvale::sim
