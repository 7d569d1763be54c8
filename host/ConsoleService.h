// The web console: the page and its requests, served on the endpoint's TCP
// listener (HttpService). Paths:
//   GET  /                  the console page with a session, else the log-in page
//   POST /login             form field `token`: opens a session (cookie), 303 to /
//   POST /logout            closes it
//   GET  /console/<file>    the page's scripts and styles (embedded)
//   GET  /api/state         caption, server time, language, real-time list
//   GET  /api/log?after=N   the log lines after N; waits up to 25 s for one
//                           (&rt=V: or for the real-time list to differ from
//                           version V, which the answer then carries)
//   POST /api/realtime/ticks   {"ticked":[row index...]}: RealReadList
//   POST /api/realtime/start, /api/realtime/stop: collection of the ticked
//                           rows (ConsoleRealtime.h)
//   GET  /api/translations  the language and its texts; POST /api/language
//   POST /api/import        the attendance import (ConsoleImport.h)
//   GET  /api/tools?after=N the tools' progress, beeps and message boxes
//   POST /api/tools/...     the tools (ConsoleTools.h; docs/console.md)
// Access rules: ConsoleAccess.h. Main thread only: Serve runs there, and so
// does every reply.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Apartment.h"
#include "ConsoleAccess.h"
#include "ConsoleLanguage.h"
#include "ConsoleLog.h"
#include "ConsoleRealtime.h"
#include "ConsoleTools.h"
#include "DataController.h"
#include "DeviceWorkers.h"
#include "HttpService.h"
#include "SerialQueue.h"

namespace itarnvale {

struct ConsoleOptions {
  std::filesystem::path home;
  std::string token;                // api.token's
  std::vector<std::string> hosts;   // ConsoleHosts of every listener
  std::chrono::milliseconds log_wait{25000};
  uint64_t upload_limit = 32 * 1024 * 1024;  // firmware files
  // The tools run on these workers; without them every tool answers 503.
  DeviceWorkers* workers = nullptr;
  FlashPacing flash_pacing;
  // Set when the server ends: running tools stop at their next step.
  std::shared_ptr<std::atomic<bool>> tools_stop = std::make_shared<std::atomic<bool>>(false);
  // The real-time tab collects through these (null: start answers 503) with
  // this pause after each pass (RealPollPause).
  std::shared_ptr<ClockCollections> clock_collections;
  std::chrono::milliseconds real_poll_pause{10};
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
  // Ends the waiting log requests (answered with nothing new) and tells
  // running tools to stop.
  void Stop();

  uint64_t BodyLimit(const boost::beast::http::request_header<>& header) const override;
  void Serve(HttpRequest request, HttpReply reply) override;
  // "开始实时": starts collecting from the ticked rows (the start-up's
  // StartUpLoad argument does it too); `reply` gets the real-time state.
  void StartRealtime(HttpReply reply);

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
    std::optional<uint64_t> realtime_version;  // the list's version the page shows
    HttpReply reply;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  void ServeApi(const std::string& path, const std::string& query, HttpRequest& request, HttpReply& reply);
  void ServeLog(uint64_t after, bool wait, std::optional<uint64_t> realtime_version, HttpReply reply);
  void ServeState(HttpReply reply);
  void SaveTicks(const std::vector<size_t>& ticked, HttpReply reply);
  void WakeWaiters();
  std::string RealReadList() const;
  // The texts of the language TimeClock.ini chooses.
  Translations PageTranslations() const;
  HttpResponse LoginPage() const;
  // Real time: started, its start time and what the collection found.
  Json RealtimeJson() const;
  void StopRealtime(HttpReply reply);

  // The tools (ConsoleTools.cpp beside ConsoleService.cpp).
  class ToolReports;
  struct ToolView {
    bool running = false;
    int progress = 0;
    std::string label;
  };
  struct ToolEvent {
    uint64_t seq = 0;
    std::string kind;  // "beep" or "message"
    bool ok = true;
    std::string title, text;
    // A message box shows over the tool's progress as it was when the box
    // was asked for (the bar may be reset once it is answered).
    std::string tool;
    int progress = 0;
  };
  using ToolWork = std::function<Json(DeviceConnection&, ToolSink&)>;
  void ServeTools(const std::string& path, const std::string& query, HttpRequest& request, HttpReply& reply);
  void ServeLanguage(const std::string& path, HttpRequest& request, HttpReply& reply);
  // Runs `work` on the worker lane of `block` (the search lane without
  // one). With `reply_at_end` the request is answered with the work's
  // result, otherwise at once with {"started": true}. `on_end` runs on the
  // main thread when the work has ended, before the tool counts as ended.
  void RunTool(const std::string& name, const std::optional<TConnParamRec>& block, ToolWork work, HttpReply reply,
               bool reply_at_end, std::function<void()> on_end = {});
  void AddToolEvent(ToolEvent event);
  Json ToolsJson(uint64_t after) const;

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
  std::unique_ptr<ConsoleRealtime> realtime_;
  bool realtime_starting_ = false;  // the directory is being read for a start
  bool realtime_start_cancelled_ = false;  // a stop came meanwhile: the start does nothing
  bool realtime_started_ = false;
  std::string realtime_start_time_;
  std::map<std::string, ToolView> tools_;
  std::deque<ToolEvent> tool_events_;  // the latest 64
  uint64_t next_tool_event_ = 1;
  std::vector<uint8_t> flash_file_;    // the last flash read, for its download
  std::string flash_file_name_ = "flash.bin";
  int32_t flash_resume_point_ = 0;     // where the last failed flash test stopped
  // Cleared by the destructor: a wake-up posted by a logging thread after
  // that finds nothing to do.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace itarnvale
