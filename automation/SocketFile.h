// The file of a listening Unix socket: what may be removed before binding.
#pragma once

#include <filesystem>

namespace itarnvale {

// Makes `path` free for binding a listening Unix socket. Nothing there:
// nothing to do. A socket that nobody listens on (left behind by a server
// that did not end cleanly) is removed. Anything else is left as it is and
// the caller's start fails: a socket that answers (another process serves
// on it), a folder, a regular file, a symbolic link, a FIFO. Throws
// std::runtime_error that names the path and what is there.
//
// REQUIRES: the caller holds the lock that makes it the only server of the
// folder (the home lock), so that no other server of its own kind is
// binding or serving `path` at the same moment.
void ClearStaleSocket(const std::filesystem::path& path);

// What tells one socket file from another put in its place later.
struct SocketFileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool known = false;
};

// The identity of the socket file at `path` (not followed); unknown when
// there is none.
SocketFileId IdentifySocketFile(const std::filesystem::path& path);

// Removes `path` when it is still the socket file `id` names: a file, link
// or other socket put there since (by hand, or by a server started after
// ours was moved away) is left alone.
void RemoveSocketFileIfSame(const std::filesystem::path& path, const SocketFileId& id);

}  // namespace itarnvale
