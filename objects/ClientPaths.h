// Files a client names (PhotoControl.SavePhoto, DevControl.DownLoadFontLibrary,
// the USB-stick files of UDiskControl): where they may lie and how they are
// opened, read and written. The folders come from AllowedFolders of
// [Options] in ITarnvale.ini (docs/settings.md).
//
// The rules, for every member:
//   - A relative path resolves under the client folder, "files" in the home
//     folder (made, 0700, when a client's path first leads into it); ".."
//     is taken as written.
//   - The path must lie inside one of the allowed folders (by default the
//     client folder, /media and /run/media). An allowed folder itself is
//     the administrator's and may be reached through links; below it no
//     link is followed: each folder on the way is opened with O_NOFOLLOW
//     relative to the one before, and a link anywhere (dangling or not)
//     refuses the path.
//   - The home folder is never a place for a client's file, whatever the
//     allowed folders say (it holds the server's settings, database, token
//     and socket): a file directly in it, or the home folder named as a
//     folder, is refused. The folder is recognised by its device and inode,
//     so no other spelling of it gets through.
//   - Nothing a client names is ever truncated or written in place. A file
//     is written whole under a new name (created exclusively) and renamed
//     into place. A name that is taken may be replaced only when this server
//     made the file there for a client (a regular file with one link, whose
//     device and inode the server noted when it placed it, during this run);
//     any other file, folder or link at that name refuses the call and stays
//     as it is.
// A refused path gives 12 (rcBadArgument) and touches nothing.
//
// Thread-safety: one ClientPaths serves every object of the process (main
// thread and device workers); the note of made files is guarded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.h"

namespace itarnvale {

using sdk::UniqueFd;

// The folder under the home folder that a client's relative path resolves
// under.
inline constexpr const char* kClientFolderName = "files";

// The allowed folders: AllowedFolders split at ';' (spaces around a folder
// dropped, a relative folder under `home`); without the key the client
// folder, /media and /run/media.
std::vector<std::filesystem::path> AllowedFolders(const std::filesystem::path& home);

// A file or folder opened here, as a path for a library in this process.
std::string ProcPathOf(int fd);

class ClientPaths {
 public:
  enum class Outcome {
    kFound,    // there, opened
    kMissing,  // inside an allowed folder, but a folder on the way or the file is not there
    kRefused,  // not a client's place (12)
  };

  // A place a client named: the folder that holds it (or, for a folder,
  // the folder itself), opened without following a link.
  struct Place {
    Outcome outcome = Outcome::kRefused;
    UniqueFd dir;               // the deepest folder opened
    std::string name;           // a file: its name in `dir`
    std::filesystem::path rest; // kMissing: what is not there, below `dir`
    std::string shown;          // the path as resolved, for messages

    // The place as a path this process can hand to a library: through
    // /proc/self/fd, so it reaches exactly the folder opened here and no
    // link on the way is followed again.
    std::string ProcPath() const;
  };

  // Reads AllowedFolders; writes nothing.
  explicit ClientPaths(const std::filesystem::path& home);

  // The one ClientPaths of the process for `home`.
  static std::shared_ptr<ClientPaths> For(const std::filesystem::path& home);

  // A file `client_path` names: its folder opened and its name.
  Place File(const std::string& client_path) const;
  // A folder `client_path` names (an allowed folder itself included).
  Place Folder(const std::string& client_path) const;

  // Opens a found file for reading: a regular file, not through a link.
  // nullopt (and `*refused` true) for a link or anything but a regular
  // file; nullopt (and `*refused` false) when it is not there.
  std::optional<UniqueFd> OpenToRead(const Place& file, bool* refused) const;

  // Whether the name of `file` may receive a new file: free, or a file this
  // server placed there for a client.
  bool MayWrite(const Place& file) const;

  // Makes the file `file` names new and empty: a new file beside it,
  // created exclusively, renamed into place, and noted as made for a
  // client. False when the name may not be written (nothing touched);
  // throws std::system_error when the file system refuses.
  bool MakeEmpty(const Place& file);

  // Moves the file `from_name` of folder `from_dir` to the name `to_name`
  // of folder `to_dir` (the same file system), with MayWrite's rule, and
  // notes it as made for a client. False (the file left where it was) when
  // the name may not be written; throws std::system_error when the file
  // system refuses.
  bool MoveInto(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name);

 private:
  struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
  };

  Place Walk(const std::string& client_path, bool folder) const;
  bool IsHome(int fd) const;
  bool ReplaceableLocked(int dir, const std::string& name) const;

  std::filesystem::path home_;
  std::filesystem::path client_folder_;
  // Each as configured (made absolute and normal) and as the file system
  // spells it; the client folder's spellings among them.
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> client_spellings_;
  std::optional<FileId> home_id_;
  // Held from the check of a name to the rename onto it, so two placements
  // never both take a free name.
  mutable std::mutex mu_;
  std::set<FileId> made_;  // GUARDED_BY(mu_)
};

// A folder of the server's own, made for one device library call inside a
// client's folder (so the library's file can be renamed from it into
// place): the library writes there and the server places what it wrote with
// ClientPaths::MoveInto. Removed, with anything left in it, when it goes.
class StagingFolder {
 public:
  // Makes it in the folder `parent` (which it keeps open); throws
  // std::system_error when it cannot be made.
  explicit StagingFolder(int parent);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  int fd() const { return fd_.get(); }
  // The folder for a library: /proc/self/fd/<fd>.
  std::string ProcPath() const;
  // The names of the regular files in it.
  std::vector<std::string> Files() const;

 private:
  UniqueFd parent_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace itarnvale
