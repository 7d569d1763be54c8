// The web console: the page and its requests, served on the endpoint's TCP
// listener (HttpService). Paths:
//   GET  /                  the console page with a session, else the log-in page
//   POST /login             form field `token`: opens a session (cookie), 303 to /
//   POST /logout            closes it
//   GET  /console/<file>    the page's scripts and styles (embedded)
//   GET  /api/state         caption, server time, language, real-time list
//   GET  /api/log?after=N   the log lines after N; waits up to 25 s for one
//   POST /api/realtime/ticks   {"ticked":[row index...]}: RealReadList
//   POST /api/realtime/start, /api/realtime/stop
// Access rules: ConsoleAccess.h. Main thread only: Serve runs there, and so
// does every reply.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Apartment.h"
#include "ConsoleAccess.h"
#include "ConsoleLog.h"
#include "DataController.h"
#include "HttpService.h"
#include "SerialQueue.h"

namespace itarnvale {

struct ConsoleOptions {
  std::filesystem::path home;
  std::string token;                // api.token's
  std::vector<std::string> hosts;   // ConsoleHosts of every listener
  std::chrono::milliseconds log_wait{25000};
  uint64_t upload_limit = 32 * 1024 * 1024;  // firmware files
};

class ConsoleService : public HttpService {
 public:
  // `data` is used on `database_queue` only.
  ConsoleService(Apartment& apartment, ConsoleLog& log, TDataController& data, SerialQueue& database_queue,
                 ConsoleOptions options);
  ~ConsoleService() override;
  ConsoleService(const ConsoleService&) = delete;
  ConsoleService& operator=(const ConsoleService&) = delete;

  void set_hosts(std::vector<std::string> hosts) { options_.hosts = std::move(hosts); }
  // Ends the waiting log requests (answered with nothing new).
  void Stop();

  uint64_t BodyLimit(const boost::beast::http::request_header<>& header) const override;
  void Serve(HttpRequest request, HttpReply reply) override;

  // The caption: "接口驱动主控台", with "---Velmora6.0专用" when Vantorel.exe
  // is in the home folder.
  static std::string Caption(const std::filesystem::path& home);

  struct Row {
    std::string first, second, third;  // address or port, port or speed, number
  };
  // The real-time list's rows for the directory, one per record.
  static std::vector<Row> RealtimeRows(const std::vector<TDeviceInfoRec>& devices);

 private:
  struct Waiter {
    uint64_t id;
    uint64_t after;
    HttpReply reply;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  void ServeApi(const std::string& path, const std::string& query, HttpRequest& request, HttpReply& reply);
  void ServeLog(uint64_t after, bool wait, HttpReply reply);
  void ServeState(HttpReply reply);
  void SaveTicks(const std::vector<size_t>& ticked, HttpReply reply);
  void WakeWaiters();
  std::string RealReadList() const;

  Apartment& apartment_;
  ConsoleLog& log_;
  TDataController& data_;
  SerialQueue& database_queue_;
  ConsoleOptions options_;
  ConsoleSessions sessions_;
  std::list<Waiter> waiters_;
  uint64_t next_waiter_ = 1;
  // The directory as the real-time list last showed it; ticks name its rows.
  std::vector<Row> rows_;
  bool realtime_started_ = false;
  std::string realtime_start_time_;
  // Cleared by the destructor: a wake-up posted by a logging thread after
  // that finds nothing to do.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace itarnvale
