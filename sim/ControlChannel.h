// The simulator's control channel: a loopback TCP listener that takes one
// text command per line and answers one line, "ok ..." or "error <reason>"
// (docs/simulator.md). Commands name terminals by their current device
// number.
//
// Thread-safety: one service thread (a std::jthread, stopped and joined by
// the destructor) serves every client; Execute may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "Net.h"
#include "Simulator.h"
#include "UniqueFd.h"

namespace itarnvale::sim {

class ControlChannel {
 public:
  // Listens on `address` ("127.0.0.1:0", "[::1]:4100", or a bare port on
  // 127.0.0.1). Throws std::runtime_error when the address cannot be read,
  // is not a loopback address (the channel has no login), or cannot be bound.
  ControlChannel(Simulator& sim, std::string_view address);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // The bound address, "127.0.0.1:40123".
  std::string Address() const { return bound_.ToString(); }

  // One command line (without its newline) and its reply line.
  std::string Execute(std::string_view line);

  // The commands, one per line: "terminals", "fault <id> drop <n>", ...
  static std::string Usage();

 private:
  void Run(std::stop_token stop);

  Simulator& sim_;
  sdk::UniqueFd listen_;
  sdk::UniqueFd wake_;  // eventfd: wakes the service thread to stop
  sdk::SocketAddress bound_;
  std::jthread thread_;  // last: started after everything it uses
};

}  // namespace itarnvale::sim
