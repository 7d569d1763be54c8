// The single-instance rules: one server per home folder, and one per
// runtime folder. Each rule is a lock file held with flock(2) for the life
// of the process; the kernel drops the lock when the process ends, however
// it ends, so a crashed server never blocks the next start.
//
//   home lock     "itarnvale.lock" in the home folder. Taken before anything
//                 in the home is written, removed or bound: a second server
//                 on the same home, whatever its runtime folder, touches
//                 nothing of the first (socket, api.port, token, databases).
//   runtime lock  "ITARNVALE" in the runtime folder: $ITARNVALE_RUNTIME_DIR,
//                 else /run/itarnvale for root and $XDG_RUNTIME_DIR/itarnvale
//                 for anyone else (/tmp/itarnvale-<uid> without
//                 XDG_RUNTIME_DIR). The folder is made 0700 when missing and
//                 used only when it is a real folder (not a symbolic link) of
//                 this user that nobody else may write to: otherwise another
//                 user could make the predictable /tmp folder first and hold
//                 the lock, or plant a link in the lock's place.
//
// A lock file is opened without following a symbolic link, made 0600 when
// missing, and used only when it is a regular file of this user with one
// name. It holds the holder's process id, for people and for the message of
// a refused start; the lock itself is the flock. The file stays when the
// server ends (removing it could let two servers lock two different files);
// a server that ends cleanly empties it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace itarnvale {

inline constexpr const char* kInstanceLockName = "ITARNVALE";
inline constexpr const char* kHomeLockName = "itarnvale.lock";

std::filesystem::path RuntimeFolder();

// Why a runtime folder whose lstat(2) result is `st` cannot hold the lock of
// a process running as `euid`; empty when it can. It must be a folder, not
// a symbolic link, owned by `euid`, and closed to writes by group and
// others. The text names `folder` and the fix.
std::string RuntimeFolderProblem(const std::filesystem::path& folder, const struct stat& st, uid_t euid);

// Makes `folder` with mode 0700 when it is missing (missing parents as the
// umask gives), then checks it with lstat(2) as above. Empty, or why the
// folder cannot be used.
std::string PrepareRuntimeFolder(const std::filesystem::path& folder);

// Move-only owner of one lock file's flock; releases it when it goes.
class SingleInstanceLock {
 public:
  enum class Outcome {
    kAcquired,  // this process holds the lock
    kHeld,      // another process holds it
    kUnusable,  // the file cannot be made or used (see `problem`)
  };
  struct Attempt {
    Outcome outcome = Outcome::kUnusable;
    std::optional<long> holder;  // kHeld: the process id in the file, when it could be read
    std::string problem;         // kUnusable: why, naming the file
  };

  // Takes the lock of `file` without waiting; on kAcquired `lock` holds it
  // and the file holds this process's id. Never follows a symbolic link and
  // never changes a file it does not lock.
  static Attempt TryAcquire(const std::filesystem::path& file, SingleInstanceLock& lock);

  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(SingleInstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  void Release();
  int fd_ = -1;
};

// The two rules as a start applies them. Each returns true with `lock`
// holding the lock, or false with `refusal` saying why this process must
// not serve: the holder (with its process id when the file says it), or
// what is wrong with the folder or the file, and the fix.
bool TakeRuntimeLock(const std::filesystem::path& folder, SingleInstanceLock& lock, std::string& refusal);
bool TakeHomeLock(const std::filesystem::path& home, SingleInstanceLock& lock, std::string& refusal);

}  // namespace itarnvale
