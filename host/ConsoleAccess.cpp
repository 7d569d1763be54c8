/*
 * Session ids, cookie parsing, accepted Host values and the per-request verdict for the console.
 * Open stores a random id and drops the oldest beyond capacity. Valid and Close find the session
 * id through CookieValue on the Cookie header. JudgeConsoleRequest compares the lowercased Host
 * and Origin against the strings ConsoleHosts builds, which are lowercased the same way.
 */
#include "ConsoleAccess.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <random>

#include "UpgradeRequest.h"

namespace itarnvale {

namespace http = boost::beast::http;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ConsoleSessions::Open() {
  std::random_device rd;
  std::string id;
  // Each digit is a separate draw from the random device, reduced modulo 16.
  for (int i = 0; i < 64; ++i) id.push_back("0123456789abcdef"[rd() % 16]);
  ids_.push_back(id);
  while (ids_.size() > capacity_) ids_.pop_front();
  return id;
}

bool ConsoleSessions::Valid(std::string_view cookie_header) const {
  const std::string presented = CookieValue(cookie_header, kConsoleCookie);
  if (presented.empty()) return false;
  bool found = false;
  // TokenMatches sits before `||`, so it runs for every stored id, even after a match.
  for (const std::string& id : ids_) found = TokenMatches(presented, id) || found;
  return found;
}

void ConsoleSessions::Close(std::string_view cookie_header) {
  const std::string presented = CookieValue(cookie_header, kConsoleCookie);
  // With no cookie, `presented` is empty and matches no stored id, since Open makes 64-character
  // ids.
  ids_.erase(std::remove(ids_.begin(), ids_.end(), presented), ids_.end());
}

std::string ConsoleSessions::SetCookie(const std::string& id) {
  return std::string(kConsoleCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string ConsoleSessions::ClearCookie() {
  return std::string(kConsoleCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
}

// Pairs are split on ';' and trimmed of spaces and tabs, and the first pair whose name matches
// exactly wins. For example, "a=1; itarnvale_console = x" gives "x". Pairs without '=' are
// skipped.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && Trim(part.substr(0, eq)) == name) return std::string(Trim(part.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

std::vector<std::string> ConsoleHosts(const std::vector<std::string>& addresses, uint16_t port) {
  std::vector<std::string> hosts;
  const std::string p = ":" + std::to_string(port);
  for (const std::string& a : addresses) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(a, ec);
    // An address that does not parse is still kept, lowercased as given. For example, "::1" on
    // 8080 gives "[::1]:8080", then "localhost:8080" once.
    if (!ec && ip.is_v6())
      hosts.push_back("[" + Lower(a) + "]" + p);
    else
      hosts.push_back(Lower(a) + p);
    if (!ec && ip.is_loopback() && std::find(hosts.begin(), hosts.end(), "localhost" + p) == hosts.end())
      hosts.push_back("localhost" + p);
  }
  return hosts;
}

ConsoleVerdict JudgeConsoleRequest(const HttpRequest& request, const std::vector<std::string>& hosts, bool has_session,
                                   bool needs_session) {
  auto refuse = [](http::status s, std::string body) { return ConsoleVerdict{false, s, std::move(body)}; };
  const auto host_field = request[http::field::host];
  const std::string host = Lower(std::string_view(host_field.data(), host_field.size()));
  // A missing Host reads as empty, which matches no ":port" entry.
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return refuse(http::status::forbidden, "unknown host\n");
  const bool has_origin = request.find(http::field::origin) != request.end();
  if (has_origin) {
    const auto origin_field = request[http::field::origin];
    const std::string origin = Lower(std::string_view(origin_field.data(), origin_field.size()));
    const bool own = origin.rfind("http://", 0) == 0 &&
                     std::find(hosts.begin(), hosts.end(), origin.substr(7)) != hosts.end();
    if (!own) return refuse(http::status::forbidden, "foreign origin\n");
  }
  const bool safe = request.method() == http::verb::get || request.method() == http::verb::head;
  if (!safe && !has_origin) return refuse(http::status::forbidden, "origin required\n");
  if (needs_session && !has_session) return refuse(http::status::unauthorized, "session required\n");
  // The default verdict accepts with status 200 and an empty body.
  return ConsoleVerdict{};
}

}  // namespace itarnvale
