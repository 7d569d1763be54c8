#include "SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace itarnvale {

namespace fs = std::filesystem;

fs::path RuntimeFolder() {
  if (const char* dir = std::getenv("ITARNVALE_RUNTIME_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (geteuid() == 0) return "/run/itarnvale";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
    return fs::path(xdg) / "itarnvale";
  return fs::path("/tmp") / ("itarnvale-" + std::to_string(geteuid()));
}

SingleInstanceLock::Outcome SingleInstanceLock::TryAcquire(const fs::path& folder, const std::string& name,
                                                           SingleInstanceLock& lock, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = "cannot make " + folder.string() + ": " + ec.message();
    return Outcome::kUnavailable;
  }
  fs::path file = folder / name;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + file.string() + ": " + std::strerror(errno);
    return Outcome::kUnavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::kHeld;
    error = "cannot lock " + file.string() + ": " + std::strerror(err);
    return Outcome::kUnavailable;
  }
  // The holder's process id, for people who look; the lock is the flock.
  std::string pid = std::to_string(getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)n;
  }
  lock = SingleInstanceLock();
  lock.fd_ = fd;
  return Outcome::kAcquired;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

}  // namespace itarnvale
