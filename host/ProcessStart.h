// How the server process starts: its command line, the choice between
// service mode and an ordinary start, the systemd unit of the service
// "ITARNVALE", the class registration, and the messages to the service
// manager and the journal.
//
// Switches are compared without regard to letter case and take the prefix
// "-", "--" or "/". "\install" and "\uninstall" choose service mode without
// being the install switches. "StartUpLoad" counts only as the first
// argument, exactly so written and without a prefix. Anything else on the
// command line is a mistake that ends the process with the usage text
// before it does anything: a mistyped switch never starts a server.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "IniFile.h"
#include "TypeLibrary.h"

namespace itarnvale {

inline constexpr const char* kServiceName = "ITARNVALE";
inline constexpr const char* kServiceDescription = "Tarnvale Device Driver InterFace";
inline constexpr const char* kServiceUnit = "ITARNVALE.service";
// The class registration: the catalogue (in the home folder) and the socket
// unit with its service (in the unit folder) that start the server when a
// client connects to the activation socket.
inline constexpr const char* kClassCatalogue = "ITarnvaleDrv.classes.json";
inline constexpr const char* kActivationSocketUnit = "ITARNVALE-automation.socket";
inline constexpr const char* kActivationServiceUnit = "ITARNVALE-automation.service";
inline constexpr const char* kActivationSocket = "itarnvale-activation.sock";

struct CommandLine {
  bool install = false;        // "-install" or "/install"
  bool uninstall = false;
  bool silent = false;
  bool service_switch = false; // "install" or "uninstall" with any of "-", "/", "\"
  bool regserver = false;
  bool unregserver = false;
  bool embedding = false;      // "AUTOMATION" or "EMBEDDING": a start on a client's demand
  bool start_upload = false;   // first argument exactly "StartUpLoad"
  std::optional<std::string> home;  // "--home DIR"
  bool help = false;           // "HELP", "H" or "?"
  // One line for each argument that was not understood: an unknown switch,
  // a word that is not the first "StartUpLoad", "--home" without a folder.
  std::vector<std::string> problems;
};

// `args` without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The switches, the exit statuses and where the home folder is, for people.
std::string UsageText();

// Exit status of a command line that asks for the usage text or holds
// problems: 2, after the usage text went to `out` (asked for) or the
// problems and the usage text to `err`. Nothing when the process goes on.
inline constexpr int kUsageExitStatus = 2;
std::optional<int> EndForUsage(const CommandLine& cmd, std::ostream& out, std::ostream& err);

// Service mode: a service switch, or the process is the service itself:
// started by systemd (`invocation_id` set) in the unit "ITARNVALE.service",
// as the last component of a line of /proc/self/cgroup (`cgroup`) says.
bool ChooseServiceMode(const CommandLine& cmd, const char* invocation_id, const std::string& cgroup);
// ChooseServiceMode with this process's environment and cgroup.
bool StartedAsService(const CommandLine& cmd);
// Started by systemd as the unit `unit` (environment and cgroup).
bool StartedByServiceManagerAs(const char* invocation_id, const std::string& cgroup, const std::string& unit);
// This process was started by systemd as ITARNVALE.service.
bool StartedByServiceManager();

// The folder of the unit files: $ITARNVALE_UNIT_DIR, else [Options] UnitDir,
// else /etc/systemd/system for root and the user's systemd folder
// ($XDG_CONFIG_HOME/systemd/user, ~/.config/systemd/user) otherwise.
std::filesystem::path UnitFolder(const IniFile& options);

std::filesystem::path ExecutablePath();

// Text of a systemd unit's ExecStart= for these arguments (quoted, "%"
// doubled).
std::string UnitCommandLine(const std::vector<std::string>& argv);

// The service: ITARNVALE.service (Type=notify, automatic start through the
// wants link of its target). Throw std::runtime_error; UninstallService of
// a service that is not installed throws too.
void InstallService(const std::filesystem::path& unit_dir, const std::filesystem::path& exe,
                    const std::filesystem::path& home);
void UninstallService(const std::filesystem::path& unit_dir);

// The class registration of the fifteen creatable classes. WriteRegistration
// rewrites only the files whose content changed. Throw std::runtime_error.
void WriteRegistration(const automation::TypeLibrary& lib, const std::filesystem::path& unit_dir,
                       const std::filesystem::path& exe, const std::filesystem::path& home);
void RemoveRegistration(const std::filesystem::path& unit_dir, const std::filesystem::path& home);
// Whether the classes are registered for the server of `home` (its
// catalogue is there).
bool RegistrationPresent(const std::filesystem::path& home);
// The catalogue's JSON text.
std::string ClassCatalogue(const automation::TypeLibrary& lib, const std::filesystem::path& exe,
                           const std::filesystem::path& home);

// Log lines go to standard error with the journal's priority prefixes
// ("<6>", "<4>", "<3>"), which the journal reads from a service's stderr.
void UseJournalLog();

// Sends `state` ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET when it is set.
// Returns whether a message was sent.
bool NotifyServiceManager(const std::string& state);

}  // namespace itarnvale
