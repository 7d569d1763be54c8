// The web console of the real server program, over loopback TCP: who gets
// in, the log pane's backlog and live lines, the real-time list and the
// file it keeps its ticks in, the console on another address; real-time
// collection of the ticked rows from simulated terminals, and the flash
// read's download.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "ControlChannel.h"
#include "DeviceProtocol.h"
#include "HttpTestClient.h"
#include "IniFile.h"
#include "JsonValue.h"
#include "support/DatabaseFile.h"
#include "support/RemoteServer.h"
#include "support/SimTerminal.h"

namespace itarnvale::test {
namespace {

// Strips only trailing newlines, carriage returns and spaces, so "8123\r\n" becomes "8123";
// leading characters stay. The token read from api.token is compared byte for byte by the server,
// so a line ending left on it would make every log-in fail.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Wraps one running server: it starts the server program, learns the console's port and log-in
// token from the files the server writes in its home, and builds requests that look like the
// console page's own, so each test only changes what it means to test.
class Console {
 public:
  explicit Console(const std::string& options = "", const std::vector<std::string>& leading_args = {})
      : server_(ITARNVALE_SERVER, options, "", true, leading_args) {
    port_ = static_cast<uint16_t>(std::stoi(Trimmed(server_.home().Read("api.port"))));
    token_ = Trimmed(server_.home().Read("api.token"));
  }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  RemoteServer& server() { return server_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Only non-GET requests get an Origin header, and it is the console's own. The refusal cases
  // below show that a POST with no origin gets 403, so every POST built here must carry one.
  HttpCall Call(const std::string& method, const std::string& target) const {
    HttpCall c;
    c.port = port_;
    c.method = method;
    c.target = target;
    if (method != "GET") c.origin = origin();
    return c;
  }
  // Logs in; the session cookie ("itarnvale_console=...").
  std::string LogIn() const {
    HttpCall c = Call("POST", "/login");
    c.content_type = "application/x-www-form-urlencoded";
    c.body = "token=" + token_;
    HttpAnswer a = Http(c);
    EXPECT_EQ(a.status, 303);
    const std::string set = a.header("set-cookie");
    return set.substr(0, set.find(';'));
  }
  HttpAnswer Get(const std::string& target, const std::string& cookie) const {
    HttpCall c = Call("GET", target);
    c.cookie = cookie;
    return Http(c);
  }
  // Every body sent this way is labelled as JSON; form posts such as /login build their call by
  // hand instead.
  HttpAnswer Post(const std::string& target, const std::string& cookie, const std::string& json) const {
    HttpCall c = Call("POST", target);
    c.cookie = cookie;
    c.content_type = "application/json";
    c.body = json;
    return Http(c);
  }

 private:
  RemoteServer server_;
  uint16_t port_ = 0;
  std::string token_;
};

// Covers the whole session cycle in order: refused without a cookie, refused with a wrong token,
// let in with the right one, shut out again after logging out.
TEST(ConsoleServer, LogInOpensASessionAndNothingIsServedWithoutOne) {
  Console console;
  // Without a session: the log-in page, and nothing else.
  HttpAnswer page = console.Get("/", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"/login\""), std::string::npos);
  // The page's script and HTML files are guarded as well as the API, so without a session only the
  // log-in page itself is served.
  for (const char* target : {"/api/state", "/api/log?after=0", "/console/app.js", "/console/index.html"})
    EXPECT_EQ(console.Get(target, "").status, 401) << target;
  EXPECT_EQ(console.Post("/api/realtime/start", "", "{}").status, 401);
  // A cookie of the right shape that the server never issued opens nothing.
  EXPECT_EQ(console.Get("/api/state", "itarnvale_console=" + std::string(64, '0')).status, 401);

  // A wrong token opens nothing.
  HttpCall wrong = console.Call("POST", "/login");
  wrong.content_type = "application/x-www-form-urlencoded";
  // The wrong token has the same length as the real one, so the refusal cannot come from a length
  // check alone.
  wrong.body = "token=" + std::string(console.token().size(), 'f');
  HttpAnswer refused = Http(wrong);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("set-cookie"), "");

  // The right one: a cookie the page's scripts cannot read, sent to this
  // site only.
  HttpCall right = console.Call("POST", "/login");
  right.content_type = "application/x-www-form-urlencoded";
  right.body = "token=" + console.token();
  HttpAnswer in = Http(right);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header("location"), "/");
  const std::string set = in.header("set-cookie");
  // rfind with start position 0 is a starts-with test: the cookie name must come first.
  EXPECT_EQ(set.rfind("itarnvale_console=", 0), 0u) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;
  const std::string cookie = set.substr(0, set.find(';'));

  HttpAnswer app = console.Get("/", cookie);
  EXPECT_EQ(app.status, 200);
  // Memo1 appears only in the application page, so this tells it apart from the log-in page that
  // the same "/" serves without a session.
  EXPECT_NE(app.body.find("id=\"Memo1\""), std::string::npos);
  EXPECT_NE(app.header("content-security-policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(console.Get("/console/app.js", cookie).status, 200);
  HttpAnswer state = console.Get("/api/state", cookie);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(ParseJson(state.body)["caption"], "接口驱动主控台");

  // Logged out: the cookie opens nothing any more.
  HttpCall out = console.Call("POST", "/logout");
  out.cookie = cookie;
  // Logging out answers 303; the next line shows the server has dropped the session, not merely
  // the browser's copy.
  EXPECT_EQ(Http(out).status, 303);
  EXPECT_EQ(console.Get("/api/state", cookie).status, 401);
}

TEST(ConsoleServer, OtherSitesAndOtherNamesAreRefused) {
  Console console;
  const std::string cookie = console.LogIn();
  const std::string own = console.origin();
  const std::string host = "127.0.0.1:" + std::to_string(console.port());
  // Each case fixes the Host and Origin headers by hand. The last case, with the console's own
  // host and origin, gets 200, which shows that the refusals above come from these headers and not
  // from the request itself.
  struct Case {
    std::string method, target, host, origin;
    bool with_cookie;
    int status;
  } cases[] = {
      {"POST", "/api/realtime/start", host, "http://evil.example", true, 403},
      {"POST", "/api/realtime/start", host, "", true, 403},
      {"POST", "/api/realtime/start", host, "null", true, 403},
      {"POST", "/api/realtime/start", "evil.example:" + std::to_string(console.port()), own, true, 403},
      {"GET", "/api/state", "evil.example", "", true, 403},
      {"GET", "/api/log?after=0", host, "http://evil.example", true, 403},
      {"POST", "/login", host, "http://evil.example", false, 403},
      {"POST", "/login", host, "", false, 403},
      {"POST", "/api/realtime/stop", host, own, true, 200},
  };
  for (const Case& c : cases) {
    HttpCall call = console.Call(c.method, c.target);
    // Overrides whatever Call chose, so even a GET can carry a foreign origin, and an empty string
    // sends none at all.
    call.host = c.host;
    call.origin = c.origin;
    if (c.with_cookie) call.cookie = cookie;
    if (c.target == "/login") {
      call.content_type = "application/x-www-form-urlencoded";
      call.body = "token=" + console.token();
    } else if (c.method == "POST") {
      call.content_type = "application/json";
      call.body = "{}";
    }
    HttpAnswer a = Http(call);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " host=" << c.host << " origin=" << c.origin;
    // A refused request must not set a cookie; this matters most for the refused /login cases.
    if (c.status == 403) {
      EXPECT_EQ(a.header("set-cookie"), "");
    }
  }
  // The refused start changed nothing: real time never started.
  EXPECT_EQ(ParseJson(console.Get("/api/state", cookie).body)["realtime"]["started"], false);
  // The automation endpoint is where it was.
  auto client = console.server().Connect();
  // Checks that the automation connection still works after the console's refusals, by creating a
  // driver object through it.
  EXPECT_TRUE(client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}}).contains("object"));
}

// Checks the log endpoint in two ways: the backlog from sequence 0, and a long-poll that is held
// until the next line exists.
TEST(ConsoleServer, LogPaneHasTheStartUpLineAndFollowsTheLog) {
  Console console;
  const std::string cookie = console.LogIn();
  HttpAnswer backlog = console.Get("/api/log?after=0", cookie);
  ASSERT_EQ(backlog.status, 200);
  const Json lines = ParseJson(backlog.body);
  bool startup = false;
  for (const Json& l : lines["lines"]) startup = startup || l["text"] == "数据库连接成功";
  EXPECT_TRUE(startup) << backlog.body;
  // "last" is the sequence number of the newest line; asking with after=last returns only lines
  // written later.
  const uint64_t last = lines["last"].get<uint64_t>();
  ASSERT_GT(last, 0u);

  // A waiting request is answered by the next line: here the refusal of a
  // wrong token, which the log records.
  auto waiting = std::async(std::launch::async, [&] {
    return console.Get("/api/log?after=" + std::to_string(last) + "&wait=1", cookie);
  });
  // After 300 ms still no answer: the request was held, not answered empty at once.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  HttpCall wrong = console.Call("POST", "/login");
  wrong.content_type = "application/x-www-form-urlencoded";
  wrong.body = "token=wrong";
  // A refused log-in writes a log line, and that line is what wakes the waiting request.
  EXPECT_EQ(Http(wrong).status, 401);
  HttpAnswer next = waiting.get();
  ASSERT_EQ(next.status, 200);
  const Json fresh = ParseJson(next.body);
  ASSERT_FALSE(fresh["lines"].empty());
  EXPECT_GT(fresh["lines"][0]["seq"].get<uint64_t>(), last);
  EXPECT_NE(fresh["lines"][0]["text"].get<std::string>().find("log-in refused"), std::string::npos);
}

TEST(ConsoleServer, RealtimeTicksAreKeptInTheSettingsFile) {
  // Two terminals in the directory; the stored list ticks the second.
  Console console("RealReadList=127.0.0.2,\n");
  auto client = console.server().Connect();
  Json dev = client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
  for (auto [id, address] : {std::pair{1, "127.0.0.1"}, std::pair{2, "127.0.0.2"}}) {
    TDeviceInfoRec r;
    r.conn.Dev_ID = id;
    r.conn.CommType = ctUDP;
    r.conn.IPAddress = address;
    r.conn.IPPort = 4001;
    // The device record travels as its encoded byte image wrapped in a byte variant; AddDevice
    // returning 0 means it was entered.
    auto img = r.Encode();
    Json rec = VariantToJson(Variant::Bytes({img.begin(), img.end()}));
    ASSERT_EQ(client->Call("Invoke", InvokeParams(dev, "AddDevice", {rec}))["return"], 0);
  }
  const std::string cookie = console.LogIn();
  const Json state = ParseJson(console.Get("/api/state", cookie).body);
  const Json& rows = state["realtime"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << state.dump();
  // The cells are address, port, and the device id padded to two digits, so id 1 shows as "01".
  EXPECT_EQ(rows[0]["cells"], Json({"127.0.0.1", "4001", "01"}));
  EXPECT_EQ(rows[0]["ticked"], false);
  EXPECT_EQ(rows[1]["ticked"], true);

  EXPECT_EQ(console.Post("/api/realtime/ticks", cookie, R"({"ticked":[0,1]})").status, 200);
  EXPECT_EQ(IniFile::Load(console.server().home() / "ITarnvale.ini").Get("Options", "RealReadList", "?"),
            "127.0.0.1,127.0.0.2,");
  // The other settings of the file stay.
  EXPECT_EQ(IniFile::Load(console.server().home() / "ITarnvale.ini").Get("Options", "ApiPort", "?"), "0");
  EXPECT_EQ(console.Post("/api/realtime/ticks", cookie, R"({"ticked":[0]})").status, 200);
  EXPECT_EQ(IniFile::Load(console.server().home() / "ITarnvale.ini").Get("Options", "RealReadList", "?"), "127.0.0.1,");
  // Index 2 names no row when there are two, so the request is refused with 400 and the stored
  // list stays as it was.
  EXPECT_EQ(console.Post("/api/realtime/ticks", cookie, R"({"ticked":[2]})").status, 400);
  EXPECT_EQ(IniFile::Load(console.server().home() / "ITarnvale.ini").Get("Options", "RealReadList", "?"), "127.0.0.1,");
  // The state is rebuilt from the kept list, so row 0 is now ticked and row 1 is not.
  const Json after = ParseJson(console.Get("/api/state", cookie).body);
  EXPECT_EQ(after["realtime"]["rows"][0]["ticked"], true);
  EXPECT_EQ(after["realtime"]["rows"][1]["ticked"], false);
}

// Every case names a UDP connection with no address, so a 400 with a field message shows the
// fields are checked before any terminal is contacted.
TEST(ConsoleServer, ToolFieldsAreCheckedBeforeAnyTerminal) {
  Console console;
  const std::string cookie = console.LogIn();
  struct Case {
    const char* target;
    const char* body;
    const char* message;
  } cases[] = {
      {"/api/tools/flash/read", R"({"conn":{"type":"udp"},"start":"xyz","end":"1000","packet":"256"})",
       "'xyz' is not a valid integer value"},
      {"/api/tools/flash/read", R"({"conn":{"type":"udp"},"start":"0","end":"1000","packet":"2.5"})",
       "'2.5' is not a valid integer value"},
      {"/api/tools/flash/read", R"({"conn":{"type":"udp"},"start":"0","end":"5000000","packet":"256"})",
       "the range is larger than 64 MiB"},
      {"/api/tools/flash/test", R"({"conn":{"type":"udp"},"size":"123"})", "unknown flash size"},
      {"/api/tools/flash/erase", R"({"conn":{"type":"udp"},"size":"4096"})", "unknown flash size"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = console.Post(c.target, cookie, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(ParseJson(a.body).value("message", ""), c.message) << c.body;
  }
  // With no device chosen the tool runs, logs and beeps, and touches nothing.
  const HttpAnswer read = console.Post("/api/tools/version/read", cookie, R"({"conn":{}})");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(ParseJson(read.body), Json({{"ok", false}}));
  const Json log = ParseJson(console.Get("/api/log?after=0", cookie).body);
  EXPECT_EQ(log["lines"].back()["text"], "请选择一个设备.");
  const Json tools = ParseJson(console.Get("/api/tools?after=0", cookie).body);
  // after=0 returns every tool event, so a count of one shows this run raised nothing else.
  ASSERT_EQ(tools["events"].size(), 1u) << tools.dump();
  EXPECT_EQ(tools["events"][0]["kind"], "beep");
  EXPECT_EQ(tools["events"][0]["ok"], false);
  EXPECT_EQ(tools["tools"]["version"]["running"], false);
}

// The cases run in order and each depends on the one before: "../EN" is refused and leaves "CHT"
// from the previous case in place, while "XX" is kept even though no texts are found for it.
TEST(ConsoleServer, LanguageChosenIsKeptAndItsTextsServed) {
  Console console;
  const std::string cookie = console.LogIn();
  struct Case {
    const char* language;
    int status;
    const char* kept;  // TimeClock.ini's Language afterwards
    bool found;
  } cases[] = {
      {"EN", 200, "EN", true}, {"CHT", 200, "CHT", true}, {"../EN", 400, "CHT", true}, {"XX", 200, "XX", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console.Post("/api/language", cookie, Json({{"language", c.language}}).dump()).status, c.status)
        << c.language;
    EXPECT_EQ(IniFile::Load(console.server().home() / "TimeClock.ini").Get("Settings", "Language", "?"), c.kept);
    const Json t = ParseJson(console.Get("/api/translations", cookie).body);
    EXPECT_EQ(t["code"], c.kept);
    EXPECT_EQ(t["found"], c.found) << c.language;
  }
  // Translation keys are served in lowercase; with EN this one resolves to its English caption.
  console.Post("/api/language", cookie, R"({"language":"EN"})");
  const Json t = ParseJson(console.Get("/api/translations", cookie).body);
  EXPECT_EQ(t["entries"]["fitarnvalemain.tabsheet1.caption"], "Search devices");
  // The log-in page, which has no scripts, comes translated, refused or not.
  for (const std::string& token : {std::string(), std::string("wrong")}) {
    HttpAnswer login;
    if (token.empty()) {
      login = console.Get("/", "");
      EXPECT_EQ(login.status, 200);
    } else {
      HttpCall c = console.Call("POST", "/login");
      c.content_type = "application/x-www-form-urlencoded";
      c.body = "token=" + token;
      login = Http(c);
      EXPECT_EQ(login.status, 401);
    }
    EXPECT_NE(login.body.find("<html lang=\"en\">"), std::string::npos) << login.body;
    EXPECT_NE(login.body.find(">Log in</button>"), std::string::npos) << login.body;
    EXPECT_NE(login.body.find("<title data-key=\"FITarnvaleMain.Caption\">Interface Driver Console</title>"),
              std::string::npos);
  }
  // Switching back changes the button text of the log-in page served without a session.
  console.Post("/api/language", cookie, R"({"language":"CHS"})");
  EXPECT_NE(console.Get("/", "").body.find(">登录</button>"), std::string::npos);
}

TEST(ConsoleServer, ServedOnAnotherAddressOnlyWhenSet) {
  {
    Console console;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.2"), console.port()}, ec);
    EXPECT_TRUE(ec) << "nothing listens on 127.0.0.2 by default";
  }
  Console console("ConsoleAddress=127.0.0.2\n");
  const std::string own = "http://127.0.0.2:" + std::to_string(console.port());
  HttpCall login = console.Call("POST", "/login");
  login.address = "127.0.0.2";
  login.origin = own;
  login.content_type = "application/x-www-form-urlencoded";
  login.body = "token=" + console.token();
  HttpAnswer in = Http(login);
  ASSERT_EQ(in.status, 303);
  HttpCall state = console.Call("GET", "/api/state");
  state.address = "127.0.0.2";
  state.cookie = in.header("set-cookie").substr(0, in.header("set-cookie").find(';'));
  EXPECT_EQ(Http(state).status, 200);
  // The console only: no automation there.
  HttpCall automation = console.Call("GET", "/automation?token=" + console.token());
  automation.address = "127.0.0.2";
  EXPECT_EQ(Http(automation).status, 401);
  automation.cookie = state.cookie;
  EXPECT_EQ(Http(automation).status, 404);
}

TEST(ConsoleServer, OversizedBodiesAreRefused) {
  Console console;
  const std::string cookie = console.LogIn();
  // 70 × 1024 = 71,680 bytes of spaces, so the body limit lies below that. The answer is 413 and
  // not a parse error, which shows the size is checked first.
  HttpAnswer a = console.Post("/api/realtime/ticks", cookie, std::string(70 * 1024, ' '));
  EXPECT_EQ(a.status, 413);
}

// ---- Real-time collection and the flash download, against simulated
// terminals ----

// One command line over the simulator's control channel, as a technician's
// shell sends it; its reply line.
std::string AskSimulator(const std::string& address, const std::string& line) {
  namespace asio = boost::asio;
  // Blocking connect, write and read with no timeout: a simulator that never answers keeps the
  // test waiting.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const size_t colon = address.rfind(':');
  socket.connect({asio::ip::make_address(address.substr(0, colon)),
                  static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))});
  asio::write(socket, asio::buffer(line + "\n"));
  asio::streambuf in;
  // read_until may read past the newline into the buffer, so the reply is cut at its first
  // newline.
  asio::read_until(socket, in, '\n');
  std::string reply((std::istreambuf_iterator<char>(&in)), {});
  return reply.substr(0, reply.find('\n'));
}

// Enters terminal `id` at `address`:`port` (TCP) into the directory.
void AddTcpTerminal(RemoteServer& server, int32_t id, const std::string& address, int port) {
  // Connects its own automation client each time. A failed ASSERT here ends only this helper, and
  // the calling test goes on.
  auto client = server.Connect();
  Json dev = client->Call("CreateObject", {{"class", "ITarnvaleDrv.DevControl"}})["object"];
  TDeviceInfoRec r;
  r.conn.Dev_ID = id;
  r.conn.CommType = ctTCP;
  r.conn.IPAddress = address;
  r.conn.IPPort = port;
  auto img = r.Encode();
  Json rec = VariantToJson(Variant::Bytes({img.begin(), img.end()}));
  ASSERT_EQ(client->Call("Invoke", InvokeParams(dev, "AddDevice", {rec}))["return"], 0);
}

// The live entry of terminal `dev` in a real-time state, or null.
Json LiveTerminal(const Json& realtime, int32_t dev) {
  // Matches on devId; if no entry matches, the result is a null Json, which callers test with
  // is_object or by reading a field with a default.
  for (const Json& t : realtime["live"]["terminals"])
    if (t["devId"] == dev) return t;
  return Json();
}

// Follows the page's live channel (the log request with the list's
// version) until `done` holds for the real-time state it carries, or 60 s
// pass; the last state seen.
Json FollowRealtime(const Console& console, const std::string& cookie, Json realtime,
                    const std::function<bool(const Json&)>& done) {
  // Starting from after=0, the first request returns the backlog at once; later requests wait for
  // newer lines.
  uint64_t after = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done(realtime) && std::chrono::steady_clock::now() < deadline) {
    // rt carries the version of the real-time state already held; an answer that includes
    // "realtime" replaces the state, and one without it leaves the state as it was.
    const HttpAnswer a = console.Get("/api/log?after=" + std::to_string(after) + "&wait=1&rt=" +
                                         std::to_string(realtime["live"]["version"].get<uint64_t>()),
                                     cookie);
    // Ends early on any non-200 answer. The last state seen is returned either way, so the
    // caller's ASSERT shows what was reached.
    if (a.status != 200) break;
    const Json j = ParseJson(a.body);
    after = j["last"].get<uint64_t>();
    if (j.contains("realtime")) realtime = j["realtime"];
  }
  return realtime;
}

TEST(ConsoleServer, RealTimeCollectsFromTheTickedRowsUntilStopped) {
  // Terminal 1 on 127.0.0.1 is ticked; terminal 2 on 127.0.0.2 is not.
  sim::Simulator site({SimTerminal(1, sim::ChannelKind::kTcp), SimTerminal(2, sim::ChannelKind::kTcp, "127.0.0.2:0")});
  sim::ControlChannel control(site, "127.0.0.1:0");
  Console console("RealReadList=127.0.0.1,\nRealPollPause=20\n");
  AddTcpTerminal(console.server(), 1, "127.0.0.1", site.Port(0));
  AddTcpTerminal(console.server(), 2, "127.0.0.2", site.Port(1));
  const std::string cookie = console.LogIn();

  const Json state = ParseJson(console.Get("/api/state", cookie).body);
  ASSERT_EQ(state["realtime"]["rows"].size(), 2u) << state.dump();
  EXPECT_EQ(state["realtime"]["rows"][0]["devId"], 1);
  EXPECT_EQ(state["realtime"]["started"], false);

  const HttpAnswer started = console.Post("/api/realtime/start", cookie, "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  Json realtime = ParseJson(started.body);
  EXPECT_EQ(realtime["started"], true);
  EXPECT_NE(realtime["startTime"], "");
  // Starting builds live entries only for terminals whose row is ticked, so terminal 2 gets none.
  ASSERT_EQ(realtime["live"]["terminals"].size(), 1u) << "only the ticked row's terminal: " << realtime.dump();

  // The terminal is reached before anything is swiped.
  realtime = FollowRealtime(console, cookie, realtime, [](const Json& rt) {
    const Json t = LiveTerminal(rt, 1);
    // Waits for state 1 with a contact time before swiping, so the swipe comes after collection
    // has reached the terminal.
    return t.is_object() && t["state"] == 1 && t["lastContact"] != "";
  });
  ASSERT_EQ(LiveTerminal(realtime, 1)["state"], 1) << realtime.dump();
  EXPECT_EQ(LiveTerminal(realtime, 1)["records"], 0);

  // A swipe on the terminal arrives in the list, and in the journal.
  const std::string swiped = AskSimulator(control.Address(), "swipe 1");
  ASSERT_EQ(swiped.rfind("ok kept=1 card=", 0), 0u) << swiped;
  // Adding 5, the length of "card=", leaves just the card number, which the journal row must
  // match.
  const std::string card = swiped.substr(swiped.find("card=") + 5);
  realtime = FollowRealtime(console, cookie, realtime,
                            [](const Json& rt) { return LiveTerminal(rt, 1).value("records", 0) >= 1; });
  const Json one = LiveTerminal(realtime, 1);
  ASSERT_EQ(one["records"], 1) << realtime.dump();
  EXPECT_EQ(one["lastCard"], card);
  EXPECT_NE(one["lastTime"], "");
  auto db = OpenSqliteFile(console.server().home() / "BaseData.db");
  const ResultSet rows = db->Query(Sql{"select dev_id, cardno from record_journal"});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(ValueAsInteger(rows.rows[0][0]), 1);
  EXPECT_EQ(ValueAsText(rows.rows[0][1]), card);
  // The unticked terminal was never asked for records.
  EXPECT_EQ(site.Received(1, sdk::fn::kNewBatchReadRecord), 0u);
  EXPECT_GT(site.Received(0, sdk::fn::kNewBatchReadRecord), 0u);

  // Stop: answered when the collection has ended; nothing is polled after.
  const HttpAnswer stopped = console.Post("/api/realtime/stop", cookie, "{}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(ParseJson(stopped.body)["started"], false);
  const uint64_t reads = site.Received(0, sdk::fn::kNewBatchReadRecord);
  ASSERT_EQ(AskSimulator(control.Address(), "swipe 1").rfind("ok kept=1", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // many poll pauses
  EXPECT_EQ(site.Received(0, sdk::fn::kNewBatchReadRecord), reads);
  // The swipe made after the stop is still counted fresh on the terminal, and the journal still
  // holds a single row.
  EXPECT_EQ(site.Records(0).fresh, 1) << "the swipe after the stop stays on the terminal";
  EXPECT_EQ(ValueAsInteger(db->Query(Sql{"select count(*) from record_journal"}).rows[0][0]), 1);

  const Json log = ParseJson(console.Get("/api/log?after=0", cookie).body);
  std::string texts;
  for (const Json& l : log["lines"]) texts += l["text"].get<std::string>() + "\n";
  // The log must have the start and stop lines and the console's own count of ticked terminals.
  EXPECT_NE(texts.find("开始实时 "), std::string::npos) << texts;
  EXPECT_NE(texts.find("停止实时 "), std::string::npos) << texts;
  EXPECT_NE(texts.find("console: collecting from 1 ticked terminals"), std::string::npos) << texts;
}

// The start-up argument StartUpLoad starts real time as the button does.
TEST(ConsoleServer, StartUpLoadArgumentStartsRealTime) {
  Console console("RealReadList=127.0.0.1,\n", {"StartUpLoad"});
  const std::string cookie = console.LogIn();
  Json realtime;
  // Start-up loading may finish after the console is reachable, so the state is polled for up to
  // 30 s.
  ASSERT_TRUE(WaitUntil(
      [&] {
        realtime = ParseJson(console.Get("/api/state", cookie).body)["realtime"];
        return realtime["started"] == true;
      },
      std::chrono::seconds(30)))
      << realtime.dump();
  EXPECT_NE(realtime["startTime"], "");
  const Json log = ParseJson(console.Get("/api/log?after=0", cookie).body);
  std::string texts;
  for (const Json& l : log["lines"]) texts += l["text"].get<std::string>() + "\n";
  EXPECT_NE(texts.find("console: collecting from 0 ticked terminals"), std::string::npos) << texts;
  EXPECT_EQ(console.Post("/api/realtime/stop", cookie, "{}").status, 200);
}

// Waits until the flash read has ended; the tools' state then.
Json FlashReadEnded(const Console& console, const std::string& cookie) {
  // The do-while reads the state at least once. On timeout the last state is returned with running
  // still true, and the caller's checks fail on it.
  Json tools;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    tools = ParseJson(console.Get("/api/tools?after=0", cookie).body);
    if (!tools["tools"]["flashRead"]["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return tools;
}

TEST(ConsoleServer, OnlyACompletedFlashReadIsOfferedForDownload) {
  sim::Simulator site({SimTerminal(1, sim::ChannelKind::kTcp)});
  Console console;
  const std::string cookie = console.LogIn();
  // Port and id are sent as strings, as the page's form fields would send them.
  const std::string conn = R"({"type":"tcp","ip":"127.0.0.1","port":")" + std::to_string(site.Port(0)) + R"(","id":"1"})";
  auto read = [&](const std::string& file) {
    return console.Post("/api/tools/flash/read", cookie,
                        R"({"conn":)" + conn + R"(,"start":"0","end":"200","packet":"256","save":true,"file":")" + file +
                            R"("})");
  };
  // Nothing read yet: nothing to download.
  EXPECT_EQ(console.Get("/api/tools/flash/download", cookie).status, 404);

  ASSERT_EQ(read("good.bin").status, 200);
  Json tools = FlashReadEnded(console, cookie);
  // The range 0 to 200, read as hex, is 512 bytes, which is two packets of 256.
  EXPECT_EQ(tools["download"]["bytes"], 512);
  const HttpAnswer good = console.Get("/api/tools/flash/download", cookie);
  ASSERT_EQ(good.status, 200);
  // A read of erased flash yields only 0xFF bytes.
  EXPECT_EQ(good.body, std::string(512, '\xFF')) << "an erased flash";
  EXPECT_NE(good.header("content-disposition").find("good.bin"), std::string::npos);

  // The next read gets its first packet and then fails twice: neither its
  // part nor the bytes before it are offered.
  site.FailFunction(0, sdk::fn::kPrivateReadMemory, 1, 2, 9);
  ASSERT_EQ(read("bad.bin").status, 200);
  tools = FlashReadEnded(console, cookie);
  // A failed read replaces the earlier good download: nothing is offered, not even "good.bin".
  EXPECT_EQ(tools["download"]["bytes"], 0);
  const HttpAnswer none = console.Get("/api/tools/flash/download", cookie);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no flash read has completed with its bytes kept\n");
  const Json log = ParseJson(console.Get("/api/log?after=0", cookie).body);
  EXPECT_EQ(log["lines"].back()["text"], "Flash读取失败.读取地址000100.读取数256.错误代码9.");

  // A good read afterwards is offered again.
  ASSERT_EQ(read("again.bin").status, 200);
  // A complete read makes the download available again.
  EXPECT_EQ(FlashReadEnded(console, cookie)["download"]["bytes"], 512);
  EXPECT_EQ(console.Get("/api/tools/flash/download", cookie).status, 200);
}

}  // namespace
}  // namespace itarnvale::test
