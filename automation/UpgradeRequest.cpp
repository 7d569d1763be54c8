/*
 * Decides whether an HTTP request may become an automation WebSocket. JudgeUpgrade checks the path
 * first, then the token through Authorised, then the upgrade headers, and returns the first
 * refusal it meets. Authorised takes the token from a Bearer header or from the `token` query
 * parameter found by QueryParam, and compares each one with TokenMatches.
 */
#include "UpgradeRequest.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include <optional>

namespace itarnvale {

namespace http = boost::beast::http;

namespace {

// The value of the first query parameter `name` in a request target, or
// nothing. Not percent-decoded: a token is plain hexadecimal.
std::optional<std::string_view> QueryParam(std::string_view target, std::string_view name) {
  // With no '?' there is no query. For "/automation?a=1&token=ab" the parts are "a=1" and
  // "token=ab", giving "ab". A bare part "token" with no '=' gives an empty view.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

bool Authorised(const http::request<http::string_body>& request, const std::string& token) {
  // A configured empty token refuses every request before any comparison is made.
  if (token.empty()) return false;
  bool authorised = false;
  const auto auth_field = request[http::field::authorization];
  const std::string_view auth(auth_field.data(), auth_field.size());
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.substr(0, kBearer.size()) == kBearer) authorised = TokenMatches(auth.substr(kBearer.size()), token);
  const std::string_view target(request.target().data(), request.target().size());
  // Both sources are checked even after a header match, and a match in either one authorises.
  if (auto t = QueryParam(target, "token")) authorised = TokenMatches(*t, token) || authorised;
  return authorised;
}

}  // namespace

bool TokenMatches(std::string_view presented, std::string_view token) {
  // diff starts at 1 when the lengths differ. The loop always runs token.size() times, reading 0
  // past the end of `presented`.
  unsigned char diff = presented.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

UpgradeVerdict JudgeUpgrade(const http::request<http::string_body>& request, bool needs_token, const std::string& token) {
  const std::string_view target(request.target().data(), request.target().size());
  // The path is compared without its query, so "/automation?token=x" passes and "/automation/"
  // gets a 404.
  if (target.substr(0, target.find('?')) != "/automation")
    return UpgradeVerdict::Refuse(http::status::not_found, "no such endpoint\n");
  if (needs_token && !Authorised(request, token)) return UpgradeVerdict::Refuse(http::status::unauthorized, "token required\n");
  if (!boost::beast::websocket::is_upgrade(request))
    return UpgradeVerdict::Refuse(http::status::bad_request, "WebSocket upgrade expected\n");
  return UpgradeVerdict::Accept();
}

}  // namespace itarnvale
