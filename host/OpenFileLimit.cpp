/*
 * Raises the soft RLIMIT_NOFILE of the process to its hard limit, or to the kernel's per-process
 * ceiling when the hard limit is unbounded, and records the values before and after in an
 * OpenFileLimit. Describe and OpenFileWarning read that record; the warning compares the soft
 * limit with TerminalDescriptors::needed().
 */
#include "OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace itarnvale {

namespace {

// The most descriptors a process may have open, whatever its limits say.
rlim_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  // A missing, unreadable or zero nr_open falls back to the built-in figure.
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1024 * 1024;  // the kernel's default ceiling
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit r;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    r.problem = std::string("cannot read the open-file limit: ") + std::strerror(errno);
    return r;
  }
  r.before = r.soft = now.rlim_cur;
  r.hard = now.rlim_max;
  rlim_t target = now.rlim_max == RLIM_INFINITY ? KernelCeiling() : now.rlim_max;
  // Nothing to do when the soft limit already reaches the target; `soft` then stays equal to
  // `before`, and Describe prints no "raised from".
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur >= target) return r;
  rlimit raised = now;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    r.problem = "cannot raise the open-file limit from " + std::to_string(now.rlim_cur) + " to " +
                std::to_string(target) + ": " + std::strerror(errno);
    return r;
  }
  r.soft = target;
  return r;
}

std::string Describe(const OpenFileLimit& limit) {
  std::string text = "open-file limit " + std::to_string(limit.soft);
  if (limit.soft != limit.before) text += " (raised from " + std::to_string(limit.before) + ")";
  return text;
}

uint64_t TerminalDescriptors::needed() const {
  // Each polled terminal needs a connection only while a device thread serves it, hence the min.
  // For example, 10 upload, 50 polled and 8 threads give 10 + 8 + 64 = 82.
  return upload_terminals + std::min(polled_terminals, device_threads) + kMargin;
}

std::string OpenFileWarning(const OpenFileLimit& limit, const TerminalDescriptors& need) {
  // A soft limit of 0 (never read) or an unbounded one gives no warning.
  if (limit.soft == 0 || limit.soft == RLIM_INFINITY || limit.soft >= need.needed()) return {};
  return "the open-file limit " + std::to_string(limit.soft) + " is too low for the terminals configured: " +
         std::to_string(need.upload_terminals) + " upload terminals (a socket each) and " +
         std::to_string(need.polled_terminals) + " polled terminals (up to " +
         std::to_string(std::min(need.polled_terminals, need.device_threads)) +
         " device connections) need about " + std::to_string(need.needed()) +
         " descriptors; raise the hard limit (LimitNOFILE= of the service, ulimit -Hn)";
}

}  // namespace itarnvale
