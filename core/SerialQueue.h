// One thread that runs jobs one at a time, in the order they were posted.
//
// The server's directory and database work that reaches no terminal runs
// here, off the main thread and away from the device workers, so a slow
// database never holds the main thread and a dead terminal never holds the
// directory. At most `limit` jobs wait; Post answers false beyond that and
// never blocks. Stop lets the running job end, drops the others and joins.
//
// Thread-safety: Post is safe for concurrent use. No lock is held while a
// job runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace itarnvale {

class SerialQueue {
 public:
  explicit SerialQueue(size_t limit = 4096) : limit_(limit), thread_([this] { Run(); }) {}
  ~SerialQueue() { Stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  bool Post(std::function<void()> job) {
    std::lock_guard lk(mu_);
    if (stopping_ || jobs_.size() >= limit_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    std::deque<std::function<void()>> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(jobs_);
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();  // jobs catch their own exceptions
      job = nullptr;
      lk.lock();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace itarnvale
