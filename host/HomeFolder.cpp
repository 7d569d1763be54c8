/*
 * Finds the server's home folder and keeps its files to their owner. It resolves the folder and
 * makes it when missing, reports group or other access on the folder and its data files, loads or
 * makes the API token, and swaps a home file's text in by rename. Every file made here is opened
 * with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, so it is never reached through a symbolic link
 * and is never readable by others before it is written. ModeOf feeds HomeFolderWarnings, NewToken
 * and WriteAll serve the token path, and OctalMode formats modes for the messages.
 */
#include "HomeFolder.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

// The permission bits of `path` (not following a symbolic link), or
// nothing when it is not there.
std::optional<mode_t> ModeOf(const fs::path& path) {
  struct stat st {};
  // lstat reports a link's own mode, so a symbolic link at the path fails the S_ISDIR and S_ISREG
  // tests of the callers. The whole st_mode is returned, type bits included, which is why callers
  // can test the type.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

// A token of 160 random bits as 40 hexadecimal digits; empty when the
// kernel gives no random bytes.
std::string NewToken() {
  unsigned char bytes[20];
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues from offset `got` until all
  // 20 bytes are in. An interrupted call is retried; any other failure returns an empty string,
  // which the caller reports with errno.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string token;
  // Each byte becomes two digits, high nibble first: 0xa7 gives "a7", so 20 bytes give 40
  // characters.
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Loops over short writes and retries EINTR. On any other error it returns false with errno still
// set by the failed write, so the caller can name the cause.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string OctalMode(mode_t mode) {
  char text[8];
  // Keeps the low twelve bits (set-id, sticky and rwx) and drops the file type, so a directory
  // with st_mode 040755 prints "0755". Four digits and the NUL fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

fs::path ResolveHomeFolder(const std::optional<std::string>& home_option) {
  fs::path p;
  // An empty option or an empty variable counts as unset, so "--home ''" falls through to
  // $ITARNVALE_HOME.
  if (home_option && !home_option->empty()) {
    p = *home_option;
  } else if (const char* env = std::getenv("ITARNVALE_HOME"); env != nullptr && *env != '\0') {
    p = env;
  } else {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, the working directory stands in for the executable's
    // folder.
    p = ec ? fs::current_path() : exe.parent_path();
  }
  std::error_code ec;
  // Only a folder that was missing is made and set to 0700; an existing one keeps its mode. When
  // the existence check itself fails, nothing is made. Parents made by create_directories get what
  // the umask gives; only the last folder is replaced with owner_all.
  if (!fs::exists(p, ec) && !ec && fs::create_directories(p, ec))
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::path abs = fs::absolute(p, ec);
  // When the path cannot be made absolute, it is returned as given; otherwise it is normalised, so
  // "/srv/./x/../home" becomes "/srv/home".
  return ec ? p : abs.lexically_normal();
}

std::vector<std::string> HomeFolderWarnings(const fs::path& home) {
  std::vector<std::string> lines;
  // A missing home, or one that is a link or not a folder, gets no line about the folder itself.
  if (auto mode = ModeOf(home); mode && S_ISDIR(*mode)) {
    // Write access for group or others is the graver case and wins. 0775 gets the "can be changed"
    // line, 0755 the milder "open" line, and 0700 no line.
    if ((*mode & (S_IWGRP | S_IWOTH)) != 0)
      lines.push_back("the home folder " + home.string() + " (mode " + OctalMode(*mode) +
                      ") can be changed by other users, who could replace its settings and files; fix: chmod 700 " +
                      home.string() + ", or give the server a folder of its own (--home DIR)");
    else if ((*mode & (S_IRWXG | S_IRWXO)) != 0)
      lines.push_back("the home folder " + home.string() + " (mode " + OctalMode(*mode) +
                      ") is open to other users; fix: chmod 700 " + home.string() +
                      ", or give the server a folder of its own (--home DIR)");
  }
  // A file that is missing, is not a regular file, or grants group and others nothing (0600, 0400)
  // gives no line; 0644 gives one.
  for (const char* name : {"BaseData.db", "BaseData.db-wal", "BaseData.db-shm", "Error.txt"}) {
    const fs::path file = home / name;
    auto mode = ModeOf(file);
    if (!mode || !S_ISREG(*mode) || (*mode & (S_IRWXG | S_IRWXO)) == 0) continue;
    lines.push_back(file.string() + " (mode " + OctalMode(*mode) + ") is open to other users; fix: chmod 600 " +
                    file.string());
  }
  return lines;
}

ApiToken LoadOrCreateApiToken(const fs::path& file) {
  const std::string name = file.string();
  // Another server making the same file at the same moment makes the
  // creation fail with EEXIST; the file is then read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_NOFOLLOW makes open fail with ELOOP on a link, which is handled below. O_NONBLOCK keeps
    // open from hanging on a FIFO placed at the path; fstat then rejects the FIFO as not a regular
    // file.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st {};
      // The checks use the open descriptor, not the path, so they describe the very file that is
      // then read.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {{}, name + " is not a regular file; fix: remove it (a new token is made at the next start)"};
      }
      if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return {{}, name + " belongs to another user; fix: remove it (a new token is made at the next start)"};
      }
      // Any group or other bit refuses the token: 0600 and 0400 pass, 0640 does not.
      if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        return {{}, name + " (mode " + OctalMode(st.st_mode) +
                        ") is open to other users, so its token is not used; fix: chmod 600 " + name +
                        ", or, if someone else may have read it, remove it (a new token is made at the next start)"};
      }
      std::string text;
      char buf[256];
      ssize_t n;
      // Reading stops at end of file or once 4096 bytes are in; the last 256-byte chunk may carry
      // it slightly past that.
      while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          int err = errno;
          ::close(fd);
          return {{}, "cannot read " + name + ": " + std::strerror(err)};
        }
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      // Only the first line counts, and trailing CR, spaces and tabs are trimmed, so "abc \r\n"
      // yields "abc". Without a newline, find gives npos and the whole text is kept.
      std::string token = text.substr(0, text.find('\n'));
      while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
      // A first line that is empty after trimming counts as an empty file. The file is removed and
      // made anew in this same attempt.
      if (!token.empty()) return {token, {}};
      // Empty: a start ended between making the file and writing it.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return {{}, "cannot remove the empty " + name + ": " + std::strerror(errno)};
    } else if (errno == ELOOP) {
      // ELOOP from O_NOFOLLOW means the last path component is a symbolic link.
      return {{}, name + " is a symbolic link; fix: remove it (a new token is made at the next start)"};
    } else if (errno != ENOENT) {
      return {{}, "cannot open " + name + ": " + std::strerror(errno)};
    }

    // Reached when the file was missing, or was empty and has just been removed.
    const std::string token = NewToken();
    if (token.empty()) return {{}, std::string("no random bytes for a new token: ") + std::strerror(errno)};
    // O_EXCL fails with EEXIST when another process created the file first; the loop then goes
    // back and reads that process's token.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {{}, "cannot make " + name + ": " + std::strerror(errno)};
    }
    // errno is saved before close can overwrite it, so the message names the write or fsync
    // failure.
    const bool written = WriteAll(fd, token + "\n") && ::fsync(fd) == 0;
    const int err = errno;
    // On any failure the file is removed, so no half-written token is left for a later start to
    // read.
    if (::close(fd) != 0 || !written) {
      ::unlink(file.c_str());
      return {{}, "cannot write " + name + ": " + std::strerror(written ? errno : err)};
    }
    return {token, {}};
  }
  // Reached after three attempts that each ended with EEXIST.
  return {{}, name + " keeps changing while it is read; fix: let one server make it"};
}

// The temporary file sits beside the target, as file + ".new", so the rename stays within one
// folder.
std::optional<std::string> ReplaceHomeFile(const fs::path& file, const std::string& text) {
  fs::path tmp = file;
  tmp += ".new";
  // A .new left by a start that ended half way, or planted: removed, not
  // opened (unlink removes a link itself).
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return "cannot remove " + tmp.string() + ": " + std::strerror(errno);
  // O_EXCL with O_NOFOLLOW: if anything reappears at the temporary path after the unlink, open
  // fails rather than writing through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot make " + tmp.string() + ": " + std::strerror(errno);
  const bool written = WriteAll(fd, text);
  const int err = errno;
  if (::close(fd) != 0 || !written) {
    const std::string why = std::strerror(written ? errno : err);
    ::unlink(tmp.c_str());
    return "cannot write " + tmp.string() + ": " + why;
  }
  // On a failed rename the temporary file is removed, so the next call starts without a leftover
  // .new.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return "cannot replace " + file.string() + ": " + why;
  }
  return std::nullopt;
}

}  // namespace itarnvale
