// The server program: opens the databases, serves the automation objects on
// the remote endpoint, and runs the main thread until a signal ends it.
#include <boost/asio/signal_set.hpp>

#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include "Apartment.h"
#include "AutomationServer.h"
#include "Bindings.h"
#include "CodePage.h"
#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "HomeFolder.h"
#include "IniFile.h"
#include "Log.h"
#include "RemoteEndpoint.h"

using namespace itarnvale;
namespace fs = std::filesystem;

namespace {

// The endpoint's token: read from api.token in the home folder, made at the
// first start (owner-readable only).
std::string LoadOrCreateToken(const fs::path& file) {
  std::ifstream in(file);
  std::string token;
  if (in && std::getline(in, token) && !token.empty()) return token;
  std::random_device rd;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 40; ++i) token.push_back(kHex[rd() % 16]);
  {
    std::ofstream out(file, std::ios::trunc);
    out << token << "\n";
  }
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return token;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> home_opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) home_opt = argv[++i];
  }
  fs::path home = ResolveHomeFolder(home_opt);
  IniFile options = IniFile::Load(home / "ITarnvale.ini");
  try {
    SetSystemCodePage(options.Get("Options", "CodePage", "CP936"));
  } catch (const std::exception& e) {
    LogError(std::string(e.what()) + "; using CP936");
  }

  TDataController data(home);
  DeviceLibrary device_library = OpenDeviceLibrary(home);
  DeviceCycle device_cycle(data, device_library);
  // The console judges the databases by whether the directory can be counted.
  if (data.GetDeviceCount() >= 0)
    LogInfo("数据库连接成功");
  else
    LogError("数据库连接失败");

  Apartment apartment;
  AutomationServer server(automation::TypeLibrary::Embedded());
  RegisterClasses(server, data, device_cycle);
  EndpointOptions endpoint_options;
  int port = options.GetInt("Options", "ApiPort", 8710);
  if (port < 0 || port > 65535) {
    LogError("ApiPort " + std::to_string(port) + " is not a port; using 8710");
    port = 8710;
  }
  endpoint_options.port = static_cast<uint16_t>(port);
  endpoint_options.unix_socket = home / "itarnvale.sock";
  endpoint_options.token = LoadOrCreateToken(home / "api.token");
  RemoteEndpoint endpoint(apartment, server, endpoint_options);
  try {
    endpoint.Start();
  } catch (const std::exception& e) {
    LogError(e.what());
    return 1;
  }
  {
    std::ofstream(home / "api.port", std::ios::trunc) << endpoint.port() << "\n";
  }

  boost::asio::signal_set signals(apartment.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    endpoint.Stop();
    apartment.Stop();
  });
  std::cout << "itarnvale ready port=" << endpoint.port() << " home=" << home.string() << std::endl;
  apartment.Run();
  endpoint.Stop();
  return 0;
}
