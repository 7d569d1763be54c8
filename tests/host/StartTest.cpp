// The pieces of the start-up on their own: the command line and the usage
// text, the choice of service mode, unit text quoting, the single-instance
// lock, the class catalogue, the home folder's modes and the token file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <optional>
#include <sstream>

#include "HomeFolder.h"
#include "JsonValue.h"
#include "ProcessStart.h"
#include "SingleInstance.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;

namespace {

// Each row feeds its arguments to ParseCommandLine and compares the result field by field. The
// rows show that -, -- and / prefixes match in any letter case. A backslash prefix is taken only
// for install and uninstall, and then it sets service_switch alone, without install or uninstall.
// StartUpLoad is a bare word matched with its exact case. The argument after --home is taken as
// the folder as it stands, even when it looks like a switch, such as "/install" or "-h".
TEST(CommandLine, SwitchesInEverySpelling) {
  // One row: the arguments, the expected CommandLine (designated initializers leave every other
  // field at its default) and at most one expected problem text.
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
    std::string problem;  // a text the problems hold; empty: none
  } cases[] = {
      {{}, {}, ""},
      {{"-install"}, {.install = true, .service_switch = true}, ""},
      {{"/INSTALL", "/Silent"}, {.install = true, .silent = true, .service_switch = true}, ""},
      {{"--uninstall", "-silent"}, {.uninstall = true, .silent = true, .service_switch = true}, ""},
      {{"\\install"}, {.service_switch = true}, ""},
      {{"\\Uninstall"}, {.service_switch = true}, ""},
      {{"-RegServer"}, {.regserver = true}, ""},
      {{"/unregserver"}, {.unregserver = true}, ""},
      {{"-Embedding"}, {.embedding = true}, ""},
      {{"/automation"}, {.embedding = true}, ""},
      {{"StartUpLoad"}, {.start_upload = true}, ""},
      {{"--home", "/install"}, {.home = "/install"}, ""},
      {{"/HOME", "h"}, {.home = "h"}, ""},
      {{"-Home", "-h"}, {.home = "-h"}, ""},
      {{"StartUpLoad", "--home", "h", "/AUTOMATION"}, {.embedding = true, .start_upload = true, .home = "h"}, ""},
      // The usage text, in every spelling.
      {{"--help"}, {.help = true}, ""},
      {{"-help"}, {.help = true}, ""},
      {{"/?"}, {.help = true}, ""},
      {{"-h"}, {.help = true}, ""},
      {{"/HELP"}, {.help = true}, ""},
      {{"-?"}, {.help = true}, ""},
      {{"-install", "--help"}, {.install = true, .service_switch = true, .help = true}, ""},
      // Not understood.
      {{"install"}, {}, "unexpected argument 'install'"},  // no prefix: not a switch
      {{"\\regserver"}, {}, "unknown switch '\\regserver'"},
      {{"\\help"}, {}, "unknown switch '\\help'"},
      {{"startupload"}, {}, "unexpected argument 'startupload'"},
      {{"-StartUpLoad"}, {}, "unknown switch '-StartUpLoad'"},
      {{"-embedding", "StartUpLoad"}, {.embedding = true}, "unexpected argument 'StartUpLoad'"},
      {{"--hlep"}, {}, "unknown switch '--hlep'"},
      {{"-instal"}, {}, "unknown switch '-instal'"},
      {{"-"}, {}, "unexpected argument '-'"},
      {{"--"}, {}, "unknown switch '--'"},
      {{"--home"}, {}, "'--home' needs a folder"},
      {{"-embedding", "/HOME"}, {.embedding = true}, "'/HOME' needs a folder"},
      {{"--home=h"}, {}, "unknown switch '--home=h'"},
  };
  for (const auto& k : cases) {
    std::string text;
    // Joins the arguments, each followed by a space, so the trace names the failing row; for
    // example {"/HOME", "h"} traces as "/HOME h ".
    for (const auto& a : k.args) text += a + " ";
    SCOPED_TRACE(text);
    CommandLine got = ParseCommandLine(k.args);
    // Each field is compared on its own, so a failure names the field that differs.
    EXPECT_EQ(got.install, k.want.install);
    EXPECT_EQ(got.uninstall, k.want.uninstall);
    EXPECT_EQ(got.silent, k.want.silent);
    EXPECT_EQ(got.service_switch, k.want.service_switch);
    EXPECT_EQ(got.regserver, k.want.regserver);
    EXPECT_EQ(got.unregserver, k.want.unregserver);
    EXPECT_EQ(got.embedding, k.want.embedding);
    EXPECT_EQ(got.start_upload, k.want.start_upload);
    EXPECT_EQ(got.home, k.want.home);
    EXPECT_EQ(got.help, k.want.help);
    if (k.problem.empty()) {
      // The conditional keeps the streamed message from indexing an empty problems vector and
      // shows the first unexpected problem when there is one.
      EXPECT_TRUE(got.problems.empty()) << (got.problems.empty() ? "" : got.problems[0]);
    } else {
      // ASSERT returns from the whole test, so later rows go unchecked once a row yields other
      // than exactly one problem; it keeps problems[0] in range.
      ASSERT_EQ(got.problems.size(), 1u);
      EXPECT_EQ(got.problems[0], k.problem);
    }
  }
}

// Parsing carries on past bad arguments. Each unknown switch or stray word adds its own problem,
// in argument order, while a valid switch among them (/Silent here) still takes effect.
TEST(CommandLine, EveryProblemIsNamed) {
  CommandLine got = ParseCommandLine({"-bogus", "word", "/Silent", "\\x"});
  EXPECT_TRUE(got.silent);
  EXPECT_EQ(got.problems, (std::vector<std::string>{"unknown switch '-bogus'", "unexpected argument 'word'",
                                                     "unknown switch '\\x'"}));
}

// EndForUsage returns nullopt when start-up should go on, and 2 otherwise. Help writes exactly the
// usage text to the out stream. A problem goes to the err stream as "itarnvale: " plus the
// problem, with the usage text also there. A problem outranks help: "--help -bogus" leaves the out
// stream empty.
TEST(Usage, HelpGoesToStandardOutputProblemsToStandardErrorBothEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    // nullopt: the program continues past the command line.
    std::optional<int> status;
    bool usage_on_out, usage_on_err;
    std::string err_line;  // the first line on standard error; empty: nothing there
  } cases[] = {
      {{}, std::nullopt, false, false, ""},
      {{"-install", "-silent"}, std::nullopt, false, false, ""},
      {{"StartUpLoad", "-embedding"}, std::nullopt, false, false, ""},
      {{"--help"}, 2, true, false, ""},
      {{"/?"}, 2, true, false, ""},
      {{"-regserver", "-h"}, 2, true, false, ""},
      {{"-bogus"}, 2, false, true, "itarnvale: unknown switch '-bogus'"},
      {{"--help", "-bogus"}, 2, false, true, "itarnvale: unknown switch '-bogus'"},
      {{"--home"}, 2, false, true, "itarnvale: '--home' needs a folder"},
  };
  for (const auto& k : cases) {
    std::string text;
    for (const auto& a : k.args) text += a + " ";
    SCOPED_TRACE(text);
    std::ostringstream out, err;
    // String streams stand in for standard output and standard error, so what each receives can be
    // compared exactly.
    EXPECT_EQ(EndForUsage(ParseCommandLine(k.args), out, err), k.status);
    EXPECT_EQ(out.str(), k.usage_on_out ? UsageText() : "");
    // Only checks that the usage text appears somewhere on the err stream, because the problem
    // line comes before it.
    EXPECT_EQ(err.str().find(UsageText()) != std::string::npos, k.usage_on_err) << err.str();
    // Takes the text up to the first newline; with no newline, find gives npos and substr keeps
    // the whole string, so an empty err stream yields "" and matches rows that expect nothing
    // there.
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), k.err_line);
  }
}

// Each switch spelling, the environment variable name and the backslash form must appear in the
// usage text; " 2 " is padded with spaces so that only a stand-alone status 2 counts.
TEST(Usage, TheTextNamesEverySwitchAndTheExitStatuses) {
  const std::string usage = UsageText();
  for (const char* word : {"-install", "-uninstall", "-silent", "-regserver", "-unregserver", "-embedding",
                           "-automation", "--home DIR", "StartUpLoad", "-help", "-h", "/?", "ITARNVALE_HOME",
                           "\\install", "Exit status", " 2 "})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
}

// ChooseServiceMode takes the parsed command line, the invocation id (null or empty when systemd
// did not start the process) and the cgroup line. Without a switch, it picks service mode only for
// a non-empty id and a cgroup ending in exactly ITARNVALE.service, under a system or a user
// instance. An install switch in either spelling gives service mode with no id at all; -regserver
// does not.
TEST(ServiceMode, StartedBySystemdAsTheUnitOrByASwitch) {
  // Lines in the cgroup v2 form "0::<path>", one per process, as /proc/self/cgroup gives them.
  const std::string as_unit = "0::/system.slice/ITARNVALE.service\n";
  const std::string as_user_unit = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/ITARNVALE.service\n";
  // Starts with the service name but goes on, so this row shows the whole unit name must match,
  // not a prefix.
  const std::string other_unit = "0::/system.slice/ITARNVALE-automation.service\n";
  const std::string shell = "0::/user.slice/user-1000.slice/session-3.scope\n";
  struct Case {
    std::vector<std::string> args;
    const char* invocation;
    std::string cgroup;
    bool service;
  } cases[] = {
      {{}, "abc", as_unit, true},
      {{}, "abc", as_user_unit, true},
      {{}, nullptr, as_unit, false},  // not started by systemd
      {{}, "", as_unit, false},
      {{}, "abc", other_unit, false},  // started on a client's demand
      {{}, "abc", shell, false},
      {{"-install"}, nullptr, shell, true},
      {{"\\install"}, nullptr, shell, true},
      {{"-regserver"}, nullptr, shell, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cgroup + (k.args.empty() ? "" : k.args[0]));
    EXPECT_EQ(ChooseServiceMode(ParseCommandLine(k.args), k.invocation, k.cgroup), k.service);
  }
}

TEST(UnitText, ExecStartQuotesEveryArgument) {
  EXPECT_EQ(UnitCommandLine({"/opt/itv/itarnvale", "--home", "/srv/a b"}),
            "\"/opt/itv/itarnvale\" \"--home\" \"/srv/a b\"");
  EXPECT_EQ(UnitCommandLine({"/x/100%", "say \"hi\"", "back\\slash"}),
            "\"/x/100%%\" \"say \\\"hi\\\"\" \"back\\\\slash\"");
}

// Permission bits of `p` (the link itself for a symbolic link); 07777 when
// it is not there.
mode_t ModeOf(const std::filesystem::path& p) {
  // Zero-filled so no field holds garbage if lstat fails.
  struct stat st {};
  // lstat reports a symbolic link's own mode, not its target's. 07777 has every permission and
  // special bit set, so a missing path does not equal the modes the tests expect.
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  // Drops the file-type bits and keeps setuid, setgid, sticky and rwx; for example S_IFDIR|0700
  // gives 0700.
  return st.st_mode & 07777;
}

// TryAcquire reports an outcome, and when the lock is held, the pid read from the file. Taking the
// lock writes the pid and a newline into a 0600 file. Assigning a default-constructed lock
// releases the old one and empties the file.
TEST(SingleInstance, OneHolderPerFileUntilItLetsGoAndTheFileNamesIt) {
  TempHome a;
  using Outcome = SingleInstanceLock::Outcome;
  const std::filesystem::path file = a / "lock";
  SingleInstanceLock first, second, elsewhere;
  auto got = SingleInstanceLock::TryAcquire(file, first);
  EXPECT_EQ(got.outcome, Outcome::kAcquired);
  EXPECT_TRUE(first.held());
  // For pid 4321 the file must read "4321\n".
  EXPECT_EQ(a.Read("lock"), std::to_string(getpid()) + "\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  // flock is per open file: a second opening in this process is refused too.
  got = SingleInstanceLock::TryAcquire(file, second);
  EXPECT_EQ(got.outcome, Outcome::kHeld);
  // The holder comes from the file's text, which the first lock wrote, so it is this process's
  // pid.
  EXPECT_EQ(got.holder, std::optional<long>(getpid()));
  EXPECT_FALSE(second.held());
  // A different path is a separate lock, unaffected by the one held on "lock".
  EXPECT_EQ(SingleInstanceLock::TryAcquire(a / "other", elsewhere).outcome, Outcome::kAcquired);
  first = SingleInstanceLock();  // let go: the file names nobody
  EXPECT_EQ(a.Read("lock"), "");
  // second succeeds now, which shows the release dropped the flock as well as emptying the file.
  EXPECT_EQ(SingleInstanceLock::TryAcquire(file, second).outcome, Outcome::kAcquired);
  // Held by a file that says nothing readable: held, without a holder.
  a.Write("lock", "not a pid\n");
  // second still holds the flock and only the text changed, so the refusal comes from the lock
  // itself.
  got = SingleInstanceLock::TryAcquire(file, first);
  EXPECT_EQ(got.outcome, Outcome::kHeld);
  EXPECT_EQ(got.holder, std::nullopt);
}

// Rows cover a symbolic link (live and dangling), a file with a second hard link, a folder, and a
// path in a missing folder; each gives kUnusable and a problem text. The checks after the loop
// show that no link was followed and nothing was made or changed.
TEST(SingleInstance, ALockFileThatIsNotAPlainFileOfOursIsNotUsedNorChanged) {
  TempHome a;
  a.Write("target", "keep\n");
  ::chmod((a / "target").c_str(), 0640);
  std::filesystem::create_symlink(a / "target", a / "link");
  std::filesystem::create_symlink(a / "nothing", a / "dangling");
  // Gives the target's inode a second name, which is what the hard-link row detects.
  std::filesystem::create_hard_link(a / "target", a / "second-name");
  std::filesystem::create_directory(a / "folder");
  struct Case {
    const char* name;
    std::string says;
  } cases[] = {
      {"link", "link is a symbolic link; fix: remove it"},
      {"dangling", "dangling is a symbolic link; fix: remove it"},
      {"second-name", "second-name has other names (hard links)"},
      {"folder", "cannot open"},
      {"missing-folder/lock", "cannot open"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SingleInstanceLock lock;
    auto got = SingleInstanceLock::TryAcquire(a / k.name, lock);
    EXPECT_EQ(got.outcome, SingleInstanceLock::Outcome::kUnusable);
    EXPECT_FALSE(lock.held());
    EXPECT_NE(got.problem.find(k.says), std::string::npos) << got.problem;
  }
  EXPECT_EQ(a.Read("target"), "keep\n");
  EXPECT_EQ(ModeOf(a / "target"), 0640u);
  // The dangling link's target was not made by opening through the link.
  EXPECT_FALSE(std::filesystem::exists(a / "nothing"));
}

// The stat struct is filled in by hand, so owner and type can take any value without real files.
// The folder is usable when it is a folder owned by me with no group or other write bit. Read or
// search bits for others and the sticky bit are accepted. Write by group or others, even with the
// sticky bit, another owner, a link or a non-folder is refused. Each refusal starts with the
// folder and names ITARNVALE_RUNTIME_DIR.
TEST(SingleInstance, ARuntimeFolderIsUsedOnlyWhenItIsAFolderOfOursNobodyElseMayChange) {
  const uid_t me = 1000;
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string says;  // empty: usable
  } cases[] = {
      {S_IFDIR | 0700, me, ""},
      {S_IFDIR | 0755, me, ""},
      {S_IFDIR | 0750, me, ""},
      {S_IFDIR | 01700, me, ""},
      {S_IFDIR | 0720, me, "(mode 0720) can be changed by other users; fix: chmod 700 /rt"},
      {S_IFDIR | 0702, me, "(mode 0702) can be changed by other users"},
      {S_IFDIR | 01777, me, "(mode 1777) can be changed by other users"},
      // Made first by someone else (the predictable /tmp/itarnvale-<uid>).
      {S_IFDIR | 0700, 1001, "belongs to user 1001, not to this user (1000)"},
      {S_IFDIR | 0700, 0, "belongs to user 0, not to this user (1000)"},
      {S_IFLNK | 0777, me, "is a symbolic link; fix: remove it"},
      {S_IFREG | 0600, me, "is not a folder; fix: remove it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " uid " + std::to_string(k.owner));
    struct stat st {};
    // The mode carries the type bits too, since the function judges both type and permissions.
    st.st_mode = k.mode;
    st.st_uid = k.owner;
    // The uid is passed in, so the result does not depend on who runs the test.
    const std::string problem = RuntimeFolderProblem("/rt", st, me);
    if (k.says.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // rfind with position 0 only matches at the start, so this is a starts-with check.
      EXPECT_EQ(problem.rfind("the runtime folder /rt", 0), 0u) << problem;
      EXPECT_NE(problem.find(k.says), std::string::npos) << problem;
      EXPECT_NE(problem.find("ITARNVALE_RUNTIME_DIR"), std::string::npos) << problem;
    }
  }
}

// Under umask 0, a folder made with a loose mode would come out open, so a 0700 result shows
// PrepareRuntimeFolder sets owner-only itself. The missing parent "a" is made as well. Paths below
// a regular file fail, and the problem carries the system's error text.
TEST(SingleInstance, AMissingRuntimeFolderIsMadeOwnerOnlyWhateverTheUmask) {
  TempHome t;
  const mode_t old = ::umask(0);
  // The umask is restored right after the call, before any assertion can end the test, so later
  // tests run with the old mask.
  EXPECT_EQ(PrepareRuntimeFolder(t / "a" / "rt"), "");
  ::umask(old);
  EXPECT_EQ(ModeOf(t / "a" / "rt"), 0700u);
  // Folders that cannot be made.
  t.Write("file", "x");
  // Both a direct child of the file and a deeper path give the not-a-directory error.
  for (const auto& folder : {t / "file" / "rt", t / "file" / "deeper" / "rt"}) {
    const std::string problem = PrepareRuntimeFolder(folder);
    EXPECT_NE(problem.find("the runtime folder " + folder.string() + ": "), std::string::npos) << problem;
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
    EXPECT_NE(problem.find("ITARNVALE_RUNTIME_DIR"), std::string::npos) << problem;
  }
}

// TakeHomeLock and TakeRuntimeLock return false and fill `refusal` when the lock is already taken.
// The home lock file is itarnvale.lock in the home folder, and the runtime lock is ITARNVALE in
// the runtime folder. This process holds both, so both refusals name getpid().
TEST(SingleInstance, ARefusedStartNamesTheHolderAndTheFolder) {
  TempHome home, run;
  SingleInstanceLock held_home, held_run, second;
  std::string refusal;
  ASSERT_TRUE(TakeHomeLock(home.path(), held_home, refusal)) << refusal;
  // run/rt does not exist beforehand, so success shows the folder is made before the lock file is
  // opened.
  ASSERT_TRUE(TakeRuntimeLock(run / "rt", held_run, refusal)) << refusal;
  const std::string pid = std::to_string(getpid());
  EXPECT_FALSE(TakeHomeLock(home.path(), second, refusal));
  EXPECT_EQ(refusal, "not started: another server (pid " + pid + ") is running on the home folder " +
                         home.path().string() + " (it holds " + (home / "itarnvale.lock").string() +
                         "); one server runs per home folder");
  EXPECT_FALSE(TakeRuntimeLock(run / "rt", second, refusal));
  // A starts-with check: the runtime refusal may carry more text after this fixed part.
  EXPECT_EQ(refusal.rfind("not started: another server (pid " + pid + ") holds the single-instance lock " +
                              (run / "rt" / "ITARNVALE").string() + "; one server runs per runtime folder",
                          0),
            0u)
      << refusal;
  EXPECT_FALSE(second.held());
}

// An ITARNVALE_RUNTIME_DIR value is used as it stands. Otherwise root gets /run/itarnvale and any
// other user gets XDG_RUNTIME_DIR/itarnvale. Only the branch for the running user is checked.
TEST(SingleInstance, RuntimeFolderFollowsTheEnvironment) {
  setenv("ITARNVALE_RUNTIME_DIR", "/tmp/itv-somewhere", 1);
  EXPECT_EQ(RuntimeFolder(), "/tmp/itv-somewhere");
  // Removed so that RuntimeFolder falls back to its defaults.
  unsetenv("ITARNVALE_RUNTIME_DIR");
  if (geteuid() == 0) {
    EXPECT_EQ(RuntimeFolder(), "/run/itarnvale");
  } else {
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(RuntimeFolder(), "/run/user/4242/itarnvale");
  }
}

// ClassCatalogue renders the embedded type library as JSON with 15 classes. Each class's coclass
// must exist in the library, its progid is "ITarnvaleDrv." plus the class name, and its clsid and
// description are copied over. The server socket is itarnvale.sock in the home folder passed as
// the third argument.
TEST(ClassCatalogue, FifteenCreatableClassesWithProgIdsAndDescriptions) {
  const auto& lib = automation::TypeLibrary::Embedded();
  Json doc = Json::parse(ClassCatalogue(lib, "/opt/itv/itarnvale", "/srv/itv"));
  ASSERT_EQ(doc["classes"].size(), 15u);
  for (const auto& c : doc["classes"]) {
    const auto* cls = lib.FindCoClass(c["coclass"].get<std::string>());
    // Stops this iteration's checks before cls would be dereferenced when null.
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(c["progid"], "ITarnvaleDrv." + cls->name);
    EXPECT_EQ(c["clsid"], cls->clsid);
    EXPECT_EQ(c["description"], cls->description);
    EXPECT_TRUE(c["threading"] == "single" || c["threading"] == "apartment") << c;
  }
  EXPECT_EQ(doc["server"]["socket"], "/srv/itv/itarnvale.sock");
}

// ---- The home folder and its files.

// Runs `body` with the process umask set to `mask`, then puts it back.
template <typename F>
void WithUmask(mode_t mask, F body) {
  // umask returns the previous mask, kept here to put it back after body.
  mode_t old = ::umask(mask);
  body();
  ::umask(old);
}

// ResolveHomeFolder makes a missing folder owner-only even under umask 0 and returns it. It leaves
// an existing folder's mode as it is. A relative path is resolved against the current folder into
// an absolute one, and its missing parent "rel" is made too.
TEST(HomeFolder, AMissingFolderIsMadeOwnerOnlyAnExistingOneIsLeftAsItIs) {
  TempHome t;
  WithUmask(0, [&] {
    EXPECT_EQ(ResolveHomeFolder((t / "made").string()), t / "made");
    // Opened to 0755 on purpose, so the later check shows ResolveHomeFolder did not tighten an
    // existing folder.
    std::filesystem::create_directory(t / "given");
    ::chmod((t / "given").c_str(), 0755);
    EXPECT_EQ(ResolveHomeFolder((t / "given").string()), t / "given");
  });
  EXPECT_EQ(ModeOf(t / "made"), 0700u);
  EXPECT_EQ(ModeOf(t / "given"), 0755u);
  // Relative to the current folder, made absolute.
  auto here = std::filesystem::current_path();
  // The relative path is resolved against this folder, so the expected result is t/rel/home.
  std::filesystem::current_path(t.path());
  EXPECT_EQ(ResolveHomeFolder(std::string("rel/home")), t / "rel" / "home");
  // The old working folder is restored before the temporary folders go away.
  std::filesystem::current_path(here);
  EXPECT_EQ(ModeOf(t / "rel" / "home"), 0700u);
}

TEST(HomeFolder, WarningsNameWhatIsOpenToOthersAndTheFix) {
  struct Case {
    mode_t folder;
    std::vector<std::pair<std::string, mode_t>> files;
    std::vector<std::string> want;  // a text each warning holds, in order
  } cases[] = {
      {0700, {}, {}},
      {0700, {{"BaseData.db", 0600}, {"Error.txt", 0600}, {"System.ini", 0644}}, {}},
      {0755, {}, {"(mode 0755) is open to other users; fix: chmod 700 "}},
      {0710, {}, {"(mode 0710) is open to other users; fix: chmod 700 "}},
      {0770, {}, {"(mode 0770) can be changed by other users"}},
      {0777, {}, {"(mode 0777) can be changed by other users"}},
      {0700,
       {{"BaseData.db", 0644}, {"BaseData.db-wal", 0640}, {"BaseData.db-shm", 0604}, {"Error.txt", 0660}},
       {"BaseData.db (mode 0644) is open to other users; fix: chmod 600 ",
        "BaseData.db-wal (mode 0640) is open to other users; fix: chmod 600 ",
        "BaseData.db-shm (mode 0604) is open to other users; fix: chmod 600 ",
        "Error.txt (mode 0660) is open to other users; fix: chmod 600 "}},
      {0750, {{"Error.txt", 0400}}, {"(mode 0750) is open"}},
  };
  for (const auto& k : cases) {
    TempHome t;
    SCOPED_TRACE(std::to_string(k.folder) + " " + std::to_string(k.files.size()));
    for (const auto& [name, mode] : k.files) {
      t.Write(name, "x");
      ::chmod((t / name).c_str(), mode);
    }
    ::chmod(t.path().c_str(), k.folder);
    // The warnings come back in the order the rows list them, so they are compared by position.
    std::vector<std::string> got = HomeFolderWarnings(t.path());
    ASSERT_EQ(got.size(), k.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i].find(k.want[i]), std::string::npos) << got[i];
      EXPECT_NE(got[i].find(t.path().string()), std::string::npos) << got[i];
    }
    ::chmod(t.path().c_str(), 0700);
  }
}

// For a missing file under umasks 000, 022 and 077, a 40-character lowercase hex token is written
// with a trailing newline into a 0600 file. The next call reads the same token back, and two
// separate homes get different tokens.
TEST(ApiToken, AMissingFileIsMadeOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    TempHome t;
    ApiToken got;
    WithUmask(mask, [&] { got = LoadOrCreateApiToken(t / "api.token"); });
    EXPECT_EQ(got.problem, "");
    // ASSERT stops before the character check runs on a token of the wrong size.
    ASSERT_EQ(got.token.size(), 40u);
    // npos means no character falls outside lowercase hex.
    EXPECT_EQ(got.token.find_first_not_of("0123456789abcdef"), std::string::npos) << got.token;
    EXPECT_EQ(ModeOf(t / "api.token"), 0600u);
    EXPECT_EQ(t.Read("api.token"), got.token + "\n");
    // Read back the next time, unchanged.
    ApiToken again = LoadOrCreateApiToken(t / "api.token");
    EXPECT_EQ(again.token, got.token);
    EXPECT_EQ(again.problem, "");
  }
  TempHome a, b;
  EXPECT_NE(LoadOrCreateApiToken(a / "api.token").token, LoadOrCreateApiToken(b / "api.token").token);
}

// An existing file with no group or other bits (0600, 0400) is used. Only its first line is kept,
// cut at CR or LF, and a missing final newline is fine. Any group or other bit, even read-only
// 0444 or execute-only 0610, refuses the token and names the mode and path. In each row the file's
// mode and content stay as they were.
TEST(ApiToken, AnExistingFileIsUsedOnlyWhenNobodyElseMayReadOrChangeIt) {
  struct Case {
    mode_t mode;
    std::string content;
    std::string token;    // what is used; empty: refused
    std::string problem;  // a text the problem holds
  } cases[] = {
      {0600, "planted\n", "planted", ""},
      {0400, "planted\n", "planted", ""},
      {0600, "planted\r\nsecond line\n", "planted", ""},
      {0600, "planted", "planted", ""},
      {0644, "planted\n", "", "(mode 0644) is open to other users, so its token is not used; fix: chmod 600 "},
      {0640, "planted\n", "", "(mode 0640) is open to other users"},
      {0604, "planted\n", "", "(mode 0604) is open to other users"},
      {0620, "planted\n", "", "(mode 0620) is open to other users"},
      {0602, "planted\n", "", "(mode 0602) is open to other users"},
      {0610, "planted\n", "", "(mode 0610) is open to other users"},
      {0444, "planted\n", "", "(mode 0444) is open to other users"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.mode) + " " + k.content);
    TempHome t;
    // The content is written before chmod, so read-only modes such as 0400 do not block the write.
    t.Write("api.token", k.content);
    ::chmod((t / "api.token").c_str(), k.mode);
    ApiToken got = LoadOrCreateApiToken(t / "api.token");
    EXPECT_EQ(got.token, k.token);
    if (k.problem.empty()) {
      EXPECT_EQ(got.problem, "");
    } else {
      EXPECT_NE(got.problem.find(k.problem), std::string::npos) << got.problem;
      EXPECT_NE(got.problem.find((t / "api.token").string()), std::string::npos) << got.problem;
    }
    // The file is the user's: left as it was either way.
    EXPECT_EQ(ModeOf(t / "api.token"), k.mode);
    EXPECT_EQ(t.Read("api.token"), k.content);
  }
}

// An empty 0600 file is filled with a new token and stays 0600. A symbolic link is refused whether
// its target exists or not. A folder is refused as not a regular file, and a missing parent folder
// gives a "cannot make" problem.
TEST(ApiToken, AnEmptyFileIsMadeAgainALinkOrAFolderIsRefused) {
  {
    TempHome t;
    t.Write("api.token", "");
    ::chmod((t / "api.token").c_str(), 0600);
    ApiToken got = LoadOrCreateApiToken(t / "api.token");
    EXPECT_EQ(got.problem, "");
    EXPECT_EQ(got.token.size(), 40u);
    EXPECT_EQ(t.Read("api.token"), got.token + "\n");
    EXPECT_EQ(ModeOf(t / "api.token"), 0600u);
  }
  {
    // A link, even to an owner-only file, and even a dangling one: never
    // followed, so nothing is read or made elsewhere.
    TempHome t, elsewhere;
    elsewhere.Write("secret", "planted\n");
    ::chmod((elsewhere / "secret").c_str(), 0600);
    for (const char* target : {"secret", "missing"}) {
      SCOPED_TRACE(target);
      // Removes the previous round's link, because create_symlink throws when the name already
      // exists.
      std::filesystem::remove(t / "api.token");
      std::filesystem::create_symlink(elsewhere / target, t / "api.token");
      ApiToken got = LoadOrCreateApiToken(t / "api.token");
      EXPECT_EQ(got.token, "");
      EXPECT_NE(got.problem.find("is a symbolic link; fix: remove it"), std::string::npos) << got.problem;
    }
    // The dangling link's target was not made by writing through the link.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "missing"));
  }
  {
    TempHome t;
    std::filesystem::create_directory(t / "api.token");
    ApiToken got = LoadOrCreateApiToken(t / "api.token");
    EXPECT_EQ(got.token, "");
    EXPECT_NE(got.problem.find("is not a regular file"), std::string::npos) << got.problem;
  }
  {
    // A home the token cannot be made in.
    TempHome t;
    // The parent folder does not exist, so the token file cannot be made.
    ApiToken got = LoadOrCreateApiToken(t / "no-such-folder" / "api.token");
    EXPECT_EQ(got.token, "");
    EXPECT_NE(got.problem.find("cannot make"), std::string::npos) << got.problem;
  }
}

}  // namespace
