// The single-instance rule: one server per runtime folder. The lock is the
// file "ITARNVALE" in the runtime folder, held with flock(2) for the life of
// the process; the kernel drops it when the process ends, however it ends,
// so a crashed server never blocks the next start.
//
// The runtime folder is $ITARNVALE_RUNTIME_DIR, else /run/itarnvale for root
// and $XDG_RUNTIME_DIR/itarnvale for anyone else (/tmp/itarnvale-<uid> when
// XDG_RUNTIME_DIR is not set). It is created when missing.
#pragma once

#include <filesystem>
#include <string>

namespace itarnvale {

inline constexpr const char* kInstanceLockName = "ITARNVALE";

std::filesystem::path RuntimeFolder();

// Move-only owner of the lock; releases it when it goes.
class SingleInstanceLock {
 public:
  enum class Outcome {
    kAcquired,    // this process is the one instance
    kHeld,        // another process holds the lock
    kUnavailable, // the lock file cannot be made (no folder, no right)
  };

  // Takes the lock `name` in `folder` without waiting. On kUnavailable,
  // `error` says why.
  static Outcome TryAcquire(const std::filesystem::path& folder, const std::string& name,
                            SingleInstanceLock& lock, std::string& error);

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace itarnvale
