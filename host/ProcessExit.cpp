/*
 * Runs the server's shutdown once and waits out a close request, both on the Apartment's loop. End
 * posts a task that runs the shutdown steps and then stops the loop. RequestClose arms
 * close_timer_, whose handler calls CheckClose to poll live_objects_ until no object is alive
 * (then End) or the deadline passes. g_current points at the live instance so that Current() can
 * reach it.
 */
#include "ProcessExit.h"

#include "Log.h"

namespace itarnvale {

namespace {
ProcessExit* g_current = nullptr;  // main thread only
}  // namespace

ProcessExit::ProcessExit(Apartment& apartment, std::function<size_t()> live_objects)
    : apartment_(apartment), live_objects_(std::move(live_objects)), close_timer_(apartment.context()) {
  g_current = this;
}

ProcessExit::~ProcessExit() {
  // Clears the pointer only if no newer instance has taken it.
  if (g_current == this) g_current = nullptr;
}

ProcessExit* ProcessExit::Current() { return g_current; }

void ProcessExit::AddShutdownStep(std::string name, std::function<void()> step) {
  steps_.emplace_back(std::move(name), std::move(step));
}

void ProcessExit::End(const std::string& why) {
  if (ending_) return;
  ending_ = true;
  // Cancelling aborts a pending close check; its handler sees the error code and returns.
  close_timer_.cancel();
  LogInfo("the server ends: " + why);
  // Posted rather than run in place, so the call that asked for the end returns first.
  apartment_.Post([this] {
    RunShutdownSteps();
    apartment_.Stop();
  });
}

void ProcessExit::RunShutdownSteps() {
  for (auto& [name, step] : steps_) {
    try {
      step();
    } catch (const std::exception& e) {
      LogError(name + ": " + e.what());
    }
  }
  // Clearing lets the step functions release whatever they captured.
  steps_.clear();
}

void ProcessExit::RequestClose() {
  if (close_pending_ || ending_) return;
  close_pending_ = true;
  close_timer_.expires_after(kCloseDelay);
  close_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    // The deadline is fixed once, here, and passed along, so all later checks share it: 500 ms of
    // delay, then up to 10 s of checks every 10 ms.
    CheckClose(std::chrono::steady_clock::now() + kCloseWait);
  });
}

void ProcessExit::CheckClose(std::chrono::steady_clock::time_point deadline) {
  if (live_objects_() == 0) {
    // The flag is cleared before End so that close_pending() no longer reports a wait.
    close_pending_ = false;
    End("CloseITarnvale");
    return;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    close_pending_ = false;
    LogError(kExitAbandonedText);
    return;
  }
  close_timer_.expires_after(kCloseCheck);
  close_timer_.async_wait([this, deadline](const boost::system::error_code& ec) {
    if (ec) return;
    CheckClose(deadline);
  });
}

}  // namespace itarnvale
