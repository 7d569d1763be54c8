#include "DeviceWorkers.h"

#include <algorithm>

#include "Log.h"

namespace itarnvale {

DeviceWorkers::DeviceWorkers(TDataController& data, const DeviceLibrary& lib, Options options)
    : data_(data), lib_(lib), options_(options) {
  size_t n = lib.PerThreadConnections() ? std::max<size_t>(1, options.threads) : 1;
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.back()->id = static_cast<int>(i);
  }
  // Started once the vector is complete: workers look at each other.
  for (auto& w : workers_) {
    Worker* me = w.get();
    w->thread = std::jthread([this, me] { Run(*me); });
  }
}

DeviceWorkers::~DeviceWorkers() { Stop(); }

void DeviceWorkers::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& w : workers_) w->wake.notify_one();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
  // Jobs that never started go with their lanes; destroying them outside the
  // lock lets their captured state do whatever it does when it goes.
  std::unordered_map<int64_t, Lane> dropped;
  {
    std::lock_guard lk(mu_);
    dropped.swap(lanes_);
    ready_.clear();
  }
}

DeviceWorkers::Queued DeviceWorkers::Submit(int64_t key, Job job) {
  std::lock_guard lk(mu_);
  if (stopping_) return Queued::kStopped;
  Lane& lane = lanes_[key];
  // The job running counts as well, so whether a call is taken never
  // depends on how soon a worker picked up the one before it.
  const size_t occupied = lane.jobs.size() + (lane.active ? 1 : 0);
  if (occupied > options_.terminal_queue_limit) {
    Forget(key);
    return Queued::kFull;
  }
  lane.jobs.push_back(std::move(job));
  if (!lane.active && !lane.in_ready) {
    lane.in_ready = true;
    ready_.push_back(key);
    WakeFor(key);
  }
  return Queued::kAccepted;
}

void DeviceWorkers::Forget(int64_t key) {
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return;
  const Lane& l = it->second;
  if (l.jobs.empty() && !l.active && !l.in_ready && l.holder < 0) lanes_.erase(it);
}

void DeviceWorkers::WakeFor(int64_t key) {
  const Lane& lane = lanes_[key];
  if (lane.holder >= 0) {
    Worker& h = *workers_[static_cast<size_t>(lane.holder)];
    // An idle holder takes it and reuses its connection; a busy one is
    // closing that connection and wakes the next worker when it has.
    if (h.idle) Wake(h);
    return;
  }
  // An idle worker with no connection first, else any idle worker.
  Worker* any = nullptr;
  for (auto& w : workers_) {
    if (!w->idle) continue;
    if (w->connected == kNone) {
      Wake(*w);
      return;
    }
    if (any == nullptr) any = w.get();
  }
  if (any != nullptr) Wake(*any);
}

void DeviceWorkers::Wake(Worker& w) {
  // A woken worker counts as busy until it has looked for work again, so a
  // second lane that becomes ready before it runs wakes another worker
  // instead of the same one twice (one of the two lanes would wait).
  w.idle = false;
  w.wake.notify_one();
}

int64_t DeviceWorkers::Pick(const Worker& me) {
  // The terminal this worker is connected to comes first, then the oldest
  // lane no other worker holds a connection for.
  if (me.connected != kNone) {
    auto it = lanes_.find(me.connected);
    if (it != lanes_.end() && it->second.in_ready) return me.connected;
  }
  for (int64_t key : ready_) {
    const Lane& l = lanes_[key];
    if (key == kNoTerminal || l.holder < 0 || l.holder == me.id) return key;
  }
  return kNone;
}

void DeviceWorkers::Run(Worker& me) {
  DeviceCycle cycle(data_, lib_);
  std::unique_lock lk(mu_);
  while (!stopping_) {
    int64_t key = Pick(me);
    if (key == kNone) {
      // Idle again after every wake that found nothing to do (another
      // worker took the lane), so that the next lane can wake this one.
      while (!stopping_ && (key = Pick(me)) == kNone) {
        me.idle = true;
        me.wake.wait(lk);
      }
      me.idle = false;
      if (stopping_) break;
    }
    ready_.erase(std::find(ready_.begin(), ready_.end(), key));
    Lane& lane = lanes_[key];
    lane.in_ready = false;
    lane.active = true;
    if (key != kNoTerminal && me.connected != key) {
      // Moving to another terminal: close the old connection first, then
      // let the old terminal go to any worker.
      const int64_t old = me.connected;
      if (old != kNone) {
        lk.unlock();
        if (cycle.ConnectionOpen())
          cycle.CloseDeviceConnection();
        else
          cycle.library().Close();
        lk.lock();
        me.connected = kNone;
        auto it = lanes_.find(old);
        if (it != lanes_.end() && it->second.holder == me.id) {
          it->second.holder = -1;
          if (it->second.in_ready) WakeFor(old);
          Forget(old);
        }
      }
      me.connected = key;
      lane.holder = me.id;
    }
    while (!lane.jobs.empty() && !stopping_) {
      Job job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      lk.unlock();
      try {
        job(cycle);
      } catch (const std::exception& e) {
        LogError(std::string("device work failed: ") + e.what());
      } catch (...) {
        LogError("device work failed");
      }
      job = nullptr;  // its captures go before the lock is taken again
      lk.lock();
      // Other lanes waiting and only so many workers: take turns.
      if (!lane.jobs.empty() && !ready_.empty() && workers_.size() == 1) break;
    }
    lane.active = false;
    if (!lane.jobs.empty() && !stopping_) {
      lane.in_ready = true;
      ready_.push_back(key);
    }
    Forget(key);
  }
  // The worker's connection closes with its cycle.
  lk.unlock();
}

}  // namespace itarnvale
