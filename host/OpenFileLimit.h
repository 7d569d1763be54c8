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

}  // namespace itarnvale
