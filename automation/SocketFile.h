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

}  // namespace itarnvale
