// The main thread of the server, run like a single-threaded apartment.
//
// Every automation object lives on the main thread; every call to an object
// and every event to a client runs there. Other threads hand work over with
// Post (fire and forget) or RunOnMain (wait for it to be done) and never hold
// a lock while they wait.
//
// The main thread stays responsive while it waits: WaitUntil runs posted
// work and arriving calls (the endpoint's I/O runs on the same context)
// until its condition holds, so a call that waits for a worker, or for a
// client's reply to an event, never blocks the calls that arrive meanwhile,
// including a client's calls made from inside its own event handler.
//
// Ordering: posted jobs run in the order they were posted, on the main
// thread. A condition that WaitUntil watches must be changed on the main
// thread, or by a worker that then Posts (so the waiting loop wakes).
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace itarnvale {

class Apartment {
 public:
  Apartment();
  boost::asio::io_context& context() { return io_; }

  // Runs the main loop on the calling thread (which becomes the main
  // thread) until Stop.
  void Run();
  void Stop();
  bool stopped() const { return io_.stopped(); }
  bool IsMainThread() const { return std::this_thread::get_id() == main_; }

  // Any thread.
  void Post(std::function<void()> job);
  // Any thread but the main one: runs `job` on the main thread and waits
  // for it; exceptions of the job are rethrown here. On the main thread it
  // runs `job` at once.
  void RunOnMain(const std::function<void()>& job);

  // Main thread: keeps the loop going until `done()` or the deadline.
  // Returns done().
  bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  bool WaitUntil(const std::function<bool()>& done) {
    return WaitUntil(done, std::chrono::steady_clock::time_point::max());
  }

 private:
  // Not constructed with concurrency hint 1: with it, work posted from inside a
  // handler waits in that handler's private queue until the handler returns,
  // which a handler that waits (WaitUntil) never does.
  boost::asio::io_context io_;
  std::thread::id main_;
};

}  // namespace itarnvale
