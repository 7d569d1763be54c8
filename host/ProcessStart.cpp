/*
 * Handles how the process starts. It parses the command line, decides whether the process runs as
 * the systemd service, and writes and removes the systemd units for the service and for socket
 * activation, together with a JSON class catalogue in the home folder. It also routes log lines to
 * the journal and sends state messages to the service manager through NOTIFY_SOCKET. Units are
 * written through WriteIfChanged and enabled with hand-made wants links, as `systemctl enable`
 * would, in the folder UnitFolder picks. ParseCommandLine's result feeds EndForUsage and
 * ChooseServiceMode.
 */
#include "ProcessStart.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "JsonValue.h"
#include "Log.h"

namespace itarnvale {

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s) {
  // Casting to unsigned char is needed because toupper on a negative char value is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The switch name of `arg` and its prefix, or nothing when `arg` has none.
std::optional<std::pair<char, std::string>> SplitSwitch(const std::string& arg) {
  if (arg.size() < 2) return std::nullopt;
  // "--home" gives ('-', "HOME"). A bare "--" fails the size test and falls to the next line,
  // giving ('-', "-"), which no name matches.
  if (arg.rfind("--", 0) == 0 && arg.size() > 2) return std::make_pair('-', Upper(arg.substr(2)));
  // "/?" gives ('/', "?") and "\install" gives ('\\', "INSTALL"); a word without a prefix gives
  // nothing.
  if (arg[0] == '-' || arg[0] == '/' || arg[0] == '\\') return std::make_pair(arg[0], Upper(arg.substr(1)));
  return std::nullopt;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file yields an empty string, because the stream is failed from the
  // start.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` to `file` unless it holds exactly that already; through a
// temporary file and a rename, so a reader never sees half a file. The file
// gets `mode` whatever the umask.
void WriteIfChanged(const fs::path& file, const std::string& text, fs::perms mode) {
  std::error_code ec;
  // An unchanged file is left alone, so its mtime stays and nothing is rewritten on repeated
  // installs.
  if (fs::exists(file, ec) && ReadText(file) == text) return;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The flush comes before the check so that a failed write of buffered text shows in the stream
    // state.
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // The mode is set explicitly because the process umask of 077 would leave the new file 0600.
  fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  // The rename is within one folder, so it replaces the target in one step.
  if (!ec) fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(tmp, rec);
    throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
  }
}

// Unit files and their folders are for the service manager and the
// administrator to read; they hold no secret, so they stay readable by all
// although the process umask is 077.
constexpr fs::perms kUnitFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read;
constexpr fs::perms kUnitFolderMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;
// Files in the home folder: owner only.
constexpr fs::perms kHomeFileMode = fs::perms::owner_read | fs::perms::owner_write;

// Makes `dir` and its missing parents, each new one with kUnitFolderMode.
void MakeFolder(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks upward and collects ancestors that do not exist. It stops at the first one that exists
  // or cannot be checked, at an empty relative parent, or at the root, whose parent is itself.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec) || ec) break;  // an error shows when the folder is made
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Folders are made from the outermost down, so each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (!ec) fs::permissions(*it, kUnitFolderMode, fs::perm_options::replace, ec);
    if (ec) throw std::runtime_error("cannot make " + dir.string() + ": " + ec.message());
  }
  std::error_code ec;
  // Catches a path that already exists but is a file, and any failure the walk up skipped.
  if (!fs::is_directory(dir, ec))
    throw std::runtime_error("cannot make " + dir.string() + ": " + (ec ? ec.message() : "not a folder"));
}

// The target whose wants folder enables a unit at boot (or at login).
std::string BootTarget() { return geteuid() == 0 ? "multi-user.target" : "default.target"; }

// systemd's `enable`: a link in <target>.wants to the unit file.
void Enable(const fs::path& unit_dir, const std::string& unit, const std::string& target) {
  fs::path wants = unit_dir / (target + ".wants");
  MakeFolder(wants);
  fs::path link = wants / unit;
  std::error_code ec;
  // An existing link is removed first, because create_symlink fails on an occupied path. The
  // target "../unit" is relative to the wants folder.
  fs::remove(link, ec);
  fs::create_symlink(fs::path("..") / unit, link, ec);
  if (ec) throw std::runtime_error("cannot link " + link.string() + ": " + ec.message());
}

// Removes the unit file and every wants link to it; returns whether the
// unit file was there.
bool RemoveUnit(const fs::path& unit_dir, const std::string& unit) {
  std::error_code ec;
  // remove returns false without an error when the unit file is missing.
  bool existed = fs::remove(unit_dir / unit, ec);
  if (ec) throw std::runtime_error("cannot remove " + (unit_dir / unit).string() + ": " + ec.message());
  // Iterates with an error code, so an unreadable unit folder ends the cleanup quietly.
  for (fs::directory_iterator it(unit_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".wants" || !it->is_directory()) continue;
    std::error_code rec;
    // Only symbolic links are removed, and a wants folder left empty goes too; one that holds only
    // this unit's link disappears.
    if (fs::is_symlink(p / unit, rec)) fs::remove(p / unit, rec);
    if (fs::is_empty(p, rec)) fs::remove(p, rec);
  }
  return existed;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // StartUpLoad is recognised only as the first argument and only in this exact case; anywhere
    // else it is an unexpected argument.
    if (i == 0 && arg == "StartUpLoad") {
      cmd.start_upload = true;
      continue;
    }
    auto sw = SplitSwitch(arg);
    if (!sw) {
      cmd.problems.push_back("unexpected argument '" + arg + "'");
      continue;
    }
    const auto& [prefix, name] = *sw;
    if (name == "INSTALL" || name == "UNINSTALL") {
      cmd.service_switch = true;
      // "-install" and "/install" set `install`; "\install" sets only `service_switch`, choosing
      // service mode without installing.
      if (prefix != '\\') (name == "INSTALL" ? cmd.install : cmd.uninstall) = true;
      continue;
    }
    // Apart from install and uninstall, a switch written with a backslash is refused.
    if (prefix == '\\') {
      cmd.problems.push_back("unknown switch '" + arg + "'");
      continue;
    }
    if (name == "HOME") {
      // --home takes the next argument whatever it looks like, so "--home -silent" uses "-silent"
      // as the folder.
      if (i + 1 < args.size())
        cmd.home = args[++i];
      else
        cmd.problems.push_back("'" + arg + "' needs a folder");
    } else if (name == "SILENT") {
      cmd.silent = true;
    } else if (name == "REGSERVER") {
      cmd.regserver = true;
    } else if (name == "UNREGSERVER") {
      cmd.unregserver = true;
    } else if (name == "AUTOMATION" || name == "EMBEDDING") {
      cmd.embedding = true;
    } else if (name == "HELP" || name == "H" || name == "?") {
      cmd.help = true;
    } else {
      cmd.problems.push_back("unknown switch '" + arg + "'");
    }
  }
  return cmd;
}

std::string UsageText() {
  return "Usage: itarnvale [StartUpLoad] [switch ...] [--home DIR]\n"
         "\n"
         "The device-driver server of the card-reader terminals. Without a switch\n"
         "that ends it, it serves the automation objects until SIGTERM or SIGINT.\n"
         "\n"
         "Switches, in any letter case, written with -, -- or /:\n"
         "  -install         write and enable the service ITARNVALE.service, then end\n"
         "  -uninstall       remove the service, then end\n"
         "  -silent          with -install or -uninstall: no confirmation line\n"
         "  -regserver       write the class registration, then end\n"
         "  -unregserver     remove the class registration, then end\n"
         "  -embedding       (also -automation) a start on a client's demand: the\n"
         "                   server ends when the last object is released\n"
         "  --home DIR       the home folder; else $ITARNVALE_HOME, else the folder\n"
         "                   of the executable\n"
         "  -help            (also -h, /?) this text\n"
         "  StartUpLoad      only as the first argument, exactly so written: marks\n"
         "                   the start of real-time collection in the log\n"
         "\\install and \\uninstall choose service mode without installing anything.\n"
         "\n"
         "Only one server runs on a home folder, and one per runtime folder\n"
         "($ITARNVALE_RUNTIME_DIR); a start while another holds either is refused.\n"
         "\n"
         "Exit status: 0 the server ended normally or a switch did its work; 1 an\n"
         "error or a refused start (the reason is logged); 2 this text, asked for\n"
         "or after a command line that was not understood.\n";
}

std::optional<int> EndForUsage(const CommandLine& cmd, std::ostream& out, std::ostream& err) {
  // Problems take precedence over help, so "-help -x" reports the problem on `err` instead of
  // printing the usage to `out`.
  if (!cmd.problems.empty()) {
    for (const std::string& p : cmd.problems) err << "itarnvale: " << p << "\n";
    err << "\n" << UsageText();
    err.flush();
    return kUsageExitStatus;
  }
  if (cmd.help) {
    out << UsageText();
    out.flush();
    return kUsageExitStatus;
  }
  return std::nullopt;
}

bool StartedByServiceManagerAs(const char* invocation_id, const std::string& cgroup, const std::string& unit) {
  // Both signs are required: a non-empty INVOCATION_ID and a cgroup line whose last path component
  // is the unit name, such as "0::/system.slice/NAME.service".
  if (invocation_id == nullptr || *invocation_id == '\0') return false;
  std::istringstream lines(cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    auto slash = line.rfind('/');
    if (slash != std::string::npos && line.substr(slash + 1) == unit) return true;
  }
  return false;
}

bool ChooseServiceMode(const CommandLine& cmd, const char* invocation_id, const std::string& cgroup) {
  return cmd.service_switch || StartedByServiceManagerAs(invocation_id, cgroup, kServiceUnit);
}

bool StartedByServiceManager() {
  return StartedByServiceManagerAs(std::getenv("INVOCATION_ID"), ReadText("/proc/self/cgroup"), kServiceUnit);
}

bool StartedAsService(const CommandLine& cmd) {
  return ChooseServiceMode(cmd, std::getenv("INVOCATION_ID"), ReadText("/proc/self/cgroup"));
}

fs::path UnitFolder(const IniFile& options) {
  // Order of choice: $ITARNVALE_UNIT_DIR, then Options/UnitDir in the ini, then
  // /etc/systemd/system for root, then the user unit folder under $XDG_CONFIG_HOME or ~/.config.
  // An unset HOME falls back to "/".
  if (const char* dir = std::getenv("ITARNVALE_UNIT_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::string configured = options.Get("Options", "UnitDir", "");
  if (!configured.empty()) return configured;
  if (geteuid() == 0) return "/etc/systemd/system";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    return fs::path(xdg) / "systemd" / "user";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "systemd" / "user";
}

fs::path ExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the bare program name is used.
  return ec ? fs::path("itarnvale") : exe;
}

// Each argument is put in double quotes, with quotes and backslashes escaped and % doubled,
// because systemd expands % specifiers; /opt/a b%/x becomes "/opt/a b%%/x".
std::string UnitCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : a) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '%') out += '%';
      out += c;
    }
    out += '"';
  }
  return out;
}

void InstallService(const fs::path& unit_dir, const fs::path& exe, const fs::path& home) {
  MakeFolder(unit_dir);
  std::ostringstream unit;
  unit << "# The service " << kServiceName << ", written by \"itarnvale -install\" and removed by\n"
       << "# \"itarnvale -uninstall\".\n"
       << "[Unit]\n"
       << "Description=" << kServiceDescription << "\n"
       << "\n[Service]\n"
       << "Type=notify\n"
       << "ExecStart=" << UnitCommandLine({exe.string(), "--home", home.string()}) << "\n"
       << "TimeoutStartSec=5s\n"
       << "TimeoutStopSec=5s\n"
       << "\n[Install]\n"
       << "WantedBy=" << BootTarget() << "\n";
  // A repeated install rewrites the unit only when its text changed, and always recreates the
  // wants link.
  WriteIfChanged(unit_dir / kServiceUnit, unit.str(), kUnitFileMode);
  Enable(unit_dir, kServiceUnit, BootTarget());
}

void UninstallService(const fs::path& unit_dir) {
  // Wants links are cleaned up before the missing unit is reported.
  if (!RemoveUnit(unit_dir, kServiceUnit))
    throw std::runtime_error(std::string("the service ") + kServiceName + " is not installed in " + unit_dir.string());
}

std::string ClassCatalogue(const automation::TypeLibrary& lib, const fs::path& exe, const fs::path& home) {
  Json classes = Json::array();
  for (const auto& c : lib.coclasses) {
    // Classes that are not creatable, or that have no threading model, are left out of the
    // catalogue.
    if (!c.creatable || c.threading.empty()) continue;
    classes.push_back({{"coclass", c.name},
                       {"clsid", c.clsid},
                       {"progid", c.progid},
                       {"description", c.description},
                       {"threading", c.threading},
                       {"interface", c.iface.iid}});
  }
  Json doc = {
      {"typelib", {{"name", lib.name}, {"guid", lib.guid}, {"version", lib.version}, {"help", lib.help}}},
      {"server",
       {{"executable", exe.string()},
        {"home", home.string()},
        {"socket", (home / "itarnvale.sock").string()},
        {"activation_socket", (home / kActivationSocket).string()},
        {"activation_unit", kActivationSocketUnit}}},
      {"classes", std::move(classes)},
  };
  // Indented by two, with a closing newline.
  return doc.dump(2) + "\n";
}

void WriteRegistration(const automation::TypeLibrary& lib, const fs::path& unit_dir, const fs::path& exe,
                       const fs::path& home) {
  MakeFolder(unit_dir);
  std::ostringstream socket;
  socket << "# Starts the automation server when a client connects; written by\n"
         << "# \"itarnvale -regserver\" and removed by \"itarnvale -unregserver\".\n"
         << "[Unit]\n"
         << "Description=" << kServiceDescription << " (automation activation)\n"
         << "\n[Socket]\n"
         << "ListenStream=" << (home / kActivationSocket).string() << "\n"
         << "SocketMode=0600\n"
         << "Service=" << kActivationServiceUnit << "\n"
         << "\n[Install]\n"
         << "WantedBy=sockets.target\n";
  std::ostringstream service;
  service << "# The automation server started on a client's demand; it ends when the\n"
          << "# client releases its last object.\n"
          << "[Unit]\n"
          << "Description=" << kServiceDescription << " (automation)\n"
          << "Requires=" << kActivationSocketUnit << "\n"
          << "\n[Service]\n"
          << "Type=notify\n"
          << "ExecStart=" << UnitCommandLine({exe.string(), "-Embedding", "--home", home.string()}) << "\n";
  // The service unit is written before the socket unit that names it, and the socket is enabled
  // last.
  WriteIfChanged(unit_dir / kActivationServiceUnit, service.str(), kUnitFileMode);
  WriteIfChanged(unit_dir / kActivationSocketUnit, socket.str(), kUnitFileMode);
  Enable(unit_dir, kActivationSocketUnit, "sockets.target");
  // The catalogue lives in the home folder and is kept owner-only, unlike the unit files.
  WriteIfChanged(home / kClassCatalogue, ClassCatalogue(lib, exe, home), kHomeFileMode);
}

bool RegistrationPresent(const fs::path& home) {
  std::error_code ec;
  // Registration is judged only by the catalogue file in the home folder.
  return fs::exists(home / kClassCatalogue, ec);
}

void RemoveRegistration(const fs::path& unit_dir, const fs::path& home) {
  // Return values are ignored: absent units are no error here, unlike in UninstallService.
  RemoveUnit(unit_dir, kActivationSocketUnit);
  RemoveUnit(unit_dir, kActivationServiceUnit);
  std::error_code ec;
  fs::remove(home / kClassCatalogue, ec);
  if (ec) throw std::runtime_error("cannot remove " + (home / kClassCatalogue).string() + ": " + ec.message());
}

void UseJournalLog() {
  SetLogSink([](LogLevel level, const std::string& text) {
    // The prefixes are syslog priorities that the journal reads from stderr: <6> for info, <4> for
    // warning, and <3> for every other level.
    const char* prio = level == LogLevel::Info ? "<6>" : level == LogLevel::Warning ? "<4>" : "<3>";
    std::fprintf(stderr, "%s%s\n", prio, text.c_str());
    std::fflush(stderr);
  });
}

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // Returns false when the process was not given a notification socket.
  if (path == nullptr || *path == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  // The path is copied without its NUL because the address length passed below counts only the
  // path bytes, so a path that fills sun_path is refused.
  if (len >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, len);
  // A leading '@' names an abstract socket, whose address starts with a NUL byte instead.
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The length covers exactly the path bytes; for an abstract name, trailing zeros would otherwise
  // become part of the name.
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; the message counts as sent only if
  // every byte went.
  bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len) ==
              static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

}  // namespace itarnvale
