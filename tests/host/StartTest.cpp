// The pieces of the start-up on their own: the command line, the choice of
// service mode, unit text quoting, the single-instance lock and the class
// catalogue.
#include <gtest/gtest.h>

#include "JsonValue.h"
#include "ProcessStart.h"
#include "SingleInstance.h"
#include "support/TempHome.h"

using namespace itarnvale;
using namespace itarnvale::test;

namespace {

TEST(CommandLine, SwitchesInEverySpelling) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  } cases[] = {
      {{}, {}},
      {{"-install"}, {.install = true, .service_switch = true}},
      {{"/INSTALL", "/Silent"}, {.install = true, .silent = true, .service_switch = true}},
      {{"--uninstall", "-silent"}, {.uninstall = true, .silent = true, .service_switch = true}},
      {{"\\install"}, {.service_switch = true}},
      {{"\\Uninstall"}, {.service_switch = true}},
      {{"install"}, {}},  // no prefix: not a switch
      {{"-RegServer"}, {.regserver = true}},
      {{"/unregserver"}, {.unregserver = true}},
      {{"\\regserver"}, {}},
      {{"-Embedding"}, {.embedding = true}},
      {{"/automation"}, {.embedding = true}},
      {{"StartUpLoad"}, {.start_upload = true}},
      {{"startupload"}, {}},
      {{"-StartUpLoad"}, {}},
      {{"-embedding", "StartUpLoad"}, {.embedding = true}},
      {{"--home", "/install"}, {.home = "/install"}},
      {{"StartUpLoad", "--home", "h", "/AUTOMATION"}, {.embedding = true, .start_upload = true, .home = "h"}},
  };
  for (const auto& k : cases) {
    std::string text;
    for (const auto& a : k.args) text += a + " ";
    SCOPED_TRACE(text);
    CommandLine got = ParseCommandLine(k.args);
    EXPECT_EQ(got.install, k.want.install);
    EXPECT_EQ(got.uninstall, k.want.uninstall);
    EXPECT_EQ(got.silent, k.want.silent);
    EXPECT_EQ(got.service_switch, k.want.service_switch);
    EXPECT_EQ(got.regserver, k.want.regserver);
    EXPECT_EQ(got.unregserver, k.want.unregserver);
    EXPECT_EQ(got.embedding, k.want.embedding);
    EXPECT_EQ(got.start_upload, k.want.start_upload);
    EXPECT_EQ(got.home, k.want.home);
  }
}

TEST(ServiceMode, StartedBySystemdAsTheUnitOrByASwitch) {
  const std::string as_unit = "0::/system.slice/ITARNVALE.service\n";
  const std::string as_user_unit = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/ITARNVALE.service\n";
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

TEST(SingleInstance, OneHolderPerFolderUntilItLetsGo) {
  TempHome a, b;
  std::string error;
  SingleInstanceLock first, second, elsewhere;
  EXPECT_EQ(SingleInstanceLock::TryAcquire(a.path() / "rt", kInstanceLockName, first, error),
            SingleInstanceLock::Outcome::kAcquired);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(SingleInstanceLock::TryAcquire(a.path() / "rt", kInstanceLockName, second, error),
            SingleInstanceLock::Outcome::kHeld);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(SingleInstanceLock::TryAcquire(b.path(), kInstanceLockName, elsewhere, error),
            SingleInstanceLock::Outcome::kAcquired);
  first = SingleInstanceLock();  // let go
  EXPECT_EQ(SingleInstanceLock::TryAcquire(a.path() / "rt", kInstanceLockName, second, error),
            SingleInstanceLock::Outcome::kAcquired);
  // A folder that cannot be made.
  a.Write("file", "x");
  SingleInstanceLock none;
  EXPECT_EQ(SingleInstanceLock::TryAcquire(a.path() / "file" / "rt", kInstanceLockName, none, error),
            SingleInstanceLock::Outcome::kUnavailable);
  EXPECT_NE(error.find("file"), std::string::npos);
}

TEST(SingleInstance, RuntimeFolderFollowsTheEnvironment) {
  setenv("ITARNVALE_RUNTIME_DIR", "/tmp/itv-somewhere", 1);
  EXPECT_EQ(RuntimeFolder(), "/tmp/itv-somewhere");
  unsetenv("ITARNVALE_RUNTIME_DIR");
  if (geteuid() == 0) {
    EXPECT_EQ(RuntimeFolder(), "/run/itarnvale");
  } else {
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(RuntimeFolder(), "/run/user/4242/itarnvale");
  }
}

TEST(ClassCatalogue, FifteenCreatableClassesWithProgIdsAndDescriptions) {
  const auto& lib = automation::TypeLibrary::Embedded();
  Json doc = Json::parse(ClassCatalogue(lib, "/opt/itv/itarnvale", "/srv/itv"));
  ASSERT_EQ(doc["classes"].size(), 15u);
  for (const auto& c : doc["classes"]) {
    const auto* cls = lib.FindCoClass(c["coclass"].get<std::string>());
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(c["progid"], "ITarnvaleDrv." + cls->name);
    EXPECT_EQ(c["clsid"], cls->clsid);
    EXPECT_EQ(c["description"], cls->description);
    EXPECT_TRUE(c["threading"] == "single" || c["threading"] == "apartment") << c;
  }
  EXPECT_EQ(doc["server"]["socket"], "/srv/itv/itarnvale.sock");
}

}  // namespace
