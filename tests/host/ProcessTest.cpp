// The server process end to end: the usage text and unknown switches,
// single instance (home lock, runtime lock, the runtime folder's checks,
// what may stand in the socket's place), the modes of what it writes and
// the token rule, the ends
// of the process (last release after a start on demand, CloseITarnvale,
// signals), the service and class registration written into a temporary
// unit folder, and the messages to the service manager. Each server gets
// its own home, runtime folder and unit folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "JsonValue.h"
#include "RpcClient.h"
#include "ServerRun.h"
#include "support/LoopbackPort.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const char* kAbandoned = "COM服务器未能正常退出，请手动退出。";

// Permission bits of `p` (the link itself for a symbolic link); 07777 when
// it is not there.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The names in `dir`, sorted; empty when it is not there.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a folder holds, entry by entry, as far as a change would show: the
// kind, inode, size, modification time and mode of each entry (not
// following links), and the content of regular files and the target of
// links.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> seen;
  for (const std::string& name : Entries(dir)) {
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " ino " + std::to_string(st.st_ino) + " size " +
                        std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " content " + ReadFile(p);
    if (S_ISLNK(st.st_mode)) state += " -> " + fs::read_symlink(p).string();
    seen[name] = state;
  }
  return seen;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override { home.Write("ITarnvale.ini", "[Options]\nApiPort=0\n"); }

  std::map<std::string, std::string> Env() const {
    return {{"ITARNVALE_RUNTIME_DIR", (run / "rt").string()},
            {"ITARNVALE_UNIT_DIR", (units / "systemd").string()},
            {"INVOCATION_ID", ""},
            {"NOTIFY_SOCKET", ""}};
  }
  // The server with `args` and "--home" and the test's home (or `dir`).
  std::unique_ptr<ServerRun> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                   const std::string& err_name = "stderr.txt", const fs::path& dir = {}) {
    std::vector<std::string> argv{ITARNVALE_SERVER};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--home");
    argv.push_back(dir.empty() ? home.path().string() : dir.string());
    auto all = Env();
    for (auto& [k, v] : env) all[k] = v;
    return std::make_unique<ServerRun>(argv, all, run / err_name);
  }
  // Starts a server and waits for its ready line; the port it listens on.
  uint16_t StartReady(std::unique_ptr<ServerRun>& s, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}, const fs::path& dir = {}) {
    s = Start(std::move(args), std::move(env), "stderr.txt", dir);
    std::string ready = s->ReadLine();
    EXPECT_EQ(ready.rfind("itarnvale ready port=", 0), 0u) << ready << "\n" << s->Stderr();
    if (ready.rfind("itarnvale ready port=", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(ready.substr(21)));
  }
  std::unique_ptr<RpcClient> Connect(const fs::path& dir = {}) {
    return RpcClient::ConnectUnix((dir.empty() ? home.path() : dir) / "itarnvale.sock");
  }
  static Json Create(RpcClient& c, const std::string& cls) {
    return c.Call("CreateObject", {{"class", cls}})["object"];
  }
  static Json Invoke(RpcClient& c, const Json& obj, const Json& member, Json args = Json::array(),
                     const char* kind = "method") {
    return c.Call("Invoke", {{"object", obj}, {"member", member}, {"kind", kind}, {"args", std::move(args)}});
  }
  static int32_t DeviceCount(RpcClient& c, const Json& dev) {
    return Invoke(c, dev, "DeviceCount", Json::array(), "get")["return"].get<int32_t>();
  }
  static void Terminate(ServerRun& s) {
    kill(s.pid(), SIGTERM);
    auto status = s.WaitExit(seconds(30));
    EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1);
  }

  TempHome home;
  TempHome run;    // runtime folder and captured standard error
  TempHome units;  // unit folder
};

// ---- The usage text and switches that are not understood.

// The program copied into a folder of its own, started without --home and
// without ITARNVALE_HOME: its home would be that folder, so anything a start
// writes there shows.
class CopiedProgram {
 public:
  CopiedProgram() { fs::copy_file(ITARNVALE_SERVER, bin / "itarnvale"); }
  std::unique_ptr<ServerRun> Start(const std::vector<std::string>& args, const fs::path& run_dir,
                                   const fs::path& unit_dir, const fs::path& err_file) const {
    std::vector<std::string> argv{(bin / "itarnvale").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ServerRun>(argv,
                                       std::map<std::string, std::string>{{"ITARNVALE_HOME", ""},
                                                                          {"ITARNVALE_RUNTIME_DIR", run_dir.string()},
                                                                          {"ITARNVALE_UNIT_DIR", unit_dir.string()},
                                                                          {"INVOCATION_ID", ""},
                                                                          {"NOTIFY_SOCKET", ""}},
                                       err_file);
  }
  TempHome bin;
};

TEST_F(Process, HelpAndUnknownSwitchesEndWithStatusTwoAndStartNothing) {
  CopiedProgram program;
  const std::set<std::string> only_the_program{"itarnvale"};
  ASSERT_EQ(Entries(program.bin.path()), only_the_program);
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_out;
    std::string on_err;  // a text standard error holds; empty: nothing there
    bool writes;         // the start writes into its home (the control)
  } cases[] = {
      {{"--help"}, 2, true, "", false},
      {{"-help"}, 2, true, "", false},
      {{"/?"}, 2, true, "", false},
      {{"-h"}, 2, true, "", false},
      {{"/HELP"}, 2, true, "", false},
      {{"StartUpLoad", "--help"}, 2, true, "", false},
      {{"-regserver", "--help"}, 2, true, "", false},
      {{"-bogus"}, 2, false, "itarnvale: unknown switch '-bogus'", false},
      {{"--hlep"}, 2, false, "itarnvale: unknown switch '--hlep'", false},
      {{"-install", "-slient"}, 2, false, "itarnvale: unknown switch '-slient'", false},
      {{"\\regserver"}, 2, false, "itarnvale: unknown switch '\\regserver'", false},
      {{"install"}, 2, false, "itarnvale: unexpected argument 'install'", false},
      {{"--home"}, 2, false, "itarnvale: '--home' needs a folder", false},
      {{"-regserver", "-x"}, 2, false, "itarnvale: unknown switch '-x'", false},
      // The control: a start that does its work writes into the same folders.
      {{"-regserver"}, 0, false, "", true},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string text;
    for (const auto& a : k.args) text += a + " ";
    SCOPED_TRACE(text);
    const fs::path rt = run / ("rt" + std::to_string(n));
    const fs::path unit_dir = units / ("u" + std::to_string(n));
    auto s = program.Start(k.args, rt, unit_dir, run / ("err" + std::to_string(n++) + ".txt"));
    // Waited for first: a server that starts by mistake fails the test here
    // (and is killed) instead of holding standard output open.
    ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), k.status)) << s->Stderr();
    const std::string out = s->ReadRest();
    const std::string err = s->Stderr();
    if (k.usage_on_out) {
      EXPECT_EQ(out.rfind("Usage: itarnvale", 0), 0u) << out;
      EXPECT_NE(out.find("-regserver"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (k.on_err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(k.on_err + "\n", 0), 0u) << err;
      EXPECT_NE(err.find("Usage: itarnvale"), std::string::npos) << err;
    }
    // Nothing made: no file beside the program, no runtime folder (the lock
    // is not even tried), no unit folder.
    EXPECT_EQ(Entries(program.bin.path()) == only_the_program, !k.writes);
    EXPECT_EQ(fs::exists(rt), k.writes);
    EXPECT_EQ(fs::exists(unit_dir), k.writes);
  }
  EXPECT_EQ(Entries(program.bin.path()),
            (std::set<std::string>{"itarnvale", "ITarnvaleDrv.classes.json", "itarnvale.lock"}));

  // A home that is not there is not made either.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-bogus"}, {"-install", "word"}}) {
    SCOPED_TRACE(args[0]);
    auto s = Start(args, {}, "stderr.txt", home / "missing");
    EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 2)) << s->Stderr();
    EXPECT_FALSE(fs::exists(home / "missing"));
  }
  EXPECT_FALSE(fs::exists(units / "systemd"));
}

TEST_F(Process, TheUsageTextComesEvenWhileAServerRuns) {
  std::unique_ptr<ServerRun> first;
  ASSERT_NE(StartReady(first, {}), 0);
  auto help = Start({"/?"}, {}, "help.txt");
  ASSERT_TRUE(ExitedWith(help->WaitExit(seconds(30)), 2));
  EXPECT_EQ(help->ReadRest().rfind("Usage: itarnvale", 0), 0u);
  auto bad = Start({"-bogus"}, {}, "bad.txt");
  EXPECT_TRUE(ExitedWith(bad->WaitExit(seconds(30)), 2));
  EXPECT_EQ(bad->Stderr().rfind("itarnvale: unknown switch '-bogus'\n", 0), 0u) << bad->Stderr();
  EXPECT_TRUE(first->Running());
  Terminate(*first);
}

// ---- File modes and the token.

TEST_F(Process, AFreshHomeAndEverythingTheServerWritesThereIsOwnerOnly) {
  // The server makes the home (and its missing parent) at the first start.
  const fs::path fresh = home / "parent" / "home";
  auto r = Start({"-regserver"}, {}, "regserver.txt", fresh);
  ASSERT_TRUE(ExitedWith(r->WaitExit(seconds(30)), 0)) << r->Stderr();
  EXPECT_EQ(ModeOf(fresh), 0700u);
  EXPECT_EQ(ModeOf(home / "parent"), 0700u);
  // The administrator's files, written by the test: not the server's to judge.
  const std::set<std::string> given{"ITarnvale.ini", "System.ini"};
  std::ofstream(fresh / "ITarnvale.ini") << "[Options]\nApiPort=0\n";
  // No directory database: deleting a terminal fails and is written to the
  // error log.
  std::ofstream(fresh / "System.ini") << "[Connection]\nDataBaseType=9\n";

  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}, {}, fresh), 0);
  auto c = Connect(fresh);
  Json dev = Create(*c, "DevControl");
  Invoke(*c, dev, "DelDevice", Json::array({5}));
  ASSERT_TRUE(fs::exists(fresh / "Error.txt")) << s->Stderr();
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ModeOf(fresh), 0700u);
    std::set<std::string> seen;
    for (const auto& e : fs::directory_iterator(fresh)) {
      const std::string name = e.path().filename().string();
      if (given.count(name) != 0) continue;
      seen.insert(name);
      EXPECT_EQ(ModeOf(e.path()) & 077, 0u) << name << " mode " << std::oct << ModeOf(e.path());
    }
    return seen;
  };
  std::set<std::string> seen = check("serving");
  for (const char* name : {"BaseData.db", "api.token", "api.port", "itarnvale.sock", "Error.txt",
                           "ITarnvaleDrv.classes.json", "itarnvale.lock"})
    EXPECT_EQ(seen.count(name), 1u) << name;
  EXPECT_TRUE(fs::is_socket(fresh / "itarnvale.sock"));
  for (const char* name : {"BaseData.db", "api.token", "api.port", "itarnvale.sock", "Error.txt", "itarnvale.lock"})
    EXPECT_EQ(ModeOf(fresh / name), 0600u) << name;
  // The home lock names its holder.
  EXPECT_EQ(ReadFile(fresh / "itarnvale.lock"), std::to_string(s->pid()) + "\n");
  // The runtime folder and its lock.
  EXPECT_EQ(ModeOf(run / "rt"), 0700u);
  EXPECT_EQ(ModeOf(run / "rt" / "ITARNVALE"), 0600u);
  c->Close();
  Terminate(*s);
  check("stopped");
  // A server that ended cleanly names nobody; the file stays, still its
  // owner's alone.
  EXPECT_EQ(ReadFile(fresh / "itarnvale.lock"), "");
  EXPECT_EQ(ModeOf(fresh / "itarnvale.lock"), 0600u);
  EXPECT_EQ(ReadFile(run / "rt" / "ITARNVALE"), "");
  // A home the server made raises no warning about itself.
  EXPECT_EQ(s->Stderr().find("open to other users"), std::string::npos) << s->Stderr();
}

TEST_F(Process, AnExistingHomeOpenToOthersIsLeftAsItIsAndNamedWithTheFix) {
  fs::permissions(home.path(), fs::perms(0755), fs::perm_options::replace);
  home.Write("Error.txt", "from before\n");
  fs::permissions(home / "Error.txt", fs::perms(0644), fs::perm_options::replace);
  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}), 0);
  Terminate(*s);
  const std::string err = s->Stderr();
  EXPECT_NE(err.find("the home folder " + home.path().string() + " (mode 0755) is open to other users; fix: chmod 700 " +
                     home.path().string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find((home / "Error.txt").string() + " (mode 0644) is open to other users; fix: chmod 600 " +
                     (home / "Error.txt").string()),
            std::string::npos)
      << err;
  EXPECT_EQ(ModeOf(home.path()), 0755u);
  EXPECT_EQ(ModeOf(home / "Error.txt"), 0644u);
  // What the server made there is owner-only all the same.
  for (const char* name : {"BaseData.db", "api.token", "api.port"}) EXPECT_EQ(ModeOf(home / name), 0600u) << name;
  fs::permissions(home.path(), fs::perms(0700), fs::perm_options::replace);
}

TEST_F(Process, ATokenFileOthersCanReadOrChangeIsNotUsedAndOnlyTheUnixSocketServes) {
  const int port = FreePort();
  home.Write("ITarnvale.ini", "[Options]\nApiPort=" + std::to_string(port) + "\n");
  const std::string token = "planted-token-0123456789";
  const fs::path file = home / "api.token";
  for (mode_t mode : {0644, 0640, 0604, 0602}) {
    SCOPED_TRACE(mode);
    home.Write("api.token", token + "\n");
    fs::permissions(file, fs::perms(mode), fs::perm_options::replace);
    home.Write("api.port", "1234\n");  // left from an earlier start
    auto s = Start({});
    // The ready line offers no TCP port.
    EXPECT_EQ(s->ReadLine().rfind("itarnvale ready port=0 ", 0), 0u) << s->Stderr();
    const std::string err = s->Stderr();
    EXPECT_NE(err.find("is open to other users, so its token is not used; fix: chmod 600 " + file.string()),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("serving the Unix socket " + (home / "itarnvale.sock").string() + " only"),
              std::string::npos)
        << err;
    // TCP with the token that others could read: refused.
    EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), token));
    EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), ""));
    // The Unix socket serves.
    auto c = Connect();
    EXPECT_EQ(DeviceCount(*c, Create(*c, "DevControl")), 0);
    c->Close();
    EXPECT_FALSE(fs::exists(home / "api.port"));
    // The user's file is left as it was.
    EXPECT_EQ(home.Read("api.token"), token + "\n");
    EXPECT_EQ(ModeOf(file), mode);
    Terminate(*s);
  }
  // The fix the log names: after chmod 600 the same token serves TCP.
  fs::permissions(file, fs::perms(0600), fs::perm_options::replace);
  // A link planted where api.port goes is replaced, its target untouched.
  home.Write("precious.txt", "keep me\n");
  fs::create_symlink(home / "precious.txt", home / "api.port");
  std::unique_ptr<ServerRun> s;
  ASSERT_EQ(StartReady(s, {}), port);
  EXPECT_EQ(s->Stderr().find("api.token"), std::string::npos) << s->Stderr();
  EXPECT_EQ(home.Read("api.port"), std::to_string(port) + "\n");
  EXPECT_FALSE(fs::is_symlink(home / "api.port"));
  EXPECT_EQ(ModeOf(home / "api.port"), 0600u);
  EXPECT_EQ(home.Read("precious.txt"), "keep me\n");
  std::unique_ptr<RpcClient> tcp;
  ASSERT_NO_THROW(tcp = RpcClient::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), token));
  EXPECT_EQ(DeviceCount(*tcp, Create(*tcp, "DevControl")), 0);
  tcp->Close();
  EXPECT_ANY_THROW(RpcClient::ConnectTcp("127.0.0.1", static_cast<uint16_t>(port), "another-token"));
  Terminate(*s);
}

TEST_F(Process, AFirstStartMakesTheTokenOwnerOnlyAndServesTcpWithIt) {
  std::unique_ptr<ServerRun> s;
  const uint16_t port = StartReady(s, {});
  ASSERT_NE(port, 0);
  EXPECT_EQ(ModeOf(home / "api.token"), 0600u);
  std::string token = home.Read("api.token");
  ASSERT_EQ(token.size(), 41u);
  token.pop_back();
  auto tcp = RpcClient::ConnectTcp("127.0.0.1", port, token);
  EXPECT_EQ(DeviceCount(*tcp, Create(*tcp, "DevControl")), 0);
  tcp->Close();
  Terminate(*s);
}

// ---- Single instance.

// A second start on the same home, through the same runtime folder or
// another one, with or without a switch, is refused before it writes,
// removes or binds anything: the first keeps serving on its Unix socket and
// TCP port, and every file of the home stays as it was. With ApiPort=0 a
// second endpoint would have found a port of its own and taken the socket
// over; with a fixed port its failed start used to remove the socket.
TEST_F(Process, ASecondServerOnTheSameHomeIsRefusedAndTouchesNothingOfTheFirst) {
  struct Second {
    const char* label;
    bool same_runtime;
    std::vector<std::string> args;
  } starts[] = {
      {"same runtime folder", true, {}},
      {"same runtime folder, -install", true, {"-install"}},
      {"own runtime folder", false, {}},
      {"own runtime folder, -regserver", false, {"-regserver"}},
      {"own runtime folder, -install", false, {"-install"}},
      {"own runtime folder, -Embedding", false, {"-Embedding"}},
      {"own runtime folder, StartUpLoad", false, {"StartUpLoad"}},
  };
  for (int api_port : {0, FreePort()}) {
    SCOPED_TRACE("ApiPort=" + std::to_string(api_port));
    home.Write("ITarnvale.ini", "[Options]\nApiPort=" + std::to_string(api_port) + "\n");
    std::unique_ptr<ServerRun> first;
    const uint16_t port = StartReady(first, {});
    ASSERT_NE(port, 0);
    const std::string pid = std::to_string(first->pid());
    EXPECT_EQ(ReadFile(home / "itarnvale.lock"), pid + "\n");
    const std::string api_port_text = ReadFile(home / "api.port");
    EXPECT_EQ(api_port_text, std::to_string(port) + "\n");
    std::string token = ReadFile(home / "api.token");
    token.pop_back();
    {
      // The first has served (its databases and log are as a client left them).
      auto c = Connect();
      EXPECT_EQ(DeviceCount(*c, Create(*c, "DevControl")), 0);
    }
    const auto before = Snapshot(home.path());
    ASSERT_EQ(before.count("itarnvale.sock"), 1u);

    int n = 0;
    for (const auto& k : starts) {
      SCOPED_TRACE(k.label);
      const std::string err_name = "second" + std::to_string(n) + ".txt";
      const fs::path own_run = run / ("own" + std::to_string(n++));
      std::map<std::string, std::string> env;
      if (!k.same_runtime) env["ITARNVALE_RUNTIME_DIR"] = own_run.string();
      auto second = Start(k.args, env, err_name);
      ASSERT_TRUE(ExitedWith(second->WaitExit(seconds(30)), 1)) << second->Stderr();
      EXPECT_EQ(second->ReadRest(), "");
      const std::string err = second->Stderr();
      const std::string says =
          k.same_runtime ? "not started: another server (pid " + pid + ") holds the single-instance lock " +
                               (run / "rt" / "ITARNVALE").string()
                         : "not started: another server (pid " + pid + ") is running on the home folder " +
                               home.path().string();
      EXPECT_NE(err.find(says), std::string::npos) << err;
      EXPECT_EQ(Snapshot(home.path()), before);
      EXPECT_FALSE(fs::exists(units / "systemd"));
    }
    // Still the first's: its socket and its TCP port answer, api.port names it.
    auto c = Connect();
    EXPECT_EQ(DeviceCount(*c, Create(*c, "DevControl")), 0);
    c->Close();
    auto tcp = RpcClient::ConnectTcp("127.0.0.1", port, token);
    EXPECT_EQ(DeviceCount(*tcp, Create(*tcp, "DevControl")), 0);
    tcp->Close();
    EXPECT_EQ(ReadFile(home / "api.port"), api_port_text);
    EXPECT_TRUE(first->Running());
    Terminate(*first);
  }
  // The locks go with the process: the next start runs.
  std::unique_ptr<ServerRun> again;
  ASSERT_NE(StartReady(again, {}), 0);
  Terminate(*again);
}

// The runtime folder and its lock file are used only when they are safe:
// otherwise the start is refused with the reason, and what is there (and
// what a link there points to) is left as it was.
TEST_F(Process, AnUnsafeRuntimeFolderOrLockFileRefusesTheStartAndIsLeftAsItIs) {
  // Each case plants in a folder of its own, `area`: the runtime folder (or
  // what stands in its place) `area/rt`, and a file of the user's that a
  // planted link points to, `area/precious.txt`.
  auto own_folder = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(mode), fs::perm_options::replace);
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path& area, const fs::path& rt)> plant;
    std::string says;        // empty: the start is served
    mode_t served_mode = 0;  // the runtime folder's mode after a served start
  } cases[] = {
      {"a link in the lock's place",
       [&](const fs::path& area, const fs::path& rt) {
         own_folder(rt, 0700);
         fs::create_symlink(area / "precious.txt", rt / "ITARNVALE");
       },
       "ITARNVALE is a symbolic link; fix: remove it"},
      {"a link to nothing in the lock's place",
       [&](const fs::path& area, const fs::path& rt) {
         own_folder(rt, 0700);
         fs::create_symlink(area / "made-through-the-link", rt / "ITARNVALE");
       },
       "ITARNVALE is a symbolic link; fix: remove it"},
      {"a second name of another file in the lock's place",
       [&](const fs::path& area, const fs::path& rt) {
         own_folder(rt, 0700);
         fs::create_hard_link(area / "precious.txt", rt / "ITARNVALE");
       },
       "ITARNVALE has other names (hard links)"},
      {"a folder in the lock's place", [&](const fs::path&, const fs::path& rt) { own_folder(rt / "ITARNVALE", 0700); },
       "cannot open"},
      {"a folder everyone may write to", [&](const fs::path&, const fs::path& rt) { own_folder(rt, 0777); },
       "(mode 0777) can be changed by other users; fix: chmod 700"},
      {"a folder its group may write to", [&](const fs::path&, const fs::path& rt) { own_folder(rt, 0770); },
       "(mode 0770) can be changed by other users; fix: chmod 700"},
      {"a link to a folder of ours",
       [&](const fs::path& area, const fs::path& rt) {
         own_folder(area / "real", 0700);
         fs::create_directory_symlink(area / "real", rt);
       },
       "is a symbolic link; fix: remove it, or set ITARNVALE_RUNTIME_DIR"},
      {"a file", [](const fs::path&, const fs::path& rt) { std::ofstream(rt) << "not a folder\n"; },
       "is not a folder; fix: remove it"},
      // Controls: a folder only its owner may change serves and is left as
      // it is; a missing one is made owner-only.
      {"a folder others may read", [&](const fs::path&, const fs::path& rt) { own_folder(rt, 0755); }, "", 0755},
      {"nothing", [](const fs::path&, const fs::path&) {}, "", 0700},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string tag = std::to_string(n++);
    const fs::path area = run / ("case" + tag);
    const fs::path rt = area / "rt";
    own_folder(area, 0700);
    std::ofstream(area / "precious.txt") << "keep me\n";
    fs::permissions(area / "precious.txt", fs::perms(0640), fs::perm_options::replace);
    k.plant(area, rt);
    auto state = [&] {
      auto all = Snapshot(area);
      if (fs::is_directory(rt))
        for (auto& [name, st] : Snapshot(rt)) all["rt/" + name] = st;
      return all;
    };
    const auto planted = state();
    const auto home_before = Entries(home.path());
    auto s = Start({}, {{"ITARNVALE_RUNTIME_DIR", rt.string()}}, "case" + tag + ".txt");
    if (k.says.empty()) {
      EXPECT_EQ(s->ReadLine().rfind("itarnvale ready port=", 0), 0u) << s->Stderr();
      EXPECT_EQ(ModeOf(rt), k.served_mode);
      EXPECT_EQ(ReadFile(rt / "ITARNVALE"), std::to_string(s->pid()) + "\n");
      Terminate(*s);
      continue;
    }
    ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 1)) << s->Stderr();
    EXPECT_EQ(s->ReadRest(), "");
    const std::string err = s->Stderr();
    EXPECT_NE(err.find("not started: "), std::string::npos) << err;
    EXPECT_NE(err.find(k.says), std::string::npos) << err;
    // Nothing changed: the runtime folder or what stands in its place, the
    // file a link points to, the home.
    EXPECT_EQ(state(), planted);
    EXPECT_EQ(ReadFile(area / "precious.txt"), "keep me\n");
    EXPECT_EQ(ModeOf(area / "precious.txt"), 0640u);
    EXPECT_FALSE(fs::exists(area / "made-through-the-link"));
    EXPECT_EQ(Entries(home.path()), home_before);
  }
}

// In the socket's place the server removes only a socket nobody serves on
// (left by a server that did not end cleanly). Anything else stays, and the
// start is refused with what is there.
TEST_F(Process, OnlyAStaleSocketIsRemovedFromTheSocketsPlace) {
  const fs::path sock = home / "itarnvale.sock";
  const fs::path target = run / "precious.txt";
  auto bound_socket = [&](bool listening) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (listening) {
      EXPECT_EQ(listen(fd, 4), 0);
      return fd;
    }
    close(fd);  // the file stays, with nobody behind it
    return -1;
  };
  int listener = -1;
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string says;  // empty: the start is served
  } cases[] = {
      {"an empty folder", [&] { fs::create_directory(sock); }, "itarnvale.sock is a folder, not a socket"},
      {"a folder with a file",
       [&] {
         fs::create_directory(sock);
         std::ofstream(sock / "inside.txt") << "kept\n";
       },
       "itarnvale.sock is a folder, not a socket"},
      {"a regular file", [&] { std::ofstream(sock) << "kept\n"; }, "itarnvale.sock is a regular file, not a socket"},
      {"a link to a file", [&] { fs::create_symlink(target, sock); },
       "itarnvale.sock is a symbolic link, not a socket"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(sock.c_str(), 0600), 0); }, "itarnvale.sock is a FIFO, not a socket"},
      {"another process's socket", [&] { listener = bound_socket(true); },
       "another process serves on the socket " + sock.string()},
      // The control: a stale socket is replaced by the server's own.
      {"a stale socket", [&] { bound_socket(false); }, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::ofstream(target) << "keep me\n";
    k.plant();
    const auto planted = Snapshot(home.path());
    const auto inside = Snapshot(sock);  // a planted folder's entries
    auto s = Start({});
    if (k.says.empty()) {
      EXPECT_EQ(s->ReadLine().rfind("itarnvale ready port=", 0), 0u) << s->Stderr();
      auto c = Connect();
      EXPECT_EQ(DeviceCount(*c, Create(*c, "DevControl")), 0);
      c->Close();
      Terminate(*s);
      EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
      continue;
    }
    ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 1)) << s->Stderr();
    EXPECT_EQ(s->ReadRest(), "");
    EXPECT_NE(s->Stderr().find(k.says), std::string::npos) << s->Stderr();
    EXPECT_EQ(s->Stderr().find("Address already in use"), std::string::npos) << s->Stderr();
    // Left as it was (the refused start made its databases and token,
    // which are not in the socket's place).
    const auto after = Snapshot(home.path());
    ASSERT_EQ(after.count("itarnvale.sock"), 1u);
    EXPECT_EQ(after.at("itarnvale.sock"), planted.at("itarnvale.sock"));
    EXPECT_EQ(Snapshot(sock), inside);
    EXPECT_EQ(ReadFile(target), "keep me\n");
    if (listener >= 0) {
      // The other process's socket still takes connections.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
      EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      close(fd);
      close(listener);
      listener = -1;
    }
    fs::remove_all(sock);
  }
}

// What takes the socket's place while the server runs is not the server's
// to remove when it ends; its own socket, still in place, is removed.
TEST_F(Process, AtTheEndOnlyTheServersOwnSocketIsRemoved) {
  const fs::path sock = home / "itarnvale.sock";
  struct Case {
    const char* label;
    std::function<void()> replace;  // empty: the server's socket stays
    bool kept;
  } cases[] = {
      {"its own socket", {}, false},
      {"a regular file", [&] { std::ofstream(sock) << "kept\n"; }, true},
      {"a folder", [&] { fs::create_directory(sock); }, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, {}), 0);
    ASSERT_TRUE(fs::is_socket(sock));
    if (k.replace) {
      fs::rename(sock, run / "moved.sock");
      k.replace();
    }
    Terminate(*s);
    EXPECT_EQ(fs::exists(fs::symlink_status(sock)), k.kept);
    if (k.kept) {
      EXPECT_FALSE(fs::is_socket(sock));
    }
    fs::remove_all(sock);
    fs::remove(run / "moved.sock");
  }
}

TEST_F(Process, ServersWithTheirOwnRuntimeFoldersRunSideBySide) {
  std::unique_ptr<ServerRun> a;
  ASSERT_NE(StartReady(a, {}), 0);
  TempHome other_home, other_run;
  other_home.Write("ITarnvale.ini", "[Options]\nApiPort=0\n");
  ServerRun b({ITARNVALE_SERVER, "--home", other_home.path().string()},
              {{"ITARNVALE_RUNTIME_DIR", other_run.path().string()},
               {"ITARNVALE_UNIT_DIR", (units / "other").string()}},
              other_run / "stderr.txt");
  EXPECT_EQ(b.ReadLine().rfind("itarnvale ready port=", 0), 0u) << b.Stderr();
  Terminate(b);
  Terminate(*a);
}

// ---- The ends of the process.

TEST_F(Process, AStartOnDemandEndsWhenTheLastObjectGoes) {
  struct Case {
    const char* switch_text;
    bool by_closing;  // the client's connection closes instead of releasing
  } cases[] = {{"-Embedding", false}, {"/AUTOMATION", false}, {"-embedding", true}, {"/Automation", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.switch_text);
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, {k.switch_text}), 0);
    auto c = Connect();
    Json dev = Create(*c, "DevControl");
    Json list = Create(*c, "TNameListArray");
    c->Call("Release", {{"object", list}});
    // One object is still alive: the server serves on.
    EXPECT_EQ(DeviceCount(*c, dev), 0);
    EXPECT_TRUE(s->Running());
    if (k.by_closing) {
      c->Close();
    } else {
      c->Call("Release", {{"object", dev}});
    }
    EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
    EXPECT_FALSE(fs::exists(home / "itarnvale.sock"));
  }
}

TEST_F(Process, AnOrdinaryStartKeepsRunningWithNoObjects) {
  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}), 0);
  auto c = Connect();
  Json dev = Create(*c, "DevControl");
  c->Call("Release", {{"object", dev}});
  c->Close();
  // Still there: a new client is served.
  auto c2 = Connect();
  Json dev2 = Create(*c2, "DevControl");
  EXPECT_EQ(DeviceCount(*c2, dev2), 0);
  EXPECT_TRUE(s->Running());
  Terminate(*s);
}

TEST_F(Process, CloseITarnvaleEndsTheProcessOnceTheObjectsAreReleased) {
  // By name and by DISPID.
  for (Json member : {Json("CloseITarnvale"), Json(0xF5)}) {
    SCOPED_TRACE(member.dump());
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, {}), 0);
    auto c = Connect();
    Json dev = Create(*c, "DevControl");
    Json list = Create(*c, "TDeviceDataArray");
    // Dev_ID is taken and not used.
    Json reply = Invoke(*c, dev, member, {7});
    EXPECT_TRUE(reply["return"].is_null());  // no Result
    // The call returned before the exit: releases and calls still arrive.
    EXPECT_EQ(DeviceCount(*c, dev), 0);
    c->Call("Release", {{"object", list}});
    c->Call("Release", {{"object", dev}});
    EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
    EXPECT_EQ(s->Stderr().find(kAbandoned), std::string::npos);
  }
}

TEST_F(Process, CloseITarnvaleWithObjectsAliveGivesUpAfterTenSecondsAndKeepsRunning) {
  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}), 0);
  auto c = Connect();
  Json dev = Create(*c, "DevControl");
  Invoke(*c, dev, "CloseITarnvale", {0});
  // While the exit waits, other clients are served and objects come and go.
  auto other = Connect();
  Json list = Create(*other, "TNameListArray");
  EXPECT_EQ(Invoke(*other, list, "Count", Json::array(), "get")["return"], 0);
  other->Call("Release", {{"object", list}});
  ASSERT_TRUE(s->WaitForStderr(kAbandoned, seconds(40)));
  EXPECT_TRUE(s->Running());
  // Given up: releasing the last object now does not end the process.
  EXPECT_EQ(DeviceCount(*c, dev), 0);
  c->Call("Release", {{"object", dev}});
  Json dev2 = Create(*c, "DevControl");
  EXPECT_EQ(DeviceCount(*c, dev2), 0);
  EXPECT_TRUE(s->Running());
  // A new request starts a new wait, which ends the process once the
  // objects are gone.
  Invoke(*c, dev2, "CloseITarnvale", {0});
  c->Call("Release", {{"object", dev2}});
  EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
}

TEST_F(Process, SignalsEndTheProcessCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, {}), 0);
    auto c = Connect();
    Json dev = Create(*c, "DevControl");  // objects alive do not hold a signal up
    kill(s->pid(), sig);
    EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
  }
}

// ---- Service and class registration.

TEST_F(Process, InstallAndUninstallWriteTheServiceUnit) {
  struct Case {
    std::vector<std::string> install, uninstall;
    bool silent;
  } cases[] = {
      {{"-install"}, {"-uninstall"}, false},
      {{"/INSTALL"}, {"/Uninstall"}, false},
      {{"--Install", "/silent"}, {"-UNINSTALL", "-SILENT"}, true},
  };
  const fs::path dir = units / "systemd";
  const std::string target = geteuid() == 0 ? "multi-user.target" : "default.target";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.install[0]);
    auto s = Start(k.install);
    std::string out = s->ReadRest();
    ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
    EXPECT_EQ(out.empty(), k.silent) << out;
    std::ifstream in(dir / "ITARNVALE.service");
    std::string unit((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(unit.find("\nDescription=Tarnvale Device Driver InterFace\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"" + std::string(ITARNVALE_SERVER) + "\" \"--home\" \"" + home.path().string() + "\""),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("WantedBy=" + target), std::string::npos);
    // Automatic start: enabled through the target's wants folder.
    fs::path link = dir / (target + ".wants") / "ITARNVALE.service";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::equivalent(link, dir / "ITARNVALE.service"));
    // For the service manager and the administrator to read, although the
    // server's umask is 077.
    EXPECT_EQ(ModeOf(dir / "ITARNVALE.service"), 0644u);
    EXPECT_EQ(ModeOf(dir), 0755u);
    EXPECT_EQ(ModeOf(dir / (target + ".wants")), 0755u);
    // Installing does not start a server.
    EXPECT_FALSE(fs::exists(home / "api.port"));

    auto u = Start(k.uninstall);
    out = u->ReadRest();
    ASSERT_TRUE(ExitedWith(u->WaitExit(seconds(30)), 0)) << u->Stderr();
    EXPECT_EQ(out.empty(), k.silent) << out;
    EXPECT_FALSE(fs::exists(dir / "ITARNVALE.service"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  }
  // Removing a service that is not installed fails.
  auto again = Start({"-uninstall"});
  EXPECT_TRUE(ExitedWith(again->WaitExit(seconds(30)), 1));
  EXPECT_NE(again->Stderr().find("not installed"), std::string::npos) << again->Stderr();
}

TEST_F(Process, TheBackslashSpellingChoosesServiceModeAndEndsWithoutTheServiceManager) {
  for (const char* sw : {"\\install", "\\UNINSTALL"}) {
    SCOPED_TRACE(sw);
    auto s = Start({sw});
    EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 1));
    EXPECT_EQ(s->ReadRest(), "");
    // Service mode logs for the journal: priority prefix, no time stamp.
    EXPECT_NE(s->Stderr().find("<3>not started by the service manager as ITARNVALE.service"), std::string::npos)
        << s->Stderr();
    EXPECT_FALSE(fs::exists(units / "systemd" / "ITARNVALE.service"));
  }
}

TEST_F(Process, RegserverWritesTheClassRegistrationAndUnregserverRemovesIt) {
  const fs::path dir = units / "systemd";
  auto s = Start({"/RegServer"});
  EXPECT_EQ(s->ReadRest(), "");  // ends without serving
  ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
  EXPECT_FALSE(fs::exists(home / "api.port"));

  std::ifstream in(home / "ITarnvaleDrv.classes.json");
  Json catalogue = Json::parse(in);
  EXPECT_EQ(catalogue["typelib"]["name"], "ITarnvaleDrv");
  EXPECT_EQ(catalogue["typelib"]["guid"], "{7C2FEE76-3D8E-4D0F-B8DA-4764BF84B45D}");
  EXPECT_EQ(catalogue["server"]["executable"], ITARNVALE_SERVER);
  const Json& classes = catalogue["classes"];
  ASSERT_EQ(classes.size(), 15u);
  std::set<std::string> progids;
  for (const auto& c : classes) progids.insert(c["progid"].get<std::string>());
  for (const char* name : {"DevControl", "CardControl", "DisplayControl", "DoorControl", "DataControl", "TestControl",
                           "ListControl", "ClockControl", "TNameListArray", "DeviceInfoList", "TDeviceDataArray",
                           "TClockUpLoad", "UDiskControl", "MealControl", "PhotoControl"})
    EXPECT_EQ(progids.count(std::string("ITarnvaleDrv.") + name), 1u) << name;
  EXPECT_EQ(progids.count("ITarnvaleDrv.CollectData"), 0u);
  EXPECT_EQ(classes[0]["clsid"], "{145D729C-0CA5-4697-82F4-58BA9B77648F}");

  std::ifstream sock_in(dir / "ITARNVALE-automation.socket");
  std::string socket_unit((std::istreambuf_iterator<char>(sock_in)), {});
  EXPECT_NE(socket_unit.find("ListenStream=" + (home / "itarnvale-activation.sock").string()), std::string::npos)
      << socket_unit;
  std::ifstream svc_in(dir / "ITARNVALE-automation.service");
  std::string service_unit((std::istreambuf_iterator<char>(svc_in)), {});
  EXPECT_NE(service_unit.find("\"-Embedding\""), std::string::npos) << service_unit;
  EXPECT_TRUE(fs::is_symlink(dir / "sockets.target.wants" / "ITARNVALE-automation.socket"));
  // Units readable by all, the catalogue in the home owner-only.
  EXPECT_EQ(ModeOf(dir / "ITARNVALE-automation.socket"), 0644u);
  EXPECT_EQ(ModeOf(dir / "ITARNVALE-automation.service"), 0644u);
  EXPECT_EQ(ModeOf(dir / "sockets.target.wants"), 0755u);
  EXPECT_EQ(ModeOf(home / "ITarnvaleDrv.classes.json"), 0600u);

  auto u = Start({"-unregserver"});
  ASSERT_TRUE(ExitedWith(u->WaitExit(seconds(30)), 0)) << u->Stderr();
  EXPECT_FALSE(fs::exists(home / "ITarnvaleDrv.classes.json"));
  EXPECT_FALSE(fs::exists(dir / "ITARNVALE-automation.socket"));
  EXPECT_FALSE(fs::exists(dir / "ITARNVALE-automation.service"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sockets.target.wants" / "ITARNVALE-automation.socket")));
}

TEST_F(Process, AnOrdinaryStartUpdatesAnExistingRegistrationAndIgnoresAFailure) {
  const fs::path dir = units / "systemd";
  // Not registered: an ordinary start writes nothing into the unit folder.
  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}), 0);
  Terminate(*s);
  EXPECT_FALSE(fs::exists(home / "ITarnvaleDrv.classes.json"));
  EXPECT_FALSE(fs::exists(dir));

  auto r = Start({"-regserver"});
  ASSERT_TRUE(ExitedWith(r->WaitExit(seconds(30)), 0)) << r->Stderr();
  const std::string catalogue = home.Read("ITarnvaleDrv.classes.json");
  // Registered, then damaged: the next ordinary start repairs it.
  home.Write("ITarnvaleDrv.classes.json", "{}");
  fs::remove(dir / "ITARNVALE-automation.socket");
  ASSERT_NE(StartReady(s, {}), 0);
  EXPECT_EQ(home.Read("ITarnvaleDrv.classes.json"), catalogue);
  EXPECT_TRUE(fs::exists(dir / "ITARNVALE-automation.socket"));
  Terminate(*s);

  // A unit folder that cannot be made: the start goes on, -regserver fails.
  units.Write("blocked", "a file, not a folder");
  std::map<std::string, std::string> env{{"ITARNVALE_UNIT_DIR", (units / "blocked" / "systemd").string()}};
  std::unique_ptr<ServerRun> t;
  ASSERT_NE(StartReady(t, {}, env), 0);
  EXPECT_NE(t->Stderr().find("class registration not updated"), std::string::npos) << t->Stderr();
  auto c = Connect();
  EXPECT_EQ(DeviceCount(*c, Create(*c, "DevControl")), 0);
  Terminate(*t);
  auto f = Start({"-regserver"}, env);
  EXPECT_TRUE(ExitedWith(f->WaitExit(seconds(30)), 1));
  EXPECT_NE(f->Stderr().find("blocked"), std::string::npos) << f->Stderr();
}

TEST_F(Process, UnitFolderFromTheSettingsFile) {
  home.Write("ITarnvale.ini", "[Options]\nApiPort=0\nUnitDir=" + (units / "from-ini").string() + "\n");
  auto s = Start({"-install", "-silent"}, {{"ITARNVALE_UNIT_DIR", ""}});
  ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0)) << s->Stderr();
  EXPECT_TRUE(fs::exists(units / "from-ini" / "ITARNVALE.service"));
}

TEST_F(Process, StartUpLoadCountsOnlyAsTheExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool marks;
  } starts[] = {
      {{"StartUpLoad"}, true},
      {{"StartUpLoad", "-Embedding"}, true},
      {{}, false},
  };
  for (const auto& k : starts) {
    SCOPED_TRACE(k.args.empty() ? "" : k.args[0]);
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, k.args), 0);
    Terminate(*s);  // the line, if any, is written before the main loop runs
    EXPECT_EQ(s->Stderr().find("开始实时") != std::string::npos, k.marks) << s->Stderr();
  }
  // Anywhere else, or spelt otherwise, it is not understood: no server, and
  // the home stays as it is.
  fs::remove(home / "api.port");
  const std::set<std::string> before = Entries(home.path());
  for (std::vector<std::string> args : {std::vector<std::string>{"startupload"},
                                        {"-StartUpLoad"},
                                        {"/StartUpLoad"},
                                        {"-Embedding", "StartUpLoad"}}) {
    SCOPED_TRACE(args.back());
    auto s = Start(args);
    ASSERT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 2)) << s->Stderr();
    EXPECT_EQ(s->ReadRest(), "");
    EXPECT_NE(s->Stderr().find("'" + args.back() + "'"), std::string::npos) << s->Stderr();
    EXPECT_EQ(Entries(home.path()), before);
  }
}

TEST_F(Process, AClientOfTheActivationSocketIsServedAndItsReleaseEndsTheServer) {
  // What systemd does: listen on the activation socket, and on the first
  // connection start the server with that socket as descriptor 3.
  const fs::path path = home / "itarnvale-activation.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // The client connects before the server runs; its handshake waits.
  auto pending = std::async(std::launch::async, [&] { return RpcClient::ConnectUnix(path); });
  auto env = Env();
  ServerRun s({"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"", ITARNVALE_SERVER, "-Embedding",
               "--home", home.path().string()},
              env, run / "stderr.txt", listener);
  close(listener);
  EXPECT_EQ(s.ReadLine().rfind("itarnvale ready port=", 0), 0u) << s.Stderr();
  std::unique_ptr<RpcClient> c;
  try {
    c = pending.get();
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << s.Stderr();
  }
  Json dev = Create(*c, "DevControl");
  EXPECT_EQ(DeviceCount(*c, dev), 0);
  // A second client through the same socket.
  auto c2 = RpcClient::ConnectUnix(path);
  Json list = Create(*c2, "TNameListArray");
  EXPECT_EQ(Invoke(*c2, list, "Count", Json::array(), "get")["return"], 0);
  c2->Close();
  EXPECT_TRUE(s.Running());
  c->Call("Release", {{"object", dev}});
  EXPECT_TRUE(ExitedWith(s.WaitExit(seconds(30)), 0)) << s.Stderr();
}

TEST_F(Process, TheServiceManagerHearsReadyAndStopping) {
  fs::path sock = run / "notify.sock";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto receive = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return std::string("(nothing)");
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  std::unique_ptr<ServerRun> s;
  ASSERT_NE(StartReady(s, {}, {{"NOTIFY_SOCKET", sock.string()}}), 0);
  EXPECT_EQ(receive(), "READY=1");
  kill(s->pid(), SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_TRUE(ExitedWith(s->WaitExit(seconds(30)), 0));
  close(fd);
}

}  // namespace
