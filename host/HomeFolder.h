// The server's home folder: `--home DIR`, else $ITARNVALE_HOME, else the
// folder of the executable. The ini files, the SQLite files, the error log,
// the endpoint's token and socket, and the sibling marker live there.
//
// Its files hold secrets (the token) and personal data (the records), so
// the server keeps them to their owner: the process runs with umask 077, a
// home folder the server makes is 0700, and the token is used only from a
// file nobody else may read. A folder that already exists is never changed
// (it may be the executable's folder, shared with others); what is open to
// other users there is reported, with the command that closes it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace itarnvale {

// The permission bits of `mode` as people write them for chmod: "0755".
std::string OctalMode(mode_t mode);

// The home folder, absolute. Made when missing, with mode 0700 (its missing
// parents get what the umask gives).
std::filesystem::path ResolveHomeFolder(const std::optional<std::string>& home_option);

// One line for each thing in `home` that other users may read or change:
// the folder itself, and the server's data files (BaseData.db and its -wal
// and -shm, Error.txt). Each line names the path, its mode and the fix.
std::vector<std::string> HomeFolderWarnings(const std::filesystem::path& home);

// The endpoint's token, kept in the file api.token. A missing file is made
// with open(O_CREAT | O_EXCL) and mode 0600 in one step, then written and
// synced, so there is never a moment when someone else could read it. An
// existing file is used only when it is a regular file (not a symbolic
// link) of this user that grants group and others nothing (0600, 0400); an
// empty one (a start that ended while making it) is made again.
struct ApiToken {
  std::string token;    // empty when the file cannot be used
  std::string problem;  // why not, and how to fix it
};
ApiToken LoadOrCreateApiToken(const std::filesystem::path& file);

// Replaces `file` with `text`: written to a new owner-only file beside it
// (never through a symbolic link) and renamed over it, so a reader sees the
// old text or the new one, never half of it, and a link planted in its place
// is replaced, not followed. Returns why it failed, or nothing.
std::optional<std::string> ReplaceHomeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace itarnvale
