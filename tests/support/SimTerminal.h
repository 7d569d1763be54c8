// A simulated terminal on a channel: a loopback address with a free port,
// or the given address (a pty path, a fixed port).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Simulator.h"

namespace itarnvale::test {

inline sim::TerminalConfig SimTerminal(int32_t id, sim::ChannelKind channel, std::string address = "") {
  sim::TerminalConfig c;
  c.id = id;
  c.channel = channel;
  c.address = address.empty() ? "127.0.0.1:0" : std::move(address);
  return c;
}

// The records terminal i holds: (POS_Sequ, card number) each.
using HeldRecord = std::pair<long long, std::string>;
inline std::multiset<HeldRecord> HeldRecords(const sim::Simulator& sim, size_t i) {
  std::multiset<HeldRecord> out;
  const std::vector<int32_t> seq = sim.RecordSequences(i);
  const std::vector<std::string> cards = sim.RecordCards(i);
  for (size_t k = 0; k < seq.size() && k < cards.size(); ++k) out.insert({seq[k], cards[k]});
  return out;
}

}  // namespace itarnvale::test
