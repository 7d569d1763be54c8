/*
 * Runs a simulated pushing terminal on its own thread: the public methods change shared state
 * under mu_ and wake the thread through wake_, while Run loops through connecting, logging in,
 * reporting state and sending batches. made_ keeps every record made, pending_ those not yet
 * acknowledged. A batch is copied from the front of pending_ and popped only after a reply with
 * status 0 in the same generation, so RestartRecords can void a batch already on its way.
 */
#include "PushTerminal.h"

#include "DeviceProtocol.h"
#include "ICRecord.h"
#include "Net.h"
#include "PushProtocol.h"
#include "RecordStore.h"
#include "Simulator.h"
#include "Status.h"
#include "Transport.h"

namespace itarnvale::sim {

namespace {

// Pause before a new connection after a failed one.
constexpr std::chrono::milliseconds kReconnectPause{50};
// Idle: a state frame at least this often (or the heartbeat, if shorter).
constexpr std::chrono::milliseconds kIdleState{500};

// Fills a zeroed record of kSize bytes with card, terminal id, time and POS_Sequ; every other
// field stays zero.
std::vector<uint8_t> RecordBytes(const PushedRecord& r, int32_t dev_id) {
  namespace L = icrecord_layout;
  std::vector<uint8_t> rec(L::kSize, 0);
  EncodeText(rec, L::kCardNo, r.card);
  EncodeInt32(rec, L::kDevId, dev_id);
  EncodeText(rec, L::kCardTime, r.time);
  EncodeInt32(rec, L::kPosSequ, r.sequ);
  return rec;
}

}  // namespace

PushTerminal::PushTerminal(PushConfig config) : config_(std::move(config)) {
  if (config_.serial.empty()) config_.serial = "PUSH" + std::to_string(config_.id);
  // Started last, once config_ is final, since Run reads config_ without the lock.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

PushTerminal::~PushTerminal() {
  // thread_ is declared last, so its destructor joins the thread before the mutex and queues are
  // destroyed.
  thread_.request_stop();
  wake_.notify_all();
}

void PushTerminal::AddRecords(int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) {
    PushedRecord r;
    r.sequ = next_sequ_++;
    // Cards count every record ever made, so after RestartRecords the POS_Sequ starts at 1 while
    // cards go on: with 3 made, the next gets sequ 1 and card k=4.
    r.card = CardNumber(config_.cards, static_cast<int64_t>(made_.size()) + 1);
    r.time = DayNumberText(Simulator::HostNowDays());
    made_.push_back(r);
    pending_.push_back(r);
  }
  wake_.notify_all();
}

void PushTerminal::RestartRecords(int n) {
  {
    std::lock_guard lock(mu_);
    pending_.clear();
    next_sequ_ = 1;
    ++generation_;
  }
  AddRecords(n);
}

void PushTerminal::LoseAcks(int n) {
  std::lock_guard lock(mu_);
  lose_acks_ += n;
}

void PushTerminal::DropConnection() {
  std::lock_guard lock(mu_);
  drop_ = true;
  wake_.notify_all();
}

std::vector<PushedRecord> PushTerminal::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}
size_t PushTerminal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}
int PushTerminal::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}
int32_t PushTerminal::heartbeat() const {
  std::lock_guard lock(mu_);
  return heartbeat_;
}

void PushTerminal::Run(std::stop_token stop) {
  // An unparsable server address ends the thread at once; the terminal never connects.
  auto address = sdk::ParseHostPort(config_.server);
  if (!address) return;
  uint32_t sequence = 1;
  int32_t batch_number = 1;
  uint64_t numbering = 0;  // the generation batch_number counts in
  std::unique_ptr<sdk::Transport> link;
  auto request = [&](uint16_t function, std::vector<uint8_t> payload, sdk::Frame* reply) {
    sdk::Frame f;
    f.sequence = sequence++;
    f.device = config_.id;
    f.function = function;
    f.payload = std::move(payload);
    return sdk::Exchange(*link, f, config_.reply_timeout, 1, reply);
  };
  while (!stop.stop_requested()) {
    if (!link) {
      int32_t st = 0;
      link = sdk::OpenTcp(*address, sdk::Clock::now() + config_.reply_timeout, &st);
      if (!link) {
        std::unique_lock lock(mu_);
        // The predicate is always false, so only the full pause or a stop ends this wait.
        wake_.wait_for(lock, stop, kReconnectPause, [] { return false; });
        continue;
      }
      sdk::Frame reply;
      // A login needs a delivered reply of status 0 with a four-byte payload, the granted
      // heartbeat; otherwise the next pass reconnects without a pause.
      if (request(sdk::push::kLogin, sdk::push::EncodeHead({config_.serial, 0, config_.heartbeat}), &reply) !=
              sdk::status::kOK ||
          reply.status != 0 || reply.payload.size() != 4) {
        link.reset();
        continue;
      }
      int32_t waiting = 0;
      {
        std::lock_guard lock(mu_);
        ++logins_;
        heartbeat_ = DecodeInt32(reply.payload, 0);
        waiting = static_cast<int32_t>(pending_.size());
      }
      // Its state right after the login.
      if (request(sdk::push::kState, sdk::push::EncodeHead({config_.serial, 1, waiting}), &reply) != sdk::status::kOK)
        link.reset();
      continue;
    }
    // The next batch, or a state frame when there is nothing to send.
    std::vector<PushedRecord> batch;
    int32_t waiting = 0;
    uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      if (pending_.empty() && !drop_) {
        // heartbeat_ 30 gives min(500 ms, 30 s) = 500 ms; a heartbeat_ of 0 or -1 counts as 1 s.
        const auto idle = std::min<std::chrono::milliseconds>(
            kIdleState, std::chrono::seconds(std::max(1, heartbeat_ > 0 ? heartbeat_ : 1)));
        wake_.wait_for(lock, stop, idle, [&] { return !pending_.empty() || drop_; });
      }
      if (drop_) {
        drop_ = false;
        // pending_ is kept, so the same batch goes out again after the new login.
        lock.unlock();
        link.reset();
        continue;
      }
      // Copied, not removed: records leave pending_ only once acknowledged.
      for (size_t i = 0; i < pending_.size() && batch.size() < static_cast<size_t>(sdk::push::kMaxRecords); ++i)
        batch.push_back(pending_[i]);
      waiting = static_cast<int32_t>(pending_.size());
      generation = generation_;
    }
    // A restarted terminal counts its batches from 1 again too.
    if (generation != numbering) {
      numbering = generation;
      batch_number = 1;
    }
    // A stop may have ended the wait; no request goes out after it.
    if (stop.stop_requested()) break;
    sdk::Frame reply;
    if (batch.empty()) {
      if (request(sdk::push::kState, sdk::push::EncodeHead({config_.serial, 1, waiting}), &reply) != sdk::status::kOK)
        link.reset();
      continue;
    }
    std::vector<uint8_t> records;
    for (const PushedRecord& r : batch) {
      std::vector<uint8_t> b = RecordBytes(r, config_.id);
      records.insert(records.end(), b.begin(), b.end());
    }
    const int32_t count = static_cast<int32_t>(batch.size());
    if (request(sdk::push::kRecords, sdk::push::EncodeRecords(config_.serial, batch_number, records, count), &reply) !=
        sdk::status::kOK) {
      link.reset();  // no answer: reconnect and send the same batch again
      continue;
    }
    if (reply.status != 0) {
      std::unique_lock lock(mu_);
      // A refusal keeps the link and the batch number; the same batch is sent again after the
      // pause.
      wake_.wait_for(lock, stop, kReconnectPause, [] { return false; });
      continue;
    }
    std::lock_guard lock(mu_);
    if (lose_acks_ > 0) {
      --lose_acks_;
      continue;  // as if the acknowledgement never came: sent again
    }
    // A batch of records the terminal no longer holds deletes nothing.
    if (generation == generation_)
      for (int32_t i = 0; i < count && !pending_.empty(); ++i) pending_.pop_front();
    // If a restart came during the exchange, the next pass sees the new generation and sets
    // batch_number back to 1.
    ++batch_number;
  }
}

}  // namespace itarnvale::sim
