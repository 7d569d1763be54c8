// Start on a client's demand through systemd's socket activation: systemd
// listens on the activation socket, starts the server when a client
// connects, and passes the listening socket (LISTEN_PID, LISTEN_FDS; the
// first passed descriptor is 3). The relay accepts on it, the pending
// client first, and carries every connection byte for byte, both ways, to
// the endpoint's own Unix socket, where it is an ordinary connection.
//
// Thread-safety: main thread only (everything runs on the apartment).
#pragma once

#include <filesystem>
#include <memory>

#include "Apartment.h"

namespace itarnvale {

class ActivationRelay {
 public:
  ActivationRelay(Apartment& apartment, std::filesystem::path endpoint_socket);
  ~ActivationRelay();
  ActivationRelay(const ActivationRelay&) = delete;
  ActivationRelay& operator=(const ActivationRelay&) = delete;

  // Takes the listening socket passed to this process, if any, and starts
  // accepting; clears LISTEN_PID and LISTEN_FDS. Returns whether one was
  // passed.
  bool AdoptPassedSocket();
  // Stops accepting and closes every relayed connection.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace itarnvale
