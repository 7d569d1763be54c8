// The threads that drive terminals.
//
// DESIGN. Device work is queued by key: a terminal's device number, or
// kNoTerminal for library work that reaches no particular terminal (the
// searches). Each key has a lane, a FIFO of jobs. A pool of worker threads
// runs the lanes; each worker owns one DeviceCycle, that is one connection
// of the device library and its ConnectionOpen flag.
//
// Ordering guarantees:
//   - The jobs of one lane run one at a time, in the order they were
//     submitted, on one worker at a time. So calls to one terminal are
//     serialised across every object, client and tool that submits them.
//   - Jobs of different lanes run at the same time on different workers, up
//     to the number of workers.
//   - A terminal's connection lives on the worker that drove it last. The
//     next lane run for that terminal goes to the same worker when it is
//     idle (the connection is reused). A worker that moves on to another
//     terminal closes its connection before it starts there, and a terminal
//     is never handed to a worker while another worker's connection to it
//     is open: a terminal is driven by one thread and one connection at a
//     time.
//   - With a library that keeps one connection per process there is one
//     worker: terminals are driven one at a time, in lane order.
//
// Bounds: a lane takes `terminal_queue_limit` jobs besides the one running
// (a job not yet picked up counts as that one); Submit answers kFull at once
// beyond that and never blocks. A lane that drains
// releases its memory (only a worker's current terminal keeps an empty one).
//
// Jobs report their outcome themselves (a job posts its completion to the
// main thread's executor). A job must not wait for the main thread while
// the main thread waits for it; no lock is held while a job runs.
//
// Thread-safety: Submit is safe for concurrent use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"

namespace itarnvale {

class DeviceWorkers {
 public:
  struct Options {
    size_t threads = 32;               // terminals driven at once
    size_t terminal_queue_limit = 64;  // jobs waiting in one lane
  };
  using Job = std::function<void(DeviceCycle&)>;
  static constexpr int64_t kNoTerminal = std::numeric_limits<int64_t>::min();

  // Starts the workers: options.threads of them when the library keeps one
  // connection per thread, one otherwise.
  DeviceWorkers(TDataController& data, const DeviceLibrary& lib, Options options);
  // Stop().
  ~DeviceWorkers();
  DeviceWorkers(const DeviceWorkers&) = delete;
  DeviceWorkers& operator=(const DeviceWorkers&) = delete;

  enum class Queued { kAccepted, kFull, kStopped };
  Queued Submit(int64_t key, Job job);

  // Lets running jobs end, drops the jobs that have not started, closes
  // every worker's connection and joins the workers.
  void Stop();

  size_t threads() const { return workers_.size(); }
  size_t terminal_queue_limit() const { return options_.terminal_queue_limit; }

 private:
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  struct Lane {
    std::deque<Job> jobs;
    bool active = false;    // a worker is running it
    bool in_ready = false;  // listed in ready_
    int holder = -1;        // the worker whose connection may be on this terminal
  };
  struct Worker {
    int id = 0;
    bool idle = false;
    int64_t connected = kNone;  // the terminal its connection is on
    std::condition_variable wake;
    std::jthread thread;
  };

  void Run(Worker& me);
  // REQUIRES: mu_ held. A ready lane `me` may take now, or kNone.
  int64_t Pick(const Worker& me);
  // REQUIRES: mu_ held. Wakes the worker that should take lane `key`.
  void WakeFor(int64_t key);
  // REQUIRES: mu_ held. Wakes `w`, which then counts as busy until it
  // looks for work again.
  void Wake(Worker& w);
  // REQUIRES: mu_ held. Erases `key`'s lane when nothing refers to it.
  void Forget(int64_t key);

  TDataController& data_;
  const DeviceLibrary& lib_;
  const Options options_;
  std::mutex mu_;  // guards everything below; never held while a job runs
  bool stopping_ = false;
  std::unordered_map<int64_t, Lane> lanes_;
  std::deque<int64_t> ready_;  // lanes with jobs and no worker, oldest first
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace itarnvale
