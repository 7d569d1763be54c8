/*
 * Prepares the path of a listening Unix socket before binding and removes that socket file at
 * shutdown. ClearStaleSocket inspects the path with lstat, so a symbolic link is judged as a link
 * and not by its target. It removes only a socket that nobody answers on, and throws for anything
 * else it finds there. IdentifySocketFile records the device and inode after binding, and
 * RemoveSocketFileIfSame later unlinks the path only if both still match.
 */
#include "SocketFile.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace itarnvale {

namespace {

// Only reached for non-sockets, because ClearStaleSocket tests S_ISSOCK first; the phrase
// completes "<path> is ...".
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  return "a device or other special file";
}

// Whether a process accepts connections on the socket file `path`. A
// connection refused (or a path too long to try) counts as nobody; a full
// backlog (EAGAIN) counts as somebody.
bool SomebodyListens(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is already
  // too long.
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  // Non-blocking, so connect never waits on a slow listener; a pending connection then reports
  // EINPROGRESS or EAGAIN.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Any other failure, such as ECONNREFUSED from a socket file with no process behind it, means
  // nobody listens.
  const bool listens = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return listens;
}

}  // namespace

void ClearStaleSocket(const std::filesystem::path& path) {
  const std::string name = path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing at the path: it is already free.
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot examine " + name + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode))
    throw std::runtime_error(name + " is " + KindOf(st.st_mode) +
                             ", not a socket: the endpoint cannot listen there (left as it is; fix: move it away)");
  if (SomebodyListens(path))
    throw std::runtime_error("another process serves on the socket " + name +
                             " (left as it is): the endpoint cannot listen there");
  // ENOENT is tolerated because the file may vanish between the check and the unlink, and the path
  // is free either way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot remove the stale socket " + name + ": " + std::strerror(errno));
}

SocketFileId IdentifySocketFile(const std::filesystem::path& path) {
  struct stat st {};
  // Any lstat failure or non-socket yields the default id, whose known is false.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

void RemoveSocketFileIfSame(const std::filesystem::path& path, const SocketFileId& id) {
  if (!id.known) return;
  const SocketFileId now = IdentifySocketFile(path);
  // Device and inode must both match, because inode numbers repeat across file systems.
  if (now.known && now.device == id.device && now.inode == id.inode) ::unlink(path.c_str());
}

}  // namespace itarnvale
