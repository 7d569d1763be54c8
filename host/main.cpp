#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "CodePage.h"
#include "DataController.h"
#include "HomeFolder.h"
#include "IniFile.h"
#include "Log.h"

using namespace itarnvale;

int main(int argc, char** argv) {
  std::optional<std::string> home_opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) home_opt = argv[++i];
  }
  auto home = ResolveHomeFolder(home_opt);
  auto options = IniFile::Load(home / "ITarnvale.ini");
  try {
    SetSystemCodePage(options.Get("Options", "CodePage", "CP936"));
  } catch (const std::exception& e) {
    LogError(std::string(e.what()) + "; using CP936");
  }
  TDataController data(home);
  // The console judges the databases by whether the directory can be counted.
  if (data.GetDeviceCount() >= 0)
    LogInfo("数据库连接成功");
  else
    LogError("数据库连接失败");
  std::cout << "itarnvale ready home=" << home.string() << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
