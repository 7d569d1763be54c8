/*
 * Implements the two start-up locks. RuntimeFolder picks a folder from the environment and the
 * effective uid, PrepareRuntimeFolder makes it when missing, and RuntimeFolderProblem vets its
 * lstat result. TryAcquire opens, checks and flocks one file, leaving the descriptor in a
 * SingleInstanceLock's fd_, which holds the lock until Release runs from the destructor or a
 * move-assignment. TakeRuntimeLock and TakeHomeLock turn TryAcquire's Outcome into true or a
 * refusal text, naming the holder's pid as HolderOf reads it back from the file.
 */
#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "HomeFolder.h"

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnFolderHint = ", or set ITARNVALE_RUNTIME_DIR to a folder of your own";

// The process id at the start of a lock file: digits up to a line end.
std::optional<long> HolderOf(int fd) {
  char text[32];
  // pread at offset 0 leaves the file position alone and reads at most 31 bytes, one short of the
  // buffer.
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  ssize_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before each multiply, so the value never passes about 10^9 and cannot overflow a
    // long.
    if (pid > 100000000) return std::nullopt;
    pid = pid * 10 + (text[i] - '0');
  }
  // "1234\n" and "1234" give 1234. "12a", an empty file and "0\n" give nothing, because a
  // non-newline follows the digits, no digit was read, or the pid is not positive.
  if (i == 0 || (i < n && text[i] != '\n') || pid <= 0) return std::nullopt;
  return pid;
}

std::string HolderText(const std::optional<long>& holder) {
  return holder ? " (pid " + std::to_string(*holder) + ")" : std::string();
}

}  // namespace

fs::path RuntimeFolder() {
  // An empty value counts as unset.
  if (const char* dir = std::getenv("ITARNVALE_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (geteuid() == 0) return "/run/itarnvale";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
    return fs::path(xdg) / "itarnvale";
  // The uid in the name keeps users apart; for example, uid 1000 gets /tmp/itarnvale-1000.
  return fs::path("/tmp") / ("itarnvale-" + std::to_string(geteuid()));
}

std::string RuntimeFolderProblem(const fs::path& folder, const struct stat& st, uid_t euid) {
  const std::string name = "the runtime folder " + folder.string();
  // Tested first: the mode comes from lstat, so a link shows as a link here rather than as its
  // target.
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link; fix: remove it" + kOwnFolderHint;
  if (!S_ISDIR(st.st_mode)) return name + " is not a folder; fix: remove it" + kOwnFolderHint;
  if (st.st_uid != euid)
    return name + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" + std::to_string(euid) +
           "), who could hold the lock or change its files; fix: have its owner remove it" + kOwnFolderHint;
  // Only the group and other write bits refuse the folder; others may still read it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return name + " (mode " + OctalMode(st.st_mode) + ") can be changed by other users; fix: chmod 700 " +
           folder.string() + kOwnFolderHint;
  return {};
}

std::string PrepareRuntimeFolder(const fs::path& folder) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link at this path is reported by RuntimeFolderProblem
  // instead of being followed.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return "cannot examine the runtime folder " + folder.string() + ": " + std::strerror(errno) + kOwnFolderHint;
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return "cannot make the runtime folder " + folder.string() + ": " + ec.message() + kOwnFolderHint;
    // EEXIST is tolerated when the folder appears between the lstat and the mkdir; the second
    // lstat then examines whatever is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make the runtime folder " + folder.string() + ": " + std::strerror(errno) + kOwnFolderHint;
    if (::lstat(folder.c_str(), &st) != 0)
      return "cannot examine the runtime folder " + folder.string() + ": " + std::strerror(errno);
  }
  return RuntimeFolderProblem(folder, st, ::geteuid());
}

SingleInstanceLock::Attempt SingleInstanceLock::TryAcquire(const fs::path& file, SingleInstanceLock& lock) {
  const std::string name = file.string();
  // O_NONBLOCK: a FIFO planted in the file's place must not hold the start up.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return {Outcome::kUnusable, {}, name + " is a symbolic link; fix: remove it"};
    return {Outcome::kUnusable, {}, "cannot open " + name + ": " + std::strerror(errno)};
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = "cannot examine " + name + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    problem = name + " is not a regular file; fix: remove it";
  else if (st.st_uid != ::geteuid())
    problem = name + " belongs to user " + std::to_string(st.st_uid) + "; fix: remove it";
  else if (st.st_nlink != 1)
    problem = name + " has other names (hard links), which the lock would write through; fix: remove it";
  if (!problem.empty()) {
    ::close(fd);
    return {Outcome::kUnusable, {}, problem};
  }
  // LOCK_NB returns at once; EWOULDBLOCK means another open file description holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    Attempt attempt{Outcome::kHeld, {}, {}};
    if (err == EWOULDBLOCK)
      attempt.holder = HolderOf(fd);
    else
      attempt = {Outcome::kUnusable, {}, "cannot lock " + name + ": " + std::strerror(err)};
    ::close(fd);
    return attempt;
  }
  // The holder's process id, for people and for the message of a refused
  // start; the lock is the flock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating first means a shorter pid leaves no old digits behind: "123456\n" becomes "42\n",
  // not "42\n456\n". A failed write is ignored because the flock is held either way.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;
  }
  // The move-assignment releases any lock that `lock` already held before taking the new
  // descriptor.
  lock = SingleInstanceLock();
  lock.fd_ = fd;
  return {Outcome::kAcquired, {}, {}};
}

void SingleInstanceLock::Release() {
  if (fd_ < 0) return;
  // Emptied while still locked, so the file never names a process that has
  // ended cleanly.
  const int emptied = ::ftruncate(fd_, 0);
  (void)emptied;
  ::close(fd_);
  // Resetting to -1 means a later Release, such as the destructor's, does nothing.
  fd_ = -1;
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  // Without this check, a self-move would close its own descriptor.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool TakeRuntimeLock(const fs::path& folder, SingleInstanceLock& lock, std::string& refusal) {
  // The folder is made and checked before the lock file is opened in it.
  if (std::string problem = PrepareRuntimeFolder(folder); !problem.empty()) {
    refusal = "not started: " + problem;
    return false;
  }
  const fs::path file = folder / kInstanceLockName;
  SingleInstanceLock::Attempt a = SingleInstanceLock::TryAcquire(file, lock);
  switch (a.outcome) {
    case SingleInstanceLock::Outcome::kAcquired:
      return true;
    case SingleInstanceLock::Outcome::kHeld:
      refusal = "not started: another server" + HolderText(a.holder) + " holds the single-instance lock " +
                file.string() + "; one server runs per runtime folder (a server of another home folder needs " +
                "a runtime folder of its own: ITARNVALE_RUNTIME_DIR)";
      return false;
    // Falls through to the common refusal for an unusable file after the switch.
    case SingleInstanceLock::Outcome::kUnusable:
      break;
  }
  refusal = "not started: the single-instance lock cannot be taken: " + a.problem;
  return false;
}

bool TakeHomeLock(const fs::path& home, SingleInstanceLock& lock, std::string& refusal) {
  const fs::path file = home / kHomeLockName;
  // The home folder is not prepared here: if it is missing, the open fails and the outcome is
  // kUnusable.
  SingleInstanceLock::Attempt a = SingleInstanceLock::TryAcquire(file, lock);
  switch (a.outcome) {
    case SingleInstanceLock::Outcome::kAcquired:
      return true;
    case SingleInstanceLock::Outcome::kHeld:
      refusal = "not started: another server" + HolderText(a.holder) + " is running on the home folder " +
                home.string() + " (it holds " + file.string() + "); one server runs per home folder";
      return false;
    case SingleInstanceLock::Outcome::kUnusable:
      break;
  }
  refusal = "not started: the lock of the home folder " + home.string() + " cannot be taken: " + a.problem;
  return false;
}

}  // namespace itarnvale
