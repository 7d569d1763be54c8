// The process's open-file limit. Every connection the endpoint holds is a
// descriptor, so the server starts with the soft limit raised as far as the
// hard limit lets it (often 1024 soft against 524288 hard), and says where it
// stands.
#pragma once

#include <cstdint>
#include <string>

namespace itarnvale {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found at start
  uint64_t soft = 0;    // the soft limit now
  uint64_t hard = 0;
  std::string problem;  // why it could not be read or raised; empty when all went well
};

// Raises the soft RLIMIT_NOFILE to the hard limit. A hard limit without
// bound is taken as the kernel's ceiling (/proc/sys/fs/nr_open).
OpenFileLimit RaiseOpenFileLimit();

// "open-file limit 524288 (raised from 1024)", for the log.
std::string Describe(const OpenFileLimit& limit);

// The descriptors the directory's terminals take in real-time collection:
// one socket per upload terminal, one library connection per device worker
// that polls (at most one per polled terminal), and a margin for the
// server's own files, its listeners and a few clients.
struct TerminalDescriptors {
  uint64_t upload_terminals = 0;
  uint64_t polled_terminals = 0;
  uint64_t device_threads = 0;
  static constexpr uint64_t kMargin = 64;
  uint64_t needed() const;
};

// The warning to log when `limit` leaves too few descriptors for the
// terminals; empty when it is enough (or no limit could be read).
std::string OpenFileWarning(const OpenFileLimit& limit, const TerminalDescriptors& need);

}  // namespace itarnvale
