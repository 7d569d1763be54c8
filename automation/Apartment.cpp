/*
 * Runs one io_context as the main thread's loop: Post queues jobs from any thread, RunOnMain
 * blocks another thread on a promise until its posted job ends, and WaitUntil turns the loop while
 * the main thread waits.
 */
#include "Apartment.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace itarnvale {

Apartment::Apartment() : main_(std::this_thread::get_id()) {}

void Apartment::Run() {
  // Recorded again because the thread that constructed the object need not be the one that runs
  // the loop.
  main_ = std::this_thread::get_id();
  auto guard = boost::asio::make_work_guard(io_);
  io_.run();
}

void Apartment::Stop() { io_.stop(); }

void Apartment::Post(std::function<void()> job) { boost::asio::post(io_, std::move(job)); }

void Apartment::RunOnMain(const std::function<void()>& job) {
  if (IsMainThread()) {
    job();
    return;
  }
  std::promise<void> done;
  auto result = done.get_future();
  Post([&job, &done] {
    try {
      job();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  result.get();
}

bool Apartment::WaitUntil(const std::function<bool()>& done,
                          std::chrono::steady_clock::time_point deadline) {
  // Nested turns of the loop: each runs at most one ready handler, then the
  // condition is looked at again.
  while (!done()) {
    if (io_.stopped()) return done();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    // Caps each turn at 50 ms, so done() is checked again even when no new work arrives.
    auto slice = std::min(deadline, now + std::chrono::milliseconds(50));
    io_.run_one_until(slice);
  }
  return true;
}

}  // namespace itarnvale
