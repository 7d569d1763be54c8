// The web console's pieces on their own: who may use it, the settings it
// writes, the rows of its real-time list.
#include <gtest/gtest.h>

#include "ConsoleAccess.h"
#include "ConsoleService.h"
#include "ConsoleSettings.h"
#include "IniFile.h"
#include "support/TempHome.h"

namespace itarnvale {
namespace {

namespace http = boost::beast::http;

HttpRequest Request(http::verb method, const std::string& host, const std::string& origin) {
  // An HTTP/1.1 request for /api/state; an empty host or origin leaves that header out.
  HttpRequest r{method, "/api/state", 11};
  if (!host.empty()) r.set(http::field::host, host);
  if (!origin.empty()) r.set(http::field::origin, origin);
  return r;
}

TEST(ConsoleAccess, HostsOfTheListeners) {
  // A loopback address is followed by localhost with the same port.
  EXPECT_EQ(ConsoleHosts({"127.0.0.1"}, 8710), (std::vector<std::string>{"127.0.0.1:8710", "localhost:8710"}));
  EXPECT_EQ(ConsoleHosts({"127.0.0.1", "127.0.0.2"}, 80),
            (std::vector<std::string>{"127.0.0.1:80", "localhost:80", "127.0.0.2:80"}));
  // IPv6 goes in brackets; a non-loopback address gets no localhost.
  EXPECT_EQ(ConsoleHosts({"::1"}, 5), (std::vector<std::string>{"[::1]:5", "localhost:5"}));
  EXPECT_EQ(ConsoleHosts({"192.168.1.20"}, 5), (std::vector<std::string>{"192.168.1.20:5"}));
}

TEST(ConsoleAccess, VerdictTable) {
  const std::vector<std::string> hosts = ConsoleHosts({"127.0.0.1"}, 8710);
  struct Case {
    http::verb method;
    std::string host, origin;
    bool session, needs_session;
    int status;  // 200: accepted
  } cases[] = {
      {http::verb::get, "127.0.0.1:8710", "", true, true, 200},
      {http::verb::get, "LOCALHOST:8710", "", true, true, 200},
      {http::verb::get, "127.0.0.1:8710", "", false, true, 401},
      {http::verb::get, "127.0.0.1:8710", "", false, false, 200},
      {http::verb::get, "evil.example:8710", "", true, true, 403},  // a rebound name
      {http::verb::get, "127.0.0.1:8711", "", true, true, 403},
      {http::verb::get, "", "", true, true, 403},
      {http::verb::get, "127.0.0.1:8710", "http://evil.example", true, true, 403},
      {http::verb::post, "127.0.0.1:8710", "http://127.0.0.1:8710", true, true, 200},
      {http::verb::post, "127.0.0.1:8710", "http://localhost:8710", true, true, 200},
      {http::verb::post, "127.0.0.1:8710", "", true, true, 403},
      {http::verb::post, "127.0.0.1:8710", "null", true, true, 403},
      {http::verb::post, "127.0.0.1:8710", "https://127.0.0.1:8710", true, true, 403},
      {http::verb::post, "127.0.0.1:8710", "http://127.0.0.1:8710", false, true, 401},
      {http::verb::post, "127.0.0.1:8710", "http://127.0.0.1:8710", false, false, 200},
  };
  for (const Case& c : cases) {
    const ConsoleVerdict v = JudgeConsoleRequest(Request(c.method, c.host, c.origin), hosts, c.session, c.needs_session);
    // An accepted verdict counts as 200, whatever its status field holds.
    EXPECT_EQ(v.accept ? 200 : static_cast<int>(v.status), c.status)
        << http::to_string(c.method) << " host=" << c.host << " origin=" << c.origin << " session=" << c.session;
  }
}

TEST(ConsoleAccess, SessionsAndCookies) {
  // Keeps at most two sessions; opening a third drops the oldest.
  ConsoleSessions sessions(2);
  const std::string a = sessions.Open();
  EXPECT_EQ(a.size(), 64u);
  // The token is found by the cookie name among other cookies in the header.
  EXPECT_TRUE(sessions.Valid("x=1; itarnvale_console=" + a + "; y=2"));
  // A token one character short does not match.
  EXPECT_FALSE(sessions.Valid("itarnvale_console=" + a.substr(1)));
  EXPECT_FALSE(sessions.Valid("itarnvale_console="));
  EXPECT_FALSE(sessions.Valid(""));
  const std::string b = sessions.Open();
  EXPECT_NE(a, b);
  sessions.Open();  // the oldest goes
  EXPECT_FALSE(sessions.Valid("itarnvale_console=" + a));
  EXPECT_TRUE(sessions.Valid("itarnvale_console=" + b));
  // Close takes the whole Cookie header, as Valid does.
  sessions.Close("itarnvale_console=" + b);
  EXPECT_FALSE(sessions.Valid("itarnvale_console=" + b));
  const std::string set = ConsoleSessions::SetCookie(b);
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(CookieValue(" a = 1 ;b=2", "a"), "1");
  EXPECT_EQ(CookieValue("a=1;b=2", "b"), "2");
  // The cookie name must match exactly: "ab" does not answer to "a". Spaces around the name and
  // the value are trimmed.
  EXPECT_EQ(CookieValue("ab=1", "a"), "");
}

TEST(ConsoleSettings, WriteIniValueKeepsTheRest) {
  test::TempHome home;
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "[Options]\nRealReadList=v\n"},
      {"[Options]\nApiPort=0\n", "[Options]\nApiPort=0\nRealReadList=v\n"},
      {"; c\n[options]\nrealreadlist=old\nApiPort=0\n", "; c\n[options]\nRealReadList=v\nApiPort=0\n"},
      {"[Options]\nApiPort=0\n\n[Other]\nX=1\n", "[Options]\nApiPort=0\nRealReadList=v\n\n[Other]\nX=1\n"},
      {"[Other]\nRealReadList=keep\n", "[Other]\nRealReadList=keep\n[Options]\nRealReadList=v\n"},
  };
  for (const Case& c : cases) {
    home.Write("t.ini", c.before);
    WriteIniValue(home / "t.ini", "Options", "RealReadList", "v");
    EXPECT_EQ(home.Read("t.ini"), c.after) << c.before;
    EXPECT_EQ(IniFile::Load(home / "t.ini").Get("Options", "RealReadList", ""), "v");
  }
}

TEST(ConsoleSettings, RealReadListRule) {
  // Each entry is followed by a comma, the last one too; an empty list is empty text.
  EXPECT_EQ(RealReadListValue({"127.0.0.1", "COM3"}), "127.0.0.1,COM3,");
  EXPECT_EQ(RealReadListValue({}), "");
  EXPECT_TRUE(RealReadListTicks("127.0.0.1,COM3,", "COM3"));
  // The text matches when some stored entry ends with it and a comma follows.
  EXPECT_TRUE(RealReadListTicks("192.168.1.11,", "2.168.1.11"));  // a tail of a stored text
  EXPECT_FALSE(RealReadListTicks("192.168.1.11,", "192.168.1.1"));
  EXPECT_TRUE(RealReadListTicks("COM3,", ""));  // an empty text: whenever the list is not empty
  EXPECT_FALSE(RealReadListTicks("", ""));
}

TEST(ConsoleService, RealtimeRowsPerCommunicationType) {
  std::vector<TDeviceInfoRec> devices(4);
  devices[0].conn = {.Dev_ID = 5, .ComPort = 3, .ComBaudrate = 9600, .CommType = ctSerial};
  devices[1].conn = {.Dev_ID = 12, .IPAddress = "127.0.0.1", .IPPort = 4001, .CommType = ctUDP};
  devices[2].conn = {.Dev_ID = 7, .IPAddress = "10.0.0.9", .IPPort = 5005, .CommType = ctTCP};
  devices[3].conn = {.Dev_ID = 9, .CommType = ctUSB};
  const auto rows = ConsoleService::RealtimeRows(devices);
  ASSERT_EQ(rows.size(), 4u);
  auto cells = [](const ConsoleService::Row& r) { return std::vector<std::string>{r.first, r.second, r.third}; };
  // A serial port shows as "COM" plus its number, then the baud rate and the id in two digits.
  EXPECT_EQ(cells(rows[0]), (std::vector<std::string>{"COM3", "9600", "05"}));
  EXPECT_EQ(cells(rows[1]), (std::vector<std::string>{"127.0.0.1", "4001", "12"}));
  EXPECT_EQ(cells(rows[2]), (std::vector<std::string>{"10.0.0.9", "5005", "07"}));
  // USB gives an empty row.
  EXPECT_EQ(cells(rows[3]), (std::vector<std::string>{"", "", ""}));
}

TEST(ConsoleService, CaptionInSiblingMode) {
  test::TempHome home;
  EXPECT_EQ(ConsoleService::Caption(home.path()), "接口驱动主控台");
  home.Write("Vantorel.exe", "");
  // An empty sibling executable in the home folder adds the sibling suffix to the caption.
  EXPECT_EQ(ConsoleService::Caption(home.path()), "接口驱动主控台---Velmora6.0专用");
}

}  // namespace
}  // namespace itarnvale
