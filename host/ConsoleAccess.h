// Who may use the web console. The page asks once for the token of
// api.token; a right token opens a session, kept by the browser in the
// cookie `itarnvale_console` (HttpOnly, SameSite=Strict), which every later
// request must carry. Every request must name one of the console's own
// addresses in `Host` (no other name resolving to this machine is served),
// and a request that changes state must come from the console's own page:
// its `Origin` must be present and be one of those addresses. So no other
// site a technician has open can start an upgrade or erase a flash.
#pragma once

#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "HttpService.h"

namespace itarnvale {

inline constexpr std::string_view kConsoleCookie = "itarnvale_console";

// The open sessions, at most `capacity`; opening one more closes the
// oldest. Main thread only.
class ConsoleSessions {
 public:
  explicit ConsoleSessions(size_t capacity = 64) : capacity_(capacity) {}
  // A new session's id: 64 hexadecimal digits from the system's random
  // source.
  std::string Open();
  // Whether the request's Cookie header names an open session.
  bool Valid(std::string_view cookie_header) const;
  void Close(std::string_view cookie_header);
  size_t size() const { return ids_.size(); }

  // The Set-Cookie values that keep and that drop a session.
  static std::string SetCookie(const std::string& id);
  static std::string ClearCookie();

 private:
  size_t capacity_;
  std::deque<std::string> ids_;  // oldest first
};

// The value of cookie `name` in a Cookie header, or empty.
std::string CookieValue(std::string_view cookie_header, std::string_view name);

// The `Host` values the console answers to on `port`: each address as
// "address:port" (IPv6 in brackets), "localhost:port" for loopback ones.
std::vector<std::string> ConsoleHosts(const std::vector<std::string>& addresses, uint16_t port);

struct ConsoleVerdict {
  bool accept = true;
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string body;
};

// In this order: `Host` not one of `hosts` → 403 "unknown host"; an
// `Origin` that is not "http://" and one of `hosts` → 403 "foreign
// origin"; a method other than GET and HEAD without `Origin` → 403 "origin
// required"; no session where the path needs one → 401 "session required".
ConsoleVerdict JudgeConsoleRequest(const HttpRequest& request, const std::vector<std::string>& hosts,
                                   bool has_session, bool needs_session);

}  // namespace itarnvale
