// tarnvale-sim: terminals for the device library, from the command line.
//
//   tarnvale-sim --terminal "id=5,tcp=127.0.0.1:4001" [--terminal ...] [--state FILE]
//                [--control ADDRESS] [--search ADDRESS]
//   tarnvale-sim --site FILE ...   (one terminal description per line)
//
// With --state the terminals' device numbers, clocks, stored settings,
// stored records, flash, firmware versions and photos are kept in FILE
// across runs. With --control a loopback TCP
// listener takes text commands that inject faults, read counters and show or
// change the terminals' settings by name (docs/simulator.md).
//
// Prints one line "tarnvale-sim ready id=5 tcp=127.0.0.1:4001 ..." on
// standard output when every channel is open (port 0 in an address binds a
// free port, and the line shows it; " control=ADDRESS" ends it when asked
// for), then serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "ControlChannel.h"
#include "Simulator.h"

namespace {

void Usage() {
  std::cerr << "usage: tarnvale-sim --terminal \"id=N,tcp=HOST:PORT|udp=HOST:PORT|pty=PATH"
               "[,model=N][,generation=X][,version=X][,serial=N][,mac=TEXT][,records=N]"
               "[,capacity=N][,swipes=RATE][,cards=PATTERN][,flash=2|4][,photos=N][,listcapacity=N]\" ..."
               " [--site FILE] [--state FILE] [--control 127.0.0.1:PORT|PORT] [--search 127.0.0.1:PORT]\n"
               "record keys of --terminal:\n"
               "  records=N      records made at the first start (no state yet), one a minute,\n"
               "                 the last one a minute ago\n"
               "  capacity=N     records the terminal can hold (default 100000)\n"
               "  swipes=RATE    new records made per second while running (default 0: none)\n"
               "  cards=PATTERN  card numbers: the '#' digits count 1, 2, ... (default 10######)\n"
               "flash and photo keys of --terminal:\n"
               "  flash=2|4      flash memory size in MiB (default 2)\n"
               "  photos=N       generated photos made at the first start (no state yet)\n"
               "name-list key of --terminal:\n"
               "  listcapacity=N name-list entries (allowed, blocked, door-pass together) the\n"
               "                 terminal can hold (default 10000)\n"
               "control commands (one a line, answered \"ok ...\" or \"error <reason>\"):\n"
            << itarnvale::sim::ControlChannel::Usage();
}

}  // namespace

int main(int argc, char** argv) {
  using itarnvale::sim::ControlChannel;
  using itarnvale::sim::ParseTerminal;
  using itarnvale::sim::Simulator;
  using itarnvale::sim::TerminalConfig;

  std::vector<TerminalConfig> terminals;
  std::string state;
  std::string control;
  std::string search;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--terminal" && i + 1 < argc) {
      std::string error;
      auto t = ParseTerminal(argv[++i], &error);
      if (!t) {
        std::cerr << "tarnvale-sim: " << error << "\n";
        return 2;
      }
      terminals.push_back(*t);
    } else if (arg == "--site" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      auto site = in ? itarnvale::sim::ParseSite(text.str(), &error) : std::nullopt;
      if (!site) {
        std::cerr << "tarnvale-sim: " << argv[i] << ": " << (in ? error : "cannot read") << "\n";
        return 2;
      }
      terminals.insert(terminals.end(), site->begin(), site->end());
    } else if (arg == "--state" && i + 1 < argc) {
      state = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (arg == "--search" && i + 1 < argc) {
      search = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "tarnvale-sim: unknown argument " << arg << "\n";
      Usage();
      return 2;
    }
  }
  if (terminals.empty()) {
    Usage();
    return 2;
  }

  // Signals are taken by sigwait on this thread only: block them before the
  // service thread starts, so it inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    Simulator sim(std::move(terminals), state, search);
    std::optional<ControlChannel> channel;
    std::string ready = sim.ReadyLine();
    if (!control.empty()) {
      channel.emplace(sim, control);
      ready += " control=" + channel->Address();
    }
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "tarnvale-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
