// A simulated terminal on a channel: a loopback address with a free port,
// or the given address (a pty path, a fixed port).
#pragma once

#include <cstdint>
#include <string>

#include "Simulator.h"

namespace itarnvale::test {

inline sim::TerminalConfig SimTerminal(int32_t id, sim::ChannelKind channel, std::string address = "") {
  sim::TerminalConfig c;
  c.id = id;
  c.channel = channel;
  c.address = address.empty() ? "127.0.0.1:0" : std::move(address);
  return c;
}

}  // namespace itarnvale::test
