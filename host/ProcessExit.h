// The ends of the server process. Whatever ends it (a signal, the service's
// stop, the last release after a start on a client's demand, or
// DevControl.CloseITarnvale once no object is alive), the same shutdown
// steps run once, in the order they were added, and then the main loop
// stops; main then destroys the data controller, which closes the
// databases.
//
// Shutdown steps are where the parts of the server that hold something open
// across calls let go of it; the device workers stop here (each closes its
// device connection), and so does the database thread.
//
// Thread-safety: main thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Apartment.h"

namespace itarnvale {

inline constexpr const char* kExitAbandonedText = "COM服务器未能正常退出，请手动退出。";

class ProcessExit {
 public:
  // The close request waits kCloseDelay, then looks every kCloseCheck for
  // up to kCloseWait whether any object is still alive.
  static constexpr std::chrono::milliseconds kCloseDelay{500};
  static constexpr std::chrono::milliseconds kCloseCheck{10};
  static constexpr std::chrono::milliseconds kCloseWait{10000};

  // `live_objects` counts the automation objects alive now. The object
  // becomes Current() until it goes.
  ProcessExit(Apartment& apartment, std::function<size_t()> live_objects);
  ~ProcessExit();
  ProcessExit(const ProcessExit&) = delete;
  ProcessExit& operator=(const ProcessExit&) = delete;

  // The process's exit while main runs, else nullptr.
  static ProcessExit* Current();

  void AddShutdownStep(std::string name, std::function<void()> step);

  // Ends the process: the shutdown steps run (after the current call has
  // returned, so its reply is on its way), then the main loop stops.
  // Repeated calls do nothing. `why` is logged.
  void End(const std::string& why);
  bool ending() const { return ending_; }

  // DevControl.CloseITarnvale. Returns at once; the waiting runs on the
  // main loop, so calls and releases keep arriving. The process ends as
  // soon as no object is alive; after kCloseWait with objects alive it logs
  // kExitAbandonedText and keeps running. A request while one is pending
  // joins it.
  void RequestClose();
  bool close_pending() const { return close_pending_; }

 private:
  void CheckClose(std::chrono::steady_clock::time_point deadline);
  void RunShutdownSteps();

  Apartment& apartment_;
  std::function<size_t()> live_objects_;
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
  boost::asio::steady_timer close_timer_;
  bool close_pending_ = false;
  bool ending_ = false;
};

}  // namespace itarnvale
