/*
 * Resolves the paths clients name into folders opened one step at a time, and places files there.
 * Walk checks a path against the allowed folders, opens each folder below one without following
 * links, and returns a Place. File and Folder call Walk, and their Place feeds OpenToRead,
 * MayWrite, MakeEmpty or MoveInto. MoveInto records each file it places in made_, under mu_, and
 * only those files may be replaced later. StagingFolder makes a private folder beside a target so
 * a library's output can be moved into place.
 */
#include "ClientPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <system_error>

#include "IniFile.h"
#include "Log.h"

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

std::system_error SystemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A folder path without a trailing separator.
fs::path WithoutTrailingSeparator(fs::path p) {
  // "/media/" has no filename, so it becomes "/media"; "/" is its own root path and stays as it
  // is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
  return p;
}

// A name no one else picks: ".itarnvale-<random>-<serial><suffix>".
std::string FreshName(const char* suffix) {
  static std::atomic<uint64_t> serial{0};
  static const uint64_t salt = std::random_device{}() * 0x100000001ull ^ std::random_device{}();
  // The salt is fixed for the process and the serial counts up, so names within one process never
  // repeat.
  return ".itarnvale-" + std::to_string(salt) + "-" + std::to_string(serial.fetch_add(1)) + suffix;
}

}  // namespace

std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::vector<fs::path> AllowedFolders(const fs::path& home) {
  const std::string list = IniFile::Load(home / "ITarnvale.ini").Get("Options", "AllowedFolders", "");
  // A key that is present but empty also gives these defaults, because Get returns the same "" as
  // a missing key.
  if (list.empty()) return {home / kClientFolderName, "/media", "/run/media"};
  std::vector<fs::path> folders;
  // Running to size() inclusive lets the last piece be read when there is no trailing ';'. For
  // "files; /mnt/usb ;" the result is home/files and /mnt/usb, and the empty tail is dropped.
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::string one = list.substr(at, end - at);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    if (!one.empty()) folders.push_back(fs::path(one).is_relative() ? home / one : fs::path(one));
    at = end + 1;
  }
  return folders;
}

std::string ClientPaths::Place::ProcPath() const {
  // A refused place, or a missing one with nothing opened, has no folder to point through, so the
  // resolved text is used.
  if (!dir.valid()) return shown;
  std::string path = ProcPathOf(dir.get());
  if (!rest.empty()) path += "/" + rest.string();
  if (!name.empty()) path += "/" + name;
  return path;
}

ClientPaths::ClientPaths(const fs::path& home) : home_(home), client_folder_(home / kClientFolderName) {
  struct stat st {};
  // If stat fails, home_id_ stays empty and IsHome is then always false.
  if (::stat(home_.c_str(), &st) == 0) home_id_ = FileId{st.st_dev, st.st_ino};
  // A link or a file in the client folder's place is not used (every path
  // under it is then refused).
  if (::lstat(client_folder_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    LogWarning("the client folder " + client_folder_.string() +
               " is not a folder (a link or a file is there); clients' paths under it are refused until it is");
  for (const fs::path& folder : AllowedFolders(home_)) {
    // As configured and as the file system spells it: a client may name
    // either.
    std::error_code ec;
    const fs::path spelled = WithoutTrailingSeparator(fs::absolute(folder, ec).lexically_normal());
    const bool client = spelled == WithoutTrailingSeparator(client_folder_.lexically_normal());
    // The client folder's own name is never resolved: it is no link.
    const fs::path resolved = client ? fs::weakly_canonical(home_, ec) / kClientFolderName
                                     : WithoutTrailingSeparator(fs::weakly_canonical(spelled, ec));
    // Spellings already present are skipped. Recording the client folder's spellings is what makes
    // Walk open it with O_NOFOLLOW.
    for (const fs::path& f : {spelled, resolved}) {
      if (f.empty() || std::find(folders_.begin(), folders_.end(), f) != folders_.end()) continue;
      folders_.push_back(f);
      if (client) client_spellings_.push_back(f);
    }
  }
}

// The cache is keyed by home under its own lock, so every caller with the same home shares one
// made_ set.
std::shared_ptr<ClientPaths> ClientPaths::For(const fs::path& home) {
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<ClientPaths>> all;
  std::lock_guard lock(mu);
  std::shared_ptr<ClientPaths>& one = all[home];
  if (!one) one = std::make_shared<ClientPaths>(home);
  return one;
}

bool ClientPaths::IsHome(int fd) const {
  struct stat st {};
  return home_id_ && ::fstat(fd, &st) == 0 && FileId{st.st_dev, st.st_ino} == *home_id_;
}

ClientPaths::Place ClientPaths::Walk(const std::string& client_path, bool folder) const {
  Place out;
  // An empty path, or one with an embedded NUL that the C calls would cut short, is refused.
  if (client_path.empty() || client_path.find('\0') != std::string::npos) return out;
  fs::path p(client_path);
  if (p.is_relative()) p = client_folder_ / p;
  p = p.lexically_normal();
  // A trailing separator, as in "a/b/", names a folder: it is refused as a file and trimmed as a
  // folder.
  if (!p.has_filename()) {
    if (!folder) return out;
    p = WithoutTrailingSeparator(p);
  }
  out.shown = p.string();
  // The client folder is made when a client's path first leads into it, so
  // a start that serves no client leaves the home as it was.
  const fs::path in_client = p.lexically_relative(client_folder_);
  // The client folder itself relates as ".", which also counts. mkdir's result is ignored, because
  // an existing folder is the usual case.
  if (!in_client.empty() && *in_client.begin() != "..") ::mkdir(client_folder_.c_str(), 0700);
  // The first folder that lexically contains the path wins, so the order of folders_ (configured
  // order, spelled before resolved) decides.
  for (const fs::path& base : folders_) {
    const fs::path rel = p.lexically_relative(base);
    // An empty result means a different root, and a leading ".." means outside this folder.
    if (rel.empty() || *rel.begin() == "..") continue;
    std::vector<std::string> parts;
    for (const fs::path& part : rel)
      if (part != "." && !part.empty()) parts.push_back(part.string());
    if (!folder) {
      if (parts.empty()) return out;  // an allowed folder is no file
      out.name = parts.back();
      parts.pop_back();
    }
    // An allowed folder is the administrator's: a link to it counts. The
    // client folder is the server's own and is no link.
    const bool client = std::find(client_spellings_.begin(), client_spellings_.end(), base) != client_spellings_.end();
    const int no_link = client ? O_NOFOLLOW : 0;
    UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | no_link));
    if (!dir.valid()) {
      // Only a missing allowed folder gives kMissing, with no dir open; any other failure refuses.
      if (errno != ENOENT) return out;
      out.outcome = Outcome::kMissing;
      return out;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      // O_PATH opens a component without read permission. With O_NOFOLLOW, a link is opened as
      // itself and then refused below.
      UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (next.valid() && ::fstat(next.get(), &st) != 0) return out;
      if (next.valid() && S_ISLNK(st.st_mode)) return out;
      // For example, base /media with parts ["usb","x"] where "usb" is absent gives kMissing,
      // dir=/media and rest="usb/x".
      if (!next.valid() || !S_ISDIR(st.st_mode)) {
        // Not there, or a file where a folder should be: the file
        // system's own answer comes when it is used.
        if (next.valid() || errno == ENOENT || errno == ENOTDIR) {
          fs::path rest;
          for (size_t j = i; j < parts.size(); ++j) rest /= parts[j];
          out.outcome = Outcome::kMissing;
          out.dir = std::move(dir);
          out.rest = rest;
          return out;
        }
        return out;
      }
      dir = std::move(next);
    }
    // Nothing of a client's lies directly in the home folder.
    if (IsHome(dir.get())) return out;
    out.outcome = Outcome::kFound;
    out.dir = std::move(dir);
    return out;
  }
  // No allowed folder contains the path, so it is refused.
  return out;
}

ClientPaths::Place ClientPaths::File(const std::string& client_path) const { return Walk(client_path, false); }

ClientPaths::Place ClientPaths::Folder(const std::string& client_path) const { return Walk(client_path, true); }

std::optional<UniqueFd> ClientPaths::OpenToRead(const Place& file, bool* refused) const {
  *refused = file.outcome == Outcome::kRefused;
  if (file.outcome != Outcome::kFound) return std::nullopt;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is then refused as not regular. A link
  // fails with ELOOP, which counts as refused.
  UniqueFd fd(::openat(file.dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    *refused = errno == ELOOP;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *refused = true;
    return std::nullopt;
  }
  return fd;
}

bool ClientPaths::ReplaceableLocked(int dir, const std::string& name) const {
  struct stat st {};
  // A free name is replaceable. Another fstatat failure is not. A taken name must be a regular,
  // single-link file recorded in made_.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && made_.count(FileId{st.st_dev, st.st_ino}) != 0;
}

bool ClientPaths::MayWrite(const Place& file) const {
  if (file.outcome != Outcome::kFound) return false;
  // MakeEmpty repeats this check inside MoveInto under the lock, since the answer can change
  // between the two calls.
  std::lock_guard lock(mu_);
  return ReplaceableLocked(file.dir.get(), file.name);
}

bool ClientPaths::MakeEmpty(const Place& file) {
  if (!MayWrite(file)) return false;
  std::string temp;
  UniqueFd fd;
  // A taken name (EEXIST) tries another, up to 16 names. Any other error throws.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = FreshName(".part");
    fd.reset(::openat(file.dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) throw SystemError("cannot create " + file.shown);
  }
  if (!fd.valid()) throw std::system_error(EEXIST, std::generic_category(), "no free name beside " + file.shown);
  // The temporary file is closed empty before it is renamed.
  fd.reset();
  try {
    // On false or on a throw, the temporary file is removed, so the folder is left as it was.
    if (MoveInto(file.dir.get(), temp, file.dir.get(), file.name)) return true;
  } catch (...) {
    ::unlinkat(file.dir.get(), temp.c_str(), 0);
    throw;
  }
  ::unlinkat(file.dir.get(), temp.c_str(), 0);
  return false;
}

bool ClientPaths::MoveInto(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name) {
  std::lock_guard lock(mu_);
  // The check and the rename share one lock hold, so two placements cannot both take a free name.
  if (!ReplaceableLocked(to_dir, to_name)) return false;
  struct stat old {};
  const bool taken = ::fstatat(to_dir, to_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  int moved = -1;
  if (!taken) {
    // A name found free is taken only while it is free.
    moved = ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EEXIST) return false;
    // A file system without the flag: the check above under the lock is
    // what there is.
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) moved = -1;
    else if (moved != 0) throw SystemError("cannot place " + to_name);
  }
  // A taken name, or a file system without RENAME_NOREPLACE, uses a plain renameat that replaces
  // the file.
  if (moved != 0 && ::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0)
    throw SystemError("cannot place " + to_name);
  // The replaced file is no longer at that name, so its id is dropped.
  if (taken) made_.erase(FileId{old.st_dev, old.st_ino});
  struct stat now {};
  // The new file's id is recorded so a later call may replace it.
  if (::fstatat(to_dir, to_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode))
    made_.insert(FileId{now.st_dev, now.st_ino});
  return true;
}

// The parent is duplicated so the folder can be removed from it even after the caller closes its
// descriptor.
StagingFolder::StagingFolder(int parent) : parent_(::fcntl(parent, F_DUPFD_CLOEXEC, 0)) {
  if (!parent_.valid()) throw SystemError("cannot keep a folder open");
  for (int attempt = 0; attempt < 16; ++attempt) {
    name_ = FreshName(".part");
    if (::mkdirat(parent_.get(), name_.c_str(), 0700) == 0) break;
    if (errno != EEXIST) throw SystemError("cannot make a folder for the file");
    // Clearing the name lets an exhausted loop be told apart from success.
    name_.clear();
  }
  if (name_.empty()) throw std::system_error(EEXIST, std::generic_category(), "no free folder name");
  fd_.reset(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd_.valid()) {
    // The error is captured before unlinkat can change errno.
    const std::system_error e = SystemError("cannot open the folder made for the file");
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    throw e;
  }
}

StagingFolder::~StagingFolder() {
  // Only what the library left: regular files, no folders.
  for (const std::string& f : Files()) ::unlinkat(fd_.get(), f.c_str(), 0);
  ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

std::string StagingFolder::ProcPath() const { return ProcPathOf(fd_.get()); }

std::vector<std::string> StagingFolder::Files() const {
  std::vector<std::string> names;
  // fdopendir takes this descriptor and closedir closes it, so a fresh one keeps fd_ open.
  const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    // Checked without following links, so links and subfolders are left out.
    if (::fstatat(fd_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

}  // namespace itarnvale
