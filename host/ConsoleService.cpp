/*
 * Serves the web console over HTTP: the log-in page, the embedded files, and a JSON API for the
 * log, the device list, real-time collection, attendance import, the language and the device
 * tools. Each request is first judged by JudgeConsoleRequest and then routed by path. Work that
 * uses the data controller is posted to the database queue, and its answer is posted back to the
 * main thread. Tool work goes to the device workers, and its reports come back the same way. Long
 * polls of /api/log are kept in waiters_ with a timer until WakeWaiters answers them on a new log
 * line or a real-time change. Callbacks that return to the main thread check a weak_ptr to alive_
 * and skip their work once the destructor has set it false.
 */
#include "ConsoleService.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <stdlib.h>

#include "ConsoleFiles.h"
#include "ConsoleImport.h"
#include "ConsoleLanguage.h"
#include "ConsoleSettings.h"
#include "UpgradeRequest.h"
#include "IniFile.h"
#include "JsonValue.h"
#include "Log.h"
#include "uConvert.h"

namespace itarnvale {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// HTTP/1.1 (version 11), marked no-store so the browser keeps no copy of the log, the state or the
// pages.
HttpResponse Text(http::status status, std::string body, std::string type = "text/plain; charset=utf-8") {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

// A compact dump; with error_handler_t::replace, invalid UTF-8 in any text becomes U+FFFD instead
// of making the dump throw.
HttpResponse JsonReply(const Json& value) {
  return Text(http::status::ok, value.dump(-1, ' ', false, Json::error_handler_t::replace),
              "application/json; charset=utf-8");
}

HttpResponse FileReply(const ConsoleFile& f) {
  HttpResponse res = Text(http::status::ok, std::string(f.data), std::string(f.content_type));
  // The page may only load its own scripts and styles; nothing is fetched
  // from elsewhere.
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'");
  // Tells the browser to keep to the given content type instead of guessing one.
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// Returns the raw, undecoded value of the first part whose name matches exactly; a part without
// '=' gives an empty value, and so does a name that is not there. Example: "a=1&b&c=3" gives ""
// for b and "3" for c.
std::string QueryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string::npos ? std::string() : part.substr(eq + 1);
    // After the last part pos passes query.size(), which ends the loop.
    pos = amp + 1;
  }
  return {};
}

// application/x-www-form-urlencoded value decoding.
std::string FormDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Only a '%' followed by two hex digits is decoded; a lone or short '%' is kept as it is.
      // Example: "a%2Bb+c" gives "a+b c".
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The server's local wall-clock time as milliseconds of a UTC clock: the
// page shows the server's time whatever the browser's time zone.
int64_t LocalWallClockMs() {
  // timegm reads the local broken-down time as if it were UTC, so the result is the UTC epoch
  // shifted by the local offset, and the milliseconds come from the same now. Example:
  // 12:00:00.250 local time in UTC+8 gives the milliseconds of 12:00:00.250 UTC.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return static_cast<int64_t>(::timegm(&local)) * 1000 + ms;
}

// Any non-digit gives 0, and so do an empty string and a value above 2^62, so a malformed after
// makes the log answer from its oldest held line.
uint64_t ParseCount(const std::string& s) {
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (uint64_t{1} << 62)) return 0;
  }
  return v;
}

}  // namespace

ConsoleService::ConsoleService(Apartment& apartment, ConsoleLog& log, TDataController& data,
                               SerialQueue& database_queue, ConsoleOptions options)
    : apartment_(apartment), log_(log), data_(data), database_queue_(database_queue), options_(std::move(options)) {
  // The stored list is written back as read, so the key exists afterwards.
  try {
    // A failed write only logs a warning, and construction goes on.
    WriteIniValue(options_.home / "ITarnvale.ini", "Options", "RealReadList", RealReadList());
  } catch (const std::exception& e) {
    LogWarning(std::string("RealReadList not written: ") + e.what());
  }
  // Both hooks hold alive_ weakly: once the destructor has set it false, a late real-time change
  // or log line wakes nobody.
  std::weak_ptr<bool> alive = alive_;
  realtime_ = std::make_unique<ConsoleRealtime>(apartment_, options_.clock_collections, [this, alive] {
    if (auto a = alive.lock(); a && *a) WakeWaiters();
  });
  // The hook may run on any thread, so it only posts the wake-up to the main thread.
  log_.set_on_append([this, alive] {
    // Any thread: the waiting requests are answered on the main thread.
    boost::asio::post(apartment_.context(), [this, alive] {
      if (auto a = alive.lock(); a && *a) WakeWaiters();
    });
  });
}

ConsoleService::~ConsoleService() {
  // Cleared first so that no new log line posts work for this service; posts already queued find
  // alive_ false and do nothing.
  log_.set_on_append(nullptr);
  *alive_ = false;
  Stop();
}

// Sets the shared stop flag that ToolReports::Stopped reads for running tools, and cancels every
// waiting long-poll timer. A cancelled timer's handler gets an error and returns, so those
// requests are dropped without an answer.
void ConsoleService::Stop() {
  options_.tools_stop->store(true);
  // Moved out first, so a handler that runs later finds no waiter with its id.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (Waiter& w : waiters) w.timer->cancel();
}

// The suffix is added only when that file exists in the home folder; an error while checking
// counts as absent.
std::string ConsoleService::Caption(const fs::path& home) {
  std::error_code ec;
  std::string caption = "接口驱动主控台";
  if (fs::exists(home / "Vantorel.exe", ec)) caption += "---Velmora6.0专用";
  return caption;
}

// Builds one row per device, in the same order, so row i matches devices[i] in ServeState and
// StartRealtime; a device of another connection type still gets an empty row. TCP and UDP rows
// show address and port, serial rows COM port and baud rate. The number has at least two digits:
// Dev_ID 7 gives "07".
std::vector<ConsoleService::Row> ConsoleService::RealtimeRows(const std::vector<TDeviceInfoRec>& devices) {
  std::vector<Row> rows;
  char number[16];
  for (const TDeviceInfoRec& d : devices) {
    const TConnParamRec& c = d.conn;
    std::snprintf(number, sizeof number, "%.2d", c.Dev_ID);
    if (c.CommType == ctTCP || c.CommType == ctUDP)
      rows.push_back(Row{c.IPAddress, std::to_string(c.IPPort), number});
    else if (c.CommType == ctSerial)
      rows.push_back(Row{"COM" + std::to_string(c.ComPort), std::to_string(c.ComBaudrate), number});
    else
      rows.push_back(Row{});
  }
  return rows;
}

// TimeClock.ini is read on every call, so a changed Language applies to the next page or
// translations request.
Translations ConsoleService::PageTranslations() const {
  const std::string setting = IniFile::Load(options_.home / "TimeClock.ini").Get("Settings", "Language", "AUTO");
  return LoadTranslations(options_.home, ChooseLanguage(setting, ServerLocale()));
}

// The log-in page has no scripts: it is translated here.
HttpResponse ConsoleService::LoginPage() const {
  // The file is passed to FileReply with no data, only to get its headers, and then the body
  // becomes the translated page.
  const ConsoleFile& f = *FindConsoleFile("login.html");
  const ConsoleFile page{f.name, f.content_type, std::string_view()};
  HttpResponse res = FileReply(page);
  res.body() = TranslatePage(f.data, PageTranslations());
  return res;
}

// Empty when the file or the key is missing.
std::string ConsoleService::RealReadList() const {
  return IniFile::Load(options_.home / "ITarnvale.ini").Get("Options", "RealReadList", "");
}

// Only the upgrade and import targets get the configured upload limit; every other request body is
// capped at 64 KiB. The target is matched by prefix, so a query string after the path does not
// change the result.
uint64_t ConsoleService::BodyLimit(const http::request_header<>& header) const {
  const std::string_view target(header.target().data(), header.target().size());
  if (target.rfind("/api/tools/upgrade", 0) == 0 || target.rfind("/api/import", 0) == 0) return options_.upload_limit;
  return 64 * 1024;
}

void ConsoleService::Serve(HttpRequest request, HttpReply reply) {
  const std::string target(request.target());
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  const auto cookie = request[http::field::cookie];
  // A valid session cookie decides whether / gets the console or the log-in page.
  const bool has_session = sessions_.Valid(std::string_view(cookie.data(), cookie.size()));
  const bool is_get = request.method() == http::verb::get || request.method() == http::verb::head;
  // The log-in page and its style sheet are all a request without a
  // session gets.
  const bool open_path = ((path == "/" || path == "/console/style.css") && is_get) ||
                         (path == "/login" && request.method() == http::verb::post);
  const ConsoleVerdict verdict = JudgeConsoleRequest(request, options_.hosts, has_session, !open_path);
  // A refused request gets the verdict's status and body as plain text and goes no further.
  if (!verdict.accept) return reply(Text(verdict.status, verdict.body));

  if (path == "/" && is_get) return reply(has_session ? FileReply(*FindConsoleFile("index.html")) : LoginPage());
  if (path == "/login" && request.method() == http::verb::post) {
    // The token is read from the form body as if it were a query string and then form-decoded;
    // while no token is configured, every log-in is refused.
    const std::string token = FormDecode(QueryValue(request.body(), "token"));
    if (options_.token.empty() || !TokenMatches(token, options_.token)) {
      LogWarning("console: log-in refused (wrong token)");
      HttpResponse res = LoginPage();
      // A wrong token gets the log-in page again, with status 401.
      res.result(http::status::unauthorized);
      return reply(std::move(res));
    }
    // A 303 to / after the session cookie is set, so the browser loads / again with GET and now
    // gets index.html.
    HttpResponse res = Text(http::status::see_other, "");
    res.set(http::field::set_cookie, ConsoleSessions::SetCookie(sessions_.Open()));
    res.set(http::field::location, "/");
    return reply(std::move(res));
  }
  if (path == "/logout" && request.method() == http::verb::post) {
    sessions_.Close(std::string_view(cookie.data(), cookie.size()));
    HttpResponse res = Text(http::status::see_other, "");
    res.set(http::field::set_cookie, ConsoleSessions::ClearCookie());
    res.set(http::field::location, "/");
    return reply(std::move(res));
  }
  if (path.rfind("/console/", 0) == 0 && is_get) {
    // substr(9) drops "/console/", so /console/app.js looks up "app.js".
    if (const ConsoleFile* f = FindConsoleFile(path.substr(9))) return reply(FileReply(*f));
    return reply(Text(http::status::not_found, "no such file\n"));
  }
  if (path.rfind("/api/", 0) == 0) return ServeApi(path, query, request, reply);
  return reply(Text(http::status::not_found, "no such page\n"));
}

void ConsoleService::ServeApi(const std::string& path, const std::string& query, HttpRequest& request,
                              HttpReply& reply) {
  // Unlike Serve's, this is_get does not include HEAD.
  const bool is_get = request.method() == http::verb::get;
  const bool is_post = request.method() == http::verb::post;
  if (path == "/api/log" && is_get) {
    // wait=1 asks for a long poll; rt is the real-time version the page last saw, and without it
    // real-time changes neither wake nor answer the request.
    const std::string rt = QueryValue(query, "rt");
    return ServeLog(ParseCount(QueryValue(query, "after")), QueryValue(query, "wait") == "1",
                    rt.empty() ? std::nullopt : std::optional<uint64_t>(ParseCount(rt)), reply);
  }
  if (path == "/api/state" && is_get) return ServeState(reply);
  if (path == "/api/tools" || path.rfind("/api/tools/", 0) == 0) return ServeTools(path, query, request, reply);
  if (path == "/api/translations" || path == "/api/language") return ServeLanguage(path, request, reply);
  if (path == "/api/import" && is_post) {
    // The file's text is the body; the import runs where the data
    // controller is used.
    std::weak_ptr<bool> alive = alive_;
    // Moved into a shared string, so the queued job and the copies of its lambda share one text
    // instead of copying the upload.
    auto text = std::make_shared<std::string>(std::move(request.body()));
    // The import runs on the database queue; its result is posted back to the main thread and
    // answered there only while the service is alive. A full queue gets 503 at once.
    const bool posted = database_queue_.Post([this, alive, reply, text] {
      const ImportResult r = ImportAttendance(data_, *text, [](LogLevel level, const std::string& line) {
        LogMessage(level, line);
      });
      boost::asio::post(apartment_.context(), [alive, reply, r] {
        if (auto a = alive.lock(); a && *a) reply(JsonReply({{"imported", r.imported}, {"error", r.error}}));
      });
    });
    if (!posted) reply(Text(http::status::service_unavailable, "the database queue is full\n"));
    return;
  }
  if (path == "/api/realtime/ticks" && is_post) {
    std::vector<size_t> ticked;
    try {
      const Json body = ParseJson(request.body());
      // A parse error, a missing "ticked" or an element that is not a number all end in the 400
      // below.
      for (const Json& v : body.at("ticked")) ticked.push_back(v.get<size_t>());
    } catch (const std::exception&) {
      return reply(Text(http::status::bad_request, "expected {\"ticked\": [row numbers]}\n"));
    }
    return SaveTicks(ticked, reply);
  }
  if (path == "/api/realtime/start" && is_post) return StartRealtime(reply);
  if (path == "/api/realtime/stop" && is_post) return StopRealtime(reply);
  return reply(Text(http::status::not_found, "no such request\n"));
}

// Answers at once when the page does not wait, when the log has lines after after, or when the
// page's real-time version differs; otherwise the reply waits as a waiter with a log_wait timer.
void ConsoleService::ServeLog(uint64_t after, bool wait, std::optional<uint64_t> realtime_version, HttpReply reply) {
  const bool realtime_changed = realtime_version && *realtime_version != realtime_->version();
  if (!wait || log_.last() > after || realtime_changed) {
    // Lines arrive from every thread: "last" is the last line sent, not the
    // log's newest, or a line appended meanwhile would never be shown. A
    // page that is ahead of the log (the server started again) starts over.
    const std::vector<ConsoleLog::Line> since = log_.Since(after);
    const uint64_t last = since.empty() ? std::min(after, log_.last()) : since.back().seq;
    Json lines = Json::array();
    for (const ConsoleLog::Line& l : since) {
      lines.push_back({{"seq", l.seq},
                       {"time", l.time},
                       {"level", l.level == LogLevel::Info ? "info" : l.level == LogLevel::Warning ? "warning" : "error"},
                       {"text", l.text}});
    }
    Json answer = {{"last", last}, {"lines", std::move(lines)}};
    // The real-time part is sent only when it changed, so the page can update its list from the
    // same poll.
    if (realtime_changed) answer["realtime"] = RealtimeJson();
    return reply(JsonReply(answer));
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(apartment_.context(), options_.log_wait);
  const uint64_t id = next_waiter_++;
  waiters_.push_back(Waiter{id, after, realtime_version, std::move(reply), timer});
  std::weak_ptr<bool> alive = alive_;
  // Found by its id: a line may have answered the request (and removed it)
  // after the timer expired and before this handler ran.
  timer->async_wait([this, alive, id](const boost::system::error_code& ec) {
    auto a = alive.lock();
    // A cancelled timer (answered by WakeWaiters, or dropped by Stop) has ec set and does nothing
    // here.
    if (ec || !a || !*a) return;
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return;
    HttpReply r = std::move(it->reply);
    const uint64_t after = it->after;
    const auto version = it->realtime_version;
    waiters_.erase(it);
    // Answered with wait false, so the reply goes out even with no new lines.
    ServeLog(after, false, version, std::move(r));
  });
}

// Answers each waiter that now has news, either a log line after its after or a real-time version
// other than the one it saw; the others keep waiting. The erase returns the next iterator before
// ServeLog runs, and ServeLog with wait false never adds a waiter back.
void ConsoleService::WakeWaiters() {
  const uint64_t last = log_.last();
  const uint64_t version = realtime_->version();
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->after < last || (it->realtime_version && *it->realtime_version != version)) {
      // After the cancel, the timer's handler sees an error and skips, so the request is answered
      // only once.
      it->timer->cancel();
      HttpReply r = std::move(it->reply);
      const uint64_t after = it->after;
      const auto seen = it->realtime_version;
      it = waiters_.erase(it);
      ServeLog(after, false, seen, std::move(r));
    } else {
      ++it;
    }
  }
}

// Reads the device directory on the database queue, then on the main thread rebuilds rows_, which
// SaveTicks numbers against, and replies with the caption, the server time, the language setting,
// whether the read worked and the real-time rows with their ticks. A failed read leaves no rows,
// directoryRead false and an empty rows_.
void ConsoleService::ServeState(HttpReply reply) {
  std::weak_ptr<bool> alive = alive_;
  const bool posted = database_queue_.Post([this, alive, reply] {
    std::vector<TDeviceInfoRec> devices;
    bool ok = true;
    try {
      devices = data_.ReadAllDevices();
    } catch (const std::exception& e) {
      ok = false;
    }
    boost::asio::post(apartment_.context(), [this, alive, reply, devices = std::move(devices), ok] {
      auto a = alive.lock();
      if (!a || !*a) return;
      rows_ = RealtimeRows(devices);
      const std::string stored = RealReadList();
      Json rows = Json::array();
      for (size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        rows.push_back({{"cells", {r.first, r.second, r.third}},
                        {"ticked", RealReadListTicks(stored, r.first)},
                        {"devId", devices[i].conn.Dev_ID}});
      }
      Json realtime = RealtimeJson();
      realtime["rows"] = std::move(rows);
      const IniFile clock = IniFile::Load(options_.home / "TimeClock.ini");
      reply(JsonReply({{"caption", Caption(options_.home)},
                       {"serverTime", LocalWallClockMs()},
                       {"language", clock.Get("Settings", "Language", "AUTO")},
                       {"directoryRead", ok},
                       {"realtime", std::move(realtime)}}));
    });
  });
  if (!posted) reply(Text(http::status::service_unavailable, "the database queue is full\n"));
}

Json ConsoleService::RealtimeJson() const {
  return {{"started", realtime_started_}, {"startTime", realtime_start_time_}, {"live", realtime_->LiveJson()}};
}

// The ticked rows are read from the directory and RealReadList as they are
// now; a tick changed while collecting takes effect at the next start.
void ConsoleService::StartRealtime(HttpReply reply) {
  // A second start while one runs or is being prepared only reports the current state.
  if (realtime_started_ || realtime_starting_) return reply(JsonReply(RealtimeJson()));
  realtime_starting_ = true;
  // Cleared here so that a stop left over from an earlier start cannot cancel this one.
  realtime_start_cancelled_ = false;
  std::weak_ptr<bool> alive = alive_;
  const bool posted = database_queue_.Post([this, alive, reply] {
    std::vector<TDeviceInfoRec> devices;
    std::string error;
    try {
      devices = data_.ReadAllDevices();
    } catch (const std::exception& e) {
      error = e.what();
    }
    boost::asio::post(apartment_.context(), [this, alive, reply, devices = std::move(devices), error] {
      auto a = alive.lock();
      if (!a || !*a) return;
      realtime_starting_ = false;
      // A stop that came during the read wins: nothing starts, and the reply shows the state as
      // not started.
      if (realtime_start_cancelled_) {
        // "停止实时" came while the directory was read.
        realtime_start_cancelled_ = false;
        return reply(JsonReply(RealtimeJson()));
      }
      if (!error.empty()) {
        LogError("开始实时: the directory cannot be read: " + error);
        return reply(Text(http::status::service_unavailable, "the directory cannot be read: " + error + "\n"));
      }
      rows_ = RealtimeRows(devices);
      const std::string stored = RealReadList();
      std::vector<PolledTerminal> terminals;
      // Only ticked rows are collected, each terminal under its device number; ticks changed after
      // this point wait for the next start.
      for (size_t i = 0; i < rows_.size(); ++i)
        if (RealReadListTicks(stored, rows_[i].first)) terminals.push_back({devices[i].conn.Dev_ID, devices[i].conn});
      try {
        // An empty list starts no collection but still counts as started below.
        realtime_->Start(terminals, options_.real_poll_pause);
      } catch (const std::exception& e) {
        LogError(std::string("开始实时: ") + e.what());
        return reply(Text(http::status::service_unavailable, std::string(e.what()) + "\n"));
      }
      realtime_started_ = true;
      realtime_start_time_ = LocalTimestamp();
      LogInfo("开始实时 " + realtime_start_time_);
      LogInfo("console: collecting from " + std::to_string(terminals.size()) + " ticked terminals");
      // Start changed the real-time version, so waiting polls are answered with the new list.
      WakeWaiters();
      reply(JsonReply(RealtimeJson()));
    });
  });
  if (!posted) {
    // Cleared again, because no callback will come to clear it.
    realtime_starting_ = false;
    reply(Text(http::status::service_unavailable, "the database queue is full\n"));
  }
}

// Answered once no job of the collection runs any more.
void ConsoleService::StopRealtime(HttpReply reply) {
  // A stop during the directory read only marks the start as cancelled, and StartRealtime's
  // callback replies without starting; a second stop then reaches the started check below.
  if (realtime_starting_ && !realtime_start_cancelled_) {
    realtime_start_cancelled_ = true;
    return reply(JsonReply(RealtimeJson()));
  }
  if (!realtime_started_) return reply(JsonReply(RealtimeJson()));
  // Cleared before the collection ends, so the state already shows it stopped while its jobs
  // finish; this request's reply waits for ended.
  realtime_started_ = false;
  LogInfo("停止实时 " + LocalTimestamp());
  std::weak_ptr<bool> alive = alive_;
  realtime_->Stop([this, alive, reply] {
    auto a = alive.lock();
    if (!a || !*a) return;
    WakeWaiters();
    reply(JsonReply(RealtimeJson()));
  });
}

// Row numbers refer to rows_ as ServeState or StartRealtime last built it; a number out of range
// refuses the whole list with 400 before anything is written, and a repeated number counts once.
// Example: with three rows, ticked [2, 0] stores the first cells of rows 0 and 2, in row order.
void ConsoleService::SaveTicks(const std::vector<size_t>& ticked, HttpReply reply) {
  std::vector<bool> on(rows_.size(), false);
  for (size_t i : ticked) {
    if (i >= rows_.size()) return reply(Text(http::status::bad_request, "no such row\n"));
    on[i] = true;
  }
  std::vector<std::string> texts;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (on[i]) texts.push_back(rows_[i].first);
  const std::string value = RealReadListValue(texts);
  try {
    WriteIniValue(options_.home / "ITarnvale.ini", "Options", "RealReadList", value);
  } catch (const std::exception& e) {
    LogError(std::string("RealReadList not written: ") + e.what());
    return reply(Text(http::status::internal_server_error, std::string(e.what()) + "\n"));
  }
  reply(JsonReply({{"RealReadList", value}}));
}

}  // namespace itarnvale

// ---- The tools ----

namespace itarnvale {

namespace {

// The version string written after the one the technician typed.
constexpr char kVersionSuffix[] = ", V4.00";
// Only the newest 64 events are kept, so a page that polls rarely can miss older ones.
constexpr size_t kToolEventsKept = 64;

// Each row is an array in the order ip, port, id, version, mac.
Json RowsJson(const std::vector<SearchRow>& rows) {
  Json out = Json::array();
  for (const SearchRow& r : rows) out.push_back(Json::array({r.ip, r.port, r.id, r.version, r.mac}));
  return out;
}

// A string is returned as it is and an integer as decimal text; any other type, a missing key or a
// body that is not an object gives an empty string.
std::string JsonText(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const Json& v = body.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return {};
}

// A download name: letters, digits, '.', '_' and '-' of the name's last
// part; "flash.bin" when nothing is left.
std::string DownloadName(const std::string& field) {
  // Keeps what follows the last '/', '\' or ':'. Example: "C:\dump\a b.bin" gives "ab.bin", and
  // ".." gives "flash.bin".
  std::string name = field.substr(field.find_last_of("/\\:") == std::string::npos ? 0 : field.find_last_of("/\\:") + 1);
  std::string out;
  for (char c : name)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      out.push_back(c);
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "flash.bin";
  return out;
}

// A folder of its own for one uploaded firmware file, removed with it.
class UploadFolder {
 public:
  UploadFolder() {
    std::string pattern = (fs::temp_directory_path() / "itarnvale-upgrade.XXXXXX").string();
    // mkdtemp replaces the XXXXXX and creates the folder; if that fails, path_ stays empty and the
    // upgrade writes no file.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~UploadFolder() {
    std::error_code ec;
    // Removes the folder together with the firmware file written into it.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// Reports of a tool, made on its worker thread: log lines go to the log at
// once; progress, labels, beeps and message boxes are handed to the main
// thread, which owns the tools' state.
class ConsoleService::ToolReports : public ToolSink {
 public:
  // The stop flag is held by shared_ptr and the service by raw pointer; the pointer is used only
  // in Post's main-thread callback, after alive_ has been checked.
  ToolReports(ConsoleService& owner, std::string tool)
      : apartment_(owner.apartment_), owner_(&owner), alive_(owner.alive_), stop_(owner.options_.tools_stop),
        tool_(std::move(tool)) {}

  // Log lines go straight to the log from the worker thread; every other report goes through Post.
  void Log(LogLevel level, const std::string& line) override { LogMessage(level, line); }
  void Progress(int percent) override {
    // tools_ is written only on the main thread, so ToolsJson reads it without a lock.
    Post([percent](ConsoleService& s, const std::string& tool) { s.tools_[tool].progress = percent; });
  }
  void Label(const std::string& text) override {
    Post([text](ConsoleService& s, const std::string& tool) { s.tools_[tool].label = text; });
  }
  void Beep(bool success) override {
    Post([success](ConsoleService& s, const std::string&) { s.AddToolEvent(ToolEvent{.kind = "beep", .ok = success}); });
  }
  void Message(const std::string& title, const std::string& text) override {
    Post([title, text](ConsoleService& s, const std::string& tool) {
      s.AddToolEvent(
          ToolEvent{.kind = "message", .title = title, .text = text, .tool = tool, .progress = s.tools_[tool].progress});
    });
  }
  // Read on the worker thread through the shared atomic, without a post.
  bool Stopped() override { return stop_->load(); }

  // Runs `f` on the main thread while the console is alive.
  void Post(std::function<void(ConsoleService&, const std::string&)> f) {
    boost::asio::post(apartment_.context(), [owner = owner_, alive = alive_, tool = tool_, f = std::move(f)] {
      if (auto a = alive.lock(); a && *a) f(*owner, tool);
    });
  }

 private:
  Apartment& apartment_;
  ConsoleService* owner_;
  std::weak_ptr<bool> alive_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::string tool_;
};

// Numbers each event from next_tool_event_ and drops the oldest beyond 64, so seq keeps rising
// while the deque stays bounded.
void ConsoleService::AddToolEvent(ToolEvent event) {
  event.seq = next_tool_event_++;
  tool_events_.push_back(std::move(event));
  while (tool_events_.size() > kToolEventsKept) tool_events_.pop_front();
}

Json ConsoleService::ToolsJson(uint64_t after) const {
  Json tools = Json::object();
  for (const auto& [name, v] : tools_)
    tools[name] = {{"running", v.running}, {"progress", v.progress}, {"label", v.label}};
  Json events = Json::array();
  for (const ToolEvent& e : tool_events_) {
    if (e.seq <= after) continue;
    if (e.kind == "beep")
      events.push_back({{"seq", e.seq}, {"kind", e.kind}, {"ok", e.ok}});
    else
      events.push_back({{"seq", e.seq},
                        {"kind", e.kind},
                        {"title", e.title},
                        {"text", e.text},
                        {"tool", e.tool},
                        {"progress", e.progress}});
  }
  // last is the newest event number given, which the page can pass back as after to get only later
  // events.
  return {{"tools", std::move(tools)},
          {"events", std::move(events)},
          {"last", next_tool_event_ - 1},
          {"resumePoint", flash_resume_point_},
          {"download", {{"bytes", flash_file_.size()}, {"name", flash_file_name_}}}};
}

// Marks the tool running, then submits the work to the device workers on the lane of the block's
// device number, or on the no-terminal lane when there is no block. When the work ends, a post to
// the main thread runs on_end, clears running and, if reply_at_end, replies with the work's JSON;
// otherwise the request was already answered with started and the page follows /api/tools. A work
// that throws gives {"error": message}.
void ConsoleService::RunTool(const std::string& name, const std::optional<TConnParamRec>& block, ToolWork work,
                             HttpReply reply, bool reply_at_end, std::function<void()> on_end) {
  if (options_.workers == nullptr) return reply(Text(http::status::service_unavailable, "the tools are not served\n"));
  // Only one run per tool name at a time; a second request gets 409.
  if (tools_[name].running) return reply(Text(http::status::conflict, "the tool is running\n"));
  tools_[name].running = true;
  auto reports = std::make_shared<ToolReports>(*this, name);
  const int64_t lane = block ? block->Dev_ID : DeviceWorkers::kNoTerminal;
  const auto queued = options_.workers->Submit(lane, [reports, work = std::move(work), reply, reply_at_end,
                                                      on_end = std::move(on_end)](DeviceCycle& cycle) {
    Json result;
    try {
      result = work(cycle.library(), *reports);
    } catch (const std::exception& e) {
      LogError(std::string("console tool: ") + e.what());
      result = {{"error", e.what()}};
    }
    reports->Post([result = std::move(result), reply, reply_at_end, on_end](ConsoleService& s, const std::string& tool) {
      // on_end runs before running is cleared, so a download or a resume point is in place when
      // the page sees the tool stopped.
      if (on_end) on_end();
      s.tools_[tool].running = false;
      if (reply_at_end) reply(JsonReply(result));
    });
  });
  if (queued != DeviceWorkers::Queued::kAccepted) {
    // The work was not queued and will never run, so running is cleared here.
    tools_[name].running = false;
    return reply(Text(http::status::service_unavailable, "the terminal's queue is full\n"));
  }
  if (!reply_at_end) reply(JsonReply({{"started", true}}));
}

void ConsoleService::ServeTools(const std::string& path, const std::string& query, HttpRequest& request,
                                HttpReply& reply) {
  const bool is_get = request.method() == http::verb::get;
  if (path == "/api/tools" && is_get) return reply(JsonReply(ToolsJson(ParseCount(QueryValue(query, "after")))));
  if (path == "/api/tools/flash/download" && is_get) {
    // No download while a flash read runs, nor when no read has kept bytes.
    if (flash_file_.empty() || tools_["flashRead"].running)
      return reply(Text(http::status::not_found, "no flash read has completed with its bytes kept\n"));
    HttpResponse res = Text(http::status::ok, std::string(flash_file_.begin(), flash_file_.end()), "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"" + flash_file_name_ + "\"");
    return reply(std::move(res));
  }
  if (request.method() != http::verb::post) return reply(Text(http::status::not_found, "no such request\n"));

  if (path == "/api/tools/upgrade") {
    // The file is the body; the connection settings and the file's name
    // come in the query (the name only tells whether a file was chosen).
    Json settings;
    try {
      // Connection settings that do not parse are not refused: settings stays null and goes to
      // ReadConnectionSettings as it is.
      settings = ParseJson(FormDecode(QueryValue(query, "conn")));
    } catch (const std::exception&) {
    }
    const auto block = ReadConnectionSettings(settings);
    // A name that is missing or only spaces means no file was chosen; blank goes to RunUpgrade,
    // and nothing is written.
    const bool blank = FormDecode(QueryValue(query, "name")).find_first_not_of(' ') == std::string::npos;
    auto file = std::make_shared<std::string>(std::move(request.body()));
    return RunTool("upgrade", block, [block, blank, file](DeviceConnection& lib, ToolSink& sink) {
      UploadFolder folder;
      // An empty path, when the folder could not be made, is passed to RunUpgrade as it is.
      const fs::path path = folder.path().empty() ? fs::path() : folder.path() / "firmware.dwn";
      if (!blank && !path.empty()) {
        std::ofstream out(path, std::ios::binary);
        out.write(file->data(), static_cast<std::streamsize>(file->size()));
      }
      // The upload is dropped once it is written, and the folder with the file is removed when the
      // work returns.
      file->clear();
      return Json{{"code", RunUpgrade(lib, block, blank, path, sink)}};
    }, reply, false);
  }

  Json body;
  try {
    // An empty body counts as {}; a body that is not an object still parses, but it gives no conn
    // and empty texts.
    body = ParseJson(request.body().empty() ? "{}" : request.body());
  } catch (const std::exception&) {
    return reply(Text(http::status::bad_request, "expected a JSON object\n"));
  }
  const auto block = ReadConnectionSettings(body.is_object() && body.contains("conn") ? body.at("conn") : Json());
  // Input errors come back as 400 with a JSON message, unlike the plain-text errors elsewhere.
  auto refuse = [&reply](const std::string& message) {
    HttpResponse res = JsonReply({{"message", message}});
    res.result(http::status::bad_request);
    reply(std::move(res));
  };

  if (path == "/api/tools/search") {
    // Any kind other than "usb" searches the network.
    const bool usb = JsonText(body, "kind") == "usb";
    return RunTool("search", std::nullopt, [usb](DeviceConnection& lib, ToolSink&) {
      return Json{{"rows", RowsJson(usb ? SearchUsb(lib.library()) : SearchNetwork(lib.library()))}};
    }, reply, true);
  }
  if (path == "/api/tools/version/read") {
    return RunTool("version", block, [block](DeviceConnection& lib, ToolSink& sink) {
      const auto v = ReadVersion(lib, block, sink);
      if (!v) return Json{{"ok", false}};
      return Json{{"ok", true}, {"model", v->model}, {"version", v->version}, {"text", v->text}};
    }, reply, true);
  }
  if (path == "/api/tools/version/write") {
    const VersionTexts texts{JsonText(body, "model"), JsonText(body, "version"), JsonText(body, "text")};
    return RunTool("version", block, [block, texts](DeviceConnection& lib, ToolSink& sink) {
      // kVersionSuffix is passed on to be written after the typed version.
      return Json{{"ok", WriteVersion(lib, block, texts, kVersionSuffix, sink)}};
    }, reply, true);
  }
  if (path == "/api/tools/serial/read") {
    return RunTool("serial", block, [block](DeviceConnection& lib, ToolSink& sink) {
      const auto serial = ReadSerial(lib, block, sink);
      return serial ? Json{{"ok", true}, {"serial", *serial}} : Json{{"ok", false}};
    }, reply, true);
  }
  if (path == "/api/tools/serial/write") {
    const std::string text = JsonText(body, "serial");
    return RunTool("serial", block, [block, text](DeviceConnection& lib, ToolSink& sink) {
      return Json{{"ok", WriteSerial(lib, block, text, sink)}};
    }, reply, true);
  }
  if (path == "/api/tools/flash/read") {
    FlashReadRequest r;
    const std::string start = JsonText(body, "start"), end = JsonText(body, "end"), packet = JsonText(body, "packet");
    const auto s = StrictHex(start);
    if (!s) return refuse(NotAnInteger(start));
    const auto e = StrictHex(end);
    if (!e) return refuse(NotAnInteger(end));
    const auto p = StrictInt(packet);
    if (!p || *p < INT32_MIN || *p > INT32_MAX) return refuse(NotAnInteger(packet));
    // The size limit is checked only when end is after start.
    if (*e > *s && *e - *s > kFlashReadLimit) return refuse("the range is larger than 64 MiB");
    r.start = *s;
    r.end = *e;
    r.packet = static_cast<int32_t>(*p);
    // save defaults to true, and a present but non-boolean save also counts as true.
    r.save = !body.contains("save") || body.at("save").is_boolean() ? body.value("save", true) : true;
    // Only the bytes of a read that completed are offered, and only until
    // the next read starts: a read that fails, or keeps nothing, leaves no
    // download behind (not even the one before it).
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    auto done = std::make_shared<bool>(false);
    // Comparing with running after RunTool tells whether this request started a read: only then
    // are the old download dropped and the new name set.
    const bool was_running = tools_["flashRead"].running;
    RunTool("flashRead", block, [block, r, bytes, done](DeviceConnection& lib, ToolSink& sink) {
      *done = ReadFlash(lib, block, r, sink, bytes.get());
      return Json{{"done", *done}};
    }, reply, false, [this, bytes, done, save = r.save] {
      // The bytes, filled on the worker thread, are moved into flash_file_ only here on the main
      // thread, and only for a completed read that was asked to keep them.
      if (save && *done) flash_file_ = std::move(*bytes);
    });
    // When RunTool refused (already running, no workers or a full queue), the previous download
    // and its name stay.
    if (!was_running && tools_["flashRead"].running) {
      flash_file_.clear();
      flash_file_name_ = DownloadName(JsonText(body, "file"));
    }
    return;
  }
  if (path == "/api/tools/flash/test" || path == "/api/tools/flash/erase") {
    const int64_t size = StrictInt(JsonText(body, "size")).value_or(0);
    // Only 2 MiB and 4 MiB are accepted; any other size, or text that is not an integer, is
    // refused.
    if (size != 2 * 1024 * 1024 && size != 4 * 1024 * 1024) return refuse("unknown flash size");
    const FlashPacing pacing = options_.flash_pacing;
    const auto size32 = static_cast<int32_t>(size);
    if (path == "/api/tools/flash/erase") {
      return RunTool("flashTest", block, [block, size32, pacing](DeviceConnection& lib, ToolSink& sink) {
        ClearFlash(lib, block, size32, pacing, sink);
        return Json::object();
      }, reply, false);
    }
    const bool resume = body.value("resume", false);
    // The test starts from the stored resume point, held in a shared int that TestFlash may
    // change; on_end stores it back on the main thread for the next test and for ToolsJson.
    auto point = std::make_shared<int32_t>(flash_resume_point_);
    return RunTool("flashTest", block, [block, size32, pacing, resume, point](DeviceConnection& lib, ToolSink& sink) {
      TestFlash(lib, block, size32, resume, point.get(), pacing, sink);
      return Json{{"resumePoint", *point}};
    }, reply, false, [this, point] { flash_resume_point_ = *point; });
  }
  return reply(Text(http::status::not_found, "no such tool\n"));
}

// GET answers with the stored setting, the chosen code, whether a file was found and the entries
// with their lower-case keys; POST stores a new code in TimeClock.ini [Settings] Language.
void ConsoleService::ServeLanguage(const std::string& path, HttpRequest& request, HttpReply& reply) {
  const fs::path clock_ini = options_.home / "TimeClock.ini";
  if (path == "/api/translations" && request.method() == http::verb::get) {
    const std::string setting = IniFile::Load(clock_ini).Get("Settings", "Language", "AUTO");
    const Translations t = PageTranslations();
    Json entries = Json::object();
    for (const auto& [k, v] : t.entries) entries[k] = v;
    return reply(JsonReply({{"language", setting}, {"code", t.code}, {"found", t.found}, {"entries", std::move(entries)}}));
  }
  if (path == "/api/language" && request.method() == http::verb::post) {
    std::string code;
    try {
      code = ParseJson(request.body()).at("language").get<std::string>();
    } catch (const std::exception&) {
      return reply(Text(http::status::bad_request, "expected {\"language\": code}\n"));
    }
    // "AUTO" passes this check, so the page can hand the choice back to the server's locale.
    if (!LanguageCodeUsable(code)) return reply(Text(http::status::bad_request, "not a language code\n"));
    try {
      WriteIniValue(clock_ini, "Settings", "Language", code);
    } catch (const std::exception& e) {
      LogError(std::string("Language not written: ") + e.what());
      return reply(Text(http::status::internal_server_error, std::string(e.what()) + "\n"));
    }
    return reply(JsonReply({{"language", code}}));
  }
  return reply(Text(http::status::not_found, "no such request\n"));
}

}  // namespace itarnvale
