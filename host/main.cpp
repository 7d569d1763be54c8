// The server program: opens the databases, serves the automation objects on
// the remote endpoint, and runs the main thread until a signal ends it.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>

#include "Apartment.h"
#include "AutomationServer.h"
#include "Bindings.h"
#include "RecordJournal.h"
#include "CodePage.h"
#include "ConsoleLog.h"
#include "ConsoleService.h"
#include "DataController.h"
#include "DeviceCycle.h"
#include "DeviceLibrary.h"
#include "DeviceWorkers.h"
#include "SerialQueue.h"
#include "HomeFolder.h"
#include "IniFile.h"
#include "Log.h"
#include "RemoteEndpoint.h"
#include "OpenFileLimit.h"
#include "ProcessExit.h"
#include "ProcessStart.h"
#include "SingleInstance.h"
#include "SocketActivation.h"
#include "TarnvaleClockControl.h"

using namespace itarnvale;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  // Everything the process makes (databases, error log, token, socket, the
  // runtime folder) is its owner's alone; the few files meant for others
  // (the systemd units) get their mode explicitly.
  ::umask(077);
  // A command line that asks for the usage text or is not understood ends
  // here, before anything is made or locked: a mistyped switch starts no
  // server, and the usage text comes even while another server runs.
  const CommandLine cmd = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (std::optional<int> status = EndForUsage(cmd, std::cout, std::cerr)) return *status;
  // Service mode follows from the command line and the environment alone;
  // it is chosen first so that every later message, a refused start's too,
  // is written the way the journal reads it.
  const bool service_mode = StartedAsService(cmd);
  if (service_mode) UseJournalLog();
  // One server per runtime folder and one per home folder, decided before
  // the switches act and before anything in the home is written, removed or
  // bound: a start that cannot take both locks says why and ends with
  // status 1, leaving everything of the server that holds them as it was.
  SingleInstanceLock runtime_lock;
  SingleInstanceLock home_lock;
  std::string refusal;
  if (!TakeRuntimeLock(RuntimeFolder(), runtime_lock, refusal)) {
    LogError(refusal);
    return 1;
  }
  fs::path home = ResolveHomeFolder(cmd.home);
  if (!TakeHomeLock(home, home_lock, refusal)) {
    LogError(refusal);
    return 1;
  }
  // The web console shows the log from here on, the lines of the start
  // (the database's among them) included.
  ConsoleLog console_log;
  SetLogTap([&console_log](LogLevel level, const std::string& text) { console_log.Append(level, text); });
  struct TapGuard {
    ~TapGuard() { SetLogTap(nullptr); }
  } tap_guard;
  for (const std::string& warning : HomeFolderWarnings(home)) LogWarning(warning);
  IniFile options = IniFile::Load(home / "ITarnvale.ini");
  try {
    SetSystemCodePage(options.Get("Options", "CodePage", "CP936"));
  } catch (const std::exception& e) {
    LogError(std::string(e.what()) + "; using CP936");
  }

  const fs::path unit_dir = UnitFolder(options);
  const fs::path exe = ExecutablePath();
  const auto& typelib = automation::TypeLibrary::Embedded();
  if (cmd.regserver || cmd.unregserver) {
    try {
      if (cmd.regserver)
        WriteRegistration(typelib, unit_dir, exe, home);
      else
        RemoveRegistration(unit_dir, home);
    } catch (const std::exception& e) {
      LogError(e.what());
      return 1;
    }
    return 0;
  }
  // Every other start brings an existing registration up to date (the
  // executable may have moved); a failure there does not stop the server.
  // Without -regserver nothing is written into the unit folder.
  if (RegistrationPresent(home)) {
    try {
      WriteRegistration(typelib, unit_dir, exe, home);
    } catch (const std::exception& e) {
      LogWarning(std::string("class registration not updated: ") + e.what());
    }
  }
  if (cmd.install || cmd.uninstall) {
    try {
      if (cmd.install)
        InstallService(unit_dir, exe, home);
      else
        UninstallService(unit_dir);
    } catch (const std::exception& e) {
      LogError(e.what());
      return 1;
    }
    if (!cmd.silent)
      std::cout << "The service " << kServiceName << (cmd.install ? " is installed in " : " is removed from ")
                << unit_dir.string() << std::endl;
    return 0;
  }
  // Service mode without the service manager behind it (the "\install"
  // spelling): there is nothing to serve for.
  if (service_mode && !StartedByServiceManager()) {
    LogError(std::string("not started by the service manager as ") + kServiceUnit);
    return 1;
  }

  TDataController data(home);
  DeviceLibrary device_library = OpenDeviceLibrary(home);
  // The console judges the databases by whether the directory can be counted.
  if (data.GetDeviceCount() >= 0)
    LogInfo("数据库连接成功");
  else
    LogError("数据库连接失败");

  Apartment apartment;
  // A bound of [Options]; a value below `floor` counts as `floor`.
  auto bound = [&options](const char* key, int def, int floor) {
    return static_cast<size_t>(std::max(floor, options.GetInt("Options", key, def)));
  };
  AutomationLimits limits;
  limits.object_queue_limit = bound("ObjectQueueLimit", 64, 1);
  limits.connection_call_limit = bound("ConnectionCallLimit", 1024, 1);
  limits.connection_object_limit = bound("ConnectionObjectLimit", 4096, 1);
  AutomationServer server(automation::TypeLibrary::Embedded(), apartment, limits);
  int event_timeout = options.GetInt("Options", "EventTimeout", 30);
  server.set_event_timeout(std::chrono::seconds(event_timeout > 0 ? event_timeout : 30));
  DeviceWorkers::Options worker_options;
  worker_options.threads = static_cast<size_t>(std::clamp(options.GetInt("Options", "DeviceThreads", 32), 1, 1024));
  worker_options.terminal_queue_limit =
      static_cast<size_t>(std::max(1, options.GetInt("Options", "TerminalQueueLimit", 64)));
  DeviceWorkers workers(data, device_library, worker_options);
  LogInfo("device workers: " + std::to_string(workers.threads()) +
          (device_library.PerThreadConnections() ? " (one connection per thread)"
                                                 : " (the library keeps one connection: one terminal at a time)"));
  SerialQueue database_queue;
  // Every end of the process goes through `process_exit`; shutdown steps that
  // must run at each end (closing the workers' device connections) are added
  // to it.
  ProcessExit process_exit(apartment, [&server] { return server.live_objects(); });
  BindingContext binding{data, device_library, workers, database_queue, apartment,
                         [&process_exit] { process_exit.RequestClose(); }};
  binding.working_list_limit = bound("WorkingListLimit", 100000, 1);
  binding.after_download_events = options.GetInt("Options", "AfterDownLoadEvents", 0) != 0;
  // The record journal of real-time collection, on a connection of its own
  // to the record store.
  RecordJournal journal;
  {
    RecordJournal::Options o;
    o.file = home / "BaseData.db";
    o.copy_to_devicedata = options.GetInt("Options", "CopyJournalToDeviceData", 0) != 0;
    o.recent_per_terminal = static_cast<size_t>(std::clamp(options.GetInt("Options", "UploadRecentRecords", 8), 1, 256));
    o.synchronous = options.Get("Options", "RecordSynchronous", "FULL");
    for (char& ch : o.synchronous) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (o.synchronous != "FULL" && o.synchronous != "NORMAL" && o.synchronous != "OFF" && o.synchronous != "EXTRA")
      o.synchronous = "FULL";
    std::string error;
    if (journal.Open(o, &error))
      binding.journal = &journal;
    else
      LogError("the record journal cannot be opened, real-time collection is off: " + error);
  }
  binding.add_shutdown_step = [&process_exit](std::string name, std::function<void()> step) {
    process_exit.AddShutdownStep(std::move(name), std::move(step));
  };
  binding.real_poll_pause = std::chrono::milliseconds(std::clamp(options.GetInt("Options", "RealPollPause", 10), 0, 60000));
  ClassRegistry registry(server, binding);
  if (std::vector<std::string> problems = RegisterClasses(registry); !problems.empty()) {
    for (const std::string& p : problems) LogError("class binding: " + p);
    return 1;
  }
  // The console's real-time tab collects with the machinery of ClockControl;
  // its collections end before the workers stop.
  auto console_collections = std::make_shared<ClockCollections>(binding);
  process_exit.AddShutdownStep("console real-time collection", [console_collections] { console_collections->StopAll(); });
  // The console's tools stop at their next step before the workers are
  // joined (a flash test would otherwise hold the end for minutes).
  auto tools_stop = std::make_shared<std::atomic<bool>>(false);
  process_exit.AddShutdownStep("device connections", [&workers, &database_queue, tools_stop] {
    tools_stop->store(true);
    workers.Stop();
    database_queue.Stop();
  });
  if (cmd.embedding) server.on_last_release = [&process_exit] { process_exit.End("the last object was released"); };
  // Every connection is a descriptor: as many as the hard limit allows.
  const OpenFileLimit open_files = RaiseOpenFileLimit();
  if (!open_files.problem.empty()) LogWarning(open_files.problem);
  LogInfo(Describe(open_files));
  // The directory's terminals as real-time collection would serve them.
  try {
    TerminalDescriptors need;
    need.device_threads = workers.threads();
    const int routing = UploadRoutingSetting(options);
    for (const TDeviceInfoRec& d : data.ReadAllDevices()) {
      if (IsUploadModel(d.devtype) && RoutedByModel(routing, d.conn.CommType))
        ++need.upload_terminals;
      else
        ++need.polled_terminals;
    }
    if (std::string warning = OpenFileWarning(open_files, need); !warning.empty()) LogWarning(warning);
  } catch (const std::exception& e) {
    LogWarning(std::string("the terminals could not be counted for the open-file limit: ") + e.what());
  }
  EndpointOptions endpoint_options;
  endpoint_options.upgrade_timeout = std::chrono::seconds(bound("UpgradeTimeout", 10, 1));
  endpoint_options.max_connections = bound("MaxConnections", 256, 1);
  endpoint_options.outgoing_queue_limit = bound("OutgoingQueueLimit", 64 * 1024 * 1024, 64 * 1024);
  int port = options.GetInt("Options", "ApiPort", 8710);
  if (port < 0 || port > 65535) {
    LogError("ApiPort " + std::to_string(port) + " is not a port; using 8710");
    port = 8710;
  }
  endpoint_options.port = static_cast<uint16_t>(port);
  endpoint_options.unix_socket = home / "itarnvale.sock";
  // TCP is served only with a token that no other user can have read. When
  // api.token cannot be used, the endpoint gets a random token that exists
  // in this process alone, so every TCP request is refused (401), and
  // neither api.port nor the ready line offers the TCP port: clients use the
  // Unix socket, which only the owner may open.
  ApiToken api_token = LoadOrCreateApiToken(home / "api.token");
  const bool tcp_served = api_token.problem.empty();
  if (tcp_served) {
    endpoint_options.token = api_token.token;
  } else {
    LogError(api_token.problem);
    LogError("serving the Unix socket " + endpoint_options.unix_socket.string() +
             " only: TCP refuses every request until api.token can be used");
    std::random_device rd;
    for (int i = 0; i < 64; ++i) endpoint_options.token.push_back("0123456789abcdef"[rd() % 16]);
  }
  ConsoleOptions console_options;
  console_options.home = home;
  if (tcp_served) console_options.token = api_token.token;  // otherwise no log-in succeeds
  console_options.workers = &workers;
  console_options.tools_stop = tools_stop;
  console_options.clock_collections = console_collections;
  console_options.real_poll_pause = binding.real_poll_pause;
  if (options.GetInt("Options", "FlashPacing", 1) == 0) console_options.flash_pacing = FlashPacing::None();
  ConsoleService console(apartment, console_log, data, database_queue, console_options);
  endpoint_options.http = &console;
  RemoteEndpoint endpoint(apartment, server, endpoint_options);
  try {
    endpoint.Start();
  } catch (const std::exception& e) {
    LogError(e.what());
    return 1;
  }
  // The console on another address as well (a technician's laptop), on the
  // same port: the page only, no automation.
  std::vector<std::string> console_addresses = {endpoint_options.host};
  std::optional<RemoteEndpoint> console_endpoint;
  if (const std::string address = options.Get("Options", "ConsoleAddress", ""); !address.empty() && tcp_served) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) {
      LogError("ConsoleAddress " + address + " is not an IP address; the console is served on " + endpoint_options.host +
               " only");
    } else if (const char* lo = std::getenv("ITARNVALE_LOOPBACK_ONLY");
               lo != nullptr && std::string(lo) == "1" && !ip.is_loopback()) {
      LogError("ConsoleAddress " + address + " is outside loopback and ITARNVALE_LOOPBACK_ONLY=1; not served");
    } else {
      EndpointOptions o = endpoint_options;
      o.host = address;
      o.port = endpoint.port();
      o.unix_socket.clear();
      o.automation = false;
      console_endpoint.emplace(apartment, server, o);
      try {
        console_endpoint->Start();
        console_addresses.push_back(address);
        LogInfo("console also served on " + address + ":" + std::to_string(endpoint.port()));
      } catch (const std::exception& e) {
        LogError(std::string("ConsoleAddress: ") + e.what());
        console_endpoint.reset();
      }
    }
  }
  console.set_hosts(ConsoleHosts(console_addresses, endpoint.port()));
  const uint16_t offered_port = tcp_served ? endpoint.port() : 0;
  if (tcp_served) {
    if (auto problem = ReplaceHomeFile(home / "api.port", std::to_string(offered_port) + "\n")) LogError(*problem);
  } else {
    std::error_code ec;
    fs::remove(home / "api.port", ec);
  }
  // Started by systemd's activation socket: its clients reach the endpoint
  // through the relay.
  ActivationRelay activation(apartment, endpoint_options.unix_socket);
  activation.AdoptPassedSocket();

  boost::asio::signal_set signals(apartment.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    process_exit.End(signo == SIGTERM ? "stopped (SIGTERM)" : "interrupted (SIGINT)");
  });
  std::cout << "itarnvale ready port=" << offered_port << " home=" << home.string() << std::endl;
  NotifyServiceManager("READY=1");
  // The start-up's StartUpLoad starts real time as the console's button does.
  if (cmd.start_upload) console.StartRealtime([](HttpResponse) {});
  apartment.Run();
  NotifyServiceManager("STOPPING=1");
  // Replies already on their way (the one to the last Release) leave before
  // the connections close: work that is ready runs, nothing is waited for.
  apartment.context().restart();
  for (int round = 0; round < 100 && apartment.context().poll() > 0; ++round) {
  }
  activation.Stop();
  console.Stop();
  if (console_endpoint) console_endpoint->Stop();
  endpoint.Stop();
  workers.Stop();
  database_queue.Stop();
  return 0;
}
