// tarnvale-upload-sim: many upload terminals in one process (UploadFarm).
//
//   tarnvale-upload-sim --terminals FIRST-LAST [--terminals ...] [--bind 127.0.0.1]
//                       [--swipes RATE] [--records N] [--retry MS] [--state MS]
//                       [--drop P] [--duplicate P] [--reorder P] [--delay P] [--delay-ms MS]
//                       [--lose-ack P] [--seed N]
//
// Prints "terminal ID PORT" for each terminal, then "tarnvale-upload-sim ready N"
// once every socket is bound, and serves until SIGINT or SIGTERM; then prints
// one line of counters. docs/simulator.md describes it.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "UploadTerminals.h"

namespace {

void Usage() {
  std::cerr << "usage: tarnvale-upload-sim --terminals FIRST-LAST [--terminals ...] [--bind ADDRESS]\n"
               "  [--swipes RATE] [--records N] [--retry MS] [--state MS] [--drop P] [--duplicate P]\n"
               "  [--reorder P] [--delay P] [--delay-ms MS] [--lose-ack P] [--seed N]\n";
}

// The soft open-file limit raised to the hard one; a warning when the
// terminals asked for still do not fit.
void RaiseOpenFiles(size_t terminals) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t before = r.rlim_cur;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) r.rlim_cur = before;
  std::cerr << "tarnvale-upload-sim: open-file limit " << r.rlim_cur;
  if (r.rlim_cur != before) std::cerr << " (raised from " << before << ")";
  std::cerr << "\n";
  if (r.rlim_cur != RLIM_INFINITY && terminals + 64 > r.rlim_cur)
    std::cerr << "tarnvale-upload-sim: the open-file limit " << r.rlim_cur << " is too low for "
              << terminals << " terminals\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace itarnvale::sim;
  std::vector<int32_t> ids;
  UploadFarmOptions options;
  double swipes = 0;
  int records = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    std::string v = argv[++i];
    try {
      if (a == "--terminals") {
        auto dash = v.find('-');
        long first = std::stol(v.substr(0, dash));
        long last = dash == std::string::npos ? first : std::stol(v.substr(dash + 1));
        if (first < 0 || last > 0xFFFFFF || last < first) throw std::invalid_argument(v);
        for (long id = first; id <= last; ++id) ids.push_back(static_cast<int32_t>(id));
      } else if (a == "--bind") options.bind_address = v;
      else if (a == "--swipes") swipes = std::stod(v);
      else if (a == "--records") records = std::stoi(v);
      else if (a == "--retry") options.retry_ms = std::stoi(v);
      else if (a == "--state") options.state_ms = std::stoi(v);
      else if (a == "--drop") options.faults.drop = std::stod(v);
      else if (a == "--duplicate") options.faults.duplicate = std::stod(v);
      else if (a == "--reorder") options.faults.reorder = std::stod(v);
      else if (a == "--delay") options.faults.delay = std::stod(v);
      else if (a == "--delay-ms") options.faults.delay_ms = std::stoi(v);
      else if (a == "--lose-ack") options.faults.lose_ack = std::stod(v);
      else if (a == "--seed") options.faults.seed = static_cast<uint32_t>(std::stoul(v));
      else {
        Usage();
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "tarnvale-upload-sim: bad value for " << a << ": " << v << "\n";
      return 2;
    }
  }
  if (ids.empty()) {
    Usage();
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  RaiseOpenFiles(ids.size());
  try {
    UploadFarm farm(ids, options);
    for (int32_t id : ids) std::printf("terminal %d %u\n", id, farm.PortOf(id));
    std::printf("tarnvale-upload-sim ready %zu\n", ids.size());
    std::fflush(stdout);
    if (records > 0) farm.SwipeAll(records);
    farm.SetSwipeRate(swipes);
    int sig = 0;
    sigwait(&set, &sig);
    UploadFarmStats s = farm.Stats();
    std::printf("generated=%zu unacknowledged=%zu sent=%llu acks=%llu format_requests=%llu "
                "start_requests=%llu time_sets=%llu stops=%llu\n",
                farm.Generated().size(), farm.Unacknowledged(),
                static_cast<unsigned long long>(s.records_sent), static_cast<unsigned long long>(s.acks),
                static_cast<unsigned long long>(s.format_requests),
                static_cast<unsigned long long>(s.start_requests),
                static_cast<unsigned long long>(s.time_sets),
                static_cast<unsigned long long>(s.stops_received));
  } catch (const std::exception& e) {
    std::cerr << "tarnvale-upload-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
