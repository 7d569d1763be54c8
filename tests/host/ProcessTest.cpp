// The server process end to end: single instance, the ends of the process
// (last release after a start on demand, CloseITarnvale, signals), the
// service and class registration written into a temporary unit folder, and
// the messages to the service manager. Each server gets its own home,
// runtime folder and unit folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>

#include "JsonValue.h"
#include "RpcClient.h"
#include "ServerRun.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const char* kAbandoned = "COM服务器未能正常退出，请手动退出。";

class Process : public ::testing::Test {
 protected:
  void SetUp() override { home.Write("ITarnvale.ini", "[Options]\nApiPort=0\n"); }

  std::map<std::string, std::string> Env() const {
    return {{"ITARNVALE_RUNTIME_DIR", (run / "rt").string()},
            {"ITARNVALE_UNIT_DIR", (units / "systemd").string()},
            {"INVOCATION_ID", ""},
            {"NOTIFY_SOCKET", ""}};
  }
  std::unique_ptr<ServerRun> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                   const std::string& err_name = "stderr.txt") {
    std::vector<std::string> argv{ITARNVALE_SERVER};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--home");
    argv.push_back(home.path().string());
    auto all = Env();
    for (auto& [k, v] : env) all[k] = v;
    return std::make_unique<ServerRun>(argv, all, run / err_name);
  }
  // Starts a server and waits for its ready line; the port it listens on.
  uint16_t StartReady(std::unique_ptr<ServerRun>& s, std::vector<std::string> args,
                      std::map<std::string, std::string> env = {}) {
    s = Start(std::move(args), std::move(env));
    std::string ready = s->ReadLine();
    EXPECT_EQ(ready.rfind("itarnvale ready port=", 0), 0u) << ready << "\n" << s->Stderr();
    if (ready.rfind("itarnvale ready port=", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(ready.substr(21)));
  }
  std::unique_ptr<RpcClient> Connect() { return RpcClient::ConnectUnix(home / "itarnvale.sock"); }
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

// ---- Single instance.

TEST_F(Process, ASecondStartEndsAtOnceSilentlyAndTheFirstKeepsServing) {
  std::unique_ptr<ServerRun> first;
  ASSERT_NE(StartReady(first, {}), 0);
  EXPECT_TRUE(fs::exists(run / "rt" / "ITARNVALE"));
  // The lock comes before the switches: not even -install is done.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-install"}, {"-regserver"}}) {
    auto second = Start(args, {}, "second.txt");
    EXPECT_TRUE(ExitedWith(second->WaitExit(seconds(30)), 0));
    EXPECT_EQ(second->ReadRest(), "");
    EXPECT_EQ(second->Stderr(), "");
  }
  EXPECT_FALSE(fs::exists(units / "systemd" / "ITARNVALE.service"));
  EXPECT_FALSE(fs::exists(home / "ITarnvaleDrv.classes.json"));
  auto c = Connect();
  Json dev = Create(*c, "DevControl");
  EXPECT_EQ(DeviceCount(*c, dev), 0);
  Terminate(*first);
  // The lock goes with the process: the next start runs.
  std::unique_ptr<ServerRun> again;
  ASSERT_NE(StartReady(again, {}), 0);
  Terminate(*again);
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
    Json reply = Invoke(*c, dev, member);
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
  Invoke(*c, dev, "CloseITarnvale");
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
  Invoke(*c, dev2, "CloseITarnvale");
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
    bool starts;
  } cases[] = {
      {{"StartUpLoad"}, true},
      {{"startupload"}, false},
      {{"-StartUpLoad"}, false},
      {{"/StartUpLoad"}, false},
      {{"-Embedding", "StartUpLoad"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    std::unique_ptr<ServerRun> s;
    ASSERT_NE(StartReady(s, k.args), 0);
    Terminate(*s);  // the line, if any, is written before the main loop runs
    EXPECT_EQ(s->Stderr().find("开始实时") != std::string::npos, k.starts) << s->Stderr();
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
